// KTO_CMP_Client: one CMP transaction (or two, when a key-management pair is
// asked for) over OpenSSL's CMP client, on the caller's connected socket.
#include <tarvok/cmp.h>

#include <tarvok/bin.h>
#include <tarvok/der.h>
#include <tarvok/mem.h>

#include "cmp/frame.h"
#include "cmp/kcdsa_protect.h"
#include "cmp/kcdsa_request.h"
#include "cmp/keys.h"
#include "cmp/recover.h"
#include "cmp/trust.h"
#include "internal/util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/cmp.h>
#include <openssl/crmferr.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace tarvok::cmp {
namespace {

constexpr char kPlaceholderSubject[] = "CMP Request";

// The connection a transaction runs on, and what went wrong on it.
struct Transport {
  int fd = -1;
  std::string host;
  int code = 0;
  std::vector<uint8_t> lastAnswer;
  // A KCDSA old key signs every message of the transaction on its way out,
  // with its certificate's DER in extraCerts.
  const KcdsaKey* protector = nullptr;
  std::vector<uint8_t> protectorCert;
  ~Transport() { Wipe(lastAnswer.data(), lastAnswer.size()); }
};

OSSL_CMP_MSG* Transfer(OSSL_CMP_CTX* ctx, const OSSL_CMP_MSG* req) {
  auto* t = static_cast<Transport*>(OSSL_CMP_CTX_get_transfer_cb_arg(ctx));
  unsigned char* der = nullptr;
  int n = i2d_OSSL_CMP_MSG(req, &der);
  if (n <= 0) {
    t->code = KTO_ERR_CMP_MEMORY;
    return nullptr;
  }
  // Requests and answers carry the reference number (senderKID): every copy
  // made here is wiped before it is freed.
  plat::ByteView unsent(der, static_cast<size_t>(n));
  std::vector<uint8_t> signedMessage;
  if (t->protector) t->code = ProtectWithKcdsa(unsent, *t->protector, t->protectorCert, signedMessage);
  std::vector<uint8_t> wire;
  if (!t->code) wire = BuildRequest(t->host, t->protector ? plat::ByteView(signedMessage) : unsent);
  OPENSSL_clear_free(der, static_cast<size_t>(n));
  Wipe(signedMessage.data(), signedMessage.size());
  if (t->code) return nullptr;
  t->code = SendAll(t->fd, wire);
  Wipe(wire.data(), wire.size());
  if (t->code) return nullptr;
  HttpHead head;
  std::vector<uint8_t> body;
  t->code = ReceiveAnswer(t->fd, kReceiveTimeoutMs, head, body);
  OSSL_CMP_MSG* msg = t->code ? nullptr : DecodeMessage(body);
  if (!msg && !t->code) t->code = KTO_ERR_CMP_DECODE;
  Wipe(t->lastAnswer.data(), t->lastAnswer.size());
  t->lastAnswer.clear();
  if (msg) t->lastAnswer = body;
  Wipe(body.data(), body.size());
  return msg;
}

int Discard(const char*, const char*, int, OSSL_CMP_severity, const char*) { return 1; }

// Whether a PKIMessage's sender (a directoryName) is the CA's subject.
bool SentBy(Bytes message, X509* ca) {
  der::Reader outer(message);
  der::Tlv msg, header, pvno, sender, name;
  if (!outer.Expect(der::kSequence, msg)) return false;
  der::Reader m(msg.content);
  if (!m.Expect(der::kSequence, header)) return false;
  der::Reader h(header.content);
  if (!h.Expect(der::kInteger, pvno) || !h.Expect(0xA4, sender)) return false;
  der::Reader g(sender.content);
  if (!g.Expect(der::kSequence, name)) return false;
  const unsigned char* p = name.whole.data();
  X509_NAME* got = d2i_X509_NAME(nullptr, &p, static_cast<long>(name.whole.size()));
  bool same = got && X509_NAME_cmp(got, X509_get_subject_name(ca)) == 0;
  X509_NAME_free(got);
  return same;
}

std::string PeerText(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  char ip[INET_ADDRSTRLEN] = {};
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET ||
      !inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip))
    return "localhost";
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// A new toolkit buffer record holding bytes; null when memory runs out.
KTO_BIN* NewBin(Bytes bytes) {
  auto* b = static_cast<KTO_BIN*>(KTO_calloc(1, sizeof(KTO_BIN)));
  if (b && !set_bin(b, bytes)) {
    KTO_free(b);
    return nullptr;
  }
  return b;
}

void FreeBin(KTO_BIN*& b) {
  if (!b) return;
  reset_bin(b);
  KTO_free(b);
  b = nullptr;
}

KTO_BIN* CertBin(const X509* cert) {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  if (n <= 0) return nullptr;
  KTO_BIN* b = NewBin(Bytes(der, static_cast<size_t>(n)));
  OPENSSL_free(der);
  return b;
}

bool Text(const char* s) { return s && *s; }

