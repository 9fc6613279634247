// Text helpers: trimming, reversing, DN values, code-page conversion, nick names.
#include <plat/base.h>
#include <tarvok/certinfo.h>
#include <OskelPKIX_QM.h>
#include <tarvok/bin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "helpers.h"

namespace certmng {
namespace {

// Trims and reverses strings in place, picks values out of DN and nick-name texts, converts
// between UTF-16 and a code page, and reads certificate details from PEM. Templates over the
// character type hold the text logic once, and the char and WCHAR functions forward to them.
// Trimming works in the caller's buffer, while DN values, nick-name parts and conversions come
// back as malloc blocks that the caller must release.
template <class C>
size_t Len(const C* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}
template <class C>
bool IsSpace(C c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
template <class C>
void RTrim(C* s) {
  if (!s) return;
  size_t n = Len(s);
  while (n && IsSpace(s[n - 1])) s[--n] = 0;
}
template <class C>
void Reverse(C* s) {
  if (s) std::reverse(s, s + Len(s));
}
template <class C>
void LTrim(C* s) {
  // Leading blanks become trailing ones and are cut there: " ab" turns into "ba ", then "ba", then
  // "ab". The text keeps its start address, so an allocated string can still be freed through the
  // same pointer.
  Reverse(s);
  RTrim(s);
  Reverse(s);
}
template <class C>
C Lower(C c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<C>(c - 'A' + 'a') : c;
}

template <class C>
C* Dup(std::basic_string_view<C> v) {
  auto* p = static_cast<C*>(std::malloc((v.size() + 1) * sizeof(C)));
  if (!p) return nullptr;
  std::copy(v.begin(), v.end(), p);
  // A view carries no terminator, so the block has one extra character for it.
  p[v.size()] = 0;
  return p;
}

// The DN text's parts are "attr=value" separated by commas; the attribute
// matches when it has the name's length and agrees ignoring ASCII case.
template <class C>
C* DNValue(const C* dn, const C* name, int n) {
  if (!dn || !name || n <= 0) return nullptr;
  std::basic_string_view<C> text(dn), want(name);
  int seen = 0;
  size_t pos = 0;
  for (;;) {
    // For "cn=Kim,ou=A,ou=B" with name "ou" and n 2, the second matching part ends the loop with
    // "B". Blanks are not skipped, so in "cn=Kim, ou=A" the attribute is " ou" and does not match
    // "ou".
    size_t eq = text.find(C('='), pos);
    if (eq == text.npos) return nullptr;
    auto attr = text.substr(pos, eq - pos);
    bool match = attr.size() == want.size() &&
                 std::equal(attr.begin(), attr.end(), want.begin(), [](C a, C b) { return Lower(a) == Lower(b); });
    // The search starts after the equals sign, so a further "=" before the comma stays in the
    // value.
    size_t comma = text.find(C(','), eq + 1);
    if (match && ++seen == n) return Dup(text.substr(eq + 1, comma == text.npos ? text.npos : comma - eq - 1));
    if (comma == text.npos) return nullptr;
    pos = comma + 1;
  }
}

UINT KoreanOrAnsi() {
  CPINFO info;
  // GetCPInfo fails for a code page that is not installed; the system's ANSI code page is used
  // then.
  return GetCPInfo(949, &info) ? 949 : CP_ACP;
}

}  // namespace

void qvCertMng_Free(void* p) {
  if (p) std::free(p);
}
void qvCertMng_RTrim(char* s) { RTrim(s); }
void qvCertMng_RTrimW(WCHAR* s) { RTrim(s); }
void qvCertMng_Reverse(char* s) { Reverse(s); }
void qvCertMng_ReverseW(WCHAR* s) { Reverse(s); }
void qvCertMng_LTrim(char* s) { LTrim(s); }
void qvCertMng_LTrimW(WCHAR* s) { LTrim(s); }

char* qvCertMng_GetDNValue(const char* dn, const char* name, int n) { return DNValue(dn, name, n); }
WCHAR* qvCertMng_GetDNValueW(const WCHAR* dn, const WCHAR* name, int n) { return DNValue(dn, name, n); }

char* qvCertMng_ToMultiByte(const WCHAR* text) {
  if (!text) return nullptr;
  UINT cp = KoreanOrAnsi();
  // A length of -1 makes the call include the terminator, so need counts it and an empty text
  // still needs one byte.
  int need = WideCharToMultiByte(cp, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (need <= 0) return nullptr;
  auto* out = static_cast<char*>(std::malloc(static_cast<size_t>(need)));
  if (out && WideCharToMultiByte(cp, 0, text, -1, out, need, nullptr, nullptr) <= 0) {
    std::free(out);
    return nullptr;
  }
  return out;
}

WCHAR* qvCertMng_ToWideChar(const char* text) {
  if (!text) return nullptr;
  UINT cp = KoreanOrAnsi();
  // As above, need includes the terminator, but it counts WCHARs, hence the sizeof in the
  // allocation.
  int need = MultiByteToWideChar(cp, 0, text, -1, nullptr, 0);
  if (need <= 0) return nullptr;
  auto* out = static_cast<WCHAR*>(std::malloc(static_cast<size_t>(need) * sizeof(WCHAR)));
  if (out && MultiByteToWideChar(cp, 0, text, -1, out, need) <= 0) {
    std::free(out);
    return nullptr;
  }
  return out;
}

char* qvCertMng_SplitNickName(int part, const char* nick) {
  if (!nick || (part != 0 && part != 1)) return nullptr;
  std::string_view v(nick);
  // The last dash divides the text, so earlier ones stay in part 0: "Kim-A - 01" gives "Kim-A" and
  // "01".
  size_t dash = v.rfind('-');
  if (dash == v.npos) return nullptr;
  char* out = Dup(part == 0 ? v.substr(0, dash) : v.substr(dash + 1));
  // Dup may have returned null, which both trims accept.
  qvCertMng_RTrim(out);
  qvCertMng_LTrim(out);
  return out;
}

int qvCertMng_GetCertInfoFromPEM(const char* pem, KTO_CERT_INFO* out) {
  if (!pem || !out) return -1;
  // KTO_BIN takes a non-const pointer, hence the cast; the length leaves out the terminator.
  KTO_BIN in{static_cast<uint32_t>(std::strlen(pem)),
             reinterpret_cast<unsigned char*>(const_cast<char*>(pem))};
  tarvok::OwnedBin der;
  if (KTO_PemToBin(&in, der.get()) != 0 || der.empty()) return -1;
  return KTO_ExtractCertInfo(0, nullptr, der.get()->data, static_cast<int>(der.get()->length), 1, out) == 0 ? 0 : -1;
}

}  // namespace certmng
