// Enveloping: content encryption, EnvelopedData for certificates and for a
// password, EncryptedData under a caller's key; content in memory or in the
// encrypted-file container.
#include <tarvok/asn1.h>
#include <tarvok/der.h>
#include <tarvok/pkcs5.h>
#include <tarvok/rand.h>
#include <tarvok/rsa.h>
#include <plat/guard.h>
#include <plat/secure.h>

#include <algorithm>
#include <cstring>

#include "cms/cms_internal.h"
#include "envelope/envelope_internal.h"
#include "frame/frame.h"

namespace oskel::envelope {
namespace {

// Turns content and a content key into a DER message, either EnvelopedData that carries the key
// encrypted per recipient or EncryptedData that has no recipients. KTO_EnvelopeData packs its
// arguments into an Envelope; EnvelopeData checks them, settles the content key and hands over to
// one builder by mode. A builder encrypts content held in memory itself, while for a file it
// writes the structure without encrypted content and leaves that work to the container writer.
// Both paths end in Deliver, which must get the key and IV the structure was built with.
constexpr int kModeMask = 0xff;

// The content bytes of a ContentInfo: a data ContentInfo without its OCTET
// STRING wrapper, any other content as it is.
bool PlainOf(const KTO_ContentInfo* ci, View& plain) {
  View inner = ViewOf(&ci->content);
  if (ContentTypeOfOid(ViewOf(&ci->contentType)) != 1) {
    plain = inner;
    return true;
  }
  // Absent content counts as empty data, not as a malformed wrapper.
  if (inner.empty()) {
    plain = {};
    return true;
  }
  tarvok::der::Reader r(inner, false);
  tarvok::der::Tlv os;
  // One OCTET STRING must fill the content exactly: 04 03 61 62 63 gives the bytes 61 62 63, while
  // a further byte after them gives false.
  if (!r.Expect(tarvok::der::kOctetString, os) || !r.empty()) return false;
  plain = os.content;
  return true;
}

// A data ContentInfo record around content bytes (the record points into
// contentDer, which holds the caller's plain content and so wipes it).
KTO_ContentInfo DataContentInfo(View content, plat::SecureBytes& contentDer) {
  // Static, because the returned record still points at these bytes after the function has ended.
  static const uint8_t kDataOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01};
  Bytes der = Tlv(tarvok::der::kOctetString, content);
  contentDer.assign(der.begin(), der.end());
  // The temporary holds a second copy of the plain content, so it is wiped before its memory is
  // released.
  plat::Wipe(der.data(), der.size());
  KTO_ContentInfo ci{};
  ci.contentType = KTO_BIN{sizeof(kDataOid), const_cast<uint8_t*>(kDataOid)};
  // contentDer has to outlive the record and keep its size, or this pointer dangles.
  ci.content = KTO_BIN{static_cast<uint32_t>(contentDer.size()), contentDer.data()};
  return ci;
}

// OAEP with SHA-1 and MGF1-SHA-1, the RecipientInfo's default parameters.
Bytes OaepAlgorithm() { return Seq({OidTlv(75), Seq({})}); }

int SetOut(KTO_BIN* out, View bytes) {
  return KTO_BIN_Set(out, bytes.data(), static_cast<uint32_t>(bytes.size())) == 0 ? 0 : KTO_ENV_ERR_MEMORY;
}

}  // namespace

