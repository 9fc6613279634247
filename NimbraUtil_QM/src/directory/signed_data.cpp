// CMS signed data received from a page: the signer's certificate, and the
// verification of signature, content, signer, signing time and (by level)
// the signer's certification path.
#include <cstring>
#include <memory>
#include <string>

#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/cms.h>
#include <oskel/pvd.h>
#include <plat/guard.h>
#include <plat/text.h>
#include <tarvok/bin.h>
#include <tarvok/errors.h>
#include <tarvok/mem.h>
#include <tarvok/pkcs7.h>

#include "ca_tables.h"
#include "lang_texts.h"

namespace util::trust {
namespace {

void Report(int code, const char* text, int* errCode, char* errMsg) { nimbra::texts::Failure{errCode, errMsg}.Set(code, text); }

// The signed-data record and the signer chain a verification fills.
struct Decoded {
  // Both records start zeroed because the destructor releases them on every exit, including one
  // where decoding failed early.
  KTO_CMS_SIGNED_DATA sd{};
  KTO_CMS_SIGNER_INFO signer{};
  ~Decoded() {
    KTO_CMS_SignedData_Reset(&sd);
    KTO_CMS_SignerInfo_Free(&signer);
  }
};

// The SignedData of a message: the content of a ContentInfo (whatever its
// type), else the bytes themselves.
void Unwrap(const unsigned char* data, int len, tarvok::OwnedBin& out) {
  // KTO_BIN takes a non-const pointer, hence the cast; in only borrows the caller's bytes for the
  // decode.
  KTO_BIN in{static_cast<uint32_t>(len), const_cast<unsigned char*>(data)};
  int type = 0;
  // A failed decode and an empty content are treated alike: the whole input is then taken as the
  // SignedData.
  if (KTO_DecodeCMS(out.get(), &type, &in) != 0 || out.empty()) out.Set({data, static_cast<size_t>(len)});
}

int SignerCert(const KTO_CMS_SIGNED_DATA& sd, tarvok::OwnedBin& out) {
  // Only the first signer info is looked at, so with several signers the certificate is that of
  // the first.
  if (!sd.signerInfos || !sd.signerInfos->bin) return KTO_PKCS7_ERR_NO_CERTIFICATE;
  return KTO_PKCS7_Certs_GetCert(out.get(), sd.certificates, sd.signerInfos->bin);
}

// The result belongs to the toolkit allocator and is released with KTO_free. The extra bytes are
// zero and are not part of the length told to the caller.
unsigned char* Copy(std::span<const uint8_t> b, size_t extra) {
  auto* p = static_cast<unsigned char*>(KTO_calloc(b.size() + extra, 1));
  if (p && !b.empty()) std::memcpy(p, b.data(), b.size());
  return p;
}

// Buffers handed to the caller, taken back when the call fails after all.
struct Handed {
  // slot stays null until a copy has really been stored, so an early exit never frees a pointer
  // the caller brought in. Unless keep is set, the destructor frees the copy and nulls the
  // caller's pointer.
  unsigned char** slot = nullptr;
  bool keep = false;
  ~Handed() {
    if (slot && !keep) {
      KTO_free(*slot);
      *slot = nullptr;
    }
  }
};

// Returns the toolkit's error code directly instead of filling an error text. The outputs are
// written last, so a failed call leaves them unchanged. The signature is not verified on this
// path.
int CertInfoSignedData(const unsigned char* data, int len, unsigned char** outCert, int* outCertLen) {
  if (!data || len <= 0 || !outCert || !outCertLen) return KTO_PKCS7_ERR_INPUT;
  tarvok::OwnedBin signedData;
  Unwrap(data, len, signedData);
  Decoded d;
  if (int rc = KTO_CMS_DecodeSigned(&d.sd, signedData.get())) return rc;
  tarvok::OwnedBin cert;
  if (int rc = SignerCert(d.sd, cert)) return rc;
  unsigned char* copy = Copy(cert.view(), 0);
  if (!copy) return KTO_PKCS7_ERR_MEMORY;
  *outCert = copy;
  *outCertLen = static_cast<int>(cert.view().size());
  return 0;
}

// The validation flags of a check level and the signer's issuer class.
int PathFlags(int level, int issuerType, const KTO_Certificate& decoded) {
  // Levels 1 and 2 give 0x1C and 0x0C, 3 and 4 give 0x08, and higher ones give 0. Issuer class 0
  // at level 2 thus ends as 0x0C | 0x8020 = 0x802C.
  int flags = level == 1 ? 0x1C : level == 2 ? 0x0C : level <= 4 ? 0x08 : 0;
  if (issuerType == 0) return flags | 0x8020;
  if (issuerType == 6 || issuerType == 7) return flags | 0x10C;
  // Reached only for issuer classes other than 0, 6 and 7. When the query answers no, level 3
  // becomes 0x08 | 0x800C = 0x800C.
  if (!ZRQV_IsRFC3280Available(nullptr, &decoded, 2)) flags |= 0x800C;
  return flags;
}

// The arguments of one verification, all borrowed from the caller. The content and certificate
// outputs are each filled only when both the pointer and its length are given.
struct Verify {
  const unsigned char* signedData;
  int signedLen;
  const unsigned char* content;
  int contentLen;
  int option;
  unsigned char** outContent;
  int* outContentLen;
  unsigned char** outCert;
  int* outCertLen;
  int64_t* outSigningTime;
  int* errCode;
  char* errMsg;
};

int VerifySignedData(const Verify& v) {
  if (!v.signedData || v.signedLen <= 0) {
    Report(KTO_PKCS7_ERR_INPUT, KTO_PKCS7_GetErrorReason(KTO_PKCS7_ERR_INPUT, 1), v.errCode, v.errMsg);
    return -1;
  }
  // The low byte of option is the check level and the bits above it choose how the content
  // arrives: 0x102 means level 2 with high equal to 0x100.
  int high = v.option & ~0xFF;
  // With high bits set the caller must supply the content itself; without it the call ends with -1
  // and no error is reported.
  if (high && (!v.content || v.contentLen <= 0)) return -1;
  tarvok::OwnedBin signedData;
  Unwrap(v.signedData, v.signedLen, signedData);
  KTO_CMS_DATA message{};
  message.kind = !high ? KTO_CMS_KIND_MEMORY : (high & 0x100) ? KTO_CMS_KIND_MEMORY_DETACHED : KTO_CMS_KIND_MEMORY_NOZ;
  message.contentType = KTO_CMS_TYPE_DATA;
  // This copies the pointer and length, not the bytes, so signedData has to outlive the
  // verification call.
  message.data = *signedData.get();
  if (high) message.extra = KTO_BIN{static_cast<uint32_t>(v.contentLen), const_cast<unsigned char*>(v.content)};
  KTO_CMS_CTX ctx{};
  Decoded d;
  if (int rc = KTO_VerifySignData(0, &ctx, &d.sd, &d.signer, nullptr, nullptr, &message, 1)) {
    Report(rc, KTO_GetErrReason(rc, 1), v.errCode, v.errMsg);
    return -1;
  }
  // A signing time of zero counts as absent and leaves the caller's value alone. The time is
  // stored before the certificate checks below, so a later failure does not take it back.
  if (d.signer.signingTime && v.outSigningTime) *v.outSigningTime = d.signer.signingTime;

  // The content is the caller's own when high bits are set, otherwise what the message carried; a
  // null data pointer gives an empty span.
  std::span<const uint8_t> content =
      high ? std::span<const uint8_t>(v.content, static_cast<size_t>(v.contentLen))
           : std::span<const uint8_t>(d.sd.content.data, d.sd.content.data ? d.sd.content.length : 0);
  // Both guards stand before the first copy, so each later return of -1 also withdraws the buffers
  // already handed over.
  Handed contentOut, certOut;
  if (v.outContent && v.outContentLen) {
    // The extra zero byte terminates the content for callers that read it as text, and keeps the
    // allocation non-empty when the content is empty.
    unsigned char* copy = Copy(content, 1);
    if (!copy) {
      if (v.errCode && v.errMsg) ZRQV_SetErrCodeMsg(ZRQV_ERR_NO_MEMORY, nullptr, v.errCode, v.errMsg);
      return -1;
    }
    *v.outContent = copy;
    *v.outContentLen = static_cast<int>(content.size());
    contentOut.slot = v.outContent;
  }
  tarvok::OwnedBin cert;
  bool haveCert = false;
  if (v.outCert && v.outCertLen) {
    if (int rc = SignerCert(d.sd, cert)) {
      Report(rc, KTO_PKCS7_GetErrorReason(rc, 1), v.errCode, v.errMsg);
    } else if (unsigned char* copy = Copy(cert.view(), 0)) {
      *v.outCert = copy;
      *v.outCertLen = static_cast<int>(cert.view().size());
      certOut.slot = v.outCert;
      haveCert = true;
    }
  }
  int level = v.option & 0xFF;
  if (level != 0) {
    // The certificate found for the output is reused. It is looked up here when the caller asked
    // for none or the earlier step did not deliver it.
    if (!haveCert) {
      if (int rc = SignerCert(d.sd, cert)) {
        Report(rc, KTO_PKCS7_GetErrorReason(rc, 1), v.errCode, v.errMsg);
        return -1;
      }
    }
    tarvok::OwnedPdu<KTO_Certificate> decoded{nullptr, tarvok::PduFree{KTO_PDU_CERTIFICATE}};
    if (int rc = tarvok::DecodePdu(cert.view(), KTO_PDU_CERTIFICATE, decoded)) {
      Report(rc, KTO_ASN_GetErrorReason(rc, 1), v.errCode, v.errMsg);
      return -1;
    }
    // Rendering the issuer's name can fail; the call then ends with -1 and no error code is set.
    // The name is needed to find the issuer class that picks the flags.
    auto issuer = RenderName(decoded->issuer);
    if (!issuer) return -1;
    int type = ZRQV_GetIssuerCAType(issuer->c_str(), cert.view().data(), static_cast<int>(cert.view().size()), 0);
    int flags = oskel::ValidatorFlags(PathFlags(level, type, *decoded));
    char* storage = ZRQV_Get_CertStorage_Root();
    char* npki = ZRQV_Get_NPKI_Root();
    int rc = KTO_VerifyCertPathEx(decoded.get(), "any-policy", storage, npki, nullptr, nullptr, 0, flags, nullptr,
                                  nullptr);
    // Both root strings are owned here and are freed before rc is examined, so the failure path
    // releases them too.
    ZRQV_Free(storage);
    ZRQV_Free(npki);
    if (rc != 0) {
      // Path failures take their text from SetVerifyCertErrMsg instead of Report. Its returned
      // class is ignored: a code it rates a warning, such as 43033, still makes this call fail.
      // The null last argument means no time text is wanted.
      if (v.errCode) *v.errCode = rc;
      if (v.errMsg) SetVerifyCertErrMsg(rc, v.errMsg, nullptr);
      return -1;
    }
  }
  // Reached only when every requested check has passed; from here the caller owns both buffers.
  contentOut.keep = certOut.keep = true;
  return 0;
}

}  // namespace
}  // namespace util::trust