// The first CMP reason in OpenSSL's queue mapped to the range, and its text;
// the queue is emptied.
int MapErrors(OSSL_CMP_CTX* ctx, std::string& text) {
  int code = 0;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    if (code) continue;
    const char* reason = ERR_reason_error_string(e);
    if (reason) text = reason;
    // An encrypted certificate the request's key does not open, or that is
    // no certificate once opened, is not the certificate asked for.
    if (ERR_GET_LIB(e) == ERR_LIB_CRMF) {
      switch (ERR_GET_REASON(e)) {
        case CRMF_R_ERROR_DECRYPTING_SYMMETRIC_KEY:
        case CRMF_R_ERROR_DECRYPTING_CERTIFICATE:
        case CRMF_R_ERROR_DECODING_CERTIFICATE:
        case CRMF_R_MALFORMED_IV:
        case CRMF_R_UNSUPPORTED_CIPHER:
          code = KTO_ERR_CMP_KEY_MISMATCH;
          break;
        default:
          break;
      }
      continue;
    }
    if (ERR_GET_LIB(e) != ERR_LIB_CMP) continue;
    switch (ERR_GET_REASON(e)) {
      case CMP_R_WRONG_PBM_VALUE:
      case CMP_R_ERROR_VALIDATING_PROTECTION:
      case CMP_R_ERROR_VALIDATING_SIGNATURE:
      case CMP_R_MISSING_PROTECTION:
      case CMP_R_MISSING_TRUST_STORE:
      case CMP_R_MISSING_TRUST_ANCHOR:
      case CMP_R_NO_SUITABLE_SENDER_CERT:
      case CMP_R_SRVCERT_DOES_NOT_VALIDATE_MSG:
        code = KTO_ERR_CMP_PROTECTION;
        break;
      case CMP_R_REQUEST_REJECTED_BY_SERVER:
      case CMP_R_RECEIVED_ERROR:
        code = KTO_ERR_CMP_REJECTED;
        break;
      case CMP_R_CERTIFICATE_NOT_ACCEPTED:
        code = KTO_ERR_CMP_KEY_MISMATCH;
        break;
      default:
        break;
    }
  }
  if (!code && OSSL_CMP_CTX_get_status(ctx) == OSSL_CMP_PKISTATUS_rejection) code = KTO_ERR_CMP_REJECTED;
  return code ? code : KTO_ERR_CMP_PROTOCOL;
}

// What the confirmation callback checks of a new certificate: the KCDSA key
// it must hold (OpenSSL compares other keys itself), and a path from it to a
// stored root.
struct ConfirmCheck {
  const KcdsaKey* kcdsa = nullptr;
  std::string folder;
  X509* pinned = nullptr;  // the CA answering, an intermediate the path may take
  bool untrusted = false;  // set when the path did not validate
};

bool VerifiesUnder(X509_STORE* roots, STACK_OF(X509)* chain, X509* cert) {
  X509_STORE_CTX* csc = X509_STORE_CTX_new();
  bool ok = csc && X509_STORE_CTX_init(csc, roots, cert, chain) == 1 && X509_verify_cert(csc) == 1;
  X509_STORE_CTX_free(csc);
  return ok;
}

// OpenSSL will not build a path from a certificate whose key it does not
// know (KCDSA): its signature and validity are checked here against an
// issuer, and the issuer's own path by OpenSSL.
bool VerifiesThroughIssuer(X509_STORE* roots, STACK_OF(X509)* chain, X509* cert) {
  if (X509_cmp_current_time(X509_get0_notBefore(cert)) >= 0 || X509_cmp_current_time(X509_get0_notAfter(cert)) <= 0)
    return false;
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    X509* issuer = sk_X509_value(chain, i);
    EVP_PKEY* key = X509_get0_pubkey(issuer);
    if (X509_check_issued(issuer, cert) == X509_V_OK && key && X509_verify(cert, key) == 1 &&
        VerifiesUnder(roots, chain, issuer))
      return true;
  }
  return false;
}

// The answer is authenticated before the callback runs: the CA certificates
// it carries may serve as intermediates, never as anchors.
bool ChainsToStoredRoot(OSSL_CMP_CTX* ctx, X509* cert, const ConfirmCheck& check) {
  X509_STORE* roots = LoadTrustStore(check.folder);
  STACK_OF(X509)* chain = LoadStoredCaCerts(check.folder);
  bool ok = roots && chain;
  for (STACK_OF(X509)* more : {OSSL_CMP_CTX_get1_extraCertsIn(ctx), OSSL_CMP_CTX_get1_caPubs(ctx)}) {
    for (int i = 0; ok && more && i < sk_X509_num(more); ++i)
      ok = X509_add_cert(chain, sk_X509_value(more, i), X509_ADD_FLAG_UP_REF) == 1;
    sk_X509_pop_free(more, X509_free);
  }
  if (ok && check.pinned) ok = X509_add_cert(chain, check.pinned, X509_ADD_FLAG_UP_REF) == 1;
  if (ok) ok = X509_get0_pubkey(cert) ? VerifiesUnder(roots, chain, cert) : VerifiesThroughIssuer(roots, chain, cert);
  sk_X509_pop_free(chain, X509_free);
  X509_STORE_free(roots);
  return ok;
}

