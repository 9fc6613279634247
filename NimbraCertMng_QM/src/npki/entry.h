// What writing, deleting and reading one entry share: the entry's folder names
// from the subject DN, the folder-name rule, clearing an entry folder, and
// the profile and Windows folders.
#pragma once
#include <string>

#include "npki/core.h"

namespace certmng::npki {

// The folders of one entry in either form: the subject DN and its "o" value
// (the CA directory), and the DN as code-page text for detail texts.
template <class C>
struct EntryName {
  Str<C> dn;
  Str<C> ca;
  std::string detail;
};

// The entry named by a DN as the caller gave it; detail: the code-page DN for
// the detail texts (null: the DN itself).
template <class C>
EntryName<C> NameOf(const C* dn, const char* detail) {
  if (!dn) return {};
  Str<C> d(dn);
  return {d, DnValue(d, "o"), detail ? std::string(detail) : AsCodePage<C>(View<C>(d))};
}

// Trims blanks, tabs, CR and LF on both sides (the write's DN).
std::string Trimmed(std::string dn);
std::u16string Trimmed(std::u16string dn);
// When the DN's "c" value has three or more characters: the DN before its last
// "-" without the blanks left at its end. A DN without "-" stays whole.
template <class C>
Str<C> CutAtCountry(Str<C> dn);

// True when both the DN and its CA directory can name a folder, and the
// entry's longest file path fits.
template <class C>
bool SafeEntry(const EntryName<C>& e, size_t baseLength);

enum class Cleared { Absent, Unsearchable, Removed, Kept, RemoveFailed, DeleteFailed };
// What clearing does at a file it cannot delete: stop there (the drive
// stores), or go on with the other files and answer after them (the hard
// disk), so that as little as can be stays behind.
enum class AtUndeletable { kStop, kGoOn };
// Wipes and deletes every file of the folder (subfolders stay), then removes
// the folder when it is writable. A file that cannot be deleted and is still
// there makes it DeleteFailed, with the first such file's path in *undeletable;
// the folder stays (and, with kStop, the files not reached).
template <class C>
Cleared ClearEntry(const Str<C>& dir, Str<C>* undeletable, AtUndeletable at);

// Whether two paths lead to one folder (or file), however they are spelt:
// with virtualisation a write under Program Files lands in the VirtualStore.
template <class C>
bool SameFolder(const Str<C>& a, const Str<C>& b);

// A write's clean-up once its entry is whole in `written`: the VirtualStore
// delete for the profile, which leaves alone a copy that is that folder.
// Answers as the VirtualStore delete; its reports go to the outputs.
template <class C>
int ClearCopiesBeside(const char* profile, const EntryName<C>& e, const Str<C>& written, int* errCode, char* errMsg);

// The Windows folder ("C:\Windows"), code-page text.
std::string WindowsDir();

}  // namespace certmng::npki
