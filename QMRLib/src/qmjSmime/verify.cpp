#include "qmjSmime/verify.h"

#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <openssl/x509v3.h>
#include <program_files.h>
#include <tarvok/asn1.h>
#include <tarvok/bin.h>
#include <tarvok/io.h>
#include <tarvok/mem.h>
#include <tarvok/pkcs7.h>

#include <plat/fs.h>
#include <plat/large_buffer.h>
#include <plat/text.h>
#include <zrqv_viewer_log.h>

#include <cstdlib>
#include <cstring>

#include "qmjSmime/parsing.h"
#include "qmjUtil/utility.h"

namespace qmj {
namespace {

constexpr char kNoData[] = "No Data";

// Text the INI index can hold as it stands: no line break anywhere, and in a
// key none of the characters that end or name a section or a key.
bool IndexSafe(const std::string& text, bool key) {
  for (char c : text) {
    if (c == '\r' || c == '\n') return false;
    if (key && (c == '=' || c == '[' || c == ']')) return false;
  }
  return true;
}

// Every missing level of a folder (a fresh machine has no certificate store yet).
void CreateFolders(const std::string& path) {
  for (size_t i = path.find('\\', 3); i != std::string::npos; i = path.find('\\', i + 1))
    CreateDirectoryA(path.substr(0, i).c_str(), nullptr);
  CreateDirectoryA(path.c_str(), nullptr);
}

struct VerifyToolkitText {
  char* p = nullptr;
  ~VerifyToolkitText() { KTO_free(p); }
};

constexpr int kPduCertificate = 177;

// Replaces a file whole: the earlier certificate or the new one, never a cut one.
bool ReplaceSenderFile(const std::string& path, const KTO_BIN& bytes) {
  return PlatWriteFileWholeA(path.c_str(), bytes.data, bytes.length) != 0;
}

// Verifies a DER message; its content goes to the bin or the text given. The
// signer's certificate and the content are taken from the decoded structure
// (which holds copies), so a signature that failed still shows both; a
// message text given as release goes before the content is copied out.
int VerifyDecodedMessage(const KTO_BIN& message, KTO_BIN* content, std::string* content_text, KTO_BIN* cert,
                         std::string* release = nullptr) {
  KTO_CMS_CTX ctx{};
  KTO_CMS_SIGNED_DATA sd{};
  KTO_CMS_DATA in{};
  in.kind = KTO_CMS_KIND_MEMORY;
  in.contentType = 1;
  in.data = message;
  int rc = KTO_VerifySignData(0, &ctx, &sd, nullptr, nullptr, nullptr, &in, 1);
  if (release) std::string().swap(*release);
  if (sd.signerInfos) KTO_PKCS7_Certs_GetCert(cert, sd.certificates, sd.signerInfos->bin);
  bool have_content = sd.contentPresent && sd.content.data && sd.content.length;
  if (have_content && content) KTO_BIN_Set(content, sd.content.data, sd.content.length);
  if (have_content && content_text)
    *content_text = plat::LargeCopy({reinterpret_cast<const char*>(sd.content.data), sd.content.length});
  KTO_CMS_SignedData_Reset(&sd);
  if (rc != 0) return rc;
  return have_content ? 0 : SMIME_ERR_NO_CONTENT;
}

}  // namespace

int VerifySignAndCertificate(const KTO_BIN* input, KTO_BIN* content, KTO_BIN* cert, bool base64) {
  KTO_BIN_Reset(content);
  KTO_BIN_Reset(cert);
  if (!input || !input->data) return -1;
  QmjHeapBytes decoded;
  KTO_BIN message = *input;
  if (base64) {
    unsigned char* bytes = nullptr;
    size_t n = 0;
    if (!Base64DecodeBuffer(reinterpret_cast<const char*>(input->data), input->length, &bytes, &n))
      return SMIME_ERR_NO_MEMORY;
    decoded.reset(bytes);
    message = KTO_BIN{uint32_t(n), bytes};
  }
  return VerifyDecodedMessage(message, content, nullptr, cert);
}

std::unique_ptr<CertVerifyReq> ReadCertVerifyRequest(const CMimeEntity& headers) {
  for (const CMimeHeaderField& f : headers.fields) {
    if (!EqualsNoCase(f.name, "X-QMJ_CERTVERIFY")) continue;
    auto req = std::make_unique<CertVerifyReq>();
    bool have_type = false, have_value = false;
    for (const CMimeParameter& p : f.parameters) {
      if (have_type && have_value) break;
      if (!have_type && p.name == "type") {
        req->Type = std::atoi(p.value.c_str());
        have_type = true;
      } else if (!have_value && p.name == "value") {
        req->Value.reset(static_cast<char*>(std::malloc(p.value.size() + 1)));
        if (req->Value) std::memcpy(req->Value.get(), p.value.c_str(), p.value.size() + 1);
        have_value = true;
      }
    }
    return req;
  }
  return nullptr;
}

std::string FromEmail(const std::string& from) {
  size_t open = from.find('<');
  if (open == std::string::npos) return from;
  size_t close = from.find('>', open + 1);
  return from.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
}

int RecordSigner(CSMIME& obj, const KTO_BIN& cert, std::string* subject_dn, std::string* issuer_dn) {
  SignerInfo signer;
  signer.Cert.reset(static_cast<unsigned char*>(std::malloc(cert.length ? cert.length : 1)));
  if (!signer.Cert) return SMIME_ERR_NO_MEMORY;
  std::memcpy(signer.Cert.get(), cert.data, cert.length);
  signer.CertLen = int32_t(cert.length);
  auto info = std::make_unique<KTO_CERT_INFO>();
  int rc = ExtractCertInfo(cert.data, int(cert.length), nullptr, info.get());
  if (rc != 0) return rc;
  signer.Status = 0;
  plat::FillField(signer.Issuer, plat::FieldText(info->issuerDN), plat::Overflow::Cut);
  plat::FillField(signer.Serial, plat::FieldText(info->serial), plat::Overflow::Cut);
  QMJ_TRACE("SubjectRDN [%s] Serial [%s]", info->subjectDN, info->serial);
  if (subject_dn) *subject_dn = std::string(plat::FieldText(info->subjectDN));
  if (issuer_dn) *issuer_dn = std::string(plat::FieldText(info->issuerDN));
  obj.AddSignerInfo(std::move(signer));
  return 0;
}

std::string SenderStoreFolder() {
  char pf[1024] = {};
  GetViewerProgramFilesDir(pf);
  return zrqv::CertStorageDir(pf) + "\\other";
}

void StoreSender(const std::string& from_email, const std::string& issuer_dn, const std::string& subject_dn,
                 const KTO_BIN& cert) {
  KTO_BIN subject{uint32_t(subject_dn.size()), reinterpret_cast<uint8_t*>(const_cast<char*>(subject_dn.data()))};
  tarvok::OwnedBin digest;
  if (KTO_Hash(digest.get(), &subject, 2) != 0) return;
  UtilText cn{ZRQV_GetRDNField(issuer_dn.c_str(), "cn", 1)};
  const std::string section = cn ? cn.get() : "";
  const std::string folder_name = HexText(digest.get()->data, digest.get()->length);
  const std::string other = SenderStoreFolder();
  CreateFolders(other);  // a store that cannot be written is ignored
  const std::string index = other + "\\mail_dn.map";
  // Mail text reaches a machine-wide file: an entry it could not hold as it stands is not written.
  if (!IndexSafe(section, false) || !IndexSafe(from_email, true) || !IndexSafe(subject_dn, false)) {
    ZRQV_VLOG(ZRQV_LOG_WARN, "[CSMIME] sender store: an index entry with unsafe characters was not written");
    return;
  }
  // Only a genuine signer comes here, so a later one replaces the entry; the
  // certificate is in place before the index names it.
  const std::string cert_folder = other + "\\" + folder_name;
  CreateDirectoryA(cert_folder.c_str(), nullptr);
  if (!ReplaceSenderFile(cert_folder + "\\SignCert.der", cert)) {
    ZRQV_VLOG(ZRQV_LOG_WARN, "[CSMIME] sender store: the certificate could not be written (%lu); the index is left as it was",
              static_cast<unsigned long>(GetLastError()));
    return;
  }
  if (!WritePrivateProfileStringA(section.c_str(), from_email.c_str(), subject_dn.c_str(), index.c_str()))
    ZRQV_VLOG(ZRQV_LOG_WARN, "[CSMIME] sender store: the index could not be written (%lu)",
              static_cast<unsigned long>(GetLastError()));
}

int ValidateCertPath(const KTO_Certificate& cert, int mode, char* message) {
  UtilText root{ZRQV_Get_CertStorage_Root()}, npki{ZRQV_Get_NPKI_Root()};
  VerifyToolkitText issuer, subject;
  if (KTO_ExtractRDN(0, cert.issuer, &issuer.p) != 0 || KTO_ExtractRDN(0, cert.subject, &subject.p) != 0) return -1;
  int ca_type = ZRQV_GetIssuerCAType(issuer.p, cert.der.data, int(cert.der.length), 0);
  int rc = KTO_VerifyCertPathEx(&cert, "any-policy", root.get(), npki.get(), nullptr, nullptr, 0,
                                VerifyCertOptions(ca_type, mode != 0), nullptr, nullptr);
  if (rc == 0) return 0;
  char text[1024] = {};
  int result = SetVerifyCertErrMsg(rc, text, nullptr);
  if (message) std::memcpy(message, text, std::strlen(text) + 1);
  return result;
}

int ValidateSignerCert(const KTO_BIN& der) {
  if (!der.data || !der.length) return -1;
  tarvok::OwnedPdu<KTO_Certificate> decoded;
  if (tarvok::DecodePdu({der.data, der.length}, kPduCertificate, decoded) != 0) return -1;
  return ValidateCertPath(*decoded.get(), 1, nullptr);
}

bool CertNamesAddress(const KTO_BIN& der, const std::string& email) {
  if (!der.data || !der.length || email.empty()) return false;
  const unsigned char* p = der.data;
  X509* x = d2i_X509(nullptr, &p, long(der.length));
  if (!x) return false;
  // The subject alternative names' e-mail addresses and the subject's emailAddress both count.
  const bool named = X509_check_email(x, email.data(), email.size(), X509_CHECK_FLAG_ALWAYS_CHECK_SUBJECT) == 1;
  X509_free(x);
  return named;
}

int CertAddressMatch(const KTO_BIN& der, const std::vector<std::string>& addresses) {
  if (!der.data || !der.length) return -1;
  const unsigned char* p = der.data;
  X509* x = d2i_X509(nullptr, &p, long(der.length));
  if (!x) return -1;
  // Compared by the certificate's own bytes (X509_check_email), never by a
  // text made of them, which a crafted name could make read like another.
  int match = -1;
  for (const std::string& a : addresses)
    if (!a.empty() && X509_check_email(x, a.data(), a.size(), X509_CHECK_FLAG_ALWAYS_CHECK_SUBJECT) == 1) match = 1;
  if (match < 0) {
    GENERAL_NAMES* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i)
      if (sk_GENERAL_NAME_value(names, i)->type == GEN_EMAIL) match = 0;
    GENERAL_NAMES_free(names);
    if (X509_NAME_get_index_by_NID(X509_get_subject_name(x), NID_pkcs9_emailAddress, -1) >= 0) match = 0;
  }
  X509_free(x);
  return match;
}

