// Entry folders of the defence layout.
#include "mpki/walk.h"

#include <cstring>
#include <program_files.h>

#include "helpers/helpers.h"
#include "npki/core.h"

namespace certmng::mpki {

using namespace npki;

std::string HardRoot() {
  char pf[MAX_PATH] = "";
  zrqv::ProgramFilesPath(pf);
  return std::string(pf) + "\\MPKI";
}

// Adds no separator of its own, so drive must already end in one: "E:\" gives "E:\MPKI".
std::string DriveRoot(const std::string& drive) { return drive + "MPKI"; }

std::string EntryDir(const std::string& root, const std::string& name) { return root + "\\USER\\" + name; }

std::string FileOf(const std::string& entryDir, const char* file) { return entryDir + "\\" + file; }

void ForEachEntry(const std::string& root, const std::function<bool(const std::string&)>& visit, Unread<char>* unread) {
  Fs<char>::Find fd;
  FindHandle find(SearchFolder<char>(root + "\\USER", &fd, unread));
  if (!find.ok()) return;
  do {
    if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
    // Both names carry the directory attribute, so without this test visit would also get USER
    // itself and its parent as entries.
    if (!std::strcmp(fd.cFileName, ".") || !std::strcmp(fd.cFileName, "..")) continue;
    if (!visit(EntryDir(root, fd.cFileName))) return;
  } while (Fs<char>::FindNext(find.get(), &fd));
}

// The key is looked at only once the certificate is found. Unread keeps its first path, so dir is
// noted at most once however many of its files cannot be reached.
bool HasSignPair(const std::string& dir, Unread<char>* unread) {
  return FileThere<char>(dir, "signCert.der", unread) && FileThere<char>(dir, "signPri.key", unread);
}

bool HasKmPair(const std::string& dir, Unread<char>* unread) {
  return FileThere<char>(dir, "kmCert.der", unread) && FileThere<char>(dir, "kmPri.key", unread);
}

}  // namespace certmng::mpki
