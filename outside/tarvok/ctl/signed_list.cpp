// The CMS envelope of the signed lists, over OpenSSL's CMS.
#include "ctl/signed_list.h"
#include "internal/owners.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>

namespace tarvok::lists {
namespace {


// Parses exactly one DER certificate. d2i_X509 moves p past what it read, so p short of the end
// means trailing bytes, and the certificate is refused.
X509Ptr ReadX509(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x && p != der.data() + der.size()) {
    X509_free(x);
    x = nullptr;
  }
  return X509Ptr(x);
}

}  // namespace

Opened OpenSigned(std::span<const uint8_t> message, const char* contentOid, std::vector<uint8_t>& content,
                  std::vector<uint8_t>& signer) {
  content.clear();
  signer.clear();
  // The limit is 1 << 20 = 1048576 bytes, which also keeps the size within int for the cast below.
  if (message.size() > kMaxList) return Opened::kTooLarge;
  BioPtr in(BIO_new_mem_buf(message.data(), static_cast<int>(message.size())));
  if (!in) return Opened::kNotSigned;
  CmsPtr cms(d2i_CMS_bio(in.get(), nullptr));
  // Failed parsing leaves entries in OpenSSL's per-thread error queue. They are dropped so that
  // later OpenSSL calls on this thread do not report them.
  ERR_clear_error();
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) return Opened::kNotSigned;
  // The 1 makes OBJ_txt2obj accept dotted numbers and no object names, so contentOid must be
  // numeric.
  ObjectPtr want(OBJ_txt2obj(contentOid, 1));
  const ASN1_OBJECT* type = CMS_get0_eContentType(cms.get());
  if (!want || !type || OBJ_cmp(type, want.get()) != 0) return Opened::kNotSigned;
  // Exactly one SignerInfo is required, since the function has room to return one signer's
  // certificate.
  if (sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())) != 1) return Opened::kSigner;
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out) return Opened::kNotSigned;
  // The signer's certificate is judged by the caller; here only the signature counts.
  if (CMS_verify(cms.get(), nullptr, nullptr, nullptr, out.get(), CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1) {
    // A failed verification is split in two: a message carrying no certificates is a signer
    // problem, otherwise the signature is blamed. CMS_get1_certs hands over references, hence the
    // pop_free.
    ERR_clear_error();
    STACK_OF(X509)* certs = CMS_get1_certs(cms.get());
    bool none = !certs || sk_X509_num(certs) == 0;
    sk_X509_pop_free(certs, X509_free);
    return none ? Opened::kSigner : Opened::kBadSignature;
  }
  STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
  if (!signers || sk_X509_num(signers) != 1) {
    sk_X509_free(signers);
    return Opened::kSigner;
  }
  X509* s = sk_X509_value(signers, 0);
  // Frees the stack and not its certificates: s still belongs to cms, which lives until the
  // function returns.
  sk_X509_free(signers);
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself, so it is released with OPENSSL_free.
  int len = i2d_X509(s, &der);
  if (len <= 0) return Opened::kSigner;
  signer.assign(der, der + len);
  OPENSSL_free(der);
  char* data = nullptr;
  // data points into the memory owned by out, so the content is copied before out goes away.
  long n = BIO_get_mem_data(out.get(), &data);
  if (n < 0 || static_cast<size_t>(n) > kMaxList) return Opened::kTooLarge;
  content.assign(data, data + n);
  return Opened::kOk;
}

// The root passes as its own signer when it is self-signed, as its key then verifies it and its
// issuer name matches.
bool ChainsTo(std::span<const uint8_t> signer, std::span<const uint8_t> root) {
  auto s = ReadX509(signer), r = ReadX509(root);
  if (!s || !r) return false;
  EVP_PKEY* key = X509_get0_pubkey(r.get());
  // X509_cmp_current_time returns 0 on an error, so an unreadable date fails both strict
  // comparisons.
  bool ok = key && X509_verify(s.get(), key) == 1 &&
            X509_check_issued(r.get(), s.get()) == X509_V_OK && X509_cmp_current_time(X509_get0_notBefore(s.get())) < 0 &&
            X509_cmp_current_time(X509_get0_notAfter(s.get())) > 0;
  ERR_clear_error();
  return ok;
}

// Takes exactly 15 bytes, without fractions or offsets. "20240102030405Z" splits by the widths 4,
// 2, 2, 2, 2, 2 into 2024, 1, 2, 3, 4, 5 and gives 1704164645.
int64_t GeneralizedTime(std::span<const uint8_t> t) {
  if (t.size() != 15 || t[14] != 'Z') return -1;
  int v[6] = {};
  const int widths[6] = {4, 2, 2, 2, 2, 2};
  size_t pos = 0;
  for (int i = 0; i < 6; ++i)
    for (int k = 0; k < widths[i]; ++k, ++pos) {
      if (t[pos] < '0' || t[pos] > '9') return -1;
      v[i] = v[i] * 10 + (t[pos] - '0');
    }
  if (v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > 31 || v[3] > 23 || v[4] > 59 || v[5] > 59) return -1;
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so 2024 becomes 124 and January 0.
  tm.tm_year = v[0] - 1900;
  tm.tm_mon = v[1] - 1;
  tm.tm_mday = v[2];
  tm.tm_hour = v[3];
  tm.tm_min = v[4];
  tm.tm_sec = v[5];
  // timegm reads the fields as UTC, where mktime would apply the local time zone.
  return static_cast<int64_t>(timegm(&tm));
}

// The reverse of GeneralizedTime, also in UTC. A four-digit year gives the 15 characters that
// function requires.
std::string GeneralizedText(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", &tm);
  return buf;
}

}  // namespace tarvok::lists
