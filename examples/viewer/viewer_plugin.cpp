// The viewer plug-in in a page window on the screen: the plug-in is
// registered from this build, a page with its embed element (a small mail as
// attributes) and buttons whose script calls the plug-in's object is written
// to C:\Pages\viewer_plugin.html of the machine root in force, and shown until
// its window is closed. Run with NIMBRA_PRESENT=1 on a display (see
// examples/README.md); registration writes HKLM, so the machine root must let
// this process write it (an XP machine, or high integrity).
#include <npQMRplugin.h>
#include <plat/fs.h>
#include <plat/html.h>
#include <plat/system.h>
#include <plat/user.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A plain mail with one attachment: its header in Base64 as the plug-in takes
// it, and its body (HTML-escaped for the attribute).
constexpr const char* kHeaderB64 = "Q29udGVudC1UeXBlOiBtdWx0aXBhcnQvbWl4ZWQ7IGJvdW5kYXJ5PSJuaW1icmEtcGFydCI=";  // Content-Type: multipart/mixed; boundary="nimbra-part"
constexpr const char* kBody =
    "--nimbra-part\n"
    "Content-Type: text/html; charset=&quot;euc-kr&quot;\n\n"
    "&lt;p&gt;Hello from the viewer plug-in.&lt;/p&gt;\n"
    "--nimbra-part\n"
    "Content-Type: text/plain; name=&quot;notes.txt&quot;\n"
    "Content-Disposition: attachment; filename=&quot;notes.txt&quot;\n\n"
    "Notes attached to the mail.\n"
    "--nimbra-part--\n";

// The page's script: the mail is decoded on request and inserted by the page.
constexpr const char* kScript =
    "<script>"
    "function show() { const v = document.getElementById('viewer');"
    " document.getElementById('mail').innerHTML = v.GetMailMsg(1);"
    " document.getElementById('state').textContent = v.QMState + ' / attachments: ' + v.IsAttachFile; }"
    "</script>";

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
      "<html><head><meta charset=\"utf-8\"><title>viewer plug-in</title></head><body>"
      "<h3>" + Heading() + "</h3>"
      "<embed id=\"viewer\" type=\"application/tarvokvelmoraviewer-plugin\" width=\"1\" height=\"1\" smime_header=\"") +
                     kHeaderB64 + "\" smime_body=\"" + kBody + "\">" + kScript +
                     "<p><button onclick=\"show()\">Show the mail</button>"
                     " <button onclick=\"document.getElementById('viewer').ShowQMMailInfo()\">Detail</button>"
                     " <button onclick=\"document.getElementById('viewer').ShowQMMailAttach()\">Attach</button></p>"
                     "<p id=\"state\"></p><div id=\"mail\"></div></body></html>";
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
    std::fprintf(stderr, "viewer_plugin shows a page on a display: run it with NIMBRA_PRESENT=1 and DISPLAY set\n");
    return 2;
  }
  if (DllRegisterServer() != S_OK) {
    std::fprintf(stderr, "the plug-in could not be registered: this machine root refuses writes to HKLM\n");
    return 1;
  }
  const char* page = "C:\\Pages\\viewer_plugin.html";
  if (!WritePage(page)) {
    std::fprintf(stderr, "could not write %s\n", page);
    return 1;
  }
  WNDCLASSA wc{};
  wc.lpfnWndProc = FrameProc;
  wc.lpszClassName = "ViewerPluginFrame";
  RegisterClassA(&wc);
  HWND frame = CreateWindowExA(0, "ViewerPluginFrame", "Viewer plug-in", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40, 760, 520, 0,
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
