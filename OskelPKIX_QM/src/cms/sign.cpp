// CMS signing: first signatures, co-signatures and SignedData around a
// signature made elsewhere; the default digest maker and signer.
#include <OskelPKIX_QM.h>
#include <plat/guard.h>
#include <plat/module.h>
#include <qvUACWrapper_QM.h>
#include <tarvok/asn1.h>
#include <tarvok/cmp.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "cms/cms_internal.h"
#include "cms/token.h"
#include "container/container.h"
#include "frame/frame.h"
#include "neighbours/neighbours.h"

namespace oskel::cms {
namespace {

// Caption and text of the duplicate-certificate warning (code page 949).
constexpr char kDuplicateCaption[] = "TarvokWeb";
constexpr char kDuplicateText[] =
    "\xb0\xb0\xc0\xba\x20\xc0\xcc\xb8\xa7\xc0\xc7\x20\xc0\xce\xc1\xf5\xbc\xad\x5b\x25\x73\x5d\xb0\xa1\x20\xc1\xb8\xc0"
    "\xe7\xc7\xd5\xb4\xcf\xb4\xd9\x2e";
constexpr UINT kWarningSystemModal = 0x30 | 0x1000;

// The warning box, bound late: the library links no window system.
void ShowDuplicateWarning(void* owner, const char* name) {
  std::string text(sizeof(kDuplicateText) + 1024, '\0');
  std::snprintf(text.data(), text.size(), kDuplicateText, name);
  oskel::neighbours::MessageBoxLate(static_cast<HWND>(reinterpret_cast<uintptr_t>(owner)), text.c_str(), kDuplicateCaption,
                                    kWarningSystemModal);
}

bool MemoryKind(const KTO_CMS_DATA* d) {
  return d->kind == KTO_CMS_KIND_MEMORY || d->kind == KTO_CMS_KIND_MEMORY_DETACHED;
}
bool FileKind(const KTO_CMS_DATA* d) {
  return d->kind == KTO_CMS_KIND_FILE || d->kind == KTO_CMS_KIND_FILE_DETACHED || d->kind == KTO_CMS_KIND_FILE_NOZ;
}

Bytes UtcNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  int year = tm.tm_year + 1900;
  if (year >= 1950 && year < 2050) {
    std::snprintf(text, sizeof(text), "%02d%02d%02d%02d%02d%02dZ", year % 100, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                  tm.tm_min, tm.tm_sec);
    return der::Tlv(der::kUtcTime, der::ViewOf(text));
  }
  std::snprintf(text, sizeof(text), "%04d%02d%02d%02d%02d%02dZ", year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return der::Tlv(der::kGeneralizedTime, der::ViewOf(text));
}

Bytes Attribute(const Bytes& type, const Bytes& value) {
  return der::Wrap(der::kSequence, {der::Tlv(der::kOid, type), der::Tlv(der::kSet, value)});
}

// contentType, messageDigest, signingTime, in this order; the digest is
// computed only when the buffer is empty.
int EncodeAttribs(KTO_CMS_CTX* ctx, KTO_CMS_DATA* content, View contentTypeOid, Bytes& out, KTO_BIN* digest) {
  if (!content || !digest) return KTO_CMS_ERR_INVALID_INPUT;
  if (!Given(digest)) {
    int rc = ContentDigest(ctx, content, digest);
    if (rc != 0) return rc;
  }
  Bytes typeOid(contentTypeOid.begin(), contentTypeOid.end());
  out = der::Wrap(der::kSet, {Attribute(oid::kContentType, der::Tlv(der::kOid, typeOid)),
                         Attribute(oid::kMessageDigest, der::Tlv(der::kOctetString, ViewOf(digest))),
                         Attribute(oid::kSigningTime, UtcNow())});
  return 0;
}

int GenSignature(KTO_CMS_CTX* ctx, KTO_BIN* key, KTO_BIN* pub, KTO_BIN* params, KTO_CMS_DATA* record, int signId,
                 KTO_BIN* sig) {
  KTO_BIN* k = Given(key) ? key : nullptr;
  if (ctx->genSignature) return ctx->genSignature(sig, ctx, k, pub, params, record, signId);
  return KTO_CMS_HSM_GenSignature(ctx, record, k, sig, pub, params, signId);
}

// One signer's buffers: borrowed from the caller, or delivered by the provider.
struct SignerInput {
  KTO_BIN* key;
  KTO_BIN* cert;
  KTO_BIN* ca;
  KTO_BIN* root;
  KTO_BIN* crl;
  KTO_BIN* arl;
};

struct Delivered {
  OwnedBin key, cert, ca, root, crl, arl;
  SignerInput input() { return {key.get(), cert.get(), ca.get(), root.get(), crl.get(), arl.get()}; }
};

struct Job {
  Job(KTO_CMS_CTX* c, KTO_CMS_DATA* d, Bytes typeOid, int f)
      : ctx(c), content(d), contentTypeOid(std::move(typeOid)), flags(f) {}
  KTO_CMS_CTX* ctx;
  KTO_CMS_DATA* content;
  Bytes contentTypeOid;
  int flags;
  bool pkcs1 = false;       // the signature is given, no attributes
  bool noContent = false;   // a detached message: only the reused digest stands for the content
  View givenSignature;
  OwnedBin digest;               // the content digest once computed (reused by later signers)
};

// Steps of one signer: key information, signature, SignerInfo and certificates.
int SignOne(Job& job, KTO_CMS_SIGNED_DATA& sd, const SignerInput& in) {
  Cert cert;
  int rc = LoadCert(ViewOf(in.cert), cert);
  if (rc != 0) return rc;
  OwnedBin pub(cert.publicKey), params(cert.domainParams), sig;
  Bytes attrs;
  if (job.pkcs1) {
    sig.Set(job.givenSignature);
  } else {
    int signId = KTO_GetSignAlgFromDigestIDnKeyID(job.ctx->digestId, cert.keyKind);
    if (signId < 0) return -1;
    // Without the content at hand a signature over it is impossible: the
    // signer signs attributes carrying the content's digest instead,
    // whatever the flags ask.
    if (!job.noContent && job.content->contentType == KTO_CMS_TYPE_DATA &&
        !(job.flags & (KTO_CMS_SIGN_DETACHED_ATTRIBUTES | KTO_CMS_SIGN_ATTRIBUTES))) {
      rc = GenSignature(job.ctx, in.key, pub.get(), params.get(), job.content, signId, sig.get());
    } else {
      rc = EncodeAttribs(job.ctx, job.content, job.contentTypeOid, attrs, job.digest.get());
      if (rc != 0) return rc;
      KTO_CMS_DATA record{};
      record.kind = KTO_CMS_KIND_MEMORY;
      record.contentType = job.content->contentType;
      record.data = {static_cast<uint32_t>(attrs.size()), attrs.data()};
      rc = GenSignature(job.ctx, in.key, pub.get(), params.get(), &record, signId, sig.get());
    }
    if (rc != 0) return rc;
  }
  for (KTO_BIN* c : {in.cert, in.ca, in.root})
    if (Given(c) && KTO_BIN_LIST_Add(&sd.certificates, c) != 0) return KTO_ASN_ERR_MEMORY;
  for (KTO_BIN* c : {in.crl, in.arl})
    if (Given(c) && KTO_BIN_LIST_Add(&sd.crls, c) != 0) return KTO_ASN_ERR_MEMORY;
  OwnedBin si(EncodeSignerInfo(cert, job.ctx->digestId, attrs, sig.view()));
  return KTO_BIN_LIST_Add(&sd.signerInfos, si.get()) ? KTO_ASN_ERR_MEMORY : 0;
}

// The first signer from the arguments, then every signer the provider
// delivers. The last result, or 0 once a signer was added.
int SignRounds(Job& job, KTO_CMS_SIGNED_DATA& sd, const SignerInput& first, bool duplicateCheck) {
  int result = -1;
  if (Given(first.cert)) {
    result = SignOne(job, sd, first);
    if (result != 0) return result;
  }
  KTO_CMS_CTX* ctx = job.ctx;
  bool ask = ctx->certProvider && (!duplicateCheck || ctx->checkDuplicate);
  while (ask) {
    Delivered d;
    int answer =
        ctx->certProvider(ctx, d.key.get(), d.cert.get(), d.ca.get(), d.root.get(), d.crl.get(), d.arl.get(), 1);
    if (answer != 0) return sd.signerInfos ? 0 : answer;
    if (d.cert.empty()) continue;
    if (duplicateCheck) {
      char name[1024] = {};
      if (ctx->checkDuplicate(&sd, d.cert.get(), name) != 0) {
        name[sizeof(name) - 1] = 0;
        ShowDuplicateWarning(ctx->userData, name);
        continue;
      }
    }
    result = SignOne(job, sd, d.input());
    if (result != 0) return result;
  }
  return sd.signerInfos ? 0 : result;
}

// Encodes the signed data; memory output, or the container beside the content file.
int EncodeSigned(KTO_CMS_DATA* out, KTO_CMS_SIGNED_DATA& sd, KTO_CMS_CTX* ctx, const char* sourcePath, View content,
                 int containerFlags) {
  Bytes der = EncodeSignedData(sd, content);
  if (out->kind == KTO_CMS_KIND_MEMORY) {
    KTO_BIN_Reset(&out->data);
    return Put(&out->data, der);
  }
  if (!sourcePath) return KTO_CMS_ERR_INVALID_INPUT;
  KTO_BIN bin{static_cast<uint32_t>(der.size()), der.data()};
  return KTO_CMS_SaveData(ctx, out->path, sourcePath, &bin, nullptr, nullptr, 0, containerFlags);
}

struct SignedDataGuard {
  KTO_CMS_SIGNED_DATA sd{};
  ~SignedDataGuard() { KTO_CMS_SignedData_Reset(&sd); }
};

int SignCommon(KTO_CMS_DATA* out, KTO_CMS_CTX* ctx, const SignerInput& first, KTO_CMS_DATA* content, int flags,
               bool pkcs1, View signature) {
  if (!ctx || !out || !content) return KTO_CMS_ERR_INVALID_INPUT;
  if (CheckVista(1) != 1 && !ctx->keyContext && !Given(first.key) && !pkcs1) return KTO_CMS_ERR_INVALID_INPUT;
  // A file output is written beside content from a file; memory content has no path.
  if (out->kind != KTO_CMS_KIND_MEMORY && !FileKind(content)) return KTO_CMS_ERR_INVALID_INPUT;
  Job job{ctx, content, ContentTypeOid(content->contentType ? content->contentType : KTO_CMS_TYPE_DATA), flags};
  job.pkcs1 = pkcs1;
  job.givenSignature = signature;
  SignedDataGuard g;
  g.sd.contentType = content->contentType;
  Put(&g.sd.contentTypeOid, job.contentTypeOid);
  int rc = SignRounds(job, g.sd, first, !pkcs1);
  if (!g.sd.signerInfos) return rc;
  // Only content in memory can be embedded; file content is always detached.
  bool embed = !(flags & (KTO_CMS_SIGN_DETACHED | KTO_CMS_SIGN_DETACHED_ATTRIBUTES)) && MemoryKind(content);
  g.sd.contentPresent = embed ? 1 : 0;
  return EncodeSigned(out, g.sd, ctx, FileKind(content) ? content->path : nullptr,
                      embed ? ViewOf(&content->data) : View(), 0x110);
}

}  // namespace

int DefaultDigestWithZ(KTO_CMS_CTX* ctx, KTO_CMS_DATA* content, KTO_BIN* digest, KTO_BIN* pub, KTO_BIN* params,
                       int signId) {
  if (ctx->makeDigest) return ctx->makeDigest(digest, ctx, content);
  return KcdsaFamily(signId) ? MakeDigest(ctx, content, digest, pub, params)
                             : MakeDigest(ctx, content, digest, nullptr, nullptr);
}

}  // namespace oskel::cms

