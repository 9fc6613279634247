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

std::string DriveRoot(const std::string& drive) { return drive + "MPKI"; }

std::string EntryDir(const std::string& root, const std::string& name) { return root + "\\USER\\" + name; }

std::string FileOf(const std::string& entryDir, const char* file) { return entryDir + "\\" + file; }

void ForEachEntry(const std::string& root, const std::function<bool(const std::string&)>& visit) {
  Fs<char>::Find fd;
  FindHandle find(Fs<char>::FindFirst(root + "\\USER\\*", &fd));
  if (!find.ok()) return;
  do {
    if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
    if (!std::strcmp(fd.cFileName, ".") || !std::strcmp(fd.cFileName, "..")) continue;
    if (!visit(EntryDir(root, fd.cFileName))) return;
  } while (Fs<char>::FindNext(find.get(), &fd));
}

bool HasSignPair(const std::string& dir) {
  return Exists<char>(FileOf(dir, "signCert.der")) && Exists<char>(FileOf(dir, "signPri.key"));
}

bool HasKmPair(const std::string& dir) {
  return Exists<char>(FileOf(dir, "kmCert.der")) && Exists<char>(FileOf(dir, "kmPri.key"));
}

}  // namespace certmng::mpki
