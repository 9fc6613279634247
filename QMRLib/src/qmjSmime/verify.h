// Signature verification of signed mail, the signer's record in the S/MIME
// object, the machine's sender store and certificate path validation.
#pragma once
#include <QMRLib.h>

#include <memory>
#include <string>
#include <vector>

#include "qmjSmime/mime_entity.h"

namespace qmj {

// 0, 102 (no content), or the PKI core's code. content and cert are the
// toolkit's buffers (reset first); with base64 the input is decoded first.
// The signer's certificate comes out also when its signature fails.
int VerifySignAndCertificate(const KTO_BIN* input, KTO_BIN* content, KTO_BIN* cert, bool base64);

// The "X-QMJ_CERTVERIFY" request of a header section, or null without one.
std::unique_ptr<CertVerifyReq> ReadCertVerifyRequest(const CMimeEntity& headers);

// The address part of From: between the first "<" and the next ">" (or the end).
std::string FromEmail(const std::string& from);

// Appends the signer of a certificate to the object: 0, 503 when no copy
// could be made, or the certificate-information code.
int RecordSigner(CSMIME& obj, const KTO_BIN& cert, std::string* subject_dn, std::string* issuer_dn);

// Files a genuine sender's certificate under the program-files certificate
// store's "other" folder, replacing the index entry of that issuer and sender.
void StoreSender(const std::string& from_email, const std::string& issuer_dn, const std::string& subject_dn,
                 const KTO_BIN& cert);
// The store's folder ("...\Brenmoor\CertStorage\other").
std::string SenderStoreFolder();

// Path validation of a certificate to the machine's trusted roots: 0, -1 when
// its names cannot be read, or the code of the validation's message, which
// fills message (1,024 bytes, or null) then.
int ValidateCertPath(const KTO_Certificate& cert, int mode, char* message);
// The same for a DER certificate (mode set); -1 when it does not decode.
int ValidateSignerCert(const KTO_BIN& der);
// Whether the certificate names the address (an e-mail of its subject
// alternative names or its subject's emailAddress).
bool CertNamesAddress(const KTO_BIN& der, const std::string& email);
// Whether the certificate names one of the addresses (1), only other
// addresses (0), or no address at all (-1; also when it does not decode).
int CertAddressMatch(const KTO_BIN& der, const std::vector<std::string>& addresses);
// The mail's sender addresses a signer may stand for: From's and Sender's
// (each left out when the mail has none).
std::vector<std::string> SenderAddresses(const CSMIME& obj);
// A signer whose certificate may be filed for the address: it names it and
// its path validates to a trusted root.
bool SenderIsGenuine(const KTO_BIN& cert, const std::string& from_email);

// The signed content of a signed text (empty on failure, Result set).
std::string VerifySignedMessage(CSMIME& obj, std::string signed_text, bool base64);

// The path-validation option word by the issuer's CA type, as the validator
// is handed it; the mode flag changes none of them.
int VerifyCertOptions(int ca_type, bool mode);

}  // namespace qmj
