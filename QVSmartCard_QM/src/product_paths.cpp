#include "product_paths.h"

#include "zrqv_log.h"

namespace zrsc {
std::string ActiveXFolder() {
  char pf[kLogPathSize] = {};
  log_get_program_files_dir(pf);
  return std::string(pf) + "\\Brenmoor\\TarvokWeb\\ActiveX\\";
}
}  // namespace zrsc