// Fills out with the content type, symmetric type and IV, and with the ciphertext when bit 0x2 of
// the options' kind marks content in memory. Without that bit, or with null options,
// encryptedContent stays empty and the encrypting is left to the caller. out must be zeroed or
// hold an earlier result, since it is reset before it is filled.
int EncryptContent(KTO_CMS_ENC_CONTENT* out, const KTO_ContentInfo* content, KTO_BIN* key, int symType,
                   const KTO_CMS_DATA* options) {
  if (!out || !key || !Given(key) || !content) return KTO_ENV_ERR_INVALID_INPUT;
  const int kind = options ? options->kind : 0;
  if (kind == KTO_CMS_KIND_MEMORY && content->content.length == 0) return KTO_ENV_ERR_NO_CONTENT;
  const SymType* t = Encrypting(symType);
  if (!t) return KTO_ENV_ERR_SYMMETRIC_TYPE;
  View plain;
  // The wrapper comes off before out is reset, so malformed content leaves the caller's record as
  // it was.
  if ((kind & 0x2) && !PlainOf(content, plain)) return KTO_ENV_ERR_NO_CONTENT;
  KTO_CMS_EncContent_Reset(out);
  out->contentType = ContentTypeOfOid(ViewOf(&content->contentType));
  out->symType = symType;
  // The derived IV has the type's ivBytes; the fixed one takes 16 characters of the constant and
  // leaves out its terminating zero.
  Bytes iv = (kind & KTO_ENV_FIXED_IV) ? Bytes(kFixedIv, kFixedIv + 16) : DigestIv(ViewOf(key), t->ivBytes);
  if (iv.empty() || SetOut(&out->iv, iv) != 0) return KTO_ENV_ERR_MEMORY;
  // The IV is already stored at this point, so after a wrong key length the caller still has to
  // release out.
  if (key->length != t->keyBytes) return KTO_ENV_ERR_KEY;
  if (kind & 0x2) return Crypt(true, *t, ViewOf(key), iv, plain, &out->encryptedContent);
  return 0;
}

// Encrypts the content key with the certificate's RSA key and builds a RecipientInfo that names
// the certificate by issuer and serial number. Errors from the certificate loader and the toolkit
// are returned unchanged, and recipientInfo is assigned once the encryption has worked.
int KeyTransportRecipient(View certificate, View key, Bytes& recipientInfo) {
  cms::Cert cert;
  int rc = cms::LoadCert(certificate, cert);
  if (rc != 0) return rc;
  if (cert.keyKind != KTO_KEY_RSA) return KTO_ENV_ERR_SERVER_CERT;
  KTO_BIN pub{static_cast<uint32_t>(cert.publicKey.size()), cert.publicKey.data()};
  KTO_BIN in{static_cast<uint32_t>(key.size()), const_cast<uint8_t*>(key.data())};
  // The parameter record {3, 1, 1, 0}: OAEP, SHA-1, MGF1 with SHA-1, no label.
  KTO_RSA_OAEP_PARAM oaep{KTO_DIGEST_SHA1, KTO_DIGEST_SHA1, nullptr};
  tarvok::OwnedBin encrypted;
  rc = KTO_CSP_PublicEncrypt(encrypted.get(), &in, &pub, KTO_RSA_SCHEME_OAEP, &oaep);
  if (rc != 0) return rc;
  // issuer and serial go in as complete DER elements, tag and length included; 02 01 00 is the
  // version, INTEGER 0.
  recipientInfo = Seq({Bytes{0x02, 0x01, 0x00}, Seq({cert.issuer, cert.serial}), OaepAlgorithm(),
                       Tlv(tarvok::der::kOctetString, encrypted.view())});
  return 0;
}

