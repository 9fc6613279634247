#include "import_file.h"

#include <plat/fs.h>
#include <plat/secure.h>
#include <tarvok/errors.h>

#include <cstdint>

namespace nimui {

int ReadImportFile(KTO_BIN* out, const char* path) {
  if (!out || !path) return KTO_ERR_IO_ARG;
  KTO_BIN_Reset(out);
  plat::SecureBytes bytes;
  if (!plat::ReadFileWholeInto(path, bytes, kImportFileMax)) {
    const DWORD e = GetLastError();
    return e == ERROR_FILE_TOO_LARGE                                ? KTO_ERR_IO_TOO_LARGE
           : e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? KTO_ERR_IO_NOT_FOUND
                                                                    : KTO_ERR_IO_READ;
  }
  if (bytes.empty()) return KTO_ERR_IO_EOF;
  return KTO_BIN_Set(out, bytes.data(), static_cast<uint32_t>(bytes.size())) == 0 ? 0 : KTO_ERR_IO_MEMORY;
}

bool ImportFileTooLarge(const char* path) {
  plat::SecureBytes bytes;
  return path && !plat::ReadFileWholeInto(path, bytes, kImportFileMax) && GetLastError() == ERROR_FILE_TOO_LARGE;
}

}  // namespace nimui
