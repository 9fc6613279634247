// Torvane.cfg, the session manager's small configuration file: one process-
// wide record filled at load and at each session construction, defaults in
// memory, and a writer that keeps every line it does not own.
#pragma once
#include <cstdint>
#include <string_view>

namespace qvcs {

struct TorvaneConfig {
  uint16_t TVNPort;
  char TVNIP[128];
  char LDAPAddress[128];
  char KeyDBDir[4096];
  char KeyDBDir30[4096];
  char LogDir[4096];
  int32_t LogLevel;
  int32_t Listen;
  int32_t NumSlots;
  int32_t IdleTime;
  int32_t ProxyUsage;
  int32_t ChkMode;
  char cfgPath[4096];  // not in the file: where it was read from
  int32_t bLoaded;     // 1 after a read, a write or the defaults
  int32_t DefaultCSP;
  char ProviderName[128];
};

// The process's record.
TorvaneConfig& TheTorvaneConfig();

// Clears config and reads the file (Windows path) into it: 0 when every
// recognised line was well formed, negative when one was not (a value that
// does not fit its field is one: it is never cut), -1 when the file cannot be
// opened or read whole (a read error, more than 1 MiB).
int ReadTorvaneConfig(TorvaneConfig& config, const char* path);
// The lines of a file's text into config (not cleared first): as the reader.
int ParseTorvaneConfig(TorvaneConfig& config, std::string_view text);
// The load work: cfgPath from the product's conf folder (the per-user copy
// from NT 6 on), the file read, and the defaults applied only when the read
// was negative (a missing file, a malformed line). The read's result.
int LoadTorvaneConfig(TorvaneConfig& config);
// Fills the empty texts and zero numbers that have a default.
void ApplyTorvaneConfigDefaults(TorvaneConfig& config);
// Writes the fourteen keys: lines of known keys are replaced where they stand,
// missing keys appended in the file's order, every other line kept byte for
// byte; written whole (the old file or the new one after any failure). 0, or
// -1 with the file as it was when it cannot be read whole or written.
int WriteTorvaneConfig(TorvaneConfig& config, const char* path);
// Empties every text but cfgPath; zeroes every number and bLoaded.
void ClearTorvaneConfig(TorvaneConfig& config);

}  // namespace qvcs
