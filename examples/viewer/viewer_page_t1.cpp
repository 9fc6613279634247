// The first-edition viewer control in a page window on the screen: the
// control is registered from this build, a page with its object element and
// a small mail as parameters is written to C:\Pages\viewer_t1.html of the
// machine root in force, and shown until its window is closed. The mail
// carries a print header and a print section, so Print goes to the print
// manager at <ProgramFiles>\Brenmoor\TarvokVelmora\Tabrin.dll of that
// machine (without it the Print button reports the failure). Run with
// NIMBRA_PRESENT=1 on a display (see examples/README.md); registration
// writes the machine's classes, so the machine root must let this process
// write them (an XP machine, or high integrity).
#include <QMRCtrl_Type1.h>
#include <plat/fs.h>
#include <plat/html.h>
#include <plat/system.h>
#include <plat/user.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// One HTML part: its header in Base64 as the control takes it, and its body
// (HTML-escaped for the parameter) with a print header and a print section
// holding one small bitmap.
constexpr const char* kHeaderB64 = "Q29udGVudC1UeXBlOiB0ZXh0L2h0bWw7IGNoYXJzZXQ9ImV1Yy1rciI=";  // Content-Type: text/html; charset="euc-kr"
constexpr const char* kBody =
    "&lt;p&gt;Hello from the first-edition viewer control.&lt;/p&gt;"
    "&lt;!--PMHEADERSTART$l=0.5$r=0.5$t=0.5$b=0.5$c=1$x=0$o=1$y=0$z=0$w=100PMHEADEREND--&gt;"
    "&lt;p&gt;&lt;!--BarCode1--&gt;&lt;/p&gt;"
    "&lt;!--START$mark.bmp$Qk0eAAAAAAAAABoAAAAMAAAAAQABAAEAGAAAAP8A$END--&gt;";

LRESULT CALLBACK FrameProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_SIZE) {
    if (HWND view = GetDlgItem(h, 1)) MoveWindow(view, 0, 0, LOWORD(lp), HIWORD(lp), TRUE);
    return 0;
  }
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcA(h, msg, wp, lp);
}

// The page's heading in the machine's language, as a site greets its visitors.
std::string Heading() { return GetSystemDefaultLangID() == 1042 ? "보안 메일" : "Secure mail"; }

bool WritePage(const char* path) {
  // A site's page: its bytes are UTF-8 as it says, whatever the machine's code page.
  std::string page = std::string(
      "<html><head><meta charset=\"utf-8\"><title>viewer</title></head><body>"
      "<h3>" + Heading() + "</h3>"
      "<object id=\"QMJViewer\" classid=\"clsid:1B73CEBD-94BB-476F-8AF2-D365EBFDD96A\" width=\"640\" height=\"320\">"
      "<param name=\"smime_header\" value=\"") +
                     kHeaderB64 + "\"><param name=\"smime_body\" value=\"" + kBody +
                     "\"><param name=\"ui_desc\" value=\"Nimbra viewer\"></object></body></html>";
  CreateDirectoryA("C:\\Pages", nullptr);
  HANDLE f = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, 0);
  if (f == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  BOOL ok = WriteFile(f, page.data(), (DWORD)page.size(), &n, nullptr);
  CloseHandle(f);
  return ok && n == page.size();
}

}  // namespace

int main() {
  const char* present = std::getenv("NIMBRA_PRESENT");
  const char* display = std::getenv("DISPLAY");
  if (!present || std::strcmp(present, "1") != 0 || !display || !*display) {
    std::fprintf(stderr, "viewer_page_t1 shows a page on a display: run it with NIMBRA_PRESENT=1 and DISPLAY set\n");
    return 2;
  }
  if (DllRegisterServer() != S_OK) {
    std::fprintf(stderr, "the control could not be registered: this machine root refuses writes to its classes\n");
    return 1;
  }
  const char* page = "C:\\Pages\\viewer_t1.html";
  if (!WritePage(page)) {
    std::fprintf(stderr, "could not write %s\n", page);
    return 1;
  }
  WNDCLASSA wc{};
  wc.lpfnWndProc = FrameProc;
  wc.lpszClassName = "ViewerT1PageFrame";
  RegisterClassA(&wc);
  HWND frame = CreateWindowExA(0, "ViewerT1PageFrame", "First-edition viewer control", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                               40, 40, 760, 520, 0, 0, 0, nullptr);
  HWND view = CreateWindowExA(0, PLAT_HTML_CLASS, "", WS_CHILD | WS_VISIBLE | PLAT_HTMLS_PAGE, 0, 0, 760, 520, frame, (HMENU)1,
                              0, nullptr);
  if (!frame || !view || !PlatHtmlNavigate(view, page)) {
    std::fprintf(stderr, "the page window could not be opened\n");
    return 1;
  }
  MSG m;
  while (GetMessageA(&m, 0, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageA(&m);
  }
  return 0;
}
