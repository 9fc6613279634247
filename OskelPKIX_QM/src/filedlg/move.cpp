// The final move of a finished file to the place the user chose: copied in
// blocks beside the target and renamed over it, then the source removed; the
// user's earlier file of that name stays until the new one is whole.
#include <OskelPKIX_QM.h>
#include <plat/fs.h>
#include <plat/guard.h>
#include <plat/system.h>
#include <qvUACWrapper_QM.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "container/fileops.h"
#include "frame/frame.h"

namespace {

constexpr DWORD kBlock = 8192;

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

// One file may be spelt several ways (case, separators, "..", links): compare
// what the names resolve to, not their bytes.
bool SameFile(const char* a, const char* b) {
  Handle ha(CreateFileA(a, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, 0));
  Handle hb(CreateFileA(b, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, 0));
  if (!ha.ok() || !hb.ok()) return false;
  BY_HANDLE_FILE_INFORMATION ia, ib;
  if (!GetFileInformationByHandle(ha.h, &ia) || !GetFileInformationByHandle(hb.h, &ib)) return false;
  return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
         ia.nFileIndexLow == ib.nFileIndexLow;
}

// The folder part of a code-page path ("." for a bare name).
std::string FolderOf(const std::string& path) {
  const std::string name = oskel::file::LastComponent(path);
  if (name.size() == path.size()) return ".";
  std::string folder = path.substr(0, path.size() - name.size());
  if (folder.size() > 1 && (folder.back() == '\\' || folder.back() == '/') && folder[folder.size() - 2] != ':')
    folder.pop_back();
  return folder;
}

// The new content of the target, written into a fresh file beside it and
// renamed over it only once it is whole and flushed: whatever fails, the
// target is the user's earlier file or the new one, never a cut one or none.
// The file beside it is this process's own, or, where this process is refused
// the folder and the version test sends writes through the bridge, the
// elevated broker's (bridge given).
class Aside {
 public:
  Aside(std::string target, oskel::file::BridgeSession* bridge) : target_(std::move(target)) {
    const std::string folder = FolderOf(target_);
    char fresh[MAX_PATH] = "";
    SetLastError(0);
    if (GetTempFileNameA(folder.c_str(), "kto", 0, fresh)) {
      name_ = fresh;
      local_.h = CreateFileA(fresh, GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, 0);
      return;
    }
    if (!bridge || GetLastError() != ERROR_ACCESS_DENIED || !bridge->Ensure()) return;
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
    brokered_ = oskel::file::File(&oskel::file::Bridge(), oskel::file::Bridge().Create(name_.c_str()));
  }
  ~Aside() {
    local_.Close();
    brokered_.Close();
    if (committed_ || name_.empty()) return;
    if (via_broker_) oskel::file::Bridge().Delete(name_.c_str());
    else DeleteFileA(name_.c_str());
  }
  Aside(const Aside&) = delete;
  Aside& operator=(const Aside&) = delete;

  bool ok() const { return local_.ok() || brokered_.ok(); }
  bool Write(const char* data, DWORD n) {
    if (local_.ok()) {
      DWORD put = 0;
      return WriteFile(local_.h, data, n, &put, nullptr) && put == n;
    }
    return brokered_.ok() && brokered_.Write(data, int(n)) == 0;
  }
  // Puts the whole new file in the target's place.
  bool Commit() {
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

 private:
  std::string target_, name_;
  Handle local_{INVALID_HANDLE_VALUE};
  oskel::file::File brokered_;
  bool via_broker_ = false;
  bool committed_ = false;
};

// The direct route: this process reads the source and writes beside the target.
bool Copy(const char* source, const char* target) {
  uint32_t size[2] = {0, 0};
  if (KTO_GetFileSize(source, size) != 0) return false;
  Handle in(CreateFileA(source, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, 0));
  if (!in.ok()) return false;
  Aside out(target, nullptr);
  if (!out.ok()) return false;
  uint64_t left = (static_cast<uint64_t>(size[1]) << 32) | size[0];
  std::vector<char> block(kBlock);
  while (left > 0) {
    DWORD want = left < kBlock ? static_cast<DWORD>(left) : kBlock, got = 0;
    if (!ReadFile(in.h, block.data(), want, &got, nullptr) || got != want || !out.Write(block.data(), got)) return false;
    left -= got;
  }
  in.Close();
  return out.Commit();
}

// Where the version test sends writes through the bridge: the source is read
// here when this process may, and through the elevated broker when it is
// refused (a protected folder); the same goes for the file beside the target.
// A failure that used the broker ends its connection.
int MoveThroughBridge(const char* source, const char* target) {
  namespace of = oskel::file;
  of::BridgeSession bridge;
  bool ok = false;
  {
    of::File in = of::OpenRead(source, bridge);
    int64_t size = in.ok() ? of::SizeOf(in) : -1;
    if (size >= 0) {
      Aside out(target, &bridge);
      std::vector<char> block(kBlock);
      uint64_t left = uint64_t(size);
      ok = out.ok();
      while (ok && left > 0) {
        int want = int(left < kBlock ? left : kBlock);
        ok = in.Read(block.data(), want) == 0 && out.Write(block.data(), DWORD(want));
        left -= uint64_t(want);
      }
      ok = ok && out.Commit();
    }
    if (ok) {
      const of::Ops& in_ops = in.ops();
      in.Close();
      // The target is whole; a source left behind is the caller's to remove.
      SetLastError(0);
      if (!in_ops.Delete(source) && !in_ops.bridge && GetLastError() == ERROR_ACCESS_DENIED && bridge.Ensure())
        of::Bridge().Delete(source);
    }
  }
  if (!ok && bridge.used()) bridge.End();
  return ok ? 0 : -1;
}

}  // namespace

OSKEL_API int KTO_CopyFile(const char* source, const char* target) {
  return plat::Guarded(-1, [&]() -> int {
    OSKEL_TRACE(2, "[KTO_CopyFile] Start");
    if (!source || !target) return -1;
    if (std::strcmp(source, target) == 0 || SameFile(source, target)) return 1;
    if (CheckVista(1) != 0) return MoveThroughBridge(source, target);
    if (!Copy(source, target)) return -1;
    DeleteFileA(source);  // the target is whole; a source left behind is the caller's to remove
    return 0;
  });
}
