// CMS signature verification: decoding, the content digest against the
// messageDigest attribute, each SignerInfo, and the signer descriptions.
#include <OskelPKIX_QM.h>
#include <plat/guard.h>
#include <tarvok/asn1.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "cms/cms_internal.h"
#include "frame/frame.h"

namespace oskel::cms {
namespace {

bool FileMessage(int kind) {
  return kind == KTO_CMS_KIND_CONTAINER || kind == KTO_CMS_KIND_FILE_DETACHED || kind == KTO_CMS_KIND_FILE_NOZ;
}

// Whether bytes lie inside a buffer the signed-data record owns.
bool HeldBy(const KTO_CMS_SIGNED_DATA& sd, const KTO_BIN& b) {
  if (!b.data || !b.length) return false;
  const auto from = reinterpret_cast<uintptr_t>(b.data), to = from + b.length;
  auto within = [&](const KTO_BIN* owned) {
    if (!owned || !owned->data) return false;
    const auto start = reinterpret_cast<uintptr_t>(owned->data);
    return from < start + owned->length && start < to;
  };
  if (within(&sd.content) || within(&sd.contentTypeOid)) return true;
  for (const KTO_BIN_LIST* list : {sd.certificates, sd.crls, sd.signerInfos})
    for (; list; list = list->next)
      if (within(list->bin)) return true;
  return false;
}

// The default check, or the context's own.
int CheckSignature(KTO_CMS_CTX* ctx, KTO_BIN* sig, KTO_BIN* pub, KTO_BIN* params, KTO_CMS_DATA* message,
                   KTO_BIN* attrs, KTO_BIN* digest, int signId) {
  if (ctx && ctx->verifySignature) return ctx->verifySignature(ctx, sig, pub, params, message, attrs, digest, signId);
  return _defaultVerifySignature(ctx, sig, pub, params, message, attrs, digest, signId);
}

// A signer's contentType attribute must name the type the message carries,
// or the signature could be moved onto content of another type.
int ContentTypeAgrees(const SignerInfo& si, const KTO_CMS_SIGNED_DATA& sd) {
  der::Element type;
  if (!FindAttribute(si.attributes, oid::kContentType, type)) return KTO_CMS_ERR_MISSING_ATTRIBUTE;
  View carried = ViewOf(&sd.contentTypeOid);
  if (type.tag != der::kOid || type.content.size() != carried.size() ||
      !std::equal(type.content.begin(), type.content.end(), carried.begin()))
    return KTO_CMS_ERR_SIGNATURE;
  return 0;
}

// The SignerInfo loop: every SignerInfo, or the one of the given certificate.
int SignedVerify(KTO_CMS_CTX* ctx, KTO_CMS_DATA* message, KTO_CMS_SIGNED_DATA* sd, const KTO_BIN* signerCert,
                 KTO_BIN* digest) {
  if (!sd) return KTO_CMS_ERR_INVALID_INPUT;
  bool haveSource = false;
  View source;
  if (!message || message->kind == KTO_CMS_KIND_MEMORY) {
    haveSource = true;
    source = ViewOf(&sd->content);
  } else if (message->kind == KTO_CMS_KIND_MEMORY_DETACHED || message->kind == KTO_CMS_KIND_MEMORY_NOZ) {
    haveSource = true;
    source = ViewOf(&message->extra);
  } else if (!FileMessage(message->kind)) {
    return KTO_CMS_ERR_MESSAGE_KIND;
  }
  // A message without any SignerInfo carries no signature to verify.
  if (!sd->signerInfos) return 25095;
  KTO_BIN_LIST* local = nullptr;
  if (Given(signerCert)) KTO_BIN_LIST_Add(&local, signerCert);
  struct ListGuard {
    KTO_BIN_LIST* l;
    ~ListGuard() { KTO_BIN_LIST_Free(l); }
  } guard{local};

  for (const KTO_BIN_LIST* n = sd->signerInfos; n; n = n->next) {
    SignerInfo si;
    if (!ParseSignerInfo(ViewOf(n->bin), si)) return KTO_ASN_ERR_DECODE;
    Cert cert;
    if (local) {
      if (!FindCert(si, local, cert)) {
        if (!n->next) return KTO_CMS_ERR_NO_CERTIFICATE;
        continue;
      }
    } else if (!FindCert(si, sd->certificates, cert)) {
      return KTO_CMS_ERR_NO_CERTIFICATE;
    }
    int signId = 0, digestId = 0;
    int rc = SignIdOf(si, signId, digestId);
    if (rc != 0) return rc;
    if (ctx) ctx->digestId = digestId;
    if (si.hasAttributes && (rc = ContentTypeAgrees(si, *sd)) != 0) return rc;
    if (!Given(digest) && haveSource) {
      rc = VerifySignerInfoOnContent(si, cert, source);
    } else {
      OwnedBin sig(si.signature), pub(cert.publicKey), params(cert.domainParams), attrs;
      if (si.hasAttributes) attrs.Set(si.attributes);
      rc = CheckSignature(ctx, sig.get(), pub.get(), params.get(), message, si.hasAttributes ? attrs.get() : nullptr,
                          Given(digest) ? digest : nullptr, signId);
    }
    if (rc != 0) return rc;
    if (local) return 0;
  }
  return 0;
}

}  // namespace
}  // namespace oskel::cms

