#include "engine.h"

#include <plat/late_call.h>
#include <plat/text.h>
#include <tarvok/mem.h>

namespace qmrctrl::engine {
namespace {

constexpr const char* kEngine = "QMRLib.dll";
HMODULE NoLoad(const char*) { return 0; }  // the engine is linked: never a second copy

}  // namespace

char* ParsingSmimeMessage(CSMIME* obj, int in_thread, HWND owner, int id_pwd, int* out_len, int multi_view) {
  using Fn = char*(CSMIME*, int, HWND, int, int*, int);
  return plat::CallLateBound<Fn, char*>(kEngine, NoLoad, "qmjSMIME_parsingSmimeMessage", nullptr, obj, in_thread, owner,
                                        id_pwd, out_len, multi_view);
}

std::optional<std::u16string> ToWide(const char* text, int code_page) {
  if (!text) return std::nullopt;
  using Fn = char16_t*(const char*, int);
  char16_t* w = plat::CallLateBound<Fn, char16_t*>(kEngine, NoLoad, "qmjSMIME_ToWideChar", nullptr, text, code_page);
  if (w) {
    std::u16string r(w);
    KTO_free(w);
    return r;
  }
  // The engine without its converter: the same conversion through the system.
  UINT cp = code_page > 0 ? UINT(code_page) : CP_ACP;
  int n = MultiByteToWideChar(cp, 0, text, -1, nullptr, 0);
  if (n <= 0 && cp != CP_ACP) n = MultiByteToWideChar(cp = CP_ACP, 0, text, -1, nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::u16string r(size_t(n), u'\0');
  MultiByteToWideChar(cp, 0, text, -1, r.data(), n);
  r.resize(size_t(n - 1));
  return r;
}

int IsAcceptableIEVersion(const char* minimum) {
  using Fn = int(const char*);
  return plat::CallLateBound<Fn, int>(kEngine, NoLoad, "IsAcceptableIEVersion", 0, minimum);
}

int IsAcceptableOSVersion(const char* name) {
  using Fn = int(const char*);
  return plat::CallLateBound<Fn, int>(kEngine, NoLoad, "IsAcceptableOSVersion", 0, name);
}

}  // namespace qmrctrl::engine