using namespace oskel;
using namespace oskel::cms;

OSKEL_API int _default_makeDigest(KTO_CMS_CTX* ctx, KTO_CMS_DATA* content, KTO_BIN* digest, KTO_BIN* publicKey,
                                  KTO_BIN* domainParams) {
  OSKEL_TRACE(2, "[_default_makeDigest] Start");
  return plat::Guarded(-1, [&]() -> int {
    return MakeDigest(ctx, content, digest, publicKey, domainParams);
  });
}

OSKEL_API int KTO_CMS_HSM_GenSignature(KTO_CMS_CTX* ctx, KTO_CMS_DATA* content, KTO_BIN* privateKey,
                                       KTO_BIN* signature, KTO_BIN* publicKey, KTO_BIN* domainParams, int signAlgId) {
  OSKEL_TRACE(2, "[KTO_CMS_HSM_GenSignature] Start");
  if (!ctx || !content || !signature) return KTO_CMS_ERR_INVALID_INPUT;
  return plat::Guarded(-1, [&]() -> int {
    bool memory = content->kind == KTO_CMS_KIND_MEMORY;
    if (Given(privateKey)) {
      // Every signing with a key in memory comes here: a signature the
      // certificate's key does not verify (a key of another certificate)
      // is refused before any caller writes it out.
      int rc = 0;
      OwnedBin digest;
      if (memory) {
        rc = KTO_GenSignature(signature, privateKey, publicKey, domainParams, &content->data, signAlgId);
        if (rc == 0 && Given(publicKey) &&
            KTO_VerifySign(signature, publicKey, domainParams, &content->data, signAlgId) != 0)
          rc = KTO_ERR_CMP_KEY_MISMATCH;
      } else {
        rc = DefaultDigestWithZ(ctx, content, digest.get(), publicKey, domainParams, signAlgId);
        if (rc != 0) return rc;
        rc = KTO_GenSignatureWithHash(signature, privateKey, publicKey, domainParams, digest.get(), signAlgId);
        if (rc == 0 && Given(publicKey) &&
            KTO_VerifySignWithHash(signature, publicKey, domainParams, digest.get(), signAlgId) != 0)
          rc = KTO_ERR_CMP_KEY_MISMATCH;
      }
      if (rc == KTO_ERR_CMP_KEY_MISMATCH) KTO_BIN_Reset(signature);
      return rc;
    }
    if (ctx->keyKind == KTO_CMS_KEY_CSP) {
      // The context carries the provider handle of the CSP's container.
      auto provider = HCRYPTPROV(reinterpret_cast<uintptr_t>(ctx->keyContext));
      if (memory) return KTO_GenSignature_CSP(signature, provider, &content->data, signAlgId);
      return CSP_FileHashNSign(provider, ctx->digestId, signature, content->path, ctx->progress);
    }
    if (ctx->keyKind == KTO_CMS_KEY_PKCS11)
      return TokenSignature(ctx, content, signature, publicKey, domainParams, signAlgId);
    return memory ? -3 : -4;
  });
}

