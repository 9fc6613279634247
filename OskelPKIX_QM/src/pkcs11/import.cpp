// Certificates and password-encrypted private keys written onto a token.
// Nothing on the token changes until the key has decrypted and the user has
// agreed to replace what is there: the new objects are created first, and
// only then are the objects they replace and the older certificates of the
// same subject and usage (with their keys and random object) destroyed, by
// the handles found before anything was written.
#include <plat/guard.h>
#include <plat/module.h>
#include <strings.h>
#include <tarvok/asn1.h>
#include <tarvok/bin.h>
#include <tarvok/certinfo.h>
#include <tarvok/der.h>
#include <tarvok/digest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "pkcs11/import.h"
#include "neighbours/neighbours.h"

namespace oskel::p11 {
namespace {

namespace der = tarvok::der;
using Span = std::span<const uint8_t>;
using Bytes = std::vector<uint8_t>;

// Puts certificates, with or without their private keys, onto a token through the PKCS #11
// function list of the context. The exported call makes one Pass per certificate; Run reads the
// certificate into CertFacts, decrypts the key, scans the token, asks the user, creates objects
// from templates and destroys the old ones. The scan fills older_ and olderOrder_, which the later
// steps read, so FindOlder has to run before anything is pruned, replaced or destroyed. Keys and
// certificates are matched by CKA_ID, random objects by a label built from the same identifier.
constexpr char kLabel[] = "Brenmoor Issued";
constexpr char kQuestion[] = "Do you want to overwrite?";
constexpr char kAlert[] = "Alert";
// The Windows bits MB_YESNO and MB_SYSTEMMODAL, together 0x1004; the Yes button of such a box
// answers 6.
constexpr UINT kYesNoSystemModal = 0x4 | 0x1000;
constexpr int kIdYes = 6;

// Bits of the flags argument, joined by OR: 5 says that the keys are on the token already and that
// the certificate takes the derived identifier.
constexpr int kFlagKeysOnToken = 1;
// Takes effect only when all three bits are set (flags 7): the key management certificate is then
// skipped if no identifier came with it.
constexpr int kFlagKmOnlyWithId = 2;
constexpr int kFlagDeriveId = 4;

// What one pass ended with: written, failed (cause stored), or the user kept
// what the token holds.
enum class Outcome { kDone, kFailed, kDeclined };

// A positive INTEGER's value without its sign octet.
Span Unsigned(Span content) {
  while (content.size() > 1 && content[0] == 0) content = content.subspan(1);
  // The loop stops at one byte, so zero stays 00 and does not become empty; 00 C1 05 becomes C1
  // 05.
  return content;
}

// A null text counts as not containing the word.
bool Contains(const char* text, const char* word) { return text && strstr(text, word) != nullptr; }

// What the import needs of a certificate.
struct CertFacts {
  // A view of the caller's bytes, while the Bytes members are copies. CertTemplate still reads it
  // near the end of Run, so the caller's buffer must stay alive for the whole pass.
  Span der;
  Bytes subject;  // DER of the subject Name
  std::string subjectDN, keyUsage;
  int usage = 1;  // 2: key management
  bool kcdsa = false;
  Bytes derivedId;
  // Either these two or params and publicValue are filled, as kcdsa decides.
  Bytes modulus, exponent;     // RSA
  Bytes params, publicValue;   // KCDSA
};

// Turns "0a1f" into 0A 1F. An empty text or an odd number of digits is refused, and out may hold a
// partial result after a failure, so callers must overwrite it then, as ReadCert does.
bool HexToBytes(const char* hex, Bytes& out) {
  size_t n = strlen(hex);
  if (n == 0 || n % 2) return false;
  out.clear();
  for (size_t i = 0; i < n; i += 2) {
    char pair[3] = {hex[i], hex[i + 1], 0};
    char* end = nullptr;
    unsigned long v = strtoul(pair, &end, 16);
    if (*end) return false;
    out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

bool IsKcdsaAlgorithm(const char* name) {
  // The toolkit names the algorithm by its identifier, since OpenSSL has no name for it.
  return strcasecmp(name, "kcdsa") == 0 || strcmp(name, "1.2.410.200004.1.1") == 0;
}

// The public key numbers of a SubjectPublicKeyInfo.
bool ReadPublicKey(Span spki, CertFacts& f, Span& keyBits) {
  // f.kcdsa must be set before this runs, because it selects which key layout is expected below.
  der::Reader r(spki);
  der::Tlv seq, alg, bits, oid;
  if (!r.Expect(der::kSequence, seq) || !r.empty()) return false;
  der::Reader in(seq.content);
  if (!in.Expect(der::kSequence, alg) || !in.Expect(der::kBitString, bits) || !in.empty()) return false;
  // The first octet of a BIT STRING counts the unused bits at its end. A key fills whole octets,
  // so anything but 0 is refused, and the octet is cut off before the key is parsed or hashed.
  if (bits.content.empty() || bits.content[0] != 0) return false;
  keyBits = bits.content.subspan(1);
  der::Reader a(alg.content);
  if (!a.Expect(der::kOid, oid)) return false;
  der::Reader k(keyBits);
  der::Tlv t;
  if (f.kcdsa) {
    // All that follows the algorithm identifier is kept in its encoded form, since the templates
    // hand it to the token unchanged as KTO_CKA_KCDSA_PARAMS.
    f.params.assign(a.rest().begin(), a.rest().end());
    if (!k.Expect(der::kInteger, t) || !k.empty() || f.params.empty()) return false;
    Span y = Unsigned(t.content);
    f.publicValue.assign(y.begin(), y.end());
    return true;
  }
  der::Tlv rsa, n, e;
  if (!k.Expect(der::kSequence, rsa) || !k.empty()) return false;
  der::Reader nums(rsa.content);
  if (!nums.Expect(der::kInteger, n) || !nums.Expect(der::kInteger, e) || !nums.empty()) return false;
  Span nv = Unsigned(n.content), ev = Unsigned(e.content);
  f.modulus.assign(nv.begin(), nv.end());
  f.exponent.assign(ev.begin(), ev.end());
  return true;
}

// Reads the certificate twice: KTO_ExtractCertInfo gives the texts (names, usage, key identifier),
// the decoded PDU gives the exact DER of subject and public key, which the token attributes need.
int ReadCert(Span certDer, CertFacts& f) {
  f.der = certDer;
  auto info = std::make_unique<KTO_CERT_INFO>();
  if (KTO_ExtractCertInfo(0, nullptr, certDer.data(), static_cast<int>(certDer.size()), 1, info.get()) != 0)
    return KTO_PKCS11_ERR_DECODE;
  KTO_BIN in{static_cast<uint32_t>(certDer.size()), const_cast<uint8_t*>(certDer.data())};
  void* pdu = nullptr;
  if (KTO_ASN_DecodePDU(&pdu, &in, KTO_PDU_CERTIFICATE) != 0 || !pdu) return KTO_PKCS11_ERR_DECODE;
  // Frees the PDU on every return below. Whatever outlives this function must therefore be copied
  // into f; keyBits points into the PDU and is only used before the return.
  std::unique_ptr<void, void (*)(void*)> cert(pdu, [](void* p) { KTO_ASN_FreePDU(p, KTO_PDU_CERTIFICATE); });
  auto* c = static_cast<KTO_Certificate*>(pdu);
  if (!c->subject || !c->subject->der.data) return KTO_PKCS11_ERR_DECODE;
  f.subject.assign(c->subject->der.data, c->subject->der.data + c->subject->der.length);
  f.subjectDN = info->subjectDN;
  f.keyUsage = info->keyUsage;
  // Key encipherment wins: a certificate that allows both signing and encipherment is treated as
  // key management (2), and one that names neither as signing (1).
  f.usage = Contains(info->keyUsage, "keyEncipherment") ? 2 : 1;
  f.kcdsa = IsKcdsaAlgorithm(info->publicKeyAlgorithm);
  Span keyBits;
  if (!ReadPublicKey(Span(c->subjectPublicKeyInfo.data, c->subjectPublicKeyInfo.length), f, keyBits))
    return KTO_PKCS11_ERR_DECODE;
  // The certificate's own subject key identifier is preferred. Without a usable one, the
  // identifier is the SHA-1 digest of the public key bits, 20 bytes long.
  if (HexToBytes(info->subjectKeyId, f.derivedId)) return 0;
  tarvok::OwnedBin digest;
  KTO_BIN bits{static_cast<uint32_t>(keyBits.size()), const_cast<uint8_t*>(keyBits.data())};
  if (KTO_CSP_Hash(digest.get(), &bits, KTO_DIGEST_SHA1) != 0) return KTO_PKCS11_ERR_DECODE;
  f.derivedId.assign(digest.view().begin(), digest.view().end());
  return 0;
}

// The numbers of a decrypted key, big-endian: RSA modulus, public and
// private exponent, both primes, both exponents, coefficient; KCDSA x.
bool KeyNumbers(const ImportKey& key, bool kcdsa, std::vector<Span>& out) {
  // The spans placed in out point into key.privateKey, so the key must outlive them; Run keeps
  // both as locals of the same scope.
  der::Reader r(Span(key.privateKey.data(), key.privateKey.size()));
  der::Tlv t;
  if (kcdsa) {
    // The key must be of the kind the certificate announces: an RSA key offered with a KCDSA
    // certificate fails here, before the token is touched.
    if (key.keyKind != KTO_KEY_KCDSA || !r.Expect(der::kInteger, t) || !r.empty()) return false;
    out = {Unsigned(t.content)};
    return true;
  }
  if (key.keyKind != KTO_KEY_RSA || !r.Expect(der::kSequence, t) || !r.empty()) return false;
  der::Reader nums(t.content);
  der::Tlv version;
  // The version is read only to step past it to the numbers.
  if (!nums.Expect(der::kInteger, version)) return false;
  out.clear();
  // The order of the eight numbers is that of RSAPrivateKey, and PrivateTemplate assigns
  // attributes by position, so the two must change together.
  for (int i = 0; i < 8; ++i) {
    der::Tlv n;
    if (!nums.Expect(der::kInteger, n)) return false;
    out.push_back(Unsigned(n.content));
  }
  return true;
}

bool Answer(const char* text, const char* caption) {
  // Without a window system nobody is asked (0): the token keeps what it has.
  return oskel::neighbours::MessageBoxLate(HWND{0}, text, caption, kYesNoSystemModal) == kIdYes;
}

// One import of one certificate. The handles it collects describe the token as this pass found it,
// so an object of this class serves for a single Run.
class Pass {
 public:
  Pass(KTO_PKCS11_CTX* ctx, int flags) : ctx_(ctx), flags_(flags) {}

  Outcome Run(Span id, Span cert, Span encryptedKey, const char* password, unsigned char** outId, int* outIdLength);

 private:
  // Records a non-zero code in the context and tells whether there was none. Run also uses it with
  // the comma operator, to record a cause and return kFailed in one statement.
  bool Stored(long code) {
    if (code == 0) return true;
    Fail(ctx_, code);
    return false;
  }
  void FindOlder(const CertFacts& f);
  void CollectById(Span id);
  CK_OBJECT_HANDLE Existing(CK_OBJECT_CLASS cls, Span id, const CertFacts& f);
  long Create(Template& t, std::vector<CK_OBJECT_HANDLE>& created);
  void Destroy(const std::vector<CK_OBJECT_HANDLE>& handles, bool& failed);

  void PrivateTemplate(Template& t, const CertFacts& f, Span id, const std::vector<Span>& numbers);
  void PublicTemplate(Template& t, const CertFacts& f, Span id);
  void CertTemplate(Template& t, const CertFacts& f, Span id);

  KTO_PKCS11_CTX* ctx_;
  int flags_;
  // The set answers whether a handle is already listed and the vector keeps the order of discovery
  // for Destroy; both must be changed together.
  std::set<CK_OBJECT_HANDLE> older_;
  std::vector<CK_OBJECT_HANDLE> olderOrder_;
  // A failed search does not stop the pass; Run carries it into its final outcome.
  bool scanFailed_ = false;
};

// Adds the certificates, keys and random object that carry this identifier. It can be called for
// several certificates sharing one identifier, since the set drops handles seen before.
void Pass::CollectById(Span id) {
  auto add = [&](Template& t) {
    long rv = ForEachObject(ctx_, t, [&](CK_OBJECT_HANDLE h, bool&) {
      if (older_.insert(h).second) olderOrder_.push_back(h);
      return 0L;
    });
    if (rv != 0) scanFailed_ = true;
  };
  for (CK_OBJECT_CLASS cls : {CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
    Template t;
    t.AddUlong(CKA_CLASS, cls);
    t.Add(CKA_ID, id);
    add(t);
  }
  // The random object is a data object without CKA_ID, so its label is what ties it to the
  // identifier.
  Template r;
  r.AddUlong(CKA_CLASS, CKO_DATA);
  r.AddText(CKA_LABEL, RandomLabel(id));
  add(r);
}

// Older certificates of the subject and usage, with their keys and random
// object; certificates of the other usage, and those whose value cannot be
// read or judged, are passed over.
void Pass::FindOlder(const CertFacts& f) {
  struct Seen {
    CK_OBJECT_HANDLE handle;
    Bytes id, value;
  };
  // Candidates are gathered first and judged after the search has ended, because CollectById
  // starts searches of its own and a PKCS #11 session holds one active search at a time.
  std::vector<Seen> seen;
  Template t;
  t.AddUlong(CKA_CLASS, CKO_CERTIFICATE);
  long rv = ForEachObject(ctx_, t, [&](CK_OBJECT_HANDLE h, bool&) {
    Attrs a = MakeAttrs({CKA_SUBJECT, CKA_ID, CKA_VALUE});
    // An object whose attributes cannot be read is left out and the search goes on.
    if (GetAttributes(ctx_, h, a) != 0) return 0L;
    if (!CompareDN(f.subjectDN.c_str(), ValueOf(a, CKA_SUBJECT))) return 0L;
    Span id = ValueOf(a, CKA_ID), value = ValueOf(a, CKA_VALUE);
    seen.push_back({h, Bytes(id.begin(), id.end()), Bytes(value.begin(), value.end())});
    return 0L;
  });
  if (rv != 0) {
    scanFailed_ = true;
    return;
  }
  auto info = std::make_unique<KTO_CERT_INFO>();
  for (const Seen& s : seen) {
    if (s.value.empty() ||
        KTO_ExtractCertInfo(0, nullptr, s.value.data(), static_cast<int>(s.value.size()), 1, info.get()) != 0 ||
        !info->keyUsage[0])
      continue;
    // One shared usage is enough: an older certificate for both signing and encipherment matches a
    // new one for either.
    bool same = (Contains(info->keyUsage, "keyEncipherment") && Contains(f.keyUsage.c_str(), "keyEncipherment")) ||
                (Contains(info->keyUsage, "digitalSignature") && Contains(f.keyUsage.c_str(), "digitalSignature"));
    if (!same) continue;
    if (older_.insert(s.handle).second) olderOrder_.push_back(s.handle);
    if (!s.id.empty()) CollectById(s.id);
  }
}

CK_OBJECT_HANDLE Pass::Existing(CK_OBJECT_CLASS cls, Span id, const CertFacts& f) {
  KTO_BIN b{static_cast<uint32_t>(id.size()), const_cast<uint8_t*>(id.data())};
  return ExistAlready(ctx_, cls, &b, f.subjectDN.c_str(), &older_);
}

// A token may answer that an attribute is sensitive, unknown to it or too long
// for it and still make the object; only an object made (its handle back) is
// one: an answer without a handle is the failure it names, and what the new
// object was to replace stays.
long Pass::Create(Template& t, std::vector<CK_OBJECT_HANDLE>& created) {
  CK_OBJECT_HANDLE h = 0;
  CK_RV rv = Call(ctx_->pFunctionList->C_CreateObject, ctx_->hSession, t.data(), t.size(), &h);
  if (rv != CKR_OK && rv != CKR_ATTRIBUTE_SENSITIVE && rv != CKR_ATTRIBUTE_TYPE_INVALID && rv != CKR_BUFFER_TOO_SMALL)
    return static_cast<long>(rv);
  // With CKR_ATTRIBUTE_SENSITIVE and handle 7 the object counts as made; with the same answer and
  // handle 0 that code is returned, and CKR_OK with handle 0 becomes KTO_PKCS11_ERR_NO_OBJECT.
  if (!h) return rv != CKR_OK ? static_cast<long>(rv) : KTO_PKCS11_ERR_NO_OBJECT;
  created.push_back(h);
  return 0;
}

// Goes on after a refusal, so one object that cannot be destroyed does not keep the rest on the
// token. It sets failed but never clears it.
void Pass::Destroy(const std::vector<CK_OBJECT_HANDLE>& handles, bool& failed) {
  for (CK_OBJECT_HANDLE h : handles) {
    CK_RV rv = Call(ctx_->pFunctionList->C_DestroyObject, ctx_->hSession, h);
    if (rv != CKR_OK) {
      Fail(ctx_, static_cast<long>(rv));
      failed = true;
    }
  }
}

void Pass::PrivateTemplate(Template& t, const CertFacts& f, Span id, const std::vector<Span>& n) {
  // Usage 2 gives an RSA key that unwraps and decrypts, usage 1 one that signs. A KCDSA key signs
  // whatever the usage, as it takes the branch below.
  const bool km = f.usage == 2;
  t.AddUlong(CKA_CLASS, CKO_PRIVATE_KEY);
  t.AddUlong(CKA_KEY_TYPE, f.kcdsa ? KTO_CKK_KCDSA : CKK_RSA);
  t.AddBool(CKA_TOKEN, true);
  t.AddText(CKA_LABEL, kLabel);
  t.Add(CKA_ID, id);
  t.AddBool(CKA_SENSITIVE, true);
  t.AddBool(CKA_PRIVATE, true);
  t.Add(CKA_SUBJECT, f.subject);
  if (f.kcdsa) {
    t.AddBool(CKA_SIGN, true);
    t.AddBool(CKA_UNWRAP, false);
    t.Add(KTO_CKA_KCDSA_PARAMS, f.params);
    t.Add(CKA_VALUE, n[0]);
    return;
  }
  t.AddBool(km ? CKA_UNWRAP : CKA_SIGN, true);
  t.AddBool(km ? CKA_SIGN : CKA_UNWRAP, false);
  t.AddBool(CKA_DECRYPT, km);
  const CK_ATTRIBUTE_TYPE numbers[] = {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                                       CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT};
  // Reads n[0] to n[7], so the vector must come from a successful KeyNumbers call for an RSA key.
  for (size_t i = 0; i < 8; ++i) t.Add(numbers[i], n[i]);
}

void Pass::PublicTemplate(Template& t, const CertFacts& f, Span id) {
  // Mirrors the private key: wrap and encrypt for usage 2, verify for usage 1. The numbers come
  // from the certificate, so this object can be made when no private key was supplied.
  const bool km = f.usage == 2;
  t.AddUlong(CKA_CLASS, CKO_PUBLIC_KEY);
  t.AddUlong(CKA_KEY_TYPE, f.kcdsa ? KTO_CKK_KCDSA : CKK_RSA);
  t.AddBool(CKA_TOKEN, true);
  t.AddText(CKA_LABEL, kLabel);
  t.Add(CKA_ID, id);
  t.AddBool(CKA_PRIVATE, false);
  t.Add(CKA_SUBJECT, f.subject);
  if (f.kcdsa) {
    t.AddBool(CKA_VERIFY, true);
    t.AddBool(CKA_WRAP, false);
    t.Add(KTO_CKA_KCDSA_PARAMS, f.params);
    t.Add(CKA_VALUE, f.publicValue);
    return;
  }
  t.AddBool(km ? CKA_WRAP : CKA_VERIFY, true);
  t.AddBool(km ? CKA_VERIFY : CKA_WRAP, false);
  t.Add(CKA_MODULUS, f.modulus);
  t.Add(CKA_PUBLIC_EXPONENT, f.exponent);
  t.AddBool(CKA_ENCRYPT, km);
}

void Pass::CertTemplate(Template& t, const CertFacts& f, Span id) {
  t.AddUlong(CKA_CLASS, CKO_CERTIFICATE);
  t.AddBool(CKA_TOKEN, true);
  t.AddBool(CKA_PRIVATE, false);
  t.AddUlong(CKA_CERTIFICATE_TYPE, CKC_X_509);
  t.Add(CKA_SUBJECT, f.subject);
  t.Add(CKA_ID, id);
  t.Add(CKA_VALUE, f.der);
  t.AddText(CKA_LABEL, kLabel);
}

Outcome Pass::Run(Span givenId, Span cert, Span encryptedKey, const char* password, unsigned char** outId,
                  int* outIdLength) {
  if (cert.empty()) return Stored(KTO_PKCS11_ERR_INVALID_INPUT), Outcome::kFailed;
  CertFacts f;
  if (!Stored(ReadCert(cert, f))) return Outcome::kFailed;
  // The identifier given by the caller takes precedence; the derived one stands in when none was
  // given.
  Bytes effective = givenId.empty() ? f.derivedId : Bytes(givenId.begin(), givenId.end());
  Bytes derived = f.derivedId;
  bool differ = (flags_ & kFlagDeriveId) && derived != effective;
  const bool keysOnToken = flags_ & kFlagKeysOnToken;
  // A key passed in along with kFlagKeysOnToken is ignored and not even decrypted.
  const bool withKey = !keysOnToken && !encryptedKey.empty();

  // The key first: a wrong password changes nothing.
  ImportKey key;
  std::vector<Span> numbers;
  if (withKey) {
    if (!Stored(DecryptImportKey(encryptedKey, password ? password : "", key))) return Outcome::kFailed;
    if (!KeyNumbers(key, f.kcdsa, numbers)) return Stored(KTO_PKCS11_ERR_DECODE), Outcome::kFailed;
  }

  FindOlder(f);

  // Keys already on the token are found (and kept), never replaced.
  CK_OBJECT_HANDLE priv = 0, pub = 0;
  if (keysOnToken) {
    KTO_BIN b{static_cast<uint32_t>(effective.size()), effective.data()};
    // Both halves must be present under the identifier and subject; if one is missing the pass
    // ends here with the token unchanged.
    priv = ExistAlready(ctx_, CKO_PRIVATE_KEY, &b, f.subjectDN.c_str());
    if (priv) pub = ExistAlready(ctx_, CKO_PUBLIC_KEY, &b, f.subjectDN.c_str());
    if (!priv || !pub) return Stored(KTO_PKCS11_ERR_NO_OBJECT), Outcome::kFailed;
    // The keys stay, and with them their random object (the identity check's).
    std::vector<CK_OBJECT_HANDLE> kept{priv, pub};
    Template r;
    r.AddUlong(CKA_CLASS, CKO_DATA);
    r.AddText(CKA_LABEL, RandomLabel(effective));
    if (ForEachObject(ctx_, r, [&](CK_OBJECT_HANDLE h, bool&) {
          kept.push_back(h);
          return 0L;
        }) != 0)
      scanFailed_ = true;
    // FindOlder may have listed these very keys. If an older certificate shares the identifier,
    // CollectById added certificate, both keys and random object; after this loop only the
    // certificate is still due to be destroyed.
    for (CK_OBJECT_HANDLE h : kept) {
      older_.erase(h);
      olderOrder_.erase(std::remove(olderOrder_.begin(), olderOrder_.end(), h), olderOrder_.end());
    }
  }

  // What the new objects replace; one question covers them all.
  std::vector<CK_OBJECT_HANDLE> replaced;
  auto note = [&](CK_OBJECT_HANDLE h) {
    if (h) replaced.push_back(h);
  };
  // What is looked for follows what will be written: no private key without a supplied one, and no
  // public key when the keys are on the token already.
  if (withKey) note(Existing(CKO_PRIVATE_KEY, effective, f));
  if (!keysOnToken) note(Existing(CKO_PUBLIC_KEY, effective, f));
  note(Existing(CKO_CERTIFICATE, effective, f));
  // The last exit before the first write. Only objects in replaced raise the question; those in
  // olderOrder_ do not.
  if (!replaced.empty() && !Answer(kQuestion, kAlert)) return Outcome::kDeclined;

  bool failed = scanFailed_;
  // Moves the existing keys to the derived identifier, so that they still match the certificate
  // stored under it below. The private key goes first, since its refusal can still be answered by
  // keeping the old identifier for all.
  if (keysOnToken && differ) {
    Template relabel;
    relabel.Add(CKA_ID, derived);
    relabel.AddText(CKA_LABEL, kLabel);
    CK_RV rv = Call(ctx_->pFunctionList->C_SetAttributeValue, ctx_->hSession, priv, relabel.data(), relabel.size());
    if (rv != CKR_OK) {
      derived = effective;  // the keys keep their identifier, and so does the certificate
      differ = false;
    } else {
      rv = Call(ctx_->pFunctionList->C_SetAttributeValue, ctx_->hSession, pub, relabel.data(), relabel.size());
      // The private key has moved already, so the pass goes on with the derived identifier and
      // reports failure at the end.
      if (rv != CKR_OK) failed = !Stored(static_cast<long>(rv));
    }
  }

  // The new objects; a failure removes those already made and keeps the old.
  std::vector<CK_OBJECT_HANDLE> created;
  long rv = 0;
  if (withKey) {
    Template t;
    PrivateTemplate(t, f, effective, numbers);
    rv = Create(t, created);
  }
  if (rv == 0 && !keysOnToken) {
    Template t;
    PublicTemplate(t, f, effective);
    rv = Create(t, created);
  }
  if (rv == 0) {
    Template t;
    // When the token refused the new identifier above, derived equals effective here, and both
    // choices lead to the keys.
    CertTemplate(t, f, (flags_ & kFlagDeriveId) ? Span(derived) : Span(effective));
    rv = Create(t, created);
  }
  if (rv == 0 && withKey && !key.vidRandom.empty()) {
    // The random object of this identifier is replaced too.
    Template r;
    r.AddUlong(CKA_CLASS, CKO_DATA);
    r.AddText(CKA_LABEL, RandomLabel(effective));
    // This search must come before the new random is written: the new object bears the same label
    // and would otherwise be destroyed with the old. Handles in older_ are skipped because a
    // second destroy of the same handle would fail.
    rv = ForEachObject(ctx_, r, [&](CK_OBJECT_HANDLE h, bool&) {
      if (!older_.count(h)) replaced.push_back(h);
      return 0L;
    });
    // The random is written last, so it needs no entry in created: no later step can fail and call
    // for its removal.
    if (rv == 0 && KTO_PKCS11_PutRandom(ctx_, effective.data(), static_cast<int>(effective.size()),
                                        key.vidRandom.data(), static_cast<int>(key.vidRandom.size())) != 0)
      rv = ctx_->nLastError;
  }
  if (rv != 0) {
    bool ignored = false;
    Destroy(created, ignored);
    // Comes after Destroy, whose own failures are recorded in the same place and would hide the
    // cause of the import's failure.
    Stored(rv);
    return Outcome::kFailed;
  }

  Destroy(replaced, failed);
  Destroy(olderOrder_, failed);
  // Handed out even when an old object could not be destroyed, since the new ones are in place by
  // then. The caller receives its own copy of the identifier.
  if ((flags_ & kFlagDeriveId) && outId && outIdLength) {
    unsigned char* copy = ToolkitCopy(derived);
    if (!copy) return Stored(KTO_PKCS11_ERR_MEMORY), Outcome::kFailed;
    *outId = copy;
    *outIdLength = static_cast<int>(derived.size());
  }
  return failed ? Outcome::kFailed : Outcome::kDone;
}

// A null pointer or a length of zero or less means the argument was not given.
Span In(const unsigned char* p, int n) { return (p && n > 0) ? Span(p, static_cast<size_t>(n)) : Span(); }

}  // namespace
}  // namespace oskel::p11

using namespace oskel::p11;

// Returns 0 also when the user declined, so 0 alone does not prove that anything was written.
OSKEL_API int KTO_PKCS11_PutCertKey(KTO_PKCS11_CTX* ctx, const unsigned char* signId, int signIdLength,
                                    const unsigned char* signCert, int signCertLength, const unsigned char* signKey,
                                    int signKeyLength, const unsigned char* kmId, int kmIdLength,
                                    const unsigned char* kmCert, int kmCertLength, const unsigned char* kmKey,
                                    int kmKeyLength, const char* password, int flags, unsigned char** outSignId,
                                    int* outSignIdLength, unsigned char** outKmId, int* outKmIdLength) {
  OSKEL_TRACE(2, "[KTO_PKCS11_PutCertKey] Start");
  if (!ctx) return -1;
  if (!Functions(ctx)) return Fail(ctx, KTO_PKCS11_ERR_INVALID_INPUT);
  return plat::Guarded(-1, [&] {
    Outcome o = Pass(ctx, flags).Run(In(signId, signIdLength), In(signCert, signCertLength),
                                     In(signKey, signKeyLength), password, outSignId, outSignIdLength);
    // The key management pass runs only after a completed signing pass; a refusal or failure in
    // the first leaves the second untried. A failure in the second does not undo the first.
    if (o != Outcome::kDone) return o == Outcome::kDeclined ? 0 : -1;
    const int all = kFlagKeysOnToken | kFlagKmOnlyWithId | kFlagDeriveId;
    if (In(kmCert, kmCertLength).empty() || ((flags & all) == all && In(kmId, kmIdLength).empty())) return 0;
    o = Pass(ctx, flags).Run(In(kmId, kmIdLength), In(kmCert, kmCertLength), In(kmKey, kmKeyLength), password,
                             outKmId, outKmIdLength);
    return o == Outcome::kFailed ? -1 : 0;
  });
}
