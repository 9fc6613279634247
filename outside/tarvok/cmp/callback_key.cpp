#include "cmp/keys.h"

namespace tarvok::cmp {

int CallbackKey(X509*, KTO_CMP_SIGN_CB, KTO_CMP_DECRYPT_CB, int, EvpKey&) { return KTO_ERR_CMP_UNSUPPORTED; }

int CallbackKeyFromPublic(Bytes, KTO_CMP_SIGN_CB, KTO_CMP_DECRYPT_CB, int, EvpKey&) {
  return KTO_ERR_CMP_UNSUPPORTED;
}

}  // namespace tarvok::cmp
