// Drives a password edit, a plain window and a font, so that the trace tests
// can read what each channel prints. argv[1] is the password typed and set.
#include <plat/gdi.h>
#include <plat/module.h>
#include <plat/user.h>

#include <string>

namespace {
LRESULT PlainProc(HWND h, UINT m, WPARAM wp, LPARAM lp) { return DefWindowProcA(h, m, wp, lp); }
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* password = argv[1];
  HINSTANCE self = GetModuleHandleA(nullptr);
  WNDCLASSA wc{};
  wc.lpfnWndProc = PlainProc;
  wc.hInstance = self;
  wc.lpszClassName = "ProbeHost";
  if (!RegisterClassA(&wc)) return 3;
  HWND top = CreateWindowExA(0, "ProbeHost", "Probe", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 300, 100, 0, 0, self, nullptr);
  HWND edit = CreateWindowExA(0, "Edit", password, WS_CHILD | WS_VISIBLE | ES_PASSWORD, 5, 5, 200, 20, top, (HMENU)1001,
                              self, nullptr);
  if (!top || !edit) return 4;
  for (const char* p = password; *p; ++p) SendMessageA(edit, WM_CHAR, (BYTE)*p, 1);
  SetWindowTextA(edit, password);
  SendMessageA(edit, EM_REPLACESEL, FALSE, (LPARAM)password);
  std::u16string wide(password, password + std::char_traits<char>::length(password));
  SetWindowTextW(edit, wide.c_str());
  SetWindowTextA(top, "Probe done");
  HFONT font = CreateFontA(-12, 0, 0, 0, FW_NORMAL, 0, 0, 0, HANGUL_CHARSET, 0, 0, 0, 0, "Gulim");
  DeleteObject(font);
  DestroyWindow(top);
  return 0;
}
