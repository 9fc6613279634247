/*
 * Narrows the dialogs library's long certificate-choice call to an owner window, a banner, a
 * server and a place for the chosen record.
 */
#include "qmjSmime/neighbours.h"

#include <NimbraUI_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/late_call.h>
#include <program_files.h>

namespace qmj::neighbours {

int SelectCertSignEx(HWND owner, const char* banner, const char* server, CertKeyDerData** chosen) {
  int location = 0;  // filled by the dialog, not read
  // The -1 is the answer when late binding fails; the arguments after it go to the export by
  // position, so keep their order and count.
  return PLAT_CALL_LATE("NimbraUI_QM.dll", zrqv::LoadProductLibrary, ZRGUI_Select_Cert_SignEx, -1, ZRQV_GetLanguage(),
                        owner, nullptr, nullptr, nullptr, nullptr, 0, 0, 3, 3, reinterpret_cast<void*>(1), nullptr,
                        banner, nullptr, chosen, nullptr, &location, 32, nullptr, 0, nullptr, nullptr, server, nullptr,
                        nullptr, nullptr, nullptr, 0, nullptr, 0, 1, 1);
}

}  // namespace qmj::neighbours
