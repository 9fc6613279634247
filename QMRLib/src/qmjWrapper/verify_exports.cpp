// The verification exports: a signed block for an outside caller (with its
// short notice window) and certificate path validation.
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <QMRLib.h>
#include <QMRUI.h>
#include <tarvok/certinfo.h>
#include <tarvok/mem.h>

#include <plat/guard.h>
#include <plat/user.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "qmjSmime/verify.h"
#include "qmjUtil/strings.h"

namespace {

constexpr unsigned kTextVerifying = 300;


// Blocks the calling thread for one and a half seconds. VerifySign calls it before checking
// anything, so the wait happens whatever the outcome.
void ShowNotice() {
  std::string text = qmj::LoadEngineString(kTextVerifying);
  HWND notice = ZRGUI_QMJ_ShowInfo2(GetForegroundWindow(), text.c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  if (notice) DestroyWindow(notice);
}

int VerifySign(CSMIME& obj, int length, const char* data, char** out) {
  ShowNotice();
  // Borrows the caller's bytes; the const_cast is there because the structure holds a non-const
  // pointer. It must not be reset or freed.
  KTO_BIN input{uint32_t(length), reinterpret_cast<uint8_t*>(const_cast<char*>(data))};
  tarvok::OwnedBin content, cert;
  int rc = qmj::VerifySignAndCertificate(&input, content.get(), cert.get(), true);
  // A failed verification does not end the call: a certificate that came back is still recorded.
  // The outcome is kept in obj.Result, while the return value reports whether recording worked, so
  // callers have to read both.
  if (rc != 0) obj.Result = rc;
  if (cert.get()->data) {
    int r = qmj::RecordSigner(obj, *cert.get(), nullptr, nullptr);
    // When memory ran out, Result holds the verification code; other recording errors replace it
    // with their own.
    if (r == SMIME_ERR_NO_MEMORY) {
      obj.Result = rc;
      return -1;
    }
    if (r != 0) {
      obj.Result = r;
      return -1;
    }
  }
  // The flag is added to the bits already set, also when rc was not 0.
  obj.MessageType |= SIGNED;
  if (out && content.get()->data) {
    auto view = content.view();
    char* copy = static_cast<char*>(std::malloc(view.size() + 1));
    if (copy) {
      std::memcpy(copy, view.data(), view.size());
      // Content is raw bytes without a terminator, hence the extra byte. No length goes out with
      // it.
      copy[view.size()] = 0;
    }
    *out = copy;
  }
  return 0;
}


}  // namespace

QMR_API int qmjSMIME_VerifySign(CSMIME* obj, int length, const char* data, char** out) {
  return plat::Guarded(-1, [&] {
    if (!obj || !data || length < 0) return -1;
    return VerifySign(*obj, length, data, out);
  });
}

QMR_API int qmjSMIME_VerifyCert(const KTO_Certificate* cert, int mode, int, char* message) {
  return plat::Guarded(-1, [&] { return cert ? qmj::ValidateCertPath(*cert, mode, message) : -1; });
}

QMR_API int qmjSMIME_SignerIsSender(CSMIME* obj, int index) {
  return plat::Guarded(-1, [&] {
    const SignerInfo* signer = obj ? obj->SignerInfoAt(index) : nullptr;
    if (!signer || !signer->Cert || signer->CertLen <= 0) return -1;
    // Points at the object's own certificate without copying it, so it must not be freed here.
    KTO_BIN der{uint32_t(signer->CertLen), signer->Cert.get()};
    return qmj::CertAddressMatch(der, qmj::SenderAddresses(*obj));
  });
}