OSKEL_API int KTO_SignData(KTO_CMS_DATA* out, KTO_CMS_CTX* ctx, KTO_BIN* privateKey, KTO_BIN* signerCert,
                           KTO_BIN* caCert, KTO_BIN* rootCert, KTO_BIN* crl, KTO_BIN* arl, KTO_CMS_DATA* content,
                           int /*reserved*/, int flags) {
  OSKEL_TRACE(2, "[KTO_SignData] Start");
  return plat::Guarded(-1, [&]() -> int {
    return SignCommon(out, ctx, {privateKey, signerCert, caCert, rootCert, crl, arl}, content, flags, false, {});
  });
}

OSKEL_API int KTO_SignDataPKCS1toPKCS7(KTO_CMS_DATA* out, KTO_CMS_CTX* ctx, KTO_BIN* privateKey, KTO_BIN* signerCert,
                                       KTO_BIN* caCert, KTO_BIN* rootCert, KTO_BIN* crl, KTO_BIN* arl,
                                       KTO_CMS_DATA* content, int /*reserved*/, int flags, KTO_BIN signature) {
  OSKEL_TRACE(2, "[KTO_SignDataPKCS1toPKCS7] Start");
  if (!ctx || !out || !content) return KTO_CMS_ERR_INVALID_INPUT;
  if (CheckVista(1) != 1 && !ctx->keyContext && !Given(privateKey)) return KTO_CMS_ERR_INVALID_INPUT;
  if (!Given(&signature)) return KTO_CMS_ERR_INVALID_INPUT;
  return plat::Guarded(-1, [&]() -> int {
    return SignCommon(out, ctx, {privateKey, signerCert, caCert, rootCert, crl, arl}, content, flags, true,
                      ViewOf(&signature));
  });
}

