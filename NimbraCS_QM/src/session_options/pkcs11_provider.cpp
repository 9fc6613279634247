// The page's PKCS#11 provider choice, until the utility exports take it over.
#include <NimbraCertMng_QM.h>
#include <NimbraUtil_QM.h>
#include <plat/ipc.h>

#include "session_options/options.h"

namespace qvcs {

void SetPKCS11ProviderOfPage(const std::string& name) {
  SetP11DefaultProvider(name.empty() ? nullptr : name.c_str());
  COPYDATASTRUCT cds{};
  cds.dwData = 1;
  cds.cbData = static_cast<DWORD>(name.size());
  cds.lpData = const_cast<char*>(name.data());
  ZRQV_SendMsgToTVN(TORVANE_MSG_COPYDATA, 0, &cds);
}

}  // namespace qvcs
