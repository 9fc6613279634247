#include "neighbours.h"

#include <NimbraUtil_QM.h>
#include <plat/late_call.h>
#include <program_files.h>

namespace qvuac::neighbours {

int IsAcceptableCert(int mode, CANameNode* names, const char* issuerText, const uint8_t* der, int length) {
  return PLAT_CALL_LATE("NimbraUtil_QM.dll", zrqv::LoadProductLibrary, ZRQV_IsAcceptableCert, 1, mode, names, issuerText,
                        der, length);
}

}  // namespace qvuac::neighbours
