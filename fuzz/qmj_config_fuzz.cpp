// The viewer's QMJ.cfg reader over any file: every value stays inside its
// field of the record, which lies between guard bytes.
#include <QMRLib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "qmjUtil/qmj_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  struct {
    unsigned char before[64];
    QmjConfig cfg;
    unsigned char after[64];
  } g;
  std::memset(&g, 0xA5, sizeof g);
  qmj::ParseQmjConfig(std::string_view(reinterpret_cast<const char*>(data), size), g.cfg);
  for (size_t i = 0; i < 64; ++i)
    if (g.before[i] != 0xA5 || g.after[i] != 0xA5) std::abort();
  if (strnlen(g.cfg.LogFile, sizeof g.cfg.LogFile) == sizeof g.cfg.LogFile ||
      strnlen(g.cfg.DefaultDrv, sizeof g.cfg.DefaultDrv) == sizeof g.cfg.DefaultDrv ||
      strnlen(g.cfg.LogDir, sizeof g.cfg.LogDir) == sizeof g.cfg.LogDir)
    std::abort();
  return 0;
}