std::vector<std::string> SenderAddresses(const CSMIME& obj) {
  auto trimmed = [](std::string s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
  };
  std::vector<std::string> out;
  if (std::string from = trimmed(FromEmail(obj.From)); !from.empty()) out.push_back(from);
  const std::string sender = CSMIME::DecodeHeaderValue(HeaderSection(obj.OrigMessage).GetFieldValue("Sender"));
  if (std::string s = trimmed(FromEmail(sender)); !s.empty()) out.push_back(s);
  return out;
}

bool SenderIsGenuine(const KTO_BIN& cert, const std::string& from_email) {
  return CertNamesAddress(cert, from_email) && ValidateSignerCert(cert) == 0;
}

std::string VerifySignedMessage(CSMIME& obj, std::string signed_text, bool base64) {
  obj.MessageType |= SIGNED;
  obj.Result = 0;
  if (auto req = ReadCertVerifyRequest(HeaderSection(obj.WorkText))) obj.CertVerifyReq = std::move(req);
  // The layer is decoded over its own text and gone once its content is out.
  if (base64) Base64DecodeInPlace(signed_text);
  std::string content;
  tarvok::OwnedBin cert;
  KTO_BIN message{uint32_t(signed_text.size()), reinterpret_cast<uint8_t*>(signed_text.data())};
  int rc = VerifyDecodedMessage(message, nullptr, &content, cert.get(), &signed_text);
  QMJ_TRACE("qmjSMIME_VerifySignAndCertificate() ret %d", rc);
  if (rc != 0) {
    obj.Result = rc;
    if (content.empty()) return {};
  }
  if (cert.get()->data) {
    std::string subject, issuer;
    int r = RecordSigner(obj, *cert.get(), &subject, &issuer);
    if (r != 0) {
      obj.Result = r;
      return {};
    }
    const std::string from = FromEmail(obj.From);
    if (rc == 0 && SenderIsGenuine(*cert.get(), from)) StoreSender(from, issuer, subject, *cert.get());
  }
  return content;
}

int VerifyCertOptions(int ca_type, bool /*mode*/) {
  // The mode leaves the CAs' lists in: the front ends always set it, and
  // without them a signer under a revoked CA whose list cannot be read would
  // read as verified.
  return oskel::ValidatorFlags(oskel::ViewedCertFlags(ca_type));
}

}  // namespace qmj
