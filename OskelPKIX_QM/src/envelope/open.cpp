// De-enveloping: EnvelopedData for a certificate's key or a password, and
// EncryptedData under a caller's key, from memory or from the encrypted-file
// container; the message classifier and the detached form of the web API.
#include <tarvok/asn1.h>
#include <tarvok/der.h>
#include <tarvok/pkcs5.h>
#include <tarvok/errors.h>
#include <tarvok/mem.h>
#include <tarvok/rsa.h>
#include <plat/guard.h>

#include <algorithm>
#include <cstring>

#include "cms/cms_internal.h"
#include "envelope/envelope_internal.h"
#include "frame/frame.h"

namespace oskel::envelope {
namespace {

// Finds the content key of a message and decrypts the content with it. Open reads the message,
// takes the key from the caller for EncryptedData or from a recipient through DecryptKey or
// PasswordKey, and has ReadContent supply cipher and IV. Content in memory is decrypted here,
// while for a file the key and IV go to the container writer. KTO_CMS_DecodeEnveloped stops after
// classifying and decoding; KTO_DeEnvelopeDataDetached needs no message structure, as it is given
// the encrypted key and content separately.
bool IsOid(const KTO_BIN& oid, int number) {
  const KTO_OID* o = KTO_ASN_GetOID(number);
  return o && oid.length == o->length && std::memcmp(oid.data, o->data, o->length) == 0;
}

// Digest id of a digest AlgorithmIdentifier's OID (SHA-1 and the SHA-2 family), 0 otherwise.
int DigestOf(tarvok::der::Bytes oid) {
  static const struct {
    int number, id;
  } kDigests[] = {{KTO_OID_SHA1, KTO_DIGEST_SHA1},
                  {KTO_OID_SHA256, KTO_DIGEST_SHA256},
                  {KTO_OID_SHA384, KTO_DIGEST_SHA384},
                  {KTO_OID_SHA512, KTO_DIGEST_SHA512}};
  for (const auto& d : kDigests) {
    const KTO_OID* o = KTO_ASN_GetOID(d.number);
    if (o && oid.size() == o->length && std::equal(oid.begin(), oid.end(), o->data)) return d.id;
  }
  return 0;
}

// RSAES-OAEP-params: [0] hash, [1] mask generation (MGF1 over a digest),
// [2] label source; SHA-1 where absent. Only the empty label is taken.
bool OaepParams(View params, KTO_RSA_OAEP_PARAM& out) {
  namespace der = tarvok::der;
  // The defaults go in first, so a field that is absent below keeps SHA-1.
  out = {KTO_DIGEST_SHA1, KTO_DIGEST_SHA1, nullptr};
  // Absent parameters and an ASN.1 NULL, 05 00, both stand for the defaults.
  if (params.empty() || (params.size() == 2 && params[0] == 0x05 && params[1] == 0)) return true;
  der::Reader top(params, false);
  der::Tlv seq, e;
  if (!top.Expect(der::kSequence, seq) || !top.empty()) return false;
  der::Reader r(seq.content, false);
  bool has = false;
  // Takes a complete AlgorithmIdentifier. What follows the identifier inside it is not looked at,
  // so a NULL or a missing parameter makes no difference; an unknown digest gives false.
  auto algorithmDigest = [](der::Bytes algSeq, int& id) {
    der::Reader ar(algSeq, false);
    der::Tlv a, oid;
    if (!ar.Expect(der::kSequence, a) || !ar.empty()) return false;
    der::Reader ai(a.content, false);
    if (!ai.Expect(der::kOid, oid)) return false;
    id = DigestOf(oid.content);
    return id != 0;
  };
  if (!r.Optional(0xa0, e, has)) return false;
  if (has && !algorithmDigest(e.content, out.digestId)) return false;
  if (!r.Optional(0xa1, e, has)) return false;
  if (has) {
    der::Reader mr(e.content, false);
    der::Tlv mgf, mgfOid, mgfAlg;
    if (!mr.Expect(der::kSequence, mgf) || !mr.empty()) return false;
    der::Reader mi(mgf.content, false);
    const KTO_OID* mgf1 = KTO_ASN_GetOID(76);
    // MGF1's parameter is itself an AlgorithmIdentifier, so the whole element goes to the lambda,
    // header included.
    if (!mi.Expect(der::kOid, mgfOid) || mgfOid.content.size() != mgf1->length ||
        !std::equal(mgfOid.content.begin(), mgfOid.content.end(), mgf1->data) || !mi.Next(mgfAlg) ||
        !algorithmDigest(mgfAlg.whole, out.mgfDigestId))
      return false;
  }
  // A [2] element would still be unread at this point, so its mere presence gives false.
  return r.empty();
}

// The content key of a key-transport recipient: the context's hook or the
// toolkit, by the scheme the RecipientInfo names.
int DecryptKey(KTO_CMS_CTX* ctx, const KTO_RecipientInfo& ri, KTO_BIN* privateKey, plat::SecureBytes& key) {
  int scheme;
  KTO_RSA_OAEP_PARAM oaep{};
  if (IsOid(ri.keyEncryptionAlgorithm.algorithm, 77)) {
    scheme = KTO_RSA_SCHEME_PKCS1;
  } else if (IsOid(ri.keyEncryptionAlgorithm.algorithm, 75)) {
    scheme = KTO_RSA_SCHEME_OAEP;
    if (!OaepParams(ViewOf(&ri.keyEncryptionAlgorithm.parameters), oaep)) return KTO_ENV_ERR_KEY_DECRYPT;
  } else {
    return KTO_ERR_CSP_SCHEME;
  }
  tarvok::OwnedBin out;
  // A shallow copy, because the calls below take a non-const record; the bytes still belong to ri.
  KTO_BIN encrypted = ri.encryptedKey;
  int rc;
  // The hook gets the private key record without a test of its contents, so a caller whose key is
  // held elsewhere can pass an empty one.
  if (ctx && ctx->decryptKey) {
    // The third field tells whether both digests agree, not which one MGF1 uses: SHA-256 with MGF1
    // over SHA-1 gives the SHA-256 id, 1, 0, 0.
    KTO_CMS_KEYTRANS_PARAM record{oaep.digestId, 1, oaep.mgfDigestId == oaep.digestId ? 1 : 0, 0};
    rc = ctx->decryptKey(ctx, out.get(), &encrypted, privateKey, scheme,
                         scheme == KTO_RSA_SCHEME_OAEP ? &record : nullptr);
  } else {
    if (!Given(privateKey)) return KTO_ENV_ERR_INVALID_INPUT;
    rc = KTO_CSP_PrivateDecrypt(out.get(), &encrypted, privateKey, scheme,
                                scheme == KTO_RSA_SCHEME_OAEP ? &oaep : nullptr);
  }
  if (rc != 0) return rc;
  // The length is not judged here; Open compares it with the cipher's key size once the cipher is
  // known.
  key.assign(out.view().begin(), out.view().end());
  return 0;
}

// The RecipientInfo of the certificate, else the first.
const KTO_RecipientInfo& Chosen(const KTO_EnvelopedData& ed, View certificate) {
  cms::Cert cert;
  if (cms::LoadCert(certificate, cert) == 0) {
    // cert.serial is a whole DER INTEGER while the recipient holds the content alone, so tag and
    // length byte are dropped: 02 01 05 becomes 05.
    Bytes serialContent(cert.serial.begin() + 2, cert.serial.end());
    for (uint32_t i = 0; i < ed.recipientCount; ++i) {
      const KTO_RecipientInfo& ri = ed.recipients[i];
      if (ri.kind != KTO_RI_KEY_TRANSPORT) continue;
      // The recipient names its certificate by key identifier or by issuer and serial number, and
      // that form alone is compared. A certificate without a key identifier cannot match the first
      // form.
      if (ri.bySubjectKeyId ? (!cert.ski.empty() && ViewOf(&ri.subjectKeyId).size() == cert.ski.size() &&
                               std::equal(cert.ski.begin(), cert.ski.end(), ri.subjectKeyId.data))
                            : (ViewOf(&ri.issuer).size() == cert.issuer.size() &&
                               std::equal(cert.issuer.begin(), cert.issuer.end(), ri.issuer.data) &&
                               cert.serial.size() >= 2 && ViewOf(&ri.serialNumber).size() == serialContent.size() &&
                               std::equal(serialContent.begin(), serialContent.end(), ri.serialNumber.data)))
        return ri;
    }
  }
  // Reached when the certificate cannot be read or matches no recipient. The caller must have
  // checked that there is at least one, as Open does.
  return ed.recipients[0];
}

// The password recipient's content key.
int PasswordKey(const KTO_RecipientInfo& ri, KTO_BIN* password, int pbkdf1, plat::SecureBytes& key, int& wrapType) {
  // An unknown identifier gives 0, for which Encrypting has no row, so it ends as a key-decrypt
  // error below.
  wrapType = TypeOfOid(ViewOf(&ri.keyEncryptionAlgorithm.algorithm));
  tarvok::OwnedBin out;
  if (wrapType == 9) {
    int rc;
    if (pbkdf1) {
      // The PBKDF1 call is given a full AlgorithmIdentifier, so the recipient's parameters are
      // wrapped again under identifier 66.
      Bytes alg = Seq({OidTlv(66), ViewOf(&ri.keyEncryptionAlgorithm.parameters)});
      KTO_BIN algBin{static_cast<uint32_t>(alg.size()), alg.data()};
      KTO_BIN encrypted = ri.encryptedKey;
      KTO_ENC_PRIVKEY_INFO info{};
      rc = KTO_PKCS5_PBKDF1_DecryptData(&info, out.get(), &algBin, &encrypted, password);
      // PBKDF1 keys are 16 bytes long.
      if (rc == 0 && out.view().size() > 16) out.get()->length = 16;
    } else {
      rc = KTO_PKCS5_DecryptData(out.get(), &ri.keyEncryptionAlgorithm.parameters, &ri.encryptedKey, password);
    }
    if (rc != 0) return KTO_ENV_ERR_KEY_DECRYPT;
  } else {
    const SymType* wrap = Encrypting(wrapType);
    // Mirrors the wrap in Password: the password bytes are the key and the IV is empty.
    if (!wrap || Crypt(false, *wrap, ViewOf(password), View(), ViewOf(&ri.encryptedKey), out.get()) != 0)
      return KTO_ENV_ERR_KEY_DECRYPT;
  }
  key.assign(out.view().begin(), out.view().end());
  return 0;
}

// What the encrypted content needs: type, cipher, IV.
struct Content {
  int contentType = 0;
  int symType = 0;
  const SymType* sym = nullptr;
  Bytes iv;
  int rc2Bits = 0;
};

// Checks content type, cipher and parameters in that order, so the first unsupported one decides
// the error. On success c.sym is not null, which Open relies on.
int ReadContent(const KTO_EncryptedContentInfo& eci, Content& c) {
  c.contentType = ContentTypeOfOid(ViewOf(&eci.contentType));
  if (c.contentType == 0) return KTO_ENV_ERR_CONTENT_TYPE;
  c.symType = TypeOfOid(ViewOf(&eci.contentEncryptionAlgorithm.algorithm));
  c.sym = Encrypting(c.symType);
  if (!c.sym) return KTO_ENV_ERR_SYMMETRIC_TYPE;
  View params = ViewOf(&eci.contentEncryptionAlgorithm.parameters);
  if (params.empty()) return KTO_ENV_ERR_DECRYPT_PARAMS;
  tarvok::der::Reader r(params, false);
  tarvok::der::Tlv t;
  // The usual form is a bare OCTET STRING holding the IV. An empty one is accepted here and leaves
  // c.iv empty.
  if (r.Expect(tarvok::der::kOctetString, t) && r.empty()) {
    c.iv.assign(t.content.begin(), t.content.end());
    return 0;
  }
  if (c.symType == 3) {
    // RC2 as other producers write it: its own parameter structure.
    Pdu<KTO_PDU_RC2_CBC_PARAMS, KTO_RC2CBCParams> rc2;
    if (rc2.Decode(params) == 0) {
      c.iv.assign(rc2.p->iv.data, rc2.p->iv.data + rc2.p->iv.length);
      // The RC2 version is a code for the effective key bits: 58 stands for 128, 120 for 64 and
      // 160 for 40. A missing version means 32, and other values are taken as the bit count
      // itself.
      c.rc2Bits = !rc2.p->versionPresent ? 32 : rc2.p->version == 58 ? 128 : rc2.p->version == 120 ? 64
                                                                     : rc2.p->version == 160 ? 40 : rc2.p->version;
      return 0;
    }
  }
  return KTO_ENV_ERR_DECRYPT_PARAMS;
}

// What was learned about the message on the way; a 0 means that step was not reached or its
// algorithm not recognised.
struct Opened {
  int contentType = 0, symType = 0, keyAlg = 0;
};

// Runs in four steps: get the DER, get the content key, read cipher and IV, then decrypt or hand
// over to the container writer. out is left alone until the content has been decrypted or the
// writer takes over.
int Open(KTO_CMS_DATA* out, KTO_CMS_CTX* ctx, KTO_BIN* recipientCert, KTO_BIN* privateKey, KTO_BIN* password,
         KTO_CMS_DATA* message, int pbkdf1, Opened& result) {
  if (!out || !message) return KTO_ENV_ERR_INVALID_INPUT;
  const bool file = message->kind == KTO_CMS_KIND_FILE;
  tarvok::OwnedBin fromFile;
  View raw;
  if (file) {
    if (!message->path || !out->path) return KTO_ENV_ERR_INVALID_INPUT;
    if (KTO_CMS_GetCMSFromFile(fromFile.get(), nullptr, message->path, -1) < 0) return KTO_ENV_ERR_CONTAINER;
    raw = fromFile.view();
  } else {
    raw = ViewOf(&message->data);
  }
  Bytes storage;
  View inner;
  int type = 0;
  if (ReadMessage(raw, storage, inner, type) != 0) return KTO_ENV_ERR_NOT_ENVELOPED;
  // The decoder copies every field it gives: it is spared the encrypted content.
  Bytes header;
  View encryptedContent;
  // After a split the decoded structure lacks its encrypted content, and encryptedContent points
  // into the message or storage. header, storage and the raw message therefore have to live until
  // the decryption is done.
  const bool split = SplitContent(inner, header, encryptedContent);
  const View structure = split ? View(header) : inner;

  plat::SecureBytes key;
  EnvelopedPdu enveloped;
  EncryptedPdu encrypted;
  const KTO_EncryptedContentInfo* eci = nullptr;
  int rc;
  if (type == KTO_CMS_TYPE_ENCRYPTED) {
    if (!Given(password)) return KTO_ENV_ERR_NO_PASSWORD;
    // EncryptedData has no recipients, so the password argument is used as the content key itself,
    // byte for byte.
    key.assign(password->data, password->data + password->length);
    if ((rc = encrypted.Decode(structure)) != 0) return rc;
    eci = &encrypted.p->content;
  } else if (type == KTO_CMS_TYPE_ENVELOPED) {
    if ((rc = enveloped.Decode(structure)) != 0) return rc;
    const KTO_EnvelopedData& ed = *enveloped.p;
    if (ed.recipientCount == 0) return KTO_ENV_ERR_NO_RECIPIENT_INFO;
    // The first recipient's kind decides the path for the whole message; a later recipient of
    // another kind does not change it.
    switch (ed.recipients[0].kind) {
      case KTO_RI_KEY_TRANSPORT: {
        if (!recipientCert || !privateKey) return KTO_ENV_ERR_INVALID_INPUT;
        if ((rc = DecryptKey(ctx, Chosen(ed, ViewOf(recipientCert)), privateKey, key)) != 0) return rc;
        const KTO_BIN& alg = ed.recipients[0].keyEncryptionAlgorithm.algorithm;
        result.keyAlg = IsOid(alg, 77) ? 77 : IsOid(alg, 75) ? 75 : 0;
        break;
      }
      case KTO_RI_KEY_AGREEMENT: return KTO_ENV_ERR_RECIPIENT_KIND;
      case KTO_RI_PASSWORD:
        if (!Given(password)) return KTO_ENV_ERR_NO_PASSWORD;
        if ((rc = PasswordKey(ed.recipients[0], password, pbkdf1, key, result.keyAlg)) != 0) return rc;
        break;
      default: return KTO_ENV_ERR_UNKNOWN_RECIPIENT;
    }
    // eci points into the decoded PDU, which is why enveloped and encrypted are declared outside
    // these branches.
    eci = &ed.content;
  } else {
    // Another content type holds nothing to open.
    return KTO_ENV_ERR_NOT_ENVELOPED;
  }
  Content c;
  if ((rc = ReadContent(*eci, c)) != 0) return rc;
  // Set before the key is checked, so the caller learns both types even when the key has the wrong
  // length.
  result.contentType = c.contentType;
  result.symType = c.symType;
  // RC2 takes keys of varying length, so type 3 is exempt. For other types a mismatch stops here,
  // such as a 24-byte key for a cipher that takes 16.
  if (key.size() != c.sym->keyBytes && c.symType != 3) return KTO_ENV_ERR_KEY;
  if (file) {
    View iv = CipherIv(*c.sym, c.iv);
    // Stands in when the message gives an empty IV. It is declared at this level because iv and
    // ivBin may point into it until the writer returns.
    Bytes zero(static_cast<size_t>(KTO_CSP_CipherBlockSize(c.sym->cipherId)), 0);
    if (iv.empty()) iv = zero;
    KTO_BIN keyBin{static_cast<uint32_t>(key.size()), key.data()};
    KTO_BIN ivBin{static_cast<uint32_t>(iv.size()), const_cast<uint8_t*>(iv.data())};
    return KTO_CMS_SaveData(ctx, out->path, message->path, nullptr, &keyBin, &ivBin, c.sym->cipherId, 0x400);
  }
  // After a split the content is known to exist although the decoded header shows none, so the
  // presence flag counts for unsplit messages alone.
  if (!split && !eci->encryptedContentPresent) return KTO_ENV_ERR_NO_CONTENT;
  // Decrypted once, into a buffer sized from the encrypted length.
  tarvok::OwnedBin plain;
  if ((rc = Crypt(false, *c.sym, key, c.iv, split ? encryptedContent : ViewOf(&eci->encryptedContent), plain.get(),
                  c.rc2Bits)) != 0)
    return rc;
  // The old output is released after decryption has worked, so a failure above leaves it intact.
  KTO_BIN_Reset(&out->data);
  out->kind = KTO_CMS_KIND_MEMORY;
  out->contentType = c.contentType;
  plain.Release(&out->data);
  return 0;
}

}  // namespace
}  // namespace oskel::envelope