using namespace oskel;
using namespace oskel::cms;

OSKEL_API int KTO_CMS_DecodeSigned(KTO_CMS_SIGNED_DATA* out, const KTO_BIN* message) {
  OSKEL_TRACE(2, "[KTO_CMS_DecodeSigned] Start");
  if (!out || !Given(message)) return KTO_CMS_ERR_INVALID_INPUT;
  return plat::Guarded(KTO_ASN_ERR_MEMORY, [&]() -> int {
    return DecodeSignedData(ViewOf(message), *out);
  });
}

OSKEL_API int _defaultVerifySignature(KTO_CMS_CTX* ctx, KTO_BIN* signature, KTO_BIN* publicKey, KTO_BIN* domainParams,
                                      KTO_CMS_DATA* message, KTO_BIN* signedAttributes, KTO_BIN* digest,
                                      int signAlgId) {
  OSKEL_TRACE(2, "[_defaultVerifySignature] Start");
  if (!message) return -1;
  return plat::Guarded(-1, [&]() -> int {
    KTO_CMS_CTX none{};
    if (!ctx) ctx = &none;
    // The content behind the message, for a digest computed here.
    KTO_CMS_DATA content = *message;
    if (message->kind == KTO_CMS_KIND_MEMORY_DETACHED || message->kind == KTO_CMS_KIND_MEMORY_NOZ) {
      content.kind = KTO_CMS_KIND_MEMORY;
      content.data = message->extra;
    }
    OwnedBin computed;
    if (Given(signedAttributes)) {
      der::Reader r(ViewOf(signedAttributes));
      der::Element set;
      if (!r.Expect(der::kSet, set) || !r.empty()) return KTO_ASN_ERR_DECODE;
      // Signed attributes are only worth their signature when they bind the
      // content: contentType and messageDigest must both be there.
      der::Element type, md;
      if (!FindAttribute(set.whole, oid::kContentType, type) || !FindAttribute(set.whole, oid::kMessageDigest, md) ||
          md.tag != der::kOctetString)
        return KTO_CMS_ERR_MISSING_ATTRIBUTE;
      if (!Given(digest)) {
        int rc = ContentDigest(ctx, &content, computed.get());
        if (rc != 0) return rc;
        digest = computed.get();
      }
      OwnedBin stated(md.content);
      // A digest that differs is a signature that does not verify, with its own code and text.
      if (KTO_BIN_Cmp(stated.get(), digest) != 0) return KTO_CMS_ERR_SIGNATURE;
      if ((message->kind == KTO_CMS_KIND_FILE_NOZ || message->kind == KTO_CMS_KIND_MEMORY_NOZ) &&
          KcdsaFamily(signAlgId)) {
        OwnedBin h;
        int rc = KTO_MakeDigest(h.get(), signedAttributes, signAlgId);
        if (rc != 0) return rc;
        return KTO_VerifySignWithHash(signature, publicKey, domainParams, h.get(), signAlgId);
      }
      return KTO_VerifySign(signature, publicKey, domainParams, signedAttributes, signAlgId);
    }
    if (message->kind == KTO_CMS_KIND_MEMORY) {
      if (Given(digest)) return KTO_VerifySignWithHash(signature, publicKey, domainParams, digest, signAlgId);
      return KTO_VerifySign(signature, publicKey, domainParams, &message->data, signAlgId);
    }
    if (FileMessage(message->kind)) {
      int rc;
      if (ctx->makeDigest) {
        rc = ctx->makeDigest(computed.get(), ctx, &content);
      } else {
        // The KCDSA family signs file content with the Z value in front, so it
        // is verified the same way (kind 128 is the content without it).
        bool z = KcdsaFamily(signAlgId) && message->kind != KTO_CMS_KIND_FILE_NOZ;
        rc = MakeDigest(ctx, &content, computed.get(), z ? publicKey : nullptr, z ? domainParams : nullptr);
      }
      if (rc != 0) return rc;
      return KTO_VerifySignWithHash(signature, publicKey, domainParams, computed.get(), signAlgId);
    }
    return -1;
  });
}