// A failure flagged here makes OpenSSL send a rejecting certConf. OpenSSL
// cannot compare a key type it does not know: for a KCDSA key (with no new
// key given it compares the certificate with the old key of a key update)
// its verdict on the key is replaced by ours.
int ConfirmNewCert(OSSL_CMP_CTX* ctx, X509* cert, int failInfo, const char** text) {
  auto* check = static_cast<ConfirmCheck*>(OSSL_CMP_CTX_get_certConf_cb_arg(ctx));
  constexpr int kWrongKey = 1 << OSSL_CMP_PKIFAILUREINFO_incorrectData;
  if (check && check->kcdsa) {
    if (failInfo & ~kWrongKey) return failInfo;
    *text = nullptr;
    failInfo = 0;
    if (!CertifiesKcdsa(cert, *check->kcdsa)) {
      *text = "public key in new certificate does not match our enrollment key";
      return kWrongKey;
    }
  }
  if (failInfo) return failInfo;
  if (!check || !ChainsToStoredRoot(ctx, cert, *check)) {
    if (check) check->untrusted = true;
    *text = "the new certificate does not chain to a trusted root";
    return 1 << OSSL_CMP_PKIFAILUREINFO_signerNotTrusted;
  }
  return 0;
}

// The key of one certificate request: an OpenSSL key, or a KCDSA key whose
// request the toolkit builds itself.
struct RequestKey {
  Pkey evp;
  std::unique_ptr<KcdsaKey> kcdsa;
  bool software = true;
  // A key-management key the callbacks hold can only decrypt: it proves
  // possession indirectly, by opening the certificate the CA encrypts to it.
  bool indirect = false;
};

std::vector<uint8_t> CertParams(const KTO_BIN* certDer) {
  X509* cert = DecodeCert(view(certDer));
  std::vector<uint8_t> params = KcdsaParamsOf(cert);
  X509_free(cert);
  return params;
}

// The CA's status strings, joined and cut to kMaxStatusText bytes: the
// status line that would carry them did not fit its buffer.
std::string StatusStrings(OSSL_CMP_CTX* ctx) {
  constexpr size_t kMaxStatusText = 1024;
  std::string text;
  OSSL_CMP_PKIFREETEXT* strings = OSSL_CMP_CTX_get0_statusString(ctx);
  for (int i = 0; strings && i < sk_ASN1_UTF8STRING_num(strings) && text.size() < kMaxStatusText; ++i) {
    const ASN1_UTF8STRING* one = sk_ASN1_UTF8STRING_value(strings, i);
    if (!text.empty()) text += "; ";
    text.append(reinterpret_cast<const char*>(ASN1_STRING_get0_data(one)),
                std::min(kMaxStatusText - std::min(text.size(), kMaxStatusText), size_t(ASN1_STRING_length(one))));
  }
  return text;
}

bool PushOctets(OSSL_CMP_CTX* ctx, const char* oid, Bytes value) {
  ASN1_OBJECT* type = OBJ_txt2obj(oid, 1);
  ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
  ASN1_TYPE* v = ASN1_TYPE_new();
  if (!type || !os || !v || !ASN1_OCTET_STRING_set(os, value.data(), static_cast<int>(value.size()))) {
    ASN1_OBJECT_free(type);
    ASN1_OCTET_STRING_free(os);
    ASN1_TYPE_free(v);
    return false;
  }
  ASN1_TYPE_set(v, V_ASN1_OCTET_STRING, os);
  OSSL_CMP_ITAV* itav = OSSL_CMP_ITAV_create(type, v);
  if (!itav) {
    ASN1_OBJECT_free(type);
    ASN1_TYPE_free(v);
    return false;
  }
  if (!OSSL_CMP_CTX_push0_geninfo_ITAV(ctx, itav)) {
    OSSL_CMP_ITAV_free(itav);
    return false;
  }
  return true;
}

class Client {
 public:
  Client(KTO_CMP_RESULT* r, int fd, KTO_CMP_REQUEST* q, KTO_CMP_CA* ca) : r_(r), q_(q), ca_(ca) {
    t_.fd = fd;
    t_.host = PeerText(fd);
  }

  int Run(int op) {
    int rc = Setup();
    if (!rc) {
      switch (op) {
        case KTO_CMP_OP_IR:
        case KTO_CMP_OP_CR: rc = Enrol(op); break;
        case KTO_CMP_OP_KUR: rc = Update(); break;
        case KTO_CMP_OP_RR: rc = Revoke(); break;
        case KTO_CMP_OP_GENM: rc = General(); break;
        case KTO_CMP_OP_KRR: rc = Recover(); break;
        default: rc = KTO_ERR_CMP_UNSUPPORTED; break;
      }
    }
    ERR_clear_error();
    return rc;
  }

 private:
  int Setup() {
    ctx_.reset(OSSL_CMP_CTX_new(nullptr, nullptr));
    if (!ctx_) return KTO_ERR_CMP_MEMORY;
    OSSL_CMP_CTX_set_log_cb(ctx_.get(), Discard);
    OSSL_CMP_CTX_set_transfer_cb(ctx_.get(), Transfer);
    OSSL_CMP_CTX_set_transfer_cb_arg(ctx_.get(), &t_);
    // No trust store: a signed answer is taken only from the CA pinned for
    // the operation (Pin), never from any certificate under a stored root.
    confirm_.folder = TrustStoreFolder();
    OSSL_CMP_CTX_set_option(ctx_.get(), OSSL_CMP_OPT_DIGEST_ALGNID, NID_sha256);
    return 0;
  }

