// The second-edition viewer control in a page window on the screen: the
// control is registered from this build, a page with its object element and
// a small mail as parameters is written to C:\Pages\viewer.html of the
// machine root in force, and shown until its window is closed. Run with
// NIMBRA_PRESENT=1 on a display (see examples/README.md); registration
// writes the machine's classes, so the machine root must let this process
// write them (an XP machine, or high integrity).
#include <QMRCtrl.h>
#include <plat/fs.h>
#include <plat/html.h>
#include <plat/user.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A plain mail with one attachment: its header in Base64 as the control takes
// it, and its body (HTML-escaped for the parameter) with the page part and a
// text attachment, so that the strip offers both Detail and Attach.
constexpr const char* kHeaderB64 = "Q29udGVudC1UeXBlOiBtdWx0aXBhcnQvbWl4ZWQ7IGJvdW5kYXJ5PSJuaW1icmEtcGFydCI=";  // Content-Type: multipart/mixed; boundary="nimbra-part"
constexpr const char* kBody =
    "--nimbra-part\n"
    "Content-Type: text/html; charset=&quot;euc-kr&quot;\n\n"
    "&lt;p&gt;Hello from the viewer control.&lt;/p&gt;\n"
    "--nimbra-part\n"
    "Content-Type: text/plain; name=&quot;notes.txt&quot;\n"
    "Content-Disposition: attachment; filename=&quot;notes.txt&quot;\n\n"
    "Notes attached to the mail.\n"
    "--nimbra-part--\n";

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

bool WritePage(const char* path) {
  // A site's page: its bytes are UTF-8 as it says, whatever the machine's code page.
  std::string page = std::string(
      "<html><head><meta charset=\"utf-8\"><title>viewer</title></head><body>"
      "<h3>보안 메일</h3>"
      "<object id=\"QMJViewer\" classid=\"clsid:0002F5D3-333A-4073-BC2E-7CDFD9FB83C3\" width=\"640\" height=\"60\">"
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
    std::fprintf(stderr, "viewer_page shows a page on a display: run it with NIMBRA_PRESENT=1 and DISPLAY set\n");
    return 2;
  }
  if (DllRegisterServer() != S_OK) {
    std::fprintf(stderr, "the control could not be registered: this machine root refuses writes to its classes\n");
    return 1;
  }
  const char* page = "C:\\Pages\\viewer.html";
  if (!WritePage(page)) {
    std::fprintf(stderr, "could not write %s\n", page);
    return 1;
  }
  WNDCLASSA wc{};
  wc.lpfnWndProc = FrameProc;
  wc.lpszClassName = "ViewerPageFrame";
  RegisterClassA(&wc);
  HWND frame = CreateWindowExA(0, "ViewerPageFrame", "Viewer control", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40, 760, 520, 0,
                               0, 0, nullptr);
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