OSKEL_API int KTO_VerifySignData(int /*reserved*/, KTO_CMS_CTX* ctx, KTO_CMS_SIGNED_DATA* signedData,
                                 KTO_CMS_SIGNER_INFO* signersOut, KTO_BIN* digest, KTO_BIN* signerCert,
                                 KTO_CMS_DATA* message, int verify) {
  OSKEL_TRACE(2, "[KTO_VerifySignData] Start");
  if (!ctx || !signedData || !message) return KTO_CMS_ERR_INVALID_INPUT;
  return plat::Guarded(-1, [&]() -> int {
    OwnedBin localDigest;
    if (!digest) digest = localDigest.get();
    // A message in memory is decoded where it lies, not from a copy.
    OwnedBin fromFile;
    const KTO_BIN* cms = nullptr;
    switch (message->kind) {
      case KTO_CMS_KIND_CONTAINER:
        if (KTO_CMS_GetCMSFromFile(fromFile.get(), nullptr, message->path, -1) < 0) return -1;
        cms = fromFile.get();
        break;
      case KTO_CMS_KIND_MEMORY:
      case KTO_CMS_KIND_MEMORY_DETACHED:
      case KTO_CMS_KIND_MEMORY_NOZ: cms = &message->data; break;
      case KTO_CMS_KIND_FILE_DETACHED:
      case KTO_CMS_KIND_FILE_NOZ: cms = &message->extra; break;
      default: return -1;
    }
    // The decode releases the record's old buffers first: a message held in
    // one of them (a nested signature's content) is read from a copy.
    OwnedBin copy;
    if (cms && HeldBy(*signedData, *cms)) {
      copy.Set(ViewOf(cms));
      cms = copy.get();
    }
    int rc = KTO_CMS_DecodeSigned(signedData, cms);
    if (rc != 0) return rc;

    SignerInfo first;
    bool haveFirst = signedData->signerInfos && ParseSignerInfo(ViewOf(signedData->signerInfos->bin), first);
    if (haveFirst) {
      int digestId = DigestIdOfCode(CmsDigestCode(first.digestOid));
      if (digestId) ctx->digestId = digestId;
      // A signer outside the signer table is reported as such, before any
      // digest is compared with a digest id that is not the signer's.
      int signId = 0;
      if (verify && (rc = SignIdOf(first, signId, digestId)) != 0) return rc;
    }
    der::Element md;
    if (!Given(digest) && haveFirst && first.hasAttributes && FindAttribute(first.attributes, oid::kMessageDigest, md) &&
        md.tag == der::kOctetString) {
      if (verify) {
        KTO_CMS_DATA content = *message;
        if (message->kind == KTO_CMS_KIND_MEMORY) {
          content.kind = KTO_CMS_KIND_MEMORY;
          content.data = signedData->content;
        } else if (message->kind == KTO_CMS_KIND_MEMORY_DETACHED || message->kind == KTO_CMS_KIND_MEMORY_NOZ) {
          content.kind = KTO_CMS_KIND_MEMORY;
          content.data = message->extra;
        }
        OwnedBin computed, stated(md.content);
        rc = ContentDigest(ctx, &content, computed.get());
        if (rc != 0) return rc;
        if (KTO_BIN_Cmp(stated.get(), computed.get()) != 0) return KTO_CMS_ERR_SIGNATURE;
      }
      Put(digest, md.content);
    }
    if (verify) {
      rc = SignedVerify(ctx, message, signedData, signerCert, Given(digest) ? digest : nullptr);
      KTO_BIN_Reset(digest);
    }
    if (signersOut && rc == 0) rc = DescribeSigners(*signedData, signersOut, true);
    return rc;
  });
}