  int Pbm(const char* ref, const char* secret) {
    if (!Text(ref) || !Text(secret)) return KTO_ERR_CMP_ARG;
    if (!OSSL_CMP_CTX_set1_referenceValue(ctx_.get(), reinterpret_cast<const unsigned char*>(ref),
                                           static_cast<int>(std::strlen(ref))) ||
        !OSSL_CMP_CTX_set1_secretValue(ctx_.get(), reinterpret_cast<const unsigned char*>(secret),
                                        static_cast<int>(std::strlen(secret))))
      return KTO_ERR_CMP_MEMORY;
    return 0;
  }

  // The CA this operation talks to: its certificate is the only one whose
  // signature an answer may carry (else only the PBM secret protects it).
  int Pin(X509* ca) {
    if (!ca) return 0;
    // A CA certificate commonly lacks digitalSignature; being pinned, it is
    // taken for this CA's answers all the same.
    if (!OSSL_CMP_CTX_set1_srvCert(ctx_.get(), ca) ||
        !OSSL_CMP_CTX_set_option(ctx_.get(), OSSL_CMP_OPT_IGNORE_KEYUSAGE, 1))
      return KTO_ERR_CMP_MEMORY;
    pinned_.reset(X509_dup(ca));
    if (!pinned_) return KTO_ERR_CMP_MEMORY;
    confirm_.pinned = pinned_.get();
    return 0;
  }
  // The stored CA certificate that issued cert (key update, revocation).
  int PinIssuerOf(X509* cert) {
    X509Ptr ca(FindStoredIssuer(confirm_.folder, cert));
    return Pin(ca.get());
  }

  // Signature protection with a certificate and its software key (DER
  // RSAPrivateKey, or the KCDSA DER INTEGER x), or with the key the signing
  // callback holds (selector 2).
  int SignWith(const KTO_BIN* certDer, const KTO_BIN* keyDer, X509Ptr& cert) {
    cert.reset(DecodeCert(view(certDer)));
    if (!cert) return KTO_ERR_CMP_ARG;
    auto kcdsa = std::make_unique<KcdsaKey>();
    if (KcdsaKeyOf(cert.get(), *kcdsa)) return ProtectWithKcdsaKey(certDer, keyDer, cert.get(), std::move(kcdsa));
    Pkey key;
    if (!view(keyDer).empty()) {
      key.reset(DecodePrivateKey(view(keyDer)));
    } else if (ca_ && ca_->signCallback) {
      int rc = CallbackKey(cert.get(), ca_->signCallback, nullptr, 2, key);
      if (rc) return rc;
    }
    if (!key) return KTO_ERR_CMP_KEY;
    if (!OSSL_CMP_CTX_set1_cert(ctx_.get(), cert.get()) || !OSSL_CMP_CTX_set1_pkey(ctx_.get(), key.get()))
      return KTO_ERR_CMP_KEY;
    return 0;
  }

  // OpenSSL sends the transaction's messages unprotected and the transfer
  // signs each with the KCDSA old key (code 5 for a callback's key).
  int ProtectWithKcdsaKey(const KTO_BIN* certDer, const KTO_BIN* keyDer, X509* cert, std::unique_ptr<KcdsaKey> key) {
    if (!view(keyDer).empty()) {
      der::Reader r(view(keyDer));
      der::Tlv x;
      if (!r.Expect(der::kInteger, x) || !r.empty() || x.content.empty()) return KTO_ERR_CMP_KEY;
      key->privateKey.assign(view(keyDer).begin(), view(keyDer).end());
    } else if (ca_ && ca_->signCallback) {
      key->sign = ca_->signCallback;
      key->selector = 2;
    } else {
      return KTO_ERR_CMP_KEY;
    }
    if (!OSSL_CMP_CTX_set1_cert(ctx_.get(), cert) ||
        !OSSL_CMP_CTX_set_option(ctx_.get(), OSSL_CMP_OPT_UNPROTECTED_SEND, 1))
      return KTO_ERR_CMP_MEMORY;
    oldKey_ = std::move(key);
    t_.protector = oldKey_.get();
    t_.protectorCert.assign(view(certDer).begin(), view(certDer).end());
    return 0;
  }

  // The new key of one certificate request: a software key made here, the
  // public key the callbacks hold, or a pair the key-pair callback makes on
  // the token now. params are the KCDSA domain parameters the request
  // names for it.
  int NewKey(int keyID, KTO_BIN* publicKey, Bytes params, bool signing, RequestKey& key) {
    bool held = ca_ && ca_->signCallback && (!view(publicKey).empty() || ca_->genKeyPairCallback);
    key.software = !held;
    if (key.software) {
      if (keyID == 1) {
        key.evp.reset(GenerateRsa(SoftwareKeyBits(ca_ ? ca_->medium : 0)));
        return key.evp ? 0 : KTO_ERR_CMP_KEY;
      }
      if (keyID != 5) return KTO_ERR_CMP_UNSUPPORTED;
      if (params.empty()) return KTO_ERR_CMP_ARG;
      key.kcdsa = std::make_unique<KcdsaKey>();
      return GenerateKcdsa(params, *key.kcdsa);
    }
    OwnedBin made, madeParams;
    if (view(publicKey).empty()) {
      // The key-pair callback makes a key-management key as RSA, the kind
      // that decrypts, whatever kind the request names for it: the key is
      // read as what was made.
      if (!signing) keyID = 1;
      if (int rc = MakeTokenPair(keyID, signing, made, madeParams)) return rc;
      publicKey = made.get();
      if (!madeParams.empty()) params = madeParams.view();
    }
    if (keyID == 1) {
      key.indirect = !signing;
      if (key.indirect && !ca_->decryptCallback) return KTO_ERR_CMP_CALLBACK;
      return CallbackKeyFromPublic(view(publicKey), ca_->signCallback, ca_->decryptCallback, signing ? 1 : 0,
                                   key.evp);
    }
    if (keyID != 5) return KTO_ERR_CMP_UNSUPPORTED;
    key.kcdsa = std::make_unique<KcdsaKey>();
    key.kcdsa->sign = ca_->signCallback;
    key.kcdsa->selector = signing ? 1 : 0;
    return KcdsaFromPublic(view(publicKey), params, *key.kcdsa);
  }

