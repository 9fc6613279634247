// Files of the CMS and container calls: the library's own descriptors, or the
// elevated broker's when this process may not touch the file itself; and the
// writer that puts a new file in a target's place only once it is whole.
#pragma once
#include <plat/fs.h>
#include <qvUACWrapper_QM.h>

#include <cstdint>
#include <string>

namespace oskel::file {

// One set of descriptor operations: local (the library's file layer) or the
// bridge's forwarders. Results follow the file layer: Read 0 exactly n bytes,
// 8030 nothing, -1 otherwise.
struct Ops {
  bool bridge = false;
  int Open(const char* path, int flags) const;
  int Create(const char* path) const;
  int Read(int fd, void* buffer, int n) const;
  int Write(int fd, const void* data, int n) const;
  long Seek(int fd, long offset, int origin) const;
  int Close(int fd) const;
  bool Delete(const char* path) const;
};

const Ops& Local();
const Ops& Bridge();

using BridgeSession = qvuac::BridgeSession;

// An open file that closes itself.
class File {
 public:
  File() = default;
  File(const Ops* ops, int fd) : ops_(ops), fd_(fd) {}
  ~File() { Close(); }
  File(File&& o) noexcept : ops_(o.ops_), fd_(o.fd_) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept {
    if (this != &o) {
      Close();
      ops_ = o.ops_;
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const Ops& ops() const { return *ops_; }
  int Read(void* p, int n) const { return ops_->Read(fd_, p, n); }
  int Write(const void* p, int n) const { return ops_->Write(fd_, p, n); }
  long Seek(long off, int origin) const { return ops_->Seek(fd_, off, origin); }
  // Gives the descriptor back to its owner without closing it.
  void Detach() { fd_ = -1; }
  void Close() {
    if (fd_ >= 0) ops_->Close(fd_);
    fd_ = -1;
  }

 private:
  const Ops* ops_ = nullptr;
  int fd_ = -1;
};

// Opens for reading: locally, or through the broker when this process is
// refused access and the version test says writes go through the bridge.
File OpenRead(const char* path, BridgeSession& bridge);

// A platform file handle that closes itself.
struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  explicit Handle(HANDLE v) : h(v) {}
  ~Handle() { Close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool ok() const { return h != INVALID_HANDLE_VALUE && h != 0; }
  void Close() {
    if (ok()) CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
  }
};

// The new content of a target, written into a fresh file beside it and
// renamed over it only once it is whole and flushed: whatever fails, and
// whenever the caller gives up, the target is the earlier file or none, never
// a cut one. The file beside it is this process's own, or, where this process
// is refused the folder and the version test sends writes through the bridge,
// the elevated broker's (bridge given). Uncommitted, it is removed.
class Aside {
 public:
  Aside(std::string target, BridgeSession* bridge);
  ~Aside();
  Aside(const Aside&) = delete;
  Aside& operator=(const Aside&) = delete;

  bool ok() const { return local_.ok() || brokered_.ok(); }
  bool Write(const void* data, DWORD n);
  // Puts the whole new file in the target's place.
  bool Commit();

 private:
  std::string target_, name_;
  Handle local_{INVALID_HANDLE_VALUE};
  File brokered_;
  bool via_broker_ = false;
  bool committed_ = false;
};

// Size of the file behind an open descriptor (position kept), or -1.
int64_t SizeOf(const File& f);

// The part of a code-page path after its last separator (double-byte
// characters are stepped over whole, so a trail byte 0x5C is no separator).
std::string LastComponent(const std::string& path);

}  // namespace oskel::file