using namespace oskel::envelope;

// Releases the contents of a record whose own memory belongs to the caller. The PDU release also
// frees the structure it is given, so the contents are first moved into a heap copy.
OSKEL_API void KTO_CMS_EnvelopedData_Reset(KTO_EnvelopedData* record) {
  if (!record) return;
  plat::GuardedVoid([&] {
    // The record's contents go back through the PDU release, in a shell of their own.
    auto* shell = static_cast<KTO_EnvelopedData*>(KTO_calloc(1, sizeof(KTO_EnvelopedData)));
    if (!shell) return;
    *shell = *record;
    KTO_ASN_FreePDU(shell, KTO_PDU_ENVELOPED_DATA);
    // The pointers in record now refer to freed memory; clearing them keeps a second reset from
    // freeing them again.
    std::memset(record, 0, sizeof(*record));
  });
}

// Classifies a message and reports its mode. out receives the decoded structure for key-transport
// messages alone; EncryptedData and password messages leave it untouched.
OSKEL_API int KTO_CMS_DecodeEnveloped(KTO_EnvelopedData* out, int* modeOut, KTO_BIN* message) {
  OSKEL_TRACE(2, "[KTO_CMS_DecodeEnveloped] Start");
  return plat::Guarded(KTO_ASN_ERR_MEMORY, [&] {
    if (!out || !Given(message)) return KTO_CMS_ERR_INVALID_INPUT;
    Bytes storage;
    View inner;
    int type = 0;
    if (ReadMessage(ViewOf(message), storage, inner, type) != 0) return KTO_ASN_ERR_DECODE;
    if (type == KTO_CMS_TYPE_ENCRYPTED) {
      if (modeOut) *modeOut = KTO_ENV_MODE_ENCRYPTED;
      return 0;
    }
    // Returns 0 without setting the mode, so a caller that wants to notice this has to preset
    // *modeOut.
    if (type != KTO_CMS_TYPE_ENVELOPED) return 0;
    EnvelopedPdu ed;
    // The full structure is decoded, not a split one, because out is to include the encrypted
    // content.
    int rc = ed.Decode(inner);
    if (rc != 0) return rc;
    if (ed.p->recipientCount == 0) return 0;
    switch (ed.p->recipients[0].kind) {
      case KTO_RI_KEY_TRANSPORT:
        KTO_CMS_EnvelopedData_Reset(out);
        *out = *ed.p;
        // The contents have moved to out, so only the outer structure is freed, and the pointer is
        // cleared to keep the Pdu destructor from releasing them. The caller later releases them
        // with KTO_CMS_EnvelopedData_Reset.
        KTO_free(ed.p);
        ed.p = nullptr;
        if (modeOut) *modeOut = KTO_ENV_MODE_CERTIFICATES;
        return 0;
      case KTO_RI_KEY_AGREEMENT: return KTO_CMS_ERR_KEY_AGREEMENT;
      case KTO_RI_PASSWORD:
        if (modeOut) *modeOut = KTO_ENV_MODE_PASSWORD;
        return 0;
      default: return 0;
    }
  });
}

