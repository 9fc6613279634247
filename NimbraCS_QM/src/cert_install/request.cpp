// A key pair made in the key database for a page's certificate request, and
// the certificate the authority issued for it (or a CA certificate) installed.
#include <NimbraCertMng_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/store.h>
#include <plat/guard.h>
#include <plat/secure.h>
#include <plat/text.h>
#include <plat/user.h>
#include <tarvok/asn1.h>
#include <tarvok/bin.h>
#include <tarvok/certinfo.h>
#include <tarvok/constants.h>

#include <cstring>
#include <memory>
#include <string>

#include "cert_install/common.h"
#include "lifecycle/process_state.h"
#include "qv_common/errors.h"
#include "qv_common/torvane_config.h"
#include "signing/dialogs.h"

namespace qvcs::install {
namespace {

constexpr size_t kRequestSize = 4096, kLabelSize = 128;

// A name without a cn comes back as an empty string, which Label takes as a reason to give no
// label. The text from ZRQV_GetRDNField is held in a UtilText, so both returns leave its release
// to that holder.
std::string Cn(const char* dn) {
  UtilText cn(ZRQV_GetRDNField(dn, "cn", 1));
  return cn ? cn.get() : "";
}

// The password the session keeps between request and install, wiped on every
// way out of the install.
struct KeptPasswordWipe {
  QVSession* s;
  ~KeptPasswordWipe() { plat::Wipe(s->szCertReqPassword, sizeof s->szCertReqPassword); }
};

// Installs a CA certificate for type 1. The user agrees before the root store is touched, and
// every failure goes through FailShown, whose result is returned.
int InstallCa(QVSession* s, const char* pem, const KTO_CERT_INFO& info) {
  tarvok::OwnedBin der;
  KTO_BIN text{static_cast<uint32_t>(std::strlen(pem)), reinterpret_cast<unsigned char*>(const_cast<char*>(pem))};
  if (KTO_PemToBin(&text, der.get()) != 0) return FailShown(s, kErrBadCert);
  const std::string cn = Cn(info.subjectDN);
  if (sign::InstallCert(s->hParentWnd, 1, cn.c_str(), der.get(), TheTorvaneConfig().ChkMode) != 1)
    return FailShown(s, kErrDeclined);
  void* decoded = nullptr;
  // The storage calls take a decoded certificate and not DER, so the bytes are decoded here and
  // must be freed below on success and failure alike.
  if (KTO_ASN_DecodePDU(&decoded, der.get(), KTO_PDU_CERTIFICATE) != 0) return FailShown(s, kErrBadCert);
  auto* cert = static_cast<KTO_Certificate*>(decoded);
  UtilText root(ZRQV_Get_CertStorage_Root());
  // Without a storage root rc becomes -1 and takes the same way out as a refused write, past the
  // free.
  int rc = root ? KTO_PutCertificateToStorageEx(root.get(), kRootStore, cert) : -1;
  if (rc == 0) {
    tarvok::OwnedBin plain;
    // The certificate is looked up again by its subject DN, and when that lookup fails it is put
    // in once more with the plain call.
    if (KTO_GetCertificateFromStorage(root.get(), kRootStore, info.subjectDN, plain.get()) != 0)
      KTO_PutCertificateToStorage(root.get(), kRootStore, cert);
  }
  // Freed before rc is examined, so the failing return does not leak it.
  KTO_ASN_FreePDU(decoded, KTO_PDU_CERTIFICATE);
  // A root store that refused the certificate is not an installed one.
  if (rc != 0) return FailShown(s, kErrKeyDbInstall);
  return 0;
}

// The issued certificate's label, "subject cn - issuer cn", cut to the
// 127 bytes the key database keeps at a character boundary; empty when either
// has no cn.
std::string Label(const KTO_CERT_INFO& info) {
  const std::string subject = Cn(info.subjectDN), issuer = Cn(info.issuerDN);
  if (subject.empty() || issuer.empty()) return "";
  char label[kLabelSize] = {};
  plat::FillField(label, subject + " - " + issuer);
  return label;
}

// Handles types 2 to 5, since type 1 goes to InstallCa. The user's consent comes before any
// password is asked for, and the key database is written last.
int InstallIssued(QVSession* s, int type, const char* pem, const KTO_CERT_INFO& info) {
  int medium = 0;
  sign::Location(s->hParentWnd, 1, &medium);
  const std::string label = Label(info);
  tarvok::OwnedBin der;
  KTO_BIN text{static_cast<uint32_t>(std::strlen(pem)), reinterpret_cast<unsigned char*>(const_cast<char*>(pem))};
  KTO_PemToBin(&text, der.get());
  if (sign::InstallCert(s->hParentWnd, type, label.c_str(), der.get(), TheTorvaneConfig().ChkMode) != 1)
    return FailShown(s, kErrDeclined);
  if (type == 5) {
    // The first round tries the password kept by QV_GenerateCertReq, if there is one. A mismatch
    // is shown and the buffer wiped, so its first byte is zero and the next round prompts.
    // Cancelling the prompt is the way out without a match.
    for (;;) {
      if (!s->szCertReqPassword[0] &&
          !sign::GetPWDSingle(s->hParentWnd, 0, nullptr, s->szCertReqPassword, sizeof s->szCertReqPassword))
        return FailShown(s, kErrDeclined);
      if (ZRQV30_Check_Private_PWD(pem, s->szCertReqPassword, 0) >= 0) break;
      FailShown(s, kErrKeyDbPassword);
      plat::Wipe(s->szCertReqPassword, sizeof s->szCertReqPassword);
    }
  }
  if (ZRQV30_Install_Certificate(type, medium, pem, label.c_str(), s->szCertReqPassword, 0) < 0)
    return FailShown(s, kErrKeyDbInstall);
  return 0;
}

}  // namespace
}  // namespace qvcs::install