  // A key pair made on the token by the key-pair callback, at the CA
  // profile's size; the domain parameters travel as the list's kind-5 entry.
  int MakeTokenPair(int keyID, bool signing, OwnedBin& publicKey, OwnedBin& params) {
    OwnedBin id;
    KTO_CMP_KEY_PARAM list[4] = {{5, q_->domainParams}, {0, nullptr}, {0, nullptr}, {0, nullptr}};
    unsigned long pubHandle = 0, privHandle = 0;
    KTO_BIN* keyId = signing ? ca_->signKeyId : ca_->kmKeyId;
    void* pubOut = signing ? ca_->signPublicHandle : ca_->kmPublicHandle;
    void* privOut = signing ? ca_->signPrivateHandle : ca_->kmPrivateHandle;
    int rc = ca_->genKeyPairCallback(ca_, publicKey.get(), params.get(), keyId ? keyId : id.get(),
                                     pubOut ? pubOut : &pubHandle, privOut ? privOut : &privHandle, q_->keyID,
                                     KTO_CMP_SIZE_PROFILE, list, signing ? keyID : 1, q_->domainParams, nullptr,
                                     signing ? 1 : 0);
    if (rc != 0 || publicKey.empty()) return KTO_ERR_CMP_CALLBACK;
    return 0;
  }

  // One certificate request transaction; the new certificate's DER and the
  // software key's encodings go to out.
  int Certify(int body, RequestKey& key, Bytes random, KTO_BIN** certOut, KTO_BIN** keyOut,
              KTO_BIN** companionOut) {
    OSSL_CMP_CTX_reinit(ctx_.get());
    if (!random.empty() && !PushOctets(ctx_.get(), kRandomValueOid, random)) return KTO_ERR_CMP_MEMORY;
    if (ca_ && ca_->haveHwInfo == 1 && ca_->hwInfo && !view(ca_->hwInfo).empty() &&
        !PushOctets(ctx_.get(), kHardwareInfoOid, view(ca_->hwInfo)))
      return KTO_ERR_CMP_MEMORY;
    if (key.kcdsa) {
      if (int rc = CertifyKcdsa(body, *key.kcdsa)) return rc;
    } else {
      EVP_PKEY_up_ref(key.evp.get());
      if (!OSSL_CMP_CTX_set0_newPkey(ctx_.get(), 1, key.evp.get())) {
        EVP_PKEY_free(key.evp.get());
        return KTO_ERR_CMP_MEMORY;
      }
      // Indirect: OpenSSL opens the encrypted certificate with the new key,
      // whose decryption runs through the medium's callback.
      OSSL_CMP_CTX_set_option(ctx_.get(), OSSL_CMP_OPT_POPO_METHOD,
                              key.indirect ? OSSL_CRMF_POPO_KEYENC : OSSL_CRMF_POPO_SIGNATURE);
      confirm_.kcdsa = nullptr;
      confirm_.untrusted = false;
      OSSL_CMP_CTX_set_certConf_cb(ctx_.get(), ConfirmNewCert);
      OSSL_CMP_CTX_set_certConf_cb_arg(ctx_.get(), &confirm_);
      if (!OSSL_CMP_exec_certreq(ctx_.get(), body, nullptr)) return FailConfirm();
    }
    X509* cert = OSSL_CMP_CTX_get0_newCert(ctx_.get());
    if (!cert) return Fail();
    if (certOut && !(*certOut = CertBin(cert))) return KTO_ERR_CMP_MEMORY;
    if (key.software && key.kcdsa) {
      std::vector<uint8_t> spki = KcdsaPublicInfo(*key.kcdsa);
      if (keyOut && !(*keyOut = NewBin(key.kcdsa->privateKey))) return KTO_ERR_CMP_MEMORY;
      if (companionOut && !(*companionOut = NewBin(spki))) return KTO_ERR_CMP_MEMORY;
    } else if (key.software) {
      SecureBytes der, spki;
      if (!EncodePrivateKey(key.evp.get(), der) || !EncodePublicInfo(key.evp.get(), spki)) return KTO_ERR_CMP_KEY;
      if (keyOut && !(*keyOut = NewBin(der))) return KTO_ERR_CMP_MEMORY;
      if (companionOut && !(*companionOut = NewBin(spki))) return KTO_ERR_CMP_MEMORY;
    }
    return 0;
  }

