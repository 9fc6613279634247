// The security details of a decoded mail (the Detail button and the script's
// ShowQMMailInfo): what the S/MIME object knows of the mail's signer and
// encryption, handed to the viewer dialogs' security sheet.
#include <QMRUI.h>
#include <tarvok/asn1.h>
#include <tarvok/certinfo.h>
#include <plat/text.h>
#include <plat/user.h>

#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "engine.h"
#include "qmj_error.h"
#include "resources.h"
#include "secure_details.h"
#include "zrqv_viewer_log.h"

namespace qmrctrl {
namespace {

constexpr int kPduCertificate = 177;

// The value of a DN text's cn (the first, up to its comma), else the DN.
std::string CommonName(std::string_view dn) {
  for (size_t at = 0; at + 3 <= dn.size(); at = dn.find(',', at) + 1) {
    while (at < dn.size() && dn[at] == ' ') ++at;
    if (at + 3 <= dn.size() && (dn[at] == 'c' || dn[at] == 'C') && (dn[at + 1] == 'n' || dn[at + 1] == 'N') &&
        dn[at + 2] == '=') {
      const std::string_view value = dn.substr(at + 3);
      return std::string(value.substr(0, value.find(',')));
    }
    if (dn.find(',', at) == std::string_view::npos) break;
  }
  return std::string(dn);
}

// A certificate copy of the engine and its length.
struct EngineCert {
  unsigned char* data = nullptr;
  int length = 0;
  ~EngineCert() { qmjSMIME_free(data); }
};

// The engine's path validation of an accepted certificate, its message into
// text (at least 1,024 bytes) when it fails; none when the engine does not
// accept the certificate. name gets the subject's common name (or its whole
// DN without one).
std::optional<int> VerifyInto(const EngineCert& cert, char* text, std::string* name = nullptr) {
  if (!cert.data || cert.length <= 0) return std::nullopt;
  KTO_CERT_INFO info{};
  if (qmjSMIME_ExtractCertInfo(cert.data, cert.length, nullptr, &info) != 0) return std::nullopt;
  if (name) *name = CommonName(plat::FieldText(info.subjectDN));
  tarvok::OwnedPdu<KTO_Certificate> decoded;
  if (tarvok::DecodePdu({cert.data, size_t(cert.length)}, kPduCertificate, decoded) != 0) return -1;
  return qmjSMIME_VerifyCert(decoded.get(), 1, 0, text);
}

// A signature that does not verify says why: one that does not match its
// text in words of its own, which blame the sender only where the viewer's
// conversion of the page's text changed nothing (`converted`: it did, and the
// text matched in neither form); any other failure by the engine's text of
// its code.
std::string NotVerified(int result, bool converted) {
  if (result == engine::kSignatureDoesNotMatch) return LoadText(converted ? 267 : 266);
  return LoadText(257) + ": " + ErrorMessageText(result, ErrorLanguageFlag());
}

// A text of the table with %1 in it replaced by the signer's name (kept to a
// line, cut at a character): the name is the certificate's, so it is put in
// once and never read as a pattern.
std::string WithSigner(int id, const std::string& name) {
  char shown[65] = {};
  plat::FillField(std::span<char>(shown), name);
  std::string text = LoadText(id);
  if (const size_t at = text.find("%1"); at != std::string::npos) text.replace(at, 2, shown);
  return text;
}

// A signature is "verified" only when it verifies, its signer's path
// validates to a trusted root and its signer is the mail's sender (its
// certificate names the From or Sender address: `sender` 1). A trusted signer
// whose certificate names other addresses only is not the sender (0); one
// whose certificate names none shows whose signature it is (-1), since the
// sender cannot be told from it. An untrusted signer shows the validation's
// own message, anything else the failure's text.
std::string SignatureVerdict(int result, bool converted, std::optional<int> trust, const char* message, int sender,
                             const std::string& signer) {
  if (result != 0) return NotVerified(result, converted);
  if (trust && *trust == 0) {
    if (sender > 0) return LoadText(256);
    return WithSigner(sender == 0 ? 268 : 269, signer);
  }
  if (trust && message[0]) return std::string(message, strnlen(message, kDetailTextBytes));
  return LoadText(257);
}

void Take(std::string* out, const char* text) { out->assign(text, strnlen(text, kDetailTextBytes)); }
std::vector<uint8_t> Copy(const EngineCert& c) {
  return c.data && c.length > 0 ? std::vector<uint8_t>(c.data, c.data + c.length) : std::vector<uint8_t>();
}

}  // namespace

SecureDetails SecureDetailsOf(CSMIME* obj, DetailsFrom from, bool converted) {
  SecureDetails d;
  const std::string& orig = obj->OrigMessage;
  d.header = orig.substr(0, orig.find("\r\n\r\n"));
  d.subject = obj->Subject;
  d.to = obj->To;
  d.resultMessage = obj->ResultMessage;
  // The engine writes verification texts of up to 1,027 bytes: the buffers hold them whole.
  char signer[kDetailTextBytes] = {}, recipient[kDetailTextBytes] = {};
  char key[kDetailTextBytes] = {}, content[kDetailTextBytes] = {};
  const int type = qmjSMIME_getMessageType(obj);
  if (type & SIGNED) {
    int status = -1;
    EngineCert cert;
    qmjSMIME_getSignerInfoByIndex(obj, 0, &status, &cert.data, &cert.length, signer);
    char message[kDetailTextBytes] = {};
    std::string name;
    const std::optional<int> trust = VerifyInto(cert, message, &name);
    if (message[0]) std::memcpy(signer, message, sizeof signer);
    d.verifyText = SignatureVerdict(obj->Result, converted, trust, message, qmjSMIME_SignerIsSender(obj, 0), name);
    d.signerCert = Copy(cert);
    d.flags = 0x10;
  }
  auto recipient0 = [&](int* content_alg, int* key_alg) {
    EngineCert cert;
    qmjSMIME_getRecipientInfoByIndex(obj, 0, content_alg, key_alg, &cert.data, &cert.length);
    const bool accepted = VerifyInto(cert, recipient).has_value();
    d.recipientCert = Copy(cert);
    return accepted;
  };
  if (type & ENVELOPED) {
    if (obj->SymKeyDecrypted) {
      d.flags |= 0x1000;
      qmjSMIME_GetEncAlgString(qmjSMIME_getContentEncAlg(obj), content);
      qmjSMIME_GetKEKAlgString(qmjSMIME_getKeyEncAlg(obj), key);
    } else {
      int content_alg = -1, key_alg = -1;
      if (recipient0(&content_alg, &key_alg)) d.flags |= 0x1100;
      qmjSMIME_GetEnvAlgString(content_alg, content);
      qmjSMIME_GetEnvAlgString(key_alg, key);
    }
  } else if (type >= 64) {
    if (type & MIMEDATA_CERT) {
      int content_alg = -1, key_alg = -1;
      if (recipient0(&content_alg, &key_alg)) {
        d.flags |= 0x11100;
        qmjSMIME_GetEncAlgString(content_alg, content);
        qmjSMIME_GetEncAlgString(key_alg, key);
      }
    } else {
      d.flags |= 0x1001;
      qmjSMIME_GetEncAlgString(qmjSMIME_getContentEncAlg(obj), content);
      qmjSMIME_GetKEKAlgString(qmjSMIME_getKeyEncAlg(obj), key);
    }
    if (from == DetailsFrom::Button) d.withHeader = false;
  }
  // A signed mail's verdict, from the button and the script alike, is the signer's.
  if (from == DetailsFrom::Button && !(type & SIGNED)) d.verifyText = LoadText(obj->Result == 0 ? 256 : 257);
  Take(&d.signer, signer);
  Take(&d.recipient, recipient);
  Take(&d.keyAlgorithm, key);
  Take(&d.contentAlgorithm, content);
  return d;
}

int ShowSecureDetails(const SecureDetails& d) {
  KTO_BIN signer{uint32_t(d.signerCert.size()), d.signerCert.empty() ? nullptr : const_cast<uint8_t*>(d.signerCert.data())};
  KTO_BIN recipient{uint32_t(d.recipientCert.size()),
                    d.recipientCert.empty() ? nullptr : const_cast<uint8_t*>(d.recipientCert.data())};
  char unused[256] = {};
  const int rc = ZRGUI_QMJ_SecureInfo(GetForegroundWindow(), d.subject.c_str(), d.to.c_str(), d.flags,
                                      d.withHeader ? 1 : 0, d.header.c_str(), d.resultMessage.c_str(),
                                      d.verifyText.c_str(), unused, d.keyAlgorithm.c_str(), d.contentAlgorithm.c_str(),
                                      &signer, &recipient, d.signer.c_str(), d.recipient.c_str());
  ZRQV_VLOG(ZRQV_LOG_TRACE, "ZRGUI_QMJ_SecureInfo %d", rc);
  return rc;
}

}  // namespace qmrctrl