OSKEL_API int KTO_DeEnvelopeData(KTO_CMS_DATA* out, KTO_CMS_CTX* ctx, KTO_BIN* recipientCert, KTO_BIN* privateKey,
                                 KTO_BIN* password, int* contentTypeOut, int* symTypeOut, int* keyAlgOut,
                                 int /*reserved*/, KTO_CMS_DATA* message, int pbkdf1) {
  OSKEL_TRACE(2, "[KTO_DeEnvelopeData] Start");
  return plat::Guarded(KTO_ENV_ERR_MEMORY, [&] {
    Opened o;
    int rc = Open(out, ctx, recipientCert, privateKey, password, message, pbkdf1, o);
    // The outputs are written on failure too. With a key of the wrong length the caller gets
    // KTO_ENV_ERR_KEY together with the content and symmetric types.
    if (contentTypeOut) *contentTypeOut = o.contentType;
    if (symTypeOut) *symTypeOut = o.symType;
    if (keyAlgOut) *keyAlgOut = o.keyAlg;
    return rc;
  });
}

// Decrypts content whose session key arrives separately, encrypted with RSA under PKCS #1 padding.
// The cipher is fixed to type 8, as no structure is present to name one.
OSKEL_API int KTO_DeEnvelopeDataDetached(KTO_BIN* out, KTO_BIN* encryptedContent, KTO_BIN* encryptedKey,
                                         KTO_BIN* privateKey, unsigned flags) {
  OSKEL_TRACE(2, "[KTO_DeEnvelopeDataDetached] Start");
  return plat::Guarded(KTO_ENV_ERR_MEMORY, [&] {
    if (!out || !Given(encryptedContent) || !Given(encryptedKey) || !Given(privateKey)) return KTO_ENV_ERR_INVALID_INPUT;
    tarvok::OwnedBin key;
    int rc = KTO_CSP_PrivateDecrypt(key.get(), encryptedKey, privateKey, KTO_RSA_SCHEME_PKCS1, nullptr);
    if (rc != 0) return rc;
    // No IV is transmitted, so it is rebuilt from the flag or the decrypted key, by the same two
    // rules as in EncryptContent. The sender must have used the matching rule, or the first block
    // comes out wrong.
    Bytes iv = (flags & KTO_ENV_DETACHED_FIXED_IV) ? Bytes(kFixedIv, kFixedIv + 16) : DigestIv(key.view(), 16);
    return Crypt(false, *Encrypting(8), key.view(), iv, ViewOf(encryptedContent), out);
  });
}
