/*
 * Two bounded reads under one limit, the second made only to learn why a file was refused.
 */
#include "import_file.h"

#include <plat/fs.h>
#include <plat/secure.h>
#include <tarvok/errors.h>
#include <tarvok/io.h>

#include <cstdint>

namespace nimui {

int ReadImportFile(KTO_BIN* out, const char* path) {
  if (!out || !path) return KTO_ERR_IO_ARG;
  return KTO_File_ReadBinAtMost(out, path, kImportFileMax);
}

bool ImportFileTooLarge(const char* path) {
  plat::SecureBytes bytes;
  // The error code is read before bytes is destroyed, so its cleanup cannot change it.
  return path && !plat::ReadFileWholeInto(path, bytes, kImportFileMax) && GetLastError() == ERROR_FILE_TOO_LARGE;
}

}  // namespace nimui
