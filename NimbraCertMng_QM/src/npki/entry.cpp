/*
 * Turns a subject DN into an entry's folder name and clears the folder of an existing entry.
 * Trimmed and CutAtCountry rework the DN text, SafeEntry tests the resulting names and path
 * length, and ClearEntry reports how far a removal got as a Cleared value. The templates are
 * defined here, so the instantiations at the end supply the char and char16_t forms other units
 * link to.
 */
#include "npki/entry.h"

#include <plat/fs.h>
#include <plat/text.h>

#include <type_traits>
#include <vector>

#include "helpers/folder_name.h"
#include "helpers/helpers.h"

namespace certmng::npki {
namespace {

template <class C>
bool Blank(C c) {
  return c == C(' ') || c == C('\t');
}

}  // namespace

std::string Trimmed(std::string dn) {
  // The trim calls edit a zero-terminated buffer in place, hence the copy with its own terminator.
  std::vector<char> buf(dn.begin(), dn.end());
  buf.push_back(0);
  qvCertMng_RTrim(buf.data());
  qvCertMng_LTrim(buf.data());
  return buf.data();
}

std::u16string Trimmed(std::u16string dn) {
  std::vector<WCHAR> buf(dn.begin(), dn.end());
  buf.push_back(0);
  qvCertMng_RTrimW(buf.data());
  qvCertMng_LTrimW(buf.data());
  return buf.data();
}

template <class C>
Str<C> CutAtCountry(Str<C> dn) {
  if (DnValue(dn, "c").size() < 3) return dn;
  // "cn=A,c=KR -01" is cut at the dash to "cn=A,c=KR ", and the loop then drops the blank.
  size_t dash = dn.rfind(C('-'));
  if (dash == Str<C>::npos) return dn;
  dn.resize(dash);
  while (!dn.empty() && Blank(dn.back())) dn.pop_back();
  return dn;
}

// Adds up the longest path: 6 is "\USER\" and 13 is "\signCert.der". A base of 30, a CA of 5 and a
// DN of 60 give 30+1+5+6+60+13 = 115.
template <class C>
bool SafeEntry(const EntryName<C>& e, size_t baseLength) {
  // <base>\<ca>\USER\<dn>\signCert.der
  size_t longest = baseLength + 1 + e.ca.size() + 6 + e.dn.size() + 13;
  return IsFolderName(View<C>(e.dn)) && IsFolderName(View<C>(e.ca)) && longest <= kMaxPath;
}

template <class C>
Cleared ClearEntry(const Str<C>& dir, Str<C>* undeletable, AtUndeletable at) {
  if (!Exists<C>(dir)) return Cleared::Absent;
  typename Fs<C>::Find fd;
  Str<C> stays;
  {
    // The inner block ends the search before RemoveDir runs, since an open search can keep a
    // Windows folder from going away.
    FindHandle find(Fs<C>::FindFirst(dir + Lit<C>("\\*"), &fd));
    if (!find.ok()) return Cleared::Unsearchable;
    do {
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
      Str<C> file = dir + Lit<C>("\\") + fd.cFileName;
      Fs<C>::Overwrite(file);  // results ignored: the delete goes on either way
      if (Fs<C>::Delete(file)) continue;
      if (at == AtUndeletable::kStop) {
        if (undeletable) *undeletable = file;
        return Cleared::DeleteFailed;
      }
      // A file gone meanwhile is no file left.
      if (stays.empty() && Exists<C>(file)) stays = file;
    } while (Fs<C>::FindNext(find.get(), &fd));
  }
  if (!stays.empty()) {
    if (undeletable) *undeletable = stays;
    return Cleared::DeleteFailed;
  }
  // The files are gone by now; Kept means only the folder itself was left.
  if (!Writable<C>(dir)) return Cleared::Kept;
  return Fs<C>::RemoveDir(dir) ? Cleared::Removed : Cleared::RemoveFailed;
}

template <class C>
bool SameFolder(const Str<C>& a, const Str<C>& b) {
  if constexpr (std::is_same_v<C, char>) return PlatSameFileA(a.c_str(), b.c_str()) != FALSE;
  else return PlatSameFileA(plat::Utf16ToAnsi(a).c_str(), plat::Utf16ToAnsi(b).c_str()) != FALSE;
}

std::string WindowsDir() {
  char dir[MAX_PATH] = {0};
  UINT n = GetWindowsDirectoryA(dir, MAX_PATH);
  // A result of MAX_PATH or more is the size needed, not a length written, so it counts as failure
  // like 0.
  return (n && n < MAX_PATH) ? std::string(dir) : std::string();
}

template std::string CutAtCountry<char>(std::string);
template std::u16string CutAtCountry<char16_t>(std::u16string);
template bool SafeEntry<char>(const EntryName<char>&, size_t);
template bool SafeEntry<char16_t>(const EntryName<char16_t>&, size_t);
template bool SameFolder<char>(const std::string&, const std::string&);
template bool SameFolder<char16_t>(const std::u16string&, const std::u16string&);
template Cleared ClearEntry<char>(const std::string&, std::string*, AtUndeletable);
template Cleared ClearEntry<char16_t>(const std::u16string&, std::u16string*, AtUndeletable);

}  // namespace certmng::npki