namespace {

// The arguments of one call, borrowed from the caller: no destructor frees them, and certs must
// hold recipientCount entries in certificate mode.
struct Envelope {
  KTO_CMS_DATA* out;
  KTO_CMS_CTX* ctx;
  KTO_BIN* secret;
  int keyWrapType, recipientCount;
  KTO_BIN** certs;
  int symType;
  KTO_CMS_DATA* content;
};

// Tests a single bit, so a memory kind may carry further option bits such as the fixed-IV flag.
bool InMemory(const KTO_CMS_DATA* c) { return c->kind & 0x2; }

// The output: DER into the record for content in memory, else the container.
int Deliver(const Envelope& e, View der, int messageType, View key, View iv, int containerFlags) {
  if (InMemory(e.content)) {
    tarvok::OwnedBin bytes;
    // The copy is made before the old output is reset, so running out of memory leaves the
    // caller's data in place.
    if (bytes.Set(der) != 0) return KTO_ENV_ERR_MEMORY;
    KTO_BIN_Reset(&e.out->data);
    e.out->kind = KTO_CMS_KIND_MEMORY;
    e.out->contentType = messageType;
    bytes.Release(&e.out->data);
    return 0;
  }
  // Not null, as EnvelopeData has already refused types that cannot encrypt.
  const SymType* t = Encrypting(e.symType);
  View cipherIv = CipherIv(*t, iv);
  KTO_BIN derBin{static_cast<uint32_t>(der.size()), const_cast<uint8_t*>(der.data())};
  KTO_BIN keyBin{static_cast<uint32_t>(key.size()), const_cast<uint8_t*>(key.data())};
  KTO_BIN ivBin{static_cast<uint32_t>(cipherIv.size()), const_cast<uint8_t*>(cipherIv.data())};
  return KTO_CMS_SaveData(e.ctx, e.out->path, e.content->path, &derBin, &keyBin, &ivBin, t->cipherId, containerFlags);
}

// Encrypts the one content key for each certificate in turn, then the content once under that key.
// The first missing, unreadable or non-RSA certificate ends the call before anything is delivered.
int Certificates(const Envelope& e, View key) {
  plat::SecureBytes contentDer;
  // Empty content in memory becomes 04 00, two bytes long, and so passes EncryptContent's test for
  // zero-length content.
  KTO_ContentInfo ci = DataContentInfo(InMemory(e.content) ? ViewOf(&e.content->data) : View(), contentDer);
  if (!InMemory(e.content)) ci.content = KTO_BIN{};
  Bytes recipients;
  for (int i = 0; i < e.recipientCount; ++i) {
    if (!Given(e.certs[i])) return KTO_ENV_ERR_SERVER_CERT;
    Bytes ri;
    int rc = KeyTransportRecipient(ViewOf(e.certs[i]), key, ri);
    if (rc != 0) return rc;
    recipients.insert(recipients.end(), ri.begin(), ri.end());
  }
  KTO_CMS_ENC_CONTENT enc{};
  KTO_BIN keyBin{static_cast<uint32_t>(key.size()), const_cast<uint8_t*>(key.data())};
  // The content record doubles as the options, so its kind selects memory or file and the IV rule.
  // A caller's key of the wrong length is refused here as well.
  int rc = EncryptContent(&enc, &ci, &keyBin, e.symType, e.content);
  // Copied out because the reset below releases enc while Deliver still needs the IV.
  Bytes iv(ViewOf(&enc.iv).begin(), ViewOf(&enc.iv).end());
  Bytes eci;
  if (rc == 0)
    eci = EncryptedContentInfo(KTO_CMS_TYPE_DATA, *Encrypting(e.symType), iv,
                               InMemory(e.content) ? &enc.encryptedContent : nullptr);
  // Runs on failure too, as a refused key length leaves an IV in enc.
  KTO_CMS_EncContent_Reset(&enc);
  if (rc != 0) return rc;
  Bytes enveloped = Seq({Bytes{0x02, 0x01, 0x00}, Tlv(tarvok::der::kSet, recipients), eci});
  Bytes message = ContentInfo(KTO_CMS_TYPE_ENVELOPED, enveloped);
  return Deliver(e, message, KTO_CMS_TYPE_ENVELOPED, key, iv, 0x120);
}

// Encrypts the content under a random key and that key under the password. It does not go through
// EncryptContent, so the fixed-IV flag in the content's kind has no effect in this mode.
int Password(const Envelope& e, View key) {
  const SymType* t = Encrypting(e.symType);
  const SymType* wrap = Encrypting(e.keyWrapType);
  KTO_BIN keyBin{static_cast<uint32_t>(key.size()), const_cast<uint8_t*>(key.data())};
  Bytes recipients;
  // A message needs at least one recipient to be opened at all.
  const int count = std::max(1, e.recipientCount);
  for (int i = 0; i < count; ++i) {
    tarvok::OwnedBin encryptedKey;
    Bytes alg;
    if (e.keyWrapType == 9) {
      tarvok::OwnedBin params;
      KTO_PKCS5_PARAM p{KTO_PBE_PBES2, 1, 1};
      int rc = KTO_PKCS5_EncryptData(encryptedKey.get(), params.get(), &keyBin, e.secret, &p);
      if (rc != 0) return rc;
      // The encryption call fills params, so the algorithm identifier has to be built after it.
      alg = Seq({OidTlv(58), params.view()});
    } else {
      // The password itself is the key-wrap key, as the format has it.
      int rc = Crypt(true, *wrap, ViewOf(e.secret), View(), key, encryptedKey.get());
      if (rc != 0) return rc;
      // No parameters follow the identifier: the wrap passes an empty IV, and PasswordKey does the
      // same when it unwraps.
      alg = Seq({Tlv(tarvok::der::kOid, OidOfType(*wrap))});
    }
    // [3] IMPLICIT PasswordRecipientInfo: the SEQUENCE's content under the context tag.
    Bytes body{0x02, 0x01, 0x00};
    body.insert(body.end(), alg.begin(), alg.end());
    Bytes octets = Tlv(tarvok::der::kOctetString, encryptedKey.view());
    body.insert(body.end(), octets.begin(), octets.end());
    Bytes implicitRi = Tlv(0xa3, body);
    recipients.insert(recipients.end(), implicitRi.begin(), implicitRi.end());
  }
  tarvok::OwnedBin iv;
  // The encryption, the structure and the container writer all take this one IV; if they differed,
  // the message would not open correctly.
  if (KTO_CSP_GenerateRandom(iv.get(), static_cast<int>(key.size())) != 0) return KTO_ENV_ERR_NO_CONTENT_KEY;
  tarvok::OwnedBin encrypted;
  if (InMemory(e.content)) {
    int rc = Crypt(true, *t, key, iv.view(), ViewOf(&e.content->data), encrypted.get());
    if (rc != 0) return rc;
  }
  Bytes eci = EncryptedContentInfo(KTO_CMS_TYPE_DATA, *t, iv.view(), InMemory(e.content) ? encrypted.get() : nullptr);
  // Version 3 instead of 0, as CMS requires when a password recipient is present.
  Bytes enveloped = Seq({Bytes{0x02, 0x01, 0x03}, Tlv(tarvok::der::kSet, recipients), eci});
  Bytes message = ContentInfo(KTO_CMS_TYPE_ENVELOPED, enveloped);
  return Deliver(e, message, KTO_CMS_TYPE_ENVELOPED, key, iv.view(), 0x120);
}

// Builds EncryptedData. The key appears nowhere in the message, so whoever opens it must already
// hold the same key.
int Encrypted(const Envelope& e, View key) {
  plat::SecureBytes contentDer;
  KTO_ContentInfo ci = DataContentInfo(InMemory(e.content) ? ViewOf(&e.content->data) : View(), contentDer);
  if (!InMemory(e.content)) ci.content = KTO_BIN{};
  KTO_CMS_ENC_CONTENT enc{};
  KTO_BIN keyBin{static_cast<uint32_t>(key.size()), const_cast<uint8_t*>(key.data())};
  int rc = EncryptContent(&enc, &ci, &keyBin, e.symType, e.content);
  Bytes iv(ViewOf(&enc.iv).begin(), ViewOf(&enc.iv).end());
  Bytes eci;
  if (rc == 0)
    eci = EncryptedContentInfo(KTO_CMS_TYPE_DATA, *Encrypting(e.symType), iv,
                               InMemory(e.content) ? &enc.encryptedContent : nullptr);
  KTO_CMS_EncContent_Reset(&enc);
  if (rc != 0) return rc;
  Bytes message = ContentInfo(KTO_CMS_TYPE_ENCRYPTED, Seq({Bytes{0x02, 0x01, 0x00}, eci}));
  return Deliver(e, message, KTO_CMS_TYPE_ENCRYPTED, key, iv, 0x140);
}

int EnvelopeData(const Envelope& e, int flags) {
  // These three tests look at single bits and run before the mode is compared as a whole, so a
  // missing argument is reported ahead of an unknown mode.
  if ((flags & 0x1) && (e.recipientCount < 1 || !e.certs)) return KTO_ENV_ERR_NO_RECIPIENTS;
  if (flags & 0x2) return KTO_ENV_ERR_MODE;
  if ((flags & 0x4) && !Given(e.secret)) return KTO_ENV_ERR_KEY;
  // The key-wrap type is checked in all modes, so a caller using certificates has to pass a valid
  // one too.
  if (!Encrypting(e.symType) || !Encrypting(e.keyWrapType)) return KTO_ENV_ERR_SYMMETRIC_TYPE;
  // Bits above the low eight do not affect the mode: 0x101 selects the same one as 0x01.
  const int mode = flags & kModeMask;
  if (mode != KTO_ENV_MODE_CERTIFICATES && mode != KTO_ENV_MODE_PASSWORD && mode != KTO_ENV_MODE_ENCRYPTED)
    return KTO_ENV_ERR_MODE;
  if (!e.out || !e.content || (!InMemory(e.content) && e.content->kind != KTO_CMS_KIND_FILE))
    return KTO_ENV_ERR_INVALID_INPUT;
  if (e.content->kind == KTO_CMS_KIND_FILE && (!e.out->path || !e.content->path)) return KTO_ENV_ERR_INVALID_INPUT;

  const SymType* t = Encrypting(e.symType);
  plat::SecureBytes key;
  // Outside password mode a given secret is the content key itself. In password mode it protects
  // the key, so the content key is generated there regardless.
  if (mode != KTO_ENV_MODE_PASSWORD && Given(e.secret)) {
    key.assign(e.secret->data, e.secret->data + e.secret->length);
  } else {
    tarvok::OwnedBin made;
    if (KTO_CSP_GenerateRandom(made.get(), static_cast<int>(t->keyBytes)) != 0) return KTO_ENV_ERR_NO_CONTENT_KEY;
    key.assign(made.view().begin(), made.view().end());
  }
  switch (mode) {
    case KTO_ENV_MODE_CERTIFICATES: return Certificates(e, key);
    case KTO_ENV_MODE_PASSWORD: return Password(e, key);
    default: return Encrypted(e, key);
  }
}

}  // namespace
}  // namespace oskel::envelope

