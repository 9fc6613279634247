#include "container/fileops.h"

#include <OskelPKIX_QM.h>
#include <plat/fs.h>
#include <qvUACWrapper_QM.h>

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

File CreateWrite(const char* path, BridgeSession& bridge) {
  if (!path) return {};
  // Any file there is replaced: removed first, then created anew.
  SetLastError(0);
  if (GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES) Local().Delete(path);
  int fd = Local().Create(path);
  if (fd >= 0) return File(&Local(), fd);
  if (!UseBridge() || !bridge.Ensure()) return {};
  Bridge().Delete(path);
  fd = Bridge().Create(path);
  return fd >= 0 ? File(&Bridge(), fd) : File();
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