using namespace qvcs::install;

// The outputs are cleared before the arguments are checked, so a caller that gets -1 finds null
// and 0 in whichever of them it passed.
QVCS_API int QV_GenerateCertReq(QVSession* s, int nKeyBits, char** ppReq, int* pnReqLen) {
  return plat::Guarded(-1, [&] {
    if (ppReq) *ppReq = nullptr;
    if (pnReqLen) *pnReqLen = 0;
    if (!s || !ppReq || !pnReqLen) return -1;
    plat::SecureString password(128, '\0');
    if (!qvcs::sign::GetPWD(s->hParentWnd, 0, password.data(), 128)) {
      qvcs::SetErrorCodeMsg(s, 0, kErrNotEntered, nullptr);
      return -1;
    }
    // Kept in the session because QV_InstallCertificate checks it against the issued certificate's
    // key for type 5.
    plat::FillField(s->szCertReqPassword, password.c_str());
    const HWND wait = qvcs::sign::ShowInfo(s->hParentWnd, qvcs::TextOf(kTextMakingRequest).c_str());
    ZRQV30_Set_Key_DB_Directory(qvcs::KeyDbDirectory());
    std::string request(kRequestSize, '\0');
    const int rc = ZRQV30_CreateCertReq(nKeyBits, password.c_str(), request.data(), 0);
    // Closed before rc is examined, so the wait window goes away on failure too.
    if (wait) DestroyWindow(wait);
    password = plat::SecureString();
    if (rc < 0) {
      qvcs::SetErrorCodeMsg(s, 0, kErrRequest, nullptr);
      return -1;
    }
    // The buffer is 4096 bytes of zeros that the call writes into; cutting at the first zero
    // leaves HandOut just the request text.
    request.resize(strnlen(request.data(), request.size()));
    if (HandOut(request, 0, ppReq, pnReqLen) != 0) {
      qvcs::SetErrorCodeMsg(s, 0, kErrNoMemory, nullptr);
      return -1;
    }
    return 0;
  });
}

QVCS_API int QV_InstallCertificate(QVSession* s, int nType, char* szCertPem) {
  return plat::Guarded(-1, [&] {
    if (!s) return -1;
    // Stands after the null check, because its destructor reads s, and before the type check, so
    // that a refused type clears the kept password as well.
    KeptPasswordWipe wipe{s};
    if (nType < 1 || nType > 5) return -1;
    ZRQV30_Set_Key_DB_Directory(qvcs::KeyDbDirectory());
    auto info = std::make_unique<KTO_CERT_INFO>();
    if (!szCertPem || ZRQV_ExtractCertInfo(szCertPem, info.get()) != 0) return FailShown(s, kErrBadCert);
    return nType == 1 ? InstallCa(s, szCertPem, *info) : InstallIssued(s, nType, szCertPem, *info);
  });
}
