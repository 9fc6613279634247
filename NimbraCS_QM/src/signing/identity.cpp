// Identity verification of the signing calls, and the result's text forms.
#include <OskelPKIX_QM.h>
#include <oskel/envelope.h>
#include <plat/text.h>
#include <tarvok/bin.h>
#include <tarvok/certinfo.h>
#include <tarvok/constants.h>
#include <tarvok/pkc.h>

#include <cstring>
#include <span>

#include "qv_common/errors.h"
#include "signing/dialogs.h"
#include "signing/steps.h"

namespace qvcs::sign {
namespace {

// Ties the signer's ID number to the call and turns signature bytes into the text the page
// receives. VerifyIdentity obtains the number, checks it against the certificate when asked, and
// seals it with the key's random for the server certificate, leaving the envelope in the session's
// szVidInfo. ResultText runs after signing and needs the certificate record only when the signer's
// details are to be appended.
constexpr size_t kIdNumber = 256;

// The ID number into a wiped buffer: from szIDNum (0x8, which is then
// cleared), empty (0x10), or asked for. False when the user gave none.
bool TakeIdNumber(QVSession* s, int option, plat::SecureString& id) {
  if (option & 0x8) {
    // One of the 256 places is kept for the terminator, as in the dialog's buffer, so a longer
    // field is cut to 255 characters.
    id.assign(plat::FieldText(s->szIDNum).substr(0, kIdNumber - 1));
    plat::Wipe(s->szIDNum, sizeof s->szIDNum);
    return true;
  }
  if (option & 0x10) return true;
  plat::SecureString buffer(kIdNumber, '\0');
  if (GetIDNum(s->hParentWnd, buffer.data(), static_cast<int>(kIdNumber)) == 0) return false;
  // The buffer stays 256 characters long whatever was typed; copying through c_str stops at the
  // first zero and drops the padding.
  id.assign(buffer.c_str());
  return true;
}

// Recomputes the VID from the ID number and the key's random, using the digest the certificate
// names, and compares it with the certificate's own value. Lengths are compared first so that
// memcmp stays inside both buffers. A certificate that cannot be read counts as no match.
bool VidMatches(const CertKeyDerData& r, const char* id, KTO_BIN& random) {
  KTO_BIN cert{static_cast<uint32_t>(r.nCertLen), r.pCert};
  char identity[256] = {};
  int digest = 0;
  tarvok::OwnedBin inCert, computed;
  if (KTO_PKC_GetVIDInfo(&cert, identity, sizeof identity, &digest, inCert.get()) != 0) return false;
  if (KTO_PKC_ComputeVID(computed.get(), digest, id, &random) != 0) return false;
  return inCert.get()->length == computed.get()->length &&
         std::memcmp(inCert.get()->data, computed.get()->data, computed.get()->length) == 0;
}

}  // namespace

int VerifyIdentity(QVSession* s, const CertKeyDerData& r, int option, const char* serverCert, bool checkVid) {
  // Cleared first, so a failure below cannot leave an earlier call's envelope in the session.
  std::memset(s->szVidInfo, 0, sizeof s->szVidInfo);
  if (!r.pRandom || !r.nRandomLen) {
    Fail(s, kErrNoRandom);
    return kOk;
  }
  plat::SecureString id;
  if (!TakeIdNumber(s, option, id)) {
    Fail(s, kErrCancelled);
    return kFail;
  }
  KTO_BIN random{static_cast<uint32_t>(r.nRandomLen), r.pRandom};
  if (checkVid && !VidMatches(r, id.c_str(), random)) {
    Fail(s, kErrVid);
    return kFail;
  }
  KTO_BIN pem{static_cast<uint32_t>(serverCert ? std::strlen(serverCert) : 0),
              reinterpret_cast<unsigned char*>(const_cast<char*>(serverCert ? serverCert : ""))};
  tarvok::OwnedBin server;
  KTO_IDN_ENVELOPE envelope{};
  int rc = KTO_PemToBin(&pem, server.get());
  if (rc == 0) rc = KTO_CMS_EnvIDNandRandom(id.c_str(), &random, server.get(), &envelope);
  // The ID number is dropped here, ahead of both the failing and the successful return.
  id = plat::SecureString();
  if (rc != 0 || !envelope.text) {
    if (envelope.text) KTO_MemFree(envelope.text);
    Fail(s, kErrVid);
    return kFail;
  }
  plat::FillField(std::span<char>(s->szVidInfo), envelope.text);
  KTO_MemFree(envelope.text);
  return kOk;
}

int ResultText(QVSession* s, const SignOutput& out, const CertKeyDerData* r, int option, std::string& text) {
  const bool base64 = (option & 0x100) != 0;
  // A PKCS#1 result is a bare signature with no CMS around it, so there is no inner content to
  // take out.
  if ((option & 0x10000) && !out.pkcs1) {
    std::vector<unsigned char> inner = InnerContent(out.der.data(), out.der.size());
    if (inner.empty()) {
      FailSign(s, kErrSign, "KTO_DecodeCMS");
      return kFail;
    }
    text = EncodeBytes(inner.data(), inner.size(), base64);
  } else {
    text = EncodeBytes(out.der.data(), out.der.size(), base64);
  }
  if (text.empty()) {
    FailSign(s, kErrSign, "encoding");
    return kFail;
  }
  // The separator '|' is outside the Base64 alphabet, so it marks clearly where the signature
  // ends. Court calls pass a null r and stop here.
  if (!(base64 && (option & 0x1000000) && out.software && r)) return kOk;
  // The signer's subject, serial and certificate after the signature.
  KTO_BIN der{static_cast<uint32_t>(r->nCertLen), r->pCert};
  KTO_Certificate* cert = nullptr;
  int rc = KTO_GetCertificateCtxBin(&cert, &der);
  auto info = std::make_unique<KTO_CERT_INFO>();
  if (rc == 0) rc = KTO_ExtractCertInfoNoExt(info.get(), cert);
  if (cert) KTO_ASN_FreePDU(cert, KTO_PDU_CERTIFICATE);
  tarvok::OwnedBin pem;
  if (rc == 0) rc = KTO_BinToPem(&der, "CERTIFICATE", pem.get());
  if (rc != 0) {
    const char* reason = KTO_GetErrReason(rc, 1);
    FailSign(s, rc, reason ? reason : "");
    return kFail;
  }
  text += "|" + std::string(plat::FieldText(info->subjectDN)) + "|" + std::string(plat::FieldText(info->serial)) +
          "|" + std::string(reinterpret_cast<const char*>(pem.get()->data), pem.get()->length);
  return kOk;
}

}  // namespace qvcs::sign
