/*
 * Builds folder paths that end in a backslash, so a file name can be appended directly.
 */
#include <program_files.h>
#include "product_paths.h"

#include <plat/fs.h>

#include "zrqv_log.h"

namespace zrsc {
std::string ActiveXFolder() {
  char pf[kLogPathSize] = {};
  log_get_program_files_dir(pf);
  return zrqv::ProductDir(pf);
}

std::string SystemFolder() {
  char sys[MAX_PATH] = {};
  const UINT n = GetSystemDirectoryA(sys, sizeof sys);
  // A buffer that is too small makes the call return the size it needs, so a large n is a failure
  // too.
  return n == 0 || n >= sizeof sys ? std::string() : std::string(sys, n) + "\\";
}
}  // namespace zrsc