  // A KCDSA key's request goes to OpenSSL whole, proof of possession
  // included: OpenSSL is given no new key (it would sign with it), and its
  // check for one to sign with is turned off for this request only.
  int CertifyKcdsa(int body, const KcdsaKey& key) {
    X509_NAME* placeholder = nullptr;
    const X509_NAME* subject = oldCert_ ? X509_get_subject_name(oldCert_.get()) : nullptr;
    if (!subject) {
      placeholder = X509_NAME_new();
      if (!placeholder || !X509_NAME_add_entry_by_txt(placeholder, "CN", MBSTRING_ASC,
                                                      reinterpret_cast<const unsigned char*>(kPlaceholderSubject),
                                                      -1, -1, 0)) {
        X509_NAME_free(placeholder);
        return KTO_ERR_CMP_MEMORY;
      }
      subject = placeholder;
    }
    OSSL_CRMF_MSG* crm = nullptr;
    int rc = KcdsaCertRequest(key, subject, oldCert_.get(), crm);
    X509_NAME_free(placeholder);
    if (rc) return rc;
    OSSL_CMP_CTX_set0_newPkey(ctx_.get(), 0, nullptr);
    OSSL_CMP_CTX_set_option(ctx_.get(), OSSL_CMP_OPT_POPO_METHOD, OSSL_CRMF_POPO_RAVERIFIED);
    confirm_.kcdsa = &key;
    confirm_.untrusted = false;
    OSSL_CMP_CTX_set_certConf_cb(ctx_.get(), ConfirmNewCert);
    OSSL_CMP_CTX_set_certConf_cb_arg(ctx_.get(), &confirm_);
    X509* cert = OSSL_CMP_exec_certreq(ctx_.get(), body, crm);
    OSSL_CRMF_MSG_free(crm);
    confirm_.kcdsa = nullptr;
    return cert ? 0 : FailConfirm();
  }

  int CaCerts(KTO_BIN** first, KTO_BIN** second) {
    STACK_OF(X509)* caPubs = OSSL_CMP_CTX_get1_caPubs(ctx_.get());
    int rc = 0;
    int n = caPubs ? sk_X509_num(caPubs) : 0;
    if (n > 0 && !(*first = CertBin(sk_X509_value(caPubs, 0)))) rc = KTO_ERR_CMP_MEMORY;
    if (!rc && n > 1 && !(*second = CertBin(sk_X509_value(caPubs, 1)))) rc = KTO_ERR_CMP_MEMORY;
    sk_X509_pop_free(caPubs, X509_free);
    return rc;
  }