using namespace util::trust;

UTIL_API int ZRQV_GetCertInfoSignedData(const unsigned char* data, int len, unsigned char** outCert, int* outCertLen,
                                        void*, void*) {
  return plat::Guarded(KTO_PKCS7_ERR_MEMORY, [&] { return CertInfoSignedData(data, len, outCert, outCertLen); });
}

UTIL_API int ZRQV_VerifySignedDataEx(const unsigned char* signedData, int signedLen, const unsigned char* content,
                                     int contentLen, int option, const char*, unsigned char** outContent,
                                     int* outContentLen, unsigned char** outCert, int* outCertLen,
                                     int64_t* outSigningTime, int* errCode, char* errMsg) {
  return plat::Guarded(-1, [&] {
    return VerifySignedData({signedData, signedLen, content, contentLen, option, outContent, outContentLen, outCert,
                             outCertLen, outSigningTime, errCode, errMsg});
  });
}

UTIL_API int ZRQV_VerifySignedData(const unsigned char* signedData, int signedLen, int option,
                                   const char* directoryServer, unsigned char** outContent, int* outContentLen,
                                   unsigned char** outCert, int* outCertLen, int* errCode, char* errMsg) {
  // Passes no separate content, so an option with bits above 0xFF, such as 0x101, ends with -1;
  // this entry point serves messages that carry their content.
  return ZRQV_VerifySignedDataEx(signedData, signedLen, nullptr, 0, option, directoryServer, outContent,
                                 outContentLen, outCert, outCertLen, nullptr, errCode, errMsg);
}
