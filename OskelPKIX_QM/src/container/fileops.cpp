#include "container/fileops.h"

#include <OskelPKIX_QM.h>
#include <plat/fs.h>
#include <plat/system.h>
#include <qvUACWrapper_QM.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace oskel::file {

int Ops::Open(const char* path, int flags) const {
  return bridge ? KTO_File_Open4Vista(path, flags) : KTO_File_Open(path, flags);
}
int Ops::Create(const char* path) const { return bridge ? KTO_File_Create4Vista(path) : KTO_File_Create(path); }
int Ops::Read(int fd, void* buffer, int n) const {
  return bridge ? KTO_File_Read4Vista(fd, buffer, n) : KTO_File_Read(fd, buffer, n);
}
int Ops::Write(int fd, const void* data, int n) const {
  return bridge ? KTO_File_Write4Vista(fd, data, n) : KTO_File_Write(fd, data, n);
}
long Ops::Seek(int fd, long offset, int origin) const {
  return bridge ? KTO_SeekFilePos4Vista(fd, offset, origin) : KTO_SeekFilePos(fd, static_cast<LONG>(offset), origin);
}
int Ops::Close(int fd) const { return bridge ? KTO_File_Close4Vista(fd) : KTO_File_Close(fd); }
bool Ops::Delete(const char* path) const {
  if (bridge) return KTO_File_Delete4Vista(path) != 0;
  return DeleteFileA(path) != 0;
}

const Ops& Local() {
  static const Ops ops{false};
  return ops;
}
const Ops& Bridge() {
  static const Ops ops{true};
  return ops;
}

namespace {

// The elevated route is taken only for a file this process is refused, and
// only where the version test says such files go through the bridge.
bool UseBridge() { return GetLastError() == ERROR_ACCESS_DENIED && CheckVista(1) == 1; }

}  // namespace

File OpenRead(const char* path, BridgeSession& bridge) {
  if (!path) return {};
  SetLastError(0);
  int fd = Local().Open(path, KTO_O_RDONLY | KTO_O_BINARY);
  if (fd >= 0) return File(&Local(), fd);
  if (!UseBridge() || !bridge.Ensure()) return {};
  fd = Bridge().Open(path, KTO_O_RDONLY | KTO_O_BINARY);
  return fd >= 0 ? File(&Bridge(), fd) : File();
}

namespace {

// The folder part of a code-page path ("." for a bare name).
std::string FolderOf(const std::string& path) {
  const std::string name = LastComponent(path);
  if (name.size() == path.size()) return ".";
  std::string folder = path.substr(0, path.size() - name.size());
  if (folder.size() > 1 && (folder.back() == '\\' || folder.back() == '/') && folder[folder.size() - 2] != ':')
    folder.pop_back();
  return folder;
}

}  // namespace

Aside::Aside(std::string target, BridgeSession* bridge) : target_(std::move(target)) {
  const std::string folder = FolderOf(target_);
  char fresh[MAX_PATH] = "";
  SetLastError(0);
  if (GetTempFileNameA(folder.c_str(), "kto", 0, fresh)) {
    name_ = fresh;
    local_.h = CreateFileA(fresh, GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, 0);
    return;
  }
  if (!bridge || !UseBridge() || !bridge->Ensure()) return;
  // A name nothing holds yet in the folder only the broker may write.
  static std::atomic<unsigned> next{0};
  for (int tries = 0; tries < 100 && name_.empty(); ++tries) {
    char name[64];
    std::snprintf(name, sizeof name, "~kto%lx_%u.tmp", static_cast<unsigned long>(GetCurrentProcessId()),
                  next.fetch_add(1));
    std::string candidate = folder + "\\" + name;
    if (GetFileAttributesA(candidate.c_str()) == INVALID_FILE_ATTRIBUTES && GetLastError() == ERROR_FILE_NOT_FOUND)
      name_ = candidate;
  }
  if (name_.empty()) return;
  via_broker_ = true;
  brokered_ = File(&Bridge(), Bridge().Create(name_.c_str()));
}

Aside::~Aside() {
  local_.Close();
  brokered_.Close();
  if (committed_ || name_.empty()) return;
  if (via_broker_) Bridge().Delete(name_.c_str());
  else DeleteFileA(name_.c_str());
}

bool Aside::Write(const void* data, DWORD n) {
  if (local_.ok()) {
    DWORD put = 0;
    return WriteFile(local_.h, data, n, &put, nullptr) && put == n;
  }
  return brokered_.ok() && brokered_.Write(data, int(n)) == 0;
}

bool Aside::Commit() {
  if (local_.ok()) {
    const bool flushed = FlushFileBuffers(local_.h) != 0;
    local_.Close();
    committed_ = flushed && MoveFileExA(name_.c_str(), target_.c_str(),
                                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  } else if (brokered_.ok()) {
    brokered_.Close();
    committed_ = KTO_File_Replace4Vista(name_.c_str(), target_.c_str()) == 0;
  }
  return committed_;
}

int64_t SizeOf(const File& f) {
  long here = f.Seek(0, 1);
  if (here < 0) return -1;
  long end = f.Seek(0, 2);
  if (f.Seek(here, 0) != here) return -1;
  return end;
}

namespace {
bool Lead(unsigned char c) { return c >= 0x81 && c <= 0xFE; }
}  // namespace

std::string LastComponent(const std::string& path) {
  size_t start = 0;
  for (size_t i = 0; i < path.size();) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    if (Lead(c) && i + 1 < path.size()) {
      i += 2;
      continue;
    }
    if (c == '\\' || c == '/' || (c == ':' && i == 1)) start = i + 1;
    ++i;
  }
  return path.substr(start);
}

}  // namespace oskel::file