  // Operations 1 and 2: both the request's and the re-request's result
  // fields are filled, since the caller knows which one it ran.
  int Enrol(int op) {
    if (int rc = Pbm(q_->referenceNumber, q_->authorisationCode)) return rc;
    // Under the secret only: no certificate is pinned, so a signed answer
    // has nothing to verify against and is refused.
    int body = op == KTO_CMP_OP_IR ? OSSL_CMP_IR : OSSL_CMP_CR;
    // A signed proof of possession needs a subject in the template; the CA
    // names the subject from the reference number and replaces this one.
    X509_NAME* subject = X509_NAME_new();
    bool named = subject && X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                                       reinterpret_cast<const unsigned char*>(kPlaceholderSubject),
                                                       -1, -1, 0) &&
                 OSSL_CMP_CTX_set1_subjectName(ctx_.get(), subject);
    X509_NAME_free(subject);
    if (!named) return KTO_ERR_CMP_MEMORY;
    // KCDSA domain parameters: the request's, else those of a KCDSA CA
    // certificate the request carries.
    std::vector<uint8_t> params(view(q_->domainParams).begin(), view(q_->domainParams).end());
    if (params.empty()) params = CertParams(q_->caCert1);
    if (params.empty()) params = CertParams(q_->caCert2);
    RequestKey sign;
    if (int rc = NewKey(q_->keyID, q_->signPublicKey, params, true, sign)) return rc;
    // The medium's random value where it made one, else (software keys, a
    // token's keys made during the exchange) one made here.
    SecureBytes random(20);
    if (!sign.software && view(q_->signRandom).size() == 20) {
      random.assign(q_->signRandom->data, q_->signRandom->data + 20);
    } else if (RAND_bytes(random.data(), 20) != 1) {
      return KTO_ERR_CMP_KEY;
    }
    if (int rc = Certify(body, sign, random, &r_->signCert, &r_->signKey, &r_->signCompanion)) return rc;
    if (!random.empty() && !(r_->signRandom = NewBin(random))) return KTO_ERR_CMP_MEMORY;
    if (int rc = CaCerts(&r_->caCert1, &r_->caCert2)) return rc;
    if (q_->wantKmKey == 1) {
      // KCDSA only signs: the key-management pair is RSA unless the
      // request names its kind.
      RequestKey km;
      int kmID = q_->kmKeyID ? q_->kmKeyID : 1;
      int rc = NewKey(kmID, q_->kmPublicKey, params, false, km);
      if (!rc) rc = Certify(body, km, {}, &r_->kmCert, &r_->kmKey, &r_->kmCompanion);
      // The signing certificate is issued and confirmed already: it goes
      // back with the failure of the second pair, for the caller to keep.
      if (rc) {
        Mirror();
        return rc;
      }
    }
    return Mirror();
  }

  // The re-request's fields carry copies of the request's.
  int Mirror() {
    struct {
      KTO_BIN* from;
      KTO_BIN** to;
    } pairs[] = {{r_->signCert, &r_->reSignCert}, {r_->signKey, &r_->reSignKey},
                 {r_->signRandom, &r_->reSignRandom}, {r_->kmCert, &r_->reKmCert},
                 {r_->kmKey, &r_->reKmKey}, {r_->caCert1, &r_->reCaCert1}, {r_->caCert2, &r_->reCaCert2}};
    for (auto& p : pairs)
      if (p.from && !(*p.to = NewBin(view(p.from)))) return KTO_ERR_CMP_MEMORY;
    return 0;
  }

  int Update() {
    if (int rc = SignWith(q_->kurOldCert, q_->kurOldKey, oldCert_)) return rc;
    if (!OSSL_CMP_CTX_set1_oldCert(ctx_.get(), oldCert_.get())) return KTO_ERR_CMP_MEMORY;
    if (int rc = PinIssuerOf(oldCert_.get())) return rc;
    // KCDSA domain parameters: the request's, else the old certificate's.
    std::vector<uint8_t> params(view(q_->kurDomainParams).begin(), view(q_->kurDomainParams).end());
    if (params.empty()) params = KcdsaParamsOf(oldCert_.get());
    RequestKey sign;
    // No kind named (a CA type without a profile of its own): the new key is
    // of the old certificate's kind.
    int keyID = q_->kurKeyID ? q_->kurKeyID : KcdsaParamsOf(oldCert_.get()).empty() ? 1 : 5;
    if (int rc = NewKey(keyID, q_->kurSignPublicKey, params, true, sign)) return rc;
    SecureBytes random;
    if (!sign.software && view(q_->kurSignRandom).size() == 20)
      random.assign(q_->kurSignRandom->data, q_->kurSignRandom->data + 20);
    if (int rc = Certify(OSSL_CMP_KUR, sign, random, &r_->kurSignCert, &r_->kurSignKey,
                         &r_->kurSignCompanion))
      return rc;
    if (!random.empty() && !(r_->kurSignRandom = NewBin(random))) return KTO_ERR_CMP_MEMORY;
    if (int rc = CaCerts(&r_->kurCaCert1, &r_->kurCaCert2)) return rc;
    return UpdateKm();
  }

  // The key-management pair of a two-pair certificate is renewed too, in a
  // second transaction under the same protection that names its old
  // certificate. A medium whose callbacks hold the keys renews it only when
  // it made a new key-management key; without one the caller keeps the old.
  int UpdateKm() {
    if (q_->kurHaveOldKmCert != 1 || view(q_->kurOldKmCert).empty()) return 0;
    const bool held = ca_ && ca_->signCallback;
    if (held && view(q_->kurKmPublicKey).empty()) return 0;
    X509Ptr oldKm(DecodeCert(view(q_->kurOldKmCert)));
    if (!oldKm) return KTO_ERR_CMP_ARG;
    // KCDSA only signs: the key-management pair is RSA.
    RequestKey km;
    if (int rc = NewKey(1, held ? q_->kurKmPublicKey : nullptr, {}, false, km)) return rc;
    if (!OSSL_CMP_CTX_set1_oldCert(ctx_.get(), oldKm.get())) return KTO_ERR_CMP_MEMORY;
    return Certify(OSSL_CMP_KUR, km, {}, &r_->kurKmCert, &r_->kurKmKey, &r_->kurKmCompanion);
  }

  int Revoke() {
    X509Ptr cert;
    if (int rc = SignWith(q_->rrCert, q_->rrKey, cert)) return rc;
    if (!OSSL_CMP_CTX_set1_oldCert(ctx_.get(), cert.get())) return KTO_ERR_CMP_MEMORY;
    if (int rc = PinIssuerOf(cert.get())) return rc;
    if (q_->rrReason >= 0 && q_->rrReason <= 10)
      OSSL_CMP_CTX_set_option(ctx_.get(), OSSL_CMP_OPT_REVOCATION_REASON, q_->rrReason);
    if (int rc = RevokeOne()) return rc;
    // A medium that files one certificate for both uses hands it twice: it
    // is revoked once.
    if (q_->rrHaveKmCert != 1 || view(q_->rrKmCert).empty() || KTO_BIN_Cmp(q_->rrKmCert, q_->rrCert) == 0) return 0;
    // The key-management certificate goes too, in a transaction of its own
    // under the same protection; its failure is the call's, and a retry of
    // the call then finds the signing certificate revoked already.
    X509Ptr km(DecodeCert(view(q_->rrKmCert)));
    if (!km) return KTO_ERR_CMP_ARG;
    OSSL_CMP_CTX_reinit(ctx_.get());
    if (!OSSL_CMP_CTX_set1_oldCert(ctx_.get(), km.get())) return KTO_ERR_CMP_MEMORY;
    int reason = q_->rrReason2 >= 0 && q_->rrReason2 <= 10 ? q_->rrReason2 : q_->rrReason;
    if (reason >= 0 && reason <= 10) OSSL_CMP_CTX_set_option(ctx_.get(), OSSL_CMP_OPT_REVOCATION_REASON, reason);
    return RevokeOne();
  }

  // One revocation transaction for the context's old certificate. The CA's
  // answer that the certificate is revoked already (certRevoked) counts as
  // done: a retry after the CA revoked the signing certificate but not the
  // key-management one, or a CA that revoked both when asked for the first,
  // then ends as the revocation it is. OpenSSL keeps a status only from an
  // answer whose protection held.
  int RevokeOne() {
    if (OSSL_CMP_exec_RR_ses(ctx_.get()) == 1) return 0;
    const int failInfo = OSSL_CMP_CTX_get_failInfoCode(ctx_.get());
    if (!t_.code && OSSL_CMP_CTX_get_status(ctx_.get()) == OSSL_CMP_PKISTATUS_rejection && failInfo >= 0 &&
        (failInfo & (1 << OSSL_CMP_PKIFAILUREINFO_certRevoked))) {
      ERR_clear_error();
      return 0;
    }
    return Fail();
  }

  int Recover() {
    if (int rc = Pbm(q_->recReferenceNumber, q_->recAuthorisationCode)) return rc;
    int rc = RecoverKeys(ctx_.get(), t_.fd, t_.host, *q_, *r_);
    if (rc && !r_->errorText2) r_->errorText2 = NewText(KTO_CMP_GetErrorReason(rc, 1));
    return rc;
  }

  int General() {
    if (int rc = Pbm(q_->genmReferenceNumber, q_->genmAuthorisationCode)) return rc;
    STACK_OF(OSSL_CMP_ITAV)* itavs = OSSL_CMP_exec_GENM_ses(ctx_.get());
    if (!itavs) return Fail();
    sk_OSSL_CMP_ITAV_pop_free(itavs, OSSL_CMP_ITAV_free);
    if (!(r_->genmAnswer = NewBin(t_.lastAnswer))) return KTO_ERR_CMP_MEMORY;
    return 0;
  }

  // A certificate request that failed: a new certificate refused for its
  // path is a protection failure, not a key mismatch.
  int FailConfirm() {
    int code = Fail();
    return confirm_.untrusted && !t_.code ? KTO_ERR_CMP_PROTECTION : code;
  }

  // The failed transaction's code; its PKIStatus and OpenSSL's reason become
  // the result's two texts.
  int Fail() {
    std::string reason;
    int code = MapErrors(ctx_.get(), reason);
    if (t_.code) code = t_.code;
    // OpenSSL refuses an answer from another sender than the pinned CA
    // without a reason code of its own.
    if (!t_.code && pinned_ && !t_.lastAnswer.empty() && !SentBy(t_.lastAnswer, pinned_.get())) {
      code = KTO_ERR_CMP_PROTECTION;
      if (reason.empty()) reason = "the answer is not from the certification authority";
    }
    r_->status = OSSL_CMP_CTX_get_status(ctx_.get());
    if (r_->status >= 0) {
      char buf[1024] = {};
      if (OSSL_CMP_CTX_snprint_PKIStatus(ctx_.get(), buf, sizeof buf))
        r_->errorText1 = NewText(buf);
      else
        r_->errorText1 = NewText(StatusStrings(ctx_.get()));
    }
    r_->errorText2 = NewText(reason);
    return code;
  }

  KTO_CMP_RESULT* r_;
  KTO_CMP_REQUEST* q_;
  KTO_CMP_CA* ca_;
  Transport t_;
  X509Ptr oldCert_;  // key update: the certificate being replaced
  std::unique_ptr<KcdsaKey> oldKey_;  // a KCDSA key protecting kur or rr
  X509Ptr pinned_;                    // the CA whose signature an answer may carry
  ConfirmCheck confirm_;
  CmpCtxPtr ctx_;
};

}  // namespace
}  // namespace tarvok::cmp

