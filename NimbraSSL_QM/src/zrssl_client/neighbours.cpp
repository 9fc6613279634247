/*
 * Forwards the MAC address request through a late-bound call, with -1 as fallback result.
 */
#include "zrssl_client/neighbours.h"

#include <NimbraUtil_QM.h>
#include <plat/late_call.h>
#include <program_files.h>

namespace zrssl {

int qvSSL_GetMacAddress(char* buffer, int size) {
  return PLAT_CALL_LATE("NimbraUtil_QM.dll", zrqv::LoadProductLibrary, GetMacAddress, -1, buffer, size);
}

}  // namespace zrssl
