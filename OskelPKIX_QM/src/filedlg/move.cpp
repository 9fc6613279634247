// The final move of a finished file to the place the user chose: copied in
// blocks beside the target and renamed over it, then the source removed; the
// user's earlier file of that name stays until the new one is whole.
#include <OskelPKIX_QM.h>
#include <plat/file_identity.h>
#include <plat/fs.h>
#include <plat/guard.h>
#include <plat/system.h>
#include <qvUACWrapper_QM.h>

#include <cstring>
#include <string>
#include <vector>

#include "container/fileops.h"
#include "frame/frame.h"

namespace {

constexpr DWORD kBlock = 8192;

using oskel::file::Aside;
using oskel::file::Handle;

// One file may be spelt several ways (case, separators, "..", links): what
// the names resolve to decides, and both must be there.
bool SameFile(const char* a, const char* b) {
  Handle ha(CreateFileA(a, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, 0));
  return ha.ok() && PlatPathNamesHandleA(ha.h, b);
}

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

// The source's size with the 64-bit call, as the direct route takes it; only
// a source this process may not open itself is sized through the broker's
// descriptor, whose 32-bit seek refuses a file of 2 GiB or more rather than
// cut it.
int64_t SourceSize(const char* source, const oskel::file::File& in) {
  uint32_t size[2] = {0, 0};
  if (KTO_GetFileSize(source, size) == 0) return int64_t((uint64_t(size[1]) << 32) | size[0]);
  return in.ops().bridge ? oskel::file::SizeOf(in) : -1;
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
    int64_t size = in.ok() ? SourceSize(source, in) : -1;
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
