// Whole files by Windows path, through the platform's file layer (which maps
// the path onto the machine root and applies its access rules).
#include <tarvok/bin.h>
#include <tarvok/errors.h>
#include <tarvok/io.h>

#include <plat/fs.h>
#include <plat/secure.h>

#include "internal/util.h"

namespace {

struct Handle {
  HANDLE h;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

int open_error() {
  switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE: return KTO_ERR_IO_NOT_FOUND;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: return KTO_ERR_IO_ACCESS;
    default: return KTO_ERR_IO_OPEN;
  }
}

}  // namespace

KTO_API int KTO_File_ReadBin(KTO_BIN* out, const char* path) {
  if (!out || !path || !*path) return KTO_ERR_IO_ARG;
  tarvok::reset_bin(out);
  Handle f{CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, 0)};
  if (f.h == INVALID_HANDLE_VALUE) return open_error();
  DWORD high = 0;
  DWORD low = GetFileSize(f.h, &high);
  if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) return KTO_ERR_IO_READ;
  if (high || low > 0x7fffffffu) return KTO_ERR_IO_TOO_LARGE;
  auto* buf = static_cast<unsigned char*>(KTO_malloc(static_cast<size_t>(low) + 1));
  if (!buf) return KTO_ERR_IO_MEMORY;
  DWORD done = 0;
  while (done < low) {
    DWORD n = 0;
    if (!ReadFile(f.h, buf + done, low - done, &n, nullptr) || n == 0) {
      KTO_free(buf);
      return KTO_ERR_IO_READ;
    }
    done += n;
  }
  buf[low] = 0;
  out->data = buf;
  out->length = low;
  return 0;
}

KTO_API int KTO_File_ReadBinAtMost(KTO_BIN* out, const char* path, size_t limit) {
  if (!out || !path) return KTO_ERR_IO_ARG;
  tarvok::reset_bin(out);
  plat::SecureBytes bytes;
  if (!plat::ReadFileWholeInto(path, bytes, limit)) {
    const DWORD e = GetLastError();
    return e == ERROR_FILE_TOO_LARGE                                ? KTO_ERR_IO_TOO_LARGE
           : e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? KTO_ERR_IO_NOT_FOUND
                                                                    : KTO_ERR_IO_READ;
  }
  if (bytes.empty()) return KTO_ERR_IO_EOF;
  return KTO_BIN_Set(out, bytes.data(), static_cast<uint32_t>(bytes.size())) == 0 ? 0 : KTO_ERR_IO_MEMORY;
}

KTO_API int KTO_File_WriteBin(const char* path, const KTO_BIN* in) {
  if (!path || !*path || !in || (in->length && !in->data)) return KTO_ERR_IO_ARG;
  // Whole or not at all: a failed write leaves the file that was there.
  if (PlatWriteFileWholeA(path, in->data, in->length)) return 0;
  const DWORD error = GetLastError();
  return error == ERROR_DISK_FULL || error == ERROR_WRITE_FAULT ? KTO_ERR_IO_WRITE : open_error();
}
