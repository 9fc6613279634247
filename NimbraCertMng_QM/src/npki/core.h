// What the national-layout store's operations share: text of either form
// (code page or UTF-16) through one template, the file calls of each form, the
// store's roots, and cutting text into fixed columns.
#pragma once
#include <plat/base.h>
#include <plat/files_together.h>
#include <plat/fs.h>
#include <plat/text.h>

#include <initializer_list>
#include <type_traits>
#include <string>
#include <string_view>

struct KTO_BIN;

namespace certmng::npki {

template <class C>
using Str = std::basic_string<C>;
template <class C>
using View = std::basic_string_view<C>;

// An ASCII literal in either form.
template <class C>
Str<C> Lit(std::string_view ascii) {
  return Str<C>(ascii.begin(), ascii.end());
}

// Conversions through the code page (949); empty when the text does not
// convert.
std::u16string ToWide(std::string_view cp);
std::string ToCodePage(std::u16string_view w);
template <class C>
Str<C> FromCodePage(std::string_view cp);
template <class C>
std::string AsCodePage(View<C> s);

// ASCII letters folded, nothing else (trail bytes and other scripts stay).
std::string FoldAscii(std::string_view cp);
std::u16string FoldAscii(std::u16string_view w);
// Whether needle occurs in hay, starting at a character boundary of hay.
bool Contains(std::string_view hay, std::string_view needle);
bool Contains(std::u16string_view hay, std::u16string_view needle);

// The value of a DN's first attribute of that name (case ignored), or empty.
std::string DnValue(const std::string& dn, const char* name);
std::u16string DnValue(const std::u16string& dn, const char* name);

// Undoes a change of the files of file's folder that its writer left
// unfinished, before anything there is read or deleted: a delete would
// otherwise be undone by the next settle, a read pair the new certificate with
// the old key. A writer still at work is waited for.
template <class C>
inline void SettleFolderOf(const Str<C>& file) {
  if constexpr (std::is_same_v<C, char>) PlatSettleFilesA(file.c_str());
  else PlatSettleFilesA(plat::Utf16ToAnsi(file).c_str());
}

// The file calls of one form. Paths are Windows paths. ReadBin reads a file of
// at most limit bytes whole: 0, KTO_ERR_IO_EOF for an empty file,
// KTO_ERR_IO_TOO_LARGE for one that holds more (read no further than one byte
// past the limit), another code when it cannot be opened or read.
template <class C>
struct Fs;

template <>
struct Fs<char> {
  using Find = WIN32_FIND_DATAA;
  static DWORD Attrs(const std::string& p) { return GetFileAttributesA(p.c_str()); }
  static HANDLE FindFirst(const std::string& p, Find* d) { return FindFirstFileA(p.c_str(), d); }
  static BOOL FindNext(HANDLE h, Find* d) { return FindNextFileA(h, d); }
  static BOOL MakeDir(const std::string& p) { return CreateDirectoryA(p.c_str(), nullptr); }
  static BOOL RemoveDir(const std::string& p) { return RemoveDirectoryA(p.c_str()); }
  static BOOL Delete(const std::string& p) { return DeleteFileA(p.c_str()); }
  static HANDLE Create(const std::string& p) {
    return CreateFileA(p.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, 0);
  }
  static HANDLE OpenRead(const std::string& p) {
    return CreateFileA(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, 0);
  }
  static int ReadBin(KTO_BIN* out, const std::string& p, size_t limit);
  static void Overwrite(const std::string& p);
};

template <>
struct Fs<char16_t> {
  using Find = WIN32_FIND_DATAW;
  static DWORD Attrs(const std::u16string& p) { return GetFileAttributesW(p.c_str()); }
  static HANDLE FindFirst(const std::u16string& p, Find* d) { return FindFirstFileW(p.c_str(), d); }
  static BOOL FindNext(HANDLE h, Find* d) { return FindNextFileW(h, d); }
  static BOOL MakeDir(const std::u16string& p) { return CreateDirectoryW(p.c_str(), nullptr); }
  static BOOL RemoveDir(const std::u16string& p) { return RemoveDirectoryW(p.c_str()); }
  static BOOL Delete(const std::u16string& p) { return DeleteFileW(p.c_str()); }
  static HANDLE Create(const std::u16string& p) {
    return CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, 0);
  }
  static HANDLE OpenRead(const std::u16string& p) {
    return CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, 0);
  }
  static int ReadBin(KTO_BIN* out, const std::u16string& p, size_t limit);
  static void Overwrite(const std::u16string& p);
};