OSKEL_API int KTO_SignDataAdd(KTO_CMS_DATA* out, KTO_CMS_CTX* ctx, KTO_CMS_SIGNER_INFO* signersOut,
                              KTO_BIN* contentOut, KTO_BIN* privateKey, KTO_BIN* signerCert, KTO_BIN* caCert,
                              KTO_BIN* rootCert, KTO_BIN* crl, KTO_BIN* arl, KTO_CMS_DATA* message,
                              int /*reserved1*/, int /*reserved2*/, int flags) {
  OSKEL_TRACE(2, "[KTO_SignDataAdd] Start");
  if (!ctx || !out || !message) return KTO_CMS_ERR_INVALID_INPUT;
  if (!ctx->keyContext && !Given(privateKey)) return KTO_CMS_ERR_INVALID_INPUT;
  return plat::Guarded(-1, [&]() -> int {
    const bool fromContainer = message->kind == KTO_CMS_KIND_FILE;
    if (!fromContainer && message->kind != KTO_CMS_KIND_MEMORY) return KTO_CMS_ERR_INVALID_INPUT;
    // A container's new message is written beside the old content; a message
    // from memory has no content file to copy.
    if (out->kind != KTO_CMS_KIND_MEMORY && !fromContainer) return KTO_CMS_ERR_INVALID_INPUT;
    OwnedBin cms;
    if (fromContainer) {
      if (KTO_CMS_GetCMSFromFile(cms.get(), nullptr, message->path, -1) < 0) return -1;
    } else {
      cms.Set(ViewOf(&message->data));
    }
    SignedDataGuard g;
    int rc = KTO_CMS_DecodeSigned(&g.sd, cms.get());
    if (rc != 0) return rc;
    if (signersOut) {
      rc = DescribeSigners(g.sd, signersOut, false);
      if (rc != 0) return rc;
    }

    // The content to sign: the embedded content, or the container's content part.
    KTO_CMS_DATA record{};
    record.contentType = g.sd.contentType;
    bool haveContent = false;
    if (fromContainer) {
      record.kind = KTO_CMS_KIND_CONTAINER;
      record.path = message->path;
      haveContent = true;
    } else {
      record.kind = KTO_CMS_KIND_MEMORY;
      record.data = g.sd.content;
      haveContent = g.sd.contentPresent != 0;
    }
    // A new signature stands beside the earlier ones: the content it covers
    // must be the content they verify over, or the new signer would vouch
    // for content changed after the others signed. Every earlier signer is
    // checked (the detached form below checks the first one's attributes).
    if (haveContent && g.sd.signerInfos) {
      KTO_CMS_DATA check{};
      check.contentType = g.sd.contentType;
      if (fromContainer) {
        check.kind = KTO_CMS_KIND_CONTAINER;
        check.path = message->path;
      } else {
        check.kind = KTO_CMS_KIND_MEMORY;
        check.data = *cms.get();
      }
      SignedDataGuard verified;
      const int digestId = ctx->digestId;
      rc = KTO_VerifySignData(0, ctx, &verified.sd, nullptr, nullptr, nullptr, &check, 1);
      ctx->digestId = digestId;
      if (rc != 0) return rc;
    }
    if (contentOut && haveContent && !fromContainer) Put(contentOut, ViewOf(&g.sd.content));

    Job job{ctx, &record, Bytes(g.sd.contentTypeOid.data, g.sd.contentTypeOid.data + g.sd.contentTypeOid.length),
            flags};
    SignerInfo firstSi;
    bool haveFirst = g.sd.signerInfos && ParseSignerInfo(ViewOf(g.sd.signerInfos->bin), firstSi);
    if (haveFirst) {
      int digestId = DigestIdOfCode(CmsDigestCode(firstSi.digestOid));
      if (digestId) ctx->digestId = digestId;
    }
    // The digest a new signer signs: computed from the content whenever the
    // content is at hand; otherwise the first signer's messageDigest, taken
    // only after that signer's own signature over it has been verified, and
    // signed inside signed attributes. A detached message whose first signer
    // carries no such digest cannot be co-signed: nothing would stand for
    // the content.
    if (!haveContent) {
      der::Element md, type;
      if (!haveFirst || !firstSi.hasAttributes || !FindAttribute(firstSi.attributes, oid::kMessageDigest, md) ||
          !FindAttribute(firstSi.attributes, oid::kContentType, type) || md.tag != der::kOctetString ||
          md.content.empty())
        return KTO_CMS_ERR_MISSING_ATTRIBUTE;
      Cert cert;
      if (!FindCert(firstSi, g.sd.certificates, cert)) return KTO_CMS_ERR_NO_CERTIFICATE;
      int signId = 0, digestId = 0;
      rc = SignIdOf(firstSi, signId, digestId);
      if (rc != 0) return rc;
      OwnedBin pub(cert.publicKey), params(cert.domainParams), sig(firstSi.signature), attrs(firstSi.attributes);
      if (KTO_VerifySign(sig.get(), pub.get(), params.get(), attrs.get(), signId) != 0) return KTO_CMS_ERR_SIGNATURE;
      job.digest.Set(md.content);
      job.noContent = true;
    }

    rc = SignRounds(job, g.sd, {privateKey, signerCert, caCert, rootCert, crl, arl}, true);
    if (!g.sd.signerInfos) return rc;
    if (rc != 0) return rc;
    bool embed = g.sd.contentPresent && !(flags & (KTO_CMS_SIGN_DETACHED | KTO_CMS_SIGN_DETACHED_ATTRIBUTES));
    g.sd.contentPresent = embed ? 1 : 0;
    return EncodeSigned(out, g.sd, ctx, fromContainer ? message->path : nullptr, ViewOf(&g.sd.content), 0x210);
  });
}
