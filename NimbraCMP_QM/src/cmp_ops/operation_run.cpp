/*
 * Carries one certificate operation from its checks through key making to the exchange with the
 * CA. Begin has to succeed first; the key methods then point the request's slots at the new keys,
 * FinishCa completes the CA record, and Exchange sends both records. The key buffers are borrowed,
 * not copied, so the MediaKeys object has to outlive the exchange.
 */
#include "cmp_ops/operation_run.h"

#include <zrqv_log.h>

#include <span>

#include "cmp_keys/callbacks.h"
#include "cmp_keys/key_state.h"
#include "cmp_ops/media.h"

namespace nimbra::cmp {

// For low types 2 and 12 bit 0 of the options is cleared, so 5 becomes 4. This reads low, which
// therefore has to be declared before options in the class.
OperationRun::OperationRun(const char* fn, int caType, int medium, int callerOptions, bool with202,
                           ErrorReport& err)
    : fn_(fn),
      medium_(medium),
      err_(err),
      single((caType & kSingleKeyBit) != 0),
      low(caType & 0xff),
      profile(MapCaType(caType, with202)),
      options((low == 2 || low == 12) ? callerOptions & ~1 : callerOptions) {
  ZRQV_LOG(ZRQV_INFO, "[%s] Start", fn_);
}

bool OperationRun::Begin(const KTO_PKCS11_CTX* token, bool kcdsaRefusedOnToken) {
  // The busy test comes before the two emplace calls, so a refused run sets up nothing.
  if (!running_.held()) {
    ZRQV_LOG(ZRQV_WARN, "[%s] another certificate operation is running", fn_);
    err_.Text(NIMBRACMP_ERR_BUSY, kTextBusy);
    return false;
  }
  winsock_.emplace();
  params_.emplace();
  ZRQV_LOG(ZRQV_INFO, "[%s] keyID=%d, caType=%d", fn_, profile.keyID, profile.caType);
  ZRQV_LOG(ZRQV_INFO, "[%s] nMedia = %d", fn_, medium_);
  if (medium_ == kMediumToken && !token) {
    err_.Text(NIMBRACMP_ERR_NO_TOKEN_CONTEXT, kTextBadArgument);
    return false;
  }
  // KCDSA is refused on a CSP in every case, but on a token only when the caller asks for it.
  if (profile.keyID == kAlgKcdsa && (medium_ == kMediumCsp || (medium_ == kMediumToken && kcdsaRefusedOnToken))) {
    err_.Text(kErrMedium, kTextMedium);
    return false;
  }
  return true;
}

void OperationRun::StartHwInfo(HWND owner) {
  if (low == 1 || low == 11) hw_.Start(owner, static_cast<uint32_t>(options));
}

void OperationRun::FinishCa() {
  ca.caType = profile.caType;
  if (hw_.running()) {
    std::string text = hw_.Finish();
    if (!text.empty())
      hwInfo_.Set(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  // An empty text leaves haveHwInfo unset. The record points into hwInfo_, so that member must not
  // change before the exchange.
  if (!hwInfo_.empty()) {
    ca.haveHwInfo = 1;
    ca.hwInfo = hwInfo_.get();
  }
  ca.medium = medium_;
}

bool OperationRun::UseCspKeys(const CspKeyRequest& k, MediaKeys& keys, const KeySlots& slots, int32_t kmKeyID) {
  // On failure cspMade stays false, so a later Discard leaves the CSP side alone.
  if (int rc = MakeCspKeys(k, keys.csp)) {
    err_.KeyStep(rc, keys.csp.unopenedContainer);
    return false;
  }
  keys.cspMade = true;
  *slots.signPublic = keys.csp.signPublic.get();
  *slots.random = keys.csp.random.get();
  *slots.kmKeyID = kmKeyID;
  *slots.kmPublic = keys.csp.kmPublic.get();
  ca.signCallback = signCSP_callback;
  ca.decryptCallback = decryptCSP_callback;
  return true;
}

// Failures are reported through errCode and errMsg, not err_. The domainParams slot is written
// only for KCDSA and may be null otherwise.
bool OperationRun::UseTokenKeys(const TokenKeyRequest& k, MediaKeys& keys, const KeySlots& slots, int* errCode,
                                char* errMsg) {
  if (MakeTokenKeys(k, keys.token, errCode, errMsg) != 0) return false;
  keys.tokenMade = true;
  *slots.signPublic = keys.token.signPublic.get();
  *slots.random = keys.token.random.get();
  *slots.kmKeyID = keys.token.kmKeyID;
  *slots.kmPublic = keys.token.kmPublic.get();
  if (profile.keyID == kAlgKcdsa) *slots.domainParams = Keys().domainParams.get();
  return true;
}

// True means only that the exchange took place: the caller still has to check rc and discard the
// keys if it failed. Without a connection the keys are discarded here and rc is left unset.
bool OperationRun::Exchange(MediaKeys& keys, const char* host, int port, int op, bool closeSession, int& rc) {
  int fd = ConnectCa(host, port);
  if (fd < 0) {
    keys.Discard(closeSession);
    err_.Text(kErrConnect, kTextConnect);
    return false;
  }
  rc = KTO_CMP_Client(&result.r, fd, op, &req, &ca);
  KTO_Close(fd);
  return true;
}

}  // namespace nimbra::cmp
