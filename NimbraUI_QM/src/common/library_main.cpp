// The library's start and end in a process: common controls, the tooltip
// texts in the system's language, the log module; at the end the language
// library goes.
#include <OskelPKIX_QM.h>
#include <plat/comctl.h>
#include <plat/guard.h>
#include <plat/system.h>

#include "frame.h"
#include "zrqv_log.h"

namespace nimui {
namespace {

char g_tooltips[kTooltipCount][1024];
constexpr int kTooltipIds[kTooltipCount] = {1370, 1371, 1372, 1373, 1400, 1401, 1402, 1403, 1440};

__attribute__((constructor)) void NimbraUIAttach() {
  plat::GuardedVoid([] {
    zrqv_log_setup("NimbraUI");
    InitCommonControls();
    LoadTooltipTexts();
  });
}

__attribute__((destructor)) void NimbraUIDetach() {
  plat::GuardedVoid([] { FreeNimbraLangLibrary(); });
}

}  // namespace

void LoadTooltipTexts() {
  LANGID language = GetSystemDefaultLangID();
  for (int i = 0; i < kTooltipCount; ++i) {
    g_tooltips[i][0] = 0;
    ZRQV_LoadString(language, 0, kTooltipIds[i], 0, g_tooltips[i], sizeof g_tooltips[i]);
  }
}

const char* TooltipText(int textId) {
  for (int i = 0; i < kTooltipCount; ++i) {
    if (kTooltipIds[i] == textId) return g_tooltips[i];
  }
  return "";
}

}  // namespace nimui
