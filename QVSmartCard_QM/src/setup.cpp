/*
 * Reads the language setting and starts the log as the library loads, then serves later queries
 * from two process-wide values. RunLoadSetup sets both, so running it again also replaces whatever
 * SetDialogLanguage stored.
 */
#include "setup.h"

#include <plat/guard.h>
#include <plat/module.h>
#include <plat/system.h>

#include "neighbours.h"
#include "zrqv_log.h"

namespace zrsc {
namespace {
int g_lang = 0;
uint16_t g_dialog_language = 0;

__attribute__((constructor)) void OnLoad() {
  plat::GuardedVoid([] { RunLoadSetup(); });
}
}  // namespace

bool IsNt6ForConfig() {
  const auto [verify, mask] = neighbours::KernelVersionCalls();
  if (!verify || !mask) return log_is_nt6() != 0;
  OSVERSIONINFOEXA want{};
  want.dwOSVersionInfoSize = sizeof want;
  want.dwMajorVersion = 6;
  want.dwPlatformId = VER_PLATFORM_WIN32_NT;
  // The major version is tested as at least 6 and the platform as equal to NT: 6.1 passes and 5.1
  // fails.
  ULONGLONG cond = mask(0, VER_MAJORVERSION, VER_GREATER_EQUAL);
  cond = mask(cond, VER_PLATFORMID, VER_EQUAL);
  return verify(&want, VER_MAJORVERSION | VER_PLATFORMID, cond) != 0;
}

void RunLoadSetup() {
  g_lang = zrqv::ReadConfigValue(zrqv::ConfigFilePath(IsNt6ForConfig()), "Lang");
  zrqv_log_setup("NimbraZRSC");
  g_dialog_language = g_lang == 1 ? 1042 : g_lang == 2 ? 1033 : GetSystemDefaultLangID();
}

int LangSetting() { return g_lang; }
uint16_t DialogLanguage() { return g_dialog_language; }
void SetDialogLanguage(uint16_t lang) { g_dialog_language = lang; }

}  // namespace zrsc