template <class C>
bool Exists(const Str<C>& p) {
  return Fs<C>::Attrs(p) != INVALID_FILE_ATTRIBUTES;
}
// As _access with mode 2: present and without the read-only attribute.
template <class C>
bool Writable(const Str<C>& p) {
  DWORD a = Fs<C>::Attrs(p);
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_READONLY);
}

// Whether the file call that just failed found nothing there (no such file or
// folder), as against something there that it could not reach.
inline bool NothingThere() {
  const DWORD e = GetLastError();
  return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
}

// What a listing met that is there but could not be read: the first such
// path, for a caller that must tell a store without an entry from a store it
// could not read whole (a listing still goes on with the rest).
template <class C>
struct Unread {
  Str<C> path;
  void Note(const Str<C>& p) {
    if (path.empty()) path = p;
  }
};

// Whether a file is at p that cannot be read: one the file calls cannot reach
// or open, or a folder in its place (never a name with nothing there).
template <class C>
bool FileUnreadable(const Str<C>& p) {
  const DWORD a = Fs<C>::Attrs(p);
  if (a == INVALID_FILE_ATTRIBUTES) return !NothingThere();
  if (a & FILE_ATTRIBUTE_DIRECTORY) return true;
  const HANDLE h = Fs<C>::OpenRead(p);
  if (h == INVALID_HANDLE_VALUE || h == 0) return true;
  CloseHandle(h);
  return false;
}

// Whether the file name of the folder dir is there; when the file calls
// cannot look (the folder cannot be searched), the folder is noted in unread.
template <class C>
bool FileThere(const Str<C>& dir, std::string_view name, Unread<C>* unread) {
  if (Exists<C>(dir + Lit<C>("\\") + Lit<C>(name))) return true;
  if (unread && !NothingThere()) unread->Note(dir);
  return false;
}

// Notes the first of the files that is there but cannot be read, for an
// entry a filler refused (one the filter refused, or whose bytes are no
// certificate, leaves nothing to note).
template <class C>
void NoteUnreadable(std::initializer_list<Str<C>> files, Unread<C>* unread) {
  if (!unread) return;
  for (const Str<C>& f : files)
    if (FileUnreadable<C>(f)) {
      unread->Note(f);
      return;
    }
}

// A find handle closed with its owner.
class FindHandle {
 public:
  explicit FindHandle(HANDLE h) : h_(h) {}
  ~FindHandle() {
    if (ok()) FindClose(h_);
  }
  FindHandle(const FindHandle&) = delete;
  FindHandle& operator=(const FindHandle&) = delete;
  bool ok() const { return h_ != INVALID_HANDLE_VALUE && h_ != 0; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// Starts the search of every name in folder; a folder that is there but
// cannot be searched is noted in unread, when given (the search of a folder
// that is there lists at least its "." entry).
template <class C>
HANDLE SearchFolder(const Str<C>& folder, typename Fs<C>::Find* fd, Unread<C>* unread) {
  const HANDLE h = Fs<C>::FindFirst(folder + Lit<C>("\\*"), fd);
  if ((h == INVALID_HANDLE_VALUE || h == 0) && unread && Exists<C>(folder)) unread->Note(folder);
  return h;
}

// Limits of names and paths (the find data's and the path buffers').
constexpr size_t kMaxCaName = 127;
constexpr size_t kMaxEntryName = 259;
constexpr size_t kMaxPath = 1023;

// Roots, as code-page text. The profile is empty when it cannot be read.
std::string ProgramFilesRoot();                            // "<system drive>\Program Files"
std::string ProfileDir();                                  // the user's profile
std::string LocalLowNpki();                                // "<profile>\AppData\LocalLow\NPKI", or empty
std::string VirtualStoreNpki(const std::string& profile);  // "<profile>\AppData\Local\VirtualStore<leaf>\NPKI"

}  // namespace certmng::npki