KTO_API int KTO_CMP_Client(KTO_CMP_RESULT* result, int socket, int operation, KTO_CMP_REQUEST* request,
                           KTO_CMP_CA* ca) {
  if (!result || !request || socket < 0) return KTO_ERR_CMP_ARG;
  try {
    tarvok::cmp::Client client(result, socket, request, ca);
    return client.Run(operation);
  } catch (...) {
    return KTO_ERR_CMP_MEMORY;
  }
}

KTO_API void KTO_CMP_OpResult_Reset(KTO_CMP_RESULT* r) {
  if (!r) return;
  KTO_BIN** bins[] = {&r->signCert, &r->signKey, &r->signCompanion, &r->signRandom, &r->kmCert,
                      &r->kmKey, &r->kmCompanion, &r->caCert1, &r->caCert2, &r->kurSignCert,
                      &r->kurSignKey, &r->kurSignCompanion, &r->kurSignRandom, &r->kurKmCert,
                      &r->kurKmKey, &r->kurKmCompanion, &r->kurCaCert1, &r->kurCaCert2,
                      &r->reSignCert, &r->reSignKey, &r->reSignRandom, &r->reKmCert, &r->reKmKey,
                      &r->reCaCert1, &r->reCaCert2, &r->genmAnswer};
  for (KTO_BIN** b : bins) tarvok::cmp::FreeBin(*b);
  tarvok::cmp::FreeKeyPairs(static_cast<KTO_CMP_KEY_PAIR*>(r->recoveryList));
  KTO_free(r->errorText1);
  KTO_free(r->errorText2);
  std::memset(r, 0, sizeof *r);
}
