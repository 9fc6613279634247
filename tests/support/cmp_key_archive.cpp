/*
 * Builds the DER answer to a CMP key recovery request by hand. AnswerKeyRecovery takes the
 * transaction id and nonce from the raw request through HeaderIds, has OpenSSL check the
 * protection, assembles a body with one entry for each archived pair, then protects header and
 * body: through SignedKrp when the archive names a signer certificate, with a password-based MAC
 * otherwise. The small writers return whole byte vectors that nest in one another, so an outer
 * length is computed only once its content is complete. EncryptKey, SignedKrp and
 * AnswerKeyRecovery report failure as an empty vector.
 */
#include "cmp_key_archive.h"

#include <openssl/crmf.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>

namespace nimbra::test {
namespace {

using Bytes = std::vector<uint8_t>;

// The body number doubles as its context tag: 0xA0 | 10 gives 0xAA for the krp.
constexpr int kBodyKrr = 9, kBodyKrp = 10;
// Used both to derive the AES key and in the PBKDF2 parameters sent along; the two must agree or
// the client derives another key.
constexpr int kPbkdf2Iterations = 2048;

// DER writing: one element of a tag around its content.
Bytes Tlv(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  size_t n = content.size();
  // Below 128 the length is a single byte. Above, a count byte with the top bit set comes first:
  // 300 bytes of content give 82 01 2C.
  if (n < 0x80) {
    out.push_back(uint8_t(n));
  } else {
    Bytes len;
    for (size_t v = n; v; v >>= 8) len.insert(len.begin(), uint8_t(v));
    out.push_back(uint8_t(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Raw(const uint8_t* p, size_t n) { return Bytes(p, p + n); }
Bytes Raw(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Takes non-negative values only, since shifting a negative one right never reaches zero. The do
// loop gives 0 its one content byte.
Bytes Int(long v) {
  Bytes c;
  do {
    c.insert(c.begin(), uint8_t(v & 0xff));
    v >>= 8;
  } while (v);
  // A set top bit would read as a negative number, so 128 is written 00 80.
  if (c[0] & 0x80) c.insert(c.begin(), 0);
  return Tlv(0x02, c);
}
// The 1 makes OpenSSL take dotted numbers only, no names. Text it cannot parse yields no bytes at
// all, not an empty element.
Bytes Oid(const char* dotted) {
  ASN1_OBJECT* o = OBJ_txt2obj(dotted, 1);
  Bytes out;
  if (o) {
    out = Tlv(0x06, Raw(OBJ_get0_data(o), OBJ_length(o)));
    ASN1_OBJECT_free(o);
  }
  return out;
}
Bytes Octets(const Bytes& b) { return Tlv(0x04, b); }
// The leading zero byte says that no bits of the last byte are unused.
Bytes Bits(const Bytes& b) { return Tlv(0x03, Cat({Bytes{0}, b})); }
Bytes Seq(const Bytes& b) { return Tlv(0x30, b); }

// DER reading of the request's header: a walker over one level.
struct Walk {
  const uint8_t* p;
  size_t n;
  // Reads the element at p into content and moves past it; content points into the same buffer,
  // which has to outlive it. False at the end of the data, and for an element that runs beyond it.
  bool Next(uint8_t& tag, Walk& content) {
    if (n < 2) return false;
    tag = p[0];
    size_t len = p[1], head = 2;
    if (len & 0x80) {
      size_t k = len & 0x7f;
      // Refuses the indefinite form (k == 0) and lengths of more than three bytes. For 82 01 2C, k
      // is 2, the length 300 and the head 4 bytes.
      if (k == 0 || k > 3 || n < 2 + k) return false;
      len = 0;
      for (size_t i = 0; i < k; ++i) len = (len << 8) | p[2 + i];
      head += k;
    }
    if (n - head < len) return false;
    content = {p + head, len};
    p += head + len;
    n -= head + len;
    return true;
  }
};

// The transaction id and sender nonce of a request's header, as OCTET STRING contents.
bool HeaderIds(const Bytes& der, Bytes& transactionId, Bytes& senderNonce) {
  Walk msg{der.data(), der.size()}, body{}, header{}, field{};
  uint8_t tag = 0;
  if (!msg.Next(tag, body) || !body.Next(tag, header)) return false;
  while (header.Next(tag, field)) {
    Walk inner = field, os{};
    uint8_t t = 0;
    // The sender and recipient names can carry tag 0xA4 as well, but a directory name holds a
    // SEQUENCE, so asking for an OCTET STRING inside picks out the transaction id.
    if ((tag == 0xA4 || tag == 0xA5) && inner.Next(t, os) && t == 0x04)
      (tag == 0xA4 ? transactionId : senderNonce) = Raw(os.p, os.n);
  }
  return !transactionId.empty() && !senderNonce.empty();
}

// Returns the EncryptedValue of the key in keyPem, or nothing when the file cannot be read or a
// crypto step fails. A fresh salt and IV make each call's output differ.
Bytes EncryptKey(const std::filesystem::path& keyPem, const std::string& secret) {
  EVP_PKEY* key = nullptr;
  if (FILE* f = fopen(keyPem.c_str(), "r")) {
    key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
  }
  PKCS8_PRIV_KEY_INFO* p8 = key ? EVP_PKEY2PKCS8(key) : nullptr;
  EVP_PKEY_free(key);
  unsigned char* plain = nullptr;
  int plainLen = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8, &plain) : 0;
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (plainLen <= 0) return {};
  // Padding adds 1 to 16 bytes, hence the 16 spare. A key of 1218 bytes gives 1216 from the update
  // and 16 from the final step, and the resize below cuts the buffer to 1232.
  Bytes salt(16), iv(16), aesKey(32), cipher(size_t(plainLen) + 16);
  int n1 = 0, n2 = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  bool ok = RAND_bytes(salt.data(), 16) == 1 && RAND_bytes(iv.data(), 16) == 1 &&
            PKCS5_PBKDF2_HMAC(secret.data(), int(secret.size()), salt.data(), 16, kPbkdf2Iterations, EVP_sha256(),
                              32, aesKey.data()) == 1 &&
            c && EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, aesKey.data(), iv.data()) == 1 &&
            EVP_EncryptUpdate(c, cipher.data(), &n1, plain, plainLen) == 1 &&
            EVP_EncryptFinal_ex(c, cipher.data() + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(c);
  // The plain key and the AES key are wiped before ok is looked at, so the failure path leaves
  // neither behind.
  OPENSSL_clear_free(plain, size_t(plainLen));
  OPENSSL_cleanse(aesKey.data(), aesKey.size());
  if (!ok) return {};
  cipher.resize(size_t(n1 + n2));
  // EncryptedValue (RFC 4211, implicit tags): intendedAlg [0], symmAlg [1],
  // keyAlg [3], encValue.
  Bytes intended = Tlv(0xA0, Cat({Oid("1.2.840.113549.1.1.1"), Bytes{0x05, 0x00}}));
  Bytes symm = Tlv(0xA1, Cat({Oid("2.16.840.1.101.3.4.1.42"), Octets(iv)}));
  Bytes prf = Seq(Cat({Oid("1.2.840.113549.2.9"), Bytes{0x05, 0x00}}));
  Bytes keyAlg =
      Tlv(0xA3, Cat({Oid("1.2.840.113549.1.5.12"), Seq(Cat({Octets(salt), Int(kPbkdf2Iterations), Int(32), prf}))}));
  return Seq(Cat({intended, symm, keyAlg, Bits(cipher)}));
}

Bytes CertDer(X509* x) {
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  Bytes out = n > 0 ? Raw(der, size_t(n)) : Bytes{};
  OPENSSL_free(der);
  return out;
}

// A krp signed (SHA-256 with RSA) by the archive's signer, its certificate
// in extraCerts and its name as the sender.
Bytes SignedKrp(const KeyArchive& archive, const Bytes& transactionId, const Bytes& recipNonce, const Bytes& body) {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  if (FILE* f = fopen(archive.signerCertPem.c_str(), "r")) {
    cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
  }
  if (FILE* f = fopen(archive.signerKeyPem.c_str(), "r")) {
    key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
  }
  Bytes out;
  unsigned char* name = nullptr;
  int nameLen = cert ? i2d_X509_NAME(X509_get_subject_name(cert), &name) : 0;
  if (cert && key && nameLen > 0) {
    Bytes nonce(16);
    RAND_bytes(nonce.data(), 16);
    // A directory name with no parts, for the recipient; the field is not optional in the header.
    Bytes emptyName = Tlv(0xA4, Seq({}));
    Bytes header = Seq(Cat({Int(2), Tlv(0xA4, Raw(name, size_t(nameLen))), emptyName,
                            Tlv(0xA1, Seq(Cat({Oid("1.2.840.113549.1.1.11"), Bytes{0x05, 0x00}}))),
                            Tlv(0xA4, Octets(transactionId)), Tlv(0xA5, Octets(nonce)),
                            Tlv(0xA6, Octets(recipNonce))}));
    // The signature covers header and body wrapped in a SEQUENCE of their own, which is not sent
    // in that form; the message below repeats the same two byte strings.
    Bytes protectedPart = Seq(Cat({header, body}));
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    size_t sigLen = 0;
    Bytes sig;
    // The first EVP_DigestSign only asks for the largest signature size. The second signs and sets
    // the real size, to which sig is then cut.
    if (md && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestSign(md, nullptr, &sigLen, protectedPart.data(), protectedPart.size()) == 1) {
      sig.resize(sigLen);
      if (EVP_DigestSign(md, sig.data(), &sigLen, protectedPart.data(), protectedPart.size()) == 1) {
        sig.resize(sigLen);
        out = Seq(Cat({header, body, Tlv(0xA0, Bits(sig)), Tlv(0xA1, Seq(CertDer(cert)))}));
      }
    }
    EVP_MD_CTX_free(md);
  }
  OPENSSL_free(name);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace

// Accepts null, so a message that failed to decode can be passed straight in.
bool IsKeyRecoveryRequest(const OSSL_CMP_MSG* msg) { return msg && OSSL_CMP_MSG_get_bodytype(msg) == kBodyKrr; }

std::vector<uint8_t> AnswerKeyRecovery(OSSL_CMP_CTX* srvCtx, const OSSL_CMP_MSG* req,
                                       const std::vector<uint8_t>& reqDer, const KeyArchive& archive, X509* caCert) {
  Bytes transactionId, senderNonce;
  if (!HeaderIds(reqDer, transactionId, senderNonce)) return {};
  bool verified = OSSL_CMP_validate_msg(srvCtx, req) == 1;

  // PKIStatusInfo: accepted, or rejection with failInfo badMessageCheck (bit 1).
  Bytes status = verified ? Seq(Int(0)) : Seq(Cat({Int(2), Tlv(0x03, Bytes{0x06, 0x40})}));
  Bytes content = status;
  if (verified) {
    content = Cat({content, Tlv(0xA1, Seq(CertDer(caCert)))});
    Bytes history;
    for (const ArchivedPair& pair : archive.pairs) {
      Bytes kp = Tlv(0xA0, pair.certDer);
      if (!pair.keyPem.empty()) {
        Bytes enc = EncryptKey(pair.keyPem, archive.secret);
        // One key that cannot be encrypted drops the whole answer rather than leaving its pair
        // without a key.
        if (enc.empty()) return {};
        kp = Cat({kp, Tlv(0xA0, enc)});
      }
      history = Cat({history, Seq(kp)});
    }
    content = Cat({content, Tlv(0xA2, Seq(history))});
  }
  Bytes body = Tlv(uint8_t(0xA0 | kBodyKrp), Seq(content));
  // Done before either kind of protection is made, so the changed message still verifies and only
  // its ids are wrong. HeaderIds has made sure that neither is empty, which back() needs.
  if (archive.otherTransaction) {
    transactionId.back() ^= 0xff;
    senderNonce.back() ^= 0xff;
  }
  if (!archive.signerCertPem.empty()) return SignedKrp(archive, transactionId, senderNonce, body);

  // The parameters, with their random salt, go into the header below and into the MAC call; both
  // have to use this one object for the client to arrive at the same MAC.
  OSSL_CRMF_PBMPARAMETER* pbmp = OSSL_CRMF_pbmp_new(nullptr, 16, NID_sha256, 500, NID_hmacWithSHA256);
  unsigned char* pbmDer = nullptr;
  int pbmLen = pbmp ? i2d_OSSL_CRMF_PBMPARAMETER(pbmp, &pbmDer) : 0;
  if (pbmLen <= 0) {
    OSSL_CRMF_PBMPARAMETER_free(pbmp);
    return {};
  }
  Bytes nonce(16);
  RAND_bytes(nonce.data(), 16);
  Bytes emptyName = Tlv(0xA4, Seq({}));
  // The request's sender nonce goes back as the recipient nonce (0xA6), while 0xA5 carries a new
  // one of our own.
  Bytes header = Seq(Cat({Int(2), emptyName, emptyName,
                          Tlv(0xA1, Seq(Cat({Oid("1.2.840.113533.7.66.13"), Raw(pbmDer, size_t(pbmLen))}))),
                          Tlv(0xA2, Octets(Raw(archive.ref))), Tlv(0xA4, Octets(transactionId)),
                          Tlv(0xA5, Octets(nonce)), Tlv(0xA6, Octets(senderNonce))}));
  OPENSSL_free(pbmDer);
  Bytes protectedPart = Seq(Cat({header, body}));
  unsigned char* mac = nullptr;
  size_t macLen = 0;
  bool ok = OSSL_CRMF_pbm_new(nullptr, nullptr, pbmp, protectedPart.data(), protectedPart.size(),
                              reinterpret_cast<const unsigned char*>(archive.secret.data()), archive.secret.size(),
                              &mac, &macLen) == 1;
  OSSL_CRMF_PBMPARAMETER_free(pbmp);
  if (!ok) return {};
  Bytes out = Seq(Cat({header, body, Tlv(0xA0, Bits(Raw(mac, macLen)))}));
  OPENSSL_free(mac);
  return out;
}

}  // namespace nimbra::test
