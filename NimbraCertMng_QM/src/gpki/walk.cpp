// Entry recognition of the government layout.
#include "gpki/walk.h"

#include <cstring>

#include "helpers/helpers.h"
#include "npki/core.h"

namespace certmng::gpki {

using namespace npki;

namespace {
// Finds entries in a class directory by their signing certificate files and builds the paths of
// the files that belong to them. ForEachStem lists the directory, StemOf turns a file name into a
// stem, and FileOf joins a stem with a suffix again.
constexpr char kSig[] = "_sig.cer";
constexpr size_t kMaxStem = 255;
}  // namespace

std::string ClassDir(const std::string& root, int certClass) {
  return root + (certClass == 1 ? "GPKI\\Certificate\\Class1" : "GPKI\\Certificate\\Class2");
}

std::string RootDrive() {
  char root[MAX_PATH] = "";
  // The result can be ignored because root holds "C:\" even when the call fails.
  qvCertMng_GetRootDrive(root);
  return root;
}

std::string StemOf(const std::string& name) {
  size_t at = name.find(kSig);
  // "kim_sig.cer" has the suffix at 3, and 3 + 8 is its length, so the stem is "kim".
  // "a_sig.cer_sig.cer" is refused: its first suffix, at 1, does not end the name.
  if (at == std::string::npos || at == 0 || at + std::strlen(kSig) != name.size()) return {};
  return name.substr(0, std::min(at, kMaxStem));
}

void ForEachStem(const std::string& classDir, const std::function<bool(const std::string&)>& visit,
                 Unread<char>* unread) {
  Fs<char>::Find fd;
  FindHandle find(SearchFolder<char>(classDir, &fd, unread));
  if (!find.ok()) return;
  do {
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    std::string stem = StemOf(fd.cFileName);
    if (!stem.empty() && !visit(stem)) return;
  } while (Fs<char>::FindNext(find.get(), &fd));
}

std::string FileOf(const std::string& classDir, const std::string& stem, const char* suffix) {
  return classDir + "\\" + stem + suffix;
}

}  // namespace certmng::gpki