using namespace oskel::envelope;

// Releases both buffers and clears the type fields, so a second call finds nothing left to free. A
// new record must be zeroed before it is passed here.
OSKEL_API void KTO_CMS_EncContent_Reset(KTO_CMS_ENC_CONTENT* record) {
  if (!record) return;
  KTO_BIN_Reset(&record->iv);
  KTO_BIN_Reset(&record->encryptedContent);
  std::memset(record, 0, sizeof(*record));
}

OSKEL_API int KTO_CMS_EncContent_Encrypt(KTO_CMS_ENC_CONTENT* out, const KTO_ContentInfo* content, KTO_BIN* key,
                                         int symType, KTO_CMS_DATA* options) {
  OSKEL_TRACE(2, "[KTO_CMS_EncContent_Encrypt] Start");
  return plat::Guarded(KTO_ENV_ERR_MEMORY, [&] { return EncryptContent(out, content, key, symType, options); });
}

OSKEL_API int KTO_EnvelopeData(KTO_CMS_DATA* out, KTO_CMS_CTX* ctx, int flags, int /*reserved1*/, int /*reserved2*/,
                               KTO_BIN* secret, int keyWrapType, int recipientCount, KTO_BIN** recipientCerts,
                               int symType, KTO_CMS_DATA* content) {
  OSKEL_TRACE(2, "[KTO_EnvelopeData] Start");
  return plat::Guarded(KTO_ENV_ERR_MEMORY, [&] {
    Envelope e{out, ctx, secret, keyWrapType, recipientCount, recipientCerts, symType, content};
    return EnvelopeData(e, flags);
  });
}
