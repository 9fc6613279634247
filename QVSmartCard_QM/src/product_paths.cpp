#include <program_files.h>
#include "product_paths.h"

#include "zrqv_log.h"

namespace zrsc {
std::string ActiveXFolder() {
  char pf[kLogPathSize] = {};
  log_get_program_files_dir(pf);
  return zrqv::ProductDir(pf);
}
}  // namespace zrsc
