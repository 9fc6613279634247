/*
 * Converts text between the code page and UTF-16, folds and searches it, reads DN values, and
 * builds the store's root paths. FromCodePage and AsCodePage are plain copies for char and go
 * through ToWide or ToCodePage for char16_t, so a template on the character type can call them
 * without branching. Buffers returned by the library are released with qvCertMng_Free, and a null
 * one becomes an empty string.
 */
#include "npki/core.h"

#include <NimbraCertMng_QM.h>
#include <OskelPKIX_QM.h>
#include <Tarvok.h>
#include <qvUACWrapper_QM.h>

#include <plat/fs.h>
#include <plat/secure.h>
#include <plat/text.h>
#include <program_files.h>

#include <cstring>
#include <memory>

#include "helpers/helpers.h"

namespace certmng::npki {
namespace {

struct FreeWith {
  void operator()(void* p) const { qvCertMng_Free(p); }
};

// Tells the first byte of a two-byte character. The second byte may have the value of an ASCII
// letter, so FoldAscii and Contains must step over it rather than treat it as text.
bool Lead(unsigned char b) { return b >= 0x81 && b <= 0xFE; }

template <class C>
C FoldOne(C c) {
  return (c >= C('A') && c <= C('Z')) ? C(c + ('a' - 'A')) : c;
}

}  // namespace

std::u16string ToWide(std::string_view cp) {
  // A view need not end in a zero, which the library call relies on, so the text is copied first.
  // Text after an embedded zero is not converted.
  std::string z(cp);
  std::unique_ptr<WCHAR, FreeWith> w(qvCertMng_ToWideChar(z.c_str()));
  return w ? std::u16string(w.get()) : std::u16string();
}

std::string ToCodePage(std::u16string_view w) {
  std::u16string z(w);
  std::unique_ptr<char, FreeWith> c(qvCertMng_ToMultiByte(z.c_str()));
  return c ? std::string(c.get()) : std::string();
}

template <>
std::string FromCodePage<char>(std::string_view cp) {
  return std::string(cp);
}
template <>
std::u16string FromCodePage<char16_t>(std::string_view cp) {
  return ToWide(cp);
}
template <>
std::string AsCodePage<char>(std::string_view s) {
  return std::string(s);
}
template <>
std::string AsCodePage<char16_t>(std::u16string_view s) {
  return ToCodePage(s);
}

std::string FoldAscii(std::string_view cp) {
  std::string out(cp);
  for (size_t i = 0; i < out.size(); ++i) {
    // The bytes 81 41 42 become 81 41 62: the 41 belongs to the character begun by 81, while the
    // 42 is a real "B".
    if (Lead(static_cast<unsigned char>(out[i]))) {
      ++i;  // the trail byte stays as it is
      continue;
    }
    out[i] = FoldOne(out[i]);
  }
  return out;
}

std::u16string FoldAscii(std::u16string_view w) {
  std::u16string out(w);
  for (auto& c : out) c = FoldOne(c);
  return out;
}

bool Contains(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return true;
  for (size_t i = 0; i + needle.size() <= hay.size();) {
    if (hay.compare(i, needle.size(), needle) == 0) return true;
    // With the bytes 81 41 as hay and "A" as needle, i goes from 0 to 2 and nothing matches. A
    // lead byte that ends hay moves i by one only.
    i += (Lead(static_cast<unsigned char>(hay[i])) && i + 1 < hay.size()) ? 2 : 1;
  }
  return false;
}

bool Contains(std::u16string_view hay, std::u16string_view needle) {
  return hay.find(needle) != std::u16string_view::npos;
}

std::string DnValue(const std::string& dn, const char* name) {
  std::unique_ptr<char, FreeWith> v(qvCertMng_GetDNValue(dn.c_str(), name, 1));
  return v ? std::string(v.get()) : std::string();
}

std::u16string DnValue(const std::u16string& dn, const char* name) {
  std::u16string wname = Lit<char16_t>(name);
  std::unique_ptr<WCHAR, FreeWith> v(qvCertMng_GetDNValueW(dn.c_str(), wname.c_str(), 1));
  return v ? std::u16string(v.get()) : std::u16string();
}

int Fs<char>::ReadBin(KTO_BIN* out, const std::string& p, size_t limit) {
  return KTO_File_ReadBinAtMost(out, p.c_str(), limit);
}
void Fs<char>::Overwrite(const std::string& p) { qvCertMng_Cert_FileWriteEx(p.c_str()); }
// The wide name reaches the file as the platform's wide calls pass it: in the code page.
int Fs<char16_t>::ReadBin(KTO_BIN* out, const std::u16string& p, size_t limit) {
  return Fs<char>::ReadBin(out, plat::Utf16ToAnsi(p), limit);
}
void Fs<char16_t>::Overwrite(const std::u16string& p) { qvCertMng_Cert_FileWriteExW(p.c_str()); }

std::string ProgramFilesRoot() {
  char pf[MAX_PATH] = {0};
  qvCertMng_GetSysDriveProgramFiles(pf);
  return pf;
}

std::string ProfileDir() {
  char profile[MAX_PATH] = {0};
  if (!qvSHGetFolderPath(0, CSIDL_PROFILE, 0, 0, profile)) return {};
  return profile;
}

std::string LocalLowNpki() {
  std::string profile = ProfileDir();
  // An empty profile is passed on as empty; appending to it would give a path from the root of the
  // current drive.
  return profile.empty() ? std::string() : profile + "\\AppData\\LocalLow\\NPKI";
}

std::string VirtualStoreNpki(const std::string& profile) {
  char pf[1024] = {0};
  zrqv::ProgramFilesPath(pf);
  std::string_view v(pf);
  size_t slash = v.find_last_of('\\');
  // The leaf keeps its backslash: "C:\Program Files" gives "\Program Files". A path without any
  // backslash gets one in front, so the result can be appended directly.
  std::string leaf = slash == std::string_view::npos ? "\\" + std::string(v) : std::string(v.substr(slash));
  return profile + "\\AppData\\Local\\VirtualStore" + leaf + "\\NPKI";
}

}  // namespace certmng::npki
