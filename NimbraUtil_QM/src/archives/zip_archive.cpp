// Zip archives through the zip libraries of the product's ActiveX folder,
// loaded for one call; and the shell's folder choice.
#include <NimbraUtil_QM.h>
#include <plat/late_call.h>
#include <plat/com.h>
#include <plat/guard.h>
#include <plat/module.h>
#include <plat/shell.h>
#include <plat/zip.h>
#include <program_files.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "file_ops.h"

namespace util {
namespace {

// Packs and unpacks zip files through Zip32.dll and Unzip32.dll, and lets the user choose a folder
// in the shell's dialog. Zip and Unzip follow one path: check the arguments and names, fill a
// table of the callbacks defined here, load the library, look up its exports and make the call.
// Bad arguments therefore return -1 before a library is loaded. The exported functions at the end
// wrap these helpers in plat::Guarded and ignore their spare int parameter.
constexpr int kMaxUnzipNames = 1023, kMaxName = 256;
constexpr size_t kZipNameBlock = 65536;

// Printing through "%s" keeps a percent sign in a file name from being read as a format. The full
// length is returned as the amount handled.
int WINAPI zip_print(char* text, unsigned long length) {
  std::printf("%s", text ? text : "");
  return static_cast<int>(length);
}
// Empties the buffer, so no comment text is handed back.
int WINAPI zip_comment(char* comment) {
  if (comment) comment[0] = 0;
  return 1;
}
// Supplies no password: the buffer is not written.
int WINAPI zip_password(char*, int, const char*, const char*) { return 1; }
int WINAPI unzip_replace(char*) { return 1; }

// The library of one call, freed with it.
struct ZipLibrary {
  HMODULE module = 0;
  explicit ZipLibrary(const char* file) : module(zrqv::LoadProductLibrary(file)) {}
  ~ZipLibrary() {
    if (module) FreeLibrary(module);
  }
  // A copy would free the same module a second time.
  ZipLibrary(const ZipLibrary&) = delete;
  ZipLibrary& operator=(const ZipLibrary&) = delete;
  // F is a function pointer type, while ExportOf takes the function type itself. The pointer is
  // good only as long as this object keeps the library loaded.
  template <class F>
  F Get(const char* name) const {
    return plat::ExportOf<std::remove_pointer_t<F>>(module, name);
  }
};

int Zip(char** names, int count, const char* zipName) {
  if (!zipName || count < 0 || (count > 0 && !names)) return -1;
  // The names and their pointer array share one 64 KB block.
  size_t used = static_cast<size_t>(count + 1) * sizeof(char*);
  for (int i = 0; i < count; ++i) {
    // strnlen stops at 257 characters, so a name of 256 passes and a longer one is refused without
    // being read to its end.
    if (!names[i] || strnlen(names[i], kMaxName + 1) > kMaxName) return -1;
    used += std::strlen(names[i]) + 1;
  }
  // With 4-byte pointers, two names of 10 characters need 3 * 4 + 2 * 11 = 34 bytes; the extra
  // pointer is the closing null.
  if (used > kZipNameBlock) return -1;
  auto callbacks = std::make_unique<ZIPUSERFUNCTIONS>();
  callbacks->print = zip_print;
  callbacks->comment = zip_comment;
  callbacks->password = zip_password;
  ZipLibrary lib("Zip32.dll");
  using ArchiveFn = int(WINAPI*)(ZCL);
  using OptionsFn = int(WINAPI*)(ZPOPT*);
  using InitFn = int(WINAPI*)(ZIPUSERFUNCTIONS*);
  auto archive = lib.Get<ArchiveFn>("ZpArchive");
  auto options = lib.Get<OptionsFn>("ZpSetOptions");
  auto init = lib.Get<InitFn>("ZpInit");
  // The callbacks are handed over only once all three exports are found, and must be in place
  // before the options and the archive call.
  if (!archive || !options || !init || !init(callbacks.get())) return -1;
  static ZPOPT opts{};
  // The options are static, so they are reset to keep nothing from an earlier call.
  opts = ZPOPT{};
  // Entries are stored without their folder, so names that differ only in the folder would become
  // the same entry.
  opts.fJunkDir = 1;
  std::vector<std::string> copies(names, names + count);
  std::vector<char*> array;
  // The pointers are taken once copies is complete; growing the vector afterwards could move the
  // strings and leave them dangling.
  for (auto& c : copies) array.push_back(c.data());
  array.push_back(nullptr);
  options(&opts);
  ZCL cmd{count, const_cast<char*>(zipName), array.data()};
  return archive(cmd);
}

// Returns -1 for bad arguments, a refused name or a missing export, otherwise the library's own
// result. With a count of 0 no name list is passed.
int Unzip(const char* zipName, char** names, int count, const char* dir, UNZIP_ENTRY entry) {
  if (!zipName || count < 0 || count > kMaxUnzipNames || (count > 0 && !names)) return -1;
  std::vector<std::string> copies;
  for (int i = 0; i < count; ++i) {
    if (!names[i] || strnlen(names[i], kMaxName + 1) > kMaxName) return -1;
    std::string n = names[i];
    // Separators are turned before the name test, so the test sees the very form the library will
    // get.
    for (char& c : n)
      if (c == '\\') c = '/';
    // The caller's names go to the library only when they stay inside the folder.
    if (!plat::ZipEntryNameSafe(n)) return -1;
    copies.push_back(std::move(n));
  }
  auto callbacks = std::make_unique<USERFUNCTIONS>();
  callbacks->print = zip_print;
  callbacks->replace = unzip_replace;
  callbacks->password = zip_password;
  callbacks->entry = entry ? entry : unzip_list_entry;
  ZipLibrary lib("Unzip32.dll");
  using UnzipFn = int(WINAPI*)(int, char**, int, char**, DCL*, USERFUNCTIONS*);
  auto unzip = lib.Get<UnzipFn>("Wiz_SingleEntryUnzip");
  if (!unzip) return -1;
  auto options = std::make_unique<DCL>();
  options->verbose = entry ? 2 : 0;
  options->directories = 1;
  options->overwriteAll = 1;
  options->lpszZipFN = const_cast<char*>(zipName);
  options->lpszExtractDir = const_cast<char*>(dir);
  std::vector<char*> array;
  for (auto& c : copies) array.push_back(c.data());
  array.push_back(nullptr);
  return unzip(count, count ? array.data() : nullptr, 0, nullptr, options.get(), callbacks.get());
}

// Returns 0 with the path, -2 when the dialog gives no folder, and -1 for any other failure; path
// is written only on 0.
int Browse(HWND owner, const char* title, char* path, unsigned size) {
  if (!path) return -1;
  CoInitialize(nullptr);
  // Declared before the allocator's guard, so it is destroyed after it: the allocator is released
  // while COM is still initialised.
  struct Uninit {
    ~Uninit() { CoUninitialize(); }
  } uninit;
  LPMALLOC malloc = nullptr;
  if (FAILED(SHGetMalloc(&malloc)) || !malloc) return -1;
  struct Release {
    LPMALLOC m;
    ~Release() { m->Release(); }
  } release{malloc};
  char display[260] = {0};
  BROWSEINFOA bi{};
  bi.hwndOwner = owner;
  bi.pszDisplayName = display;
  bi.lpszTitle = title;
  bi.ulFlags = BIF_RETURNONLYFSDIRS | BIF_RETURNFSANCESTORS | BIF_EDITBOX | BIF_STATUSTEXT;
  LPITEMIDLIST item = SHBrowseForFolderA(&bi);
  if (!item) return -2;
  char chosen[260] = {0};
  BOOL ok = SHGetPathFromIDListA(item, chosen);
  // Freed before the result is tested, so both outcomes release the item list.
  malloc->Free(item);
  // The terminator needs room too: a path of 10 characters needs a size of 11. A longer path is
  // refused, not cut.
  if (!ok || std::strlen(chosen) >= size) return -1;
  std::memcpy(path, chosen, std::strlen(chosen) + 1);
  return 0;
}

}  // namespace

void WINAPI unzip_list_entry(unsigned long size, unsigned long compressed, unsigned factor, unsigned month,
                             unsigned day, unsigned year, unsigned hour, unsigned minute, char flag, const char* name,
                             const char*, unsigned long, char) {
  char ratio[16];
  // The full ratio has no sign column, so "100%" fits the four-character field. Otherwise a minus
  // marks an entry that grew: size 100, compressed 103 and factor 3 give "-3%".
  if (factor == 100)
    std::snprintf(ratio, sizeof ratio, "100%%");
  else
    std::snprintf(ratio, sizeof ratio, "%c%d%%", size < compressed ? '-' : ' ', factor);
  char line[600];
  std::snprintf(line, sizeof line, "%7lu  %7lu %4s  %02u-%02u-%02u  %02u:%02u  %c%s", size, compressed, ratio, month,
                day, year, hour, minute, flag, name ? name : "");
  std::printf("%s\n", line);
}

}  // namespace util

UTIL_API int ZipFile(char** names, int count, const char* zipName, int) {
  return plat::Guarded(-1, [&] { return util::Zip(names, count, zipName); });
}

UTIL_API int UnzipFile(const char* zipName, char** names, int count, const char* dir, int, UNZIP_ENTRY entry) {
  return plat::Guarded(-1, [&] { return util::Unzip(zipName, names, count, dir, entry); });
}

UTIL_API int FolderBrowse(HWND owner, const char* title, char* path, unsigned size, int) {
  return plat::Guarded(-1, [&] { return util::Browse(owner, title, path, size); });
}
