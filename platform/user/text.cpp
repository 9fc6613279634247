// Window text, in the code page and in UTF-16.
#include <string.h>

#include <algorithm>
#include <cstring>

#include <plat/secure.h>
#include <plat/text.h>

#include "core.h"

using namespace plat;
using namespace plat::ui;

PLAT_API BOOL SetWindowTextA(HWND h, LPCSTR text) {
  BOOL r = (BOOL)SendMessageA(h, WM_SETTEXT, 0, (LPARAM)(text ? text : ""));
  if (TraceOn("user"))
    if (auto w = W(h)) TraceLine("user", "%#x text \"%s\"", (unsigned)h, AnsiToUtf8(ShownText(*w)).c_str());
  return r;
}
// The text may be a password: the copies made here are wiped before they are freed.
PLAT_API BOOL SetWindowTextW(HWND h, LPCWSTR text) {
  SecureU16String t;
  if (text)
    for (const WCHAR* p = text; *p; ++p) t += *p;
  std::string a = Utf16ToAnsi(std::u16string_view(t));
  BOOL r = SetWindowTextA(h, a.c_str());
  Wipe(a);
  return r;
}
PLAT_API int GetWindowTextA(HWND h, LPSTR out, int size) {
  if (!out || size <= 0) return 0;
  out[0] = 0;
  return (int)SendMessageA(h, WM_GETTEXT, (WPARAM)size, (LPARAM)out);
}
PLAT_API int GetWindowTextW(HWND h, LPWSTR out, int size) {
  if (!out || size <= 0) return 0;
  int n = (int)SendMessageA(h, WM_GETTEXTLENGTH, 0, 0);
  SecureString a(n + 1, '\0');
  SendMessageA(h, WM_GETTEXT, (WPARAM)(n + 1), (LPARAM)a.data());
  a.resize(strlen(a.c_str()));
  std::u16string w = AnsiToUtf16(a);
  int c = std::min<int>((int)w.size(), size - 1);
  std::memcpy(out, w.data(), c * sizeof(WCHAR));
  out[c] = 0;
  plat::Wipe(w.data(), w.size() * sizeof(char16_t));
  return c;
}
PLAT_API int GetWindowTextLengthA(HWND h) { return (int)SendMessageA(h, WM_GETTEXTLENGTH, 0, 0); }

namespace plat::ui {
std::string WindowText(HWND h) {
  auto w = W(h);
  return w ? w->text : std::string();
}
}  // namespace plat::ui
