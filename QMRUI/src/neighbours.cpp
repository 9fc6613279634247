#include "neighbours.h"

#include <NimbraUI_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/late_call.h>
#include <program_files.h>

namespace qmrui::neighbours {

void ShowCertificate(HWND page, const KTO_BIN* cert) {
  // A non-null address: the viewer's own choice of what the address means.
  PLAT_CALL_LATE("NimbraUI_QM.dll", zrqv::LoadProductLibrary, ZRGUI_Show_Certificate, -1, ZRQV_GetLanguage(), page, cert,
                 reinterpret_cast<const char*>(1), 0);
}

}  // namespace qmrui::neighbours
