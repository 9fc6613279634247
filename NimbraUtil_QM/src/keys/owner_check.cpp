// The certificate owner check (the VID from an identity number and the key's
// random value), taking the random value out of a key, and enveloping a text
// for one certificate as hex.
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/cms.h>
#include <oskel/envelope.h>
#include <plat/guard.h>
#include <plat/secure.h>
#include <plat/text.h>
#include <tarvok/asn1.h>
#include <tarvok/bin.h>
#include <tarvok/pkc.h>
#include <tarvok/pkcs8.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "util_internal.h"

namespace util {
namespace {

// Text ids for Message; the failure branches in IdentifyVid pick one by which input was at fault:
// the certificate, the key, or the comparison of the two VIDs.
constexpr int kMsgCertData = 20189, kMsgKeyData = 20190, kMsgMismatch = 20191;

// Media whose caller hands the random value itself instead of a key.
bool RandomGiven(int location) {
  // For location 3, IdentifyVid takes keyData as the raw random value and ignores the password;
  // for location 1 it goes to default, so keyData is decoded as an encrypted private key.
  switch (location) {
    case 2:
    case 3:
    case 4:
    case 8:
    case 11:
    case 12: return true;
    default: return false;
  }
}

// A new ZRQV_Free-able copy.
void* NewCopy(std::span<const uint8_t> bytes) {
  // An empty input still allocates one byte, so a null result means only that the allocation
  // failed.
  void* p = std::malloc(bytes.empty() ? 1 : bytes.size());
  if (p && !bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  return p;
}

// The key's random value (empty when none); the toolkit's code, or 0.
int KeyRandom(const unsigned char* key, int keyLen, const char* password, plat::SecureBytes& random) {
  if (!key || keyLen <= 0) return KTO_PKCS8_ERR_ARGUMENT;
  KTO_BIN enc = BorrowedBin(key, static_cast<size_t>(keyLen));
  // A null password is passed on as a zero-length one, so the decoder decides whether that is
  // acceptable.
  KTO_BIN pw = BorrowedBin(password ? password : "", password ? std::strlen(password) : 0);
  KTO_ENC_PRIVKEY_INFO info{};
  int rc = KTO_PKCS8_DecodeEncPrivKeyInfo(&info, &enc, &pw);
  // A key that decodes but carries no random value leaves random empty and returns 0, so callers
  // must test both the code and random.empty().
  if (rc == 0 && info.vidRandom && info.vidRandom->data)
    random.assign(info.vidRandom->data, info.vidRandom->data + info.vidRandom->length);
  // The reset also runs after a failed decode, and must come after the copy above because
  // info.vidRandom belongs to info.
  KTO_PKCS8_ResetEncPrivKeyInfo(&info);
  return rc;
}

// The out buffer must hold 1024 characters. If the text can't be loaded, an empty text is written
// instead.
void Message(int language, int id, char* out) {
  if (!out) return;
  std::array<char, 1024> text{};
  if (ZRQV_LoadString(language, 0, id, 0, text.data(), static_cast<unsigned>(text.size())) < 0) text[0] = 0;
  plat::FillField(std::span<char>(out, 1024), plat::FieldText(text.data(), text.size()));
}

// Checks run in order: certificate, random value, VID data from the certificate, then the
// comparison. Failures go through fail, which returns -1 and puts the detail in errorCodeOut and
// messageOut.
int IdentifyVid(int language, int location, const unsigned char* cert, int certLen, const unsigned char* keyData,
                int keyLen, const char* password, const char* idNumber, void** randomOut, int* randomLenOut,
                void** vidOut, int* vidLenOut, char* identityOut, int* errorCodeOut, char* messageOut) {
  auto fail = [&](int code, int message) {
    // A negative code leaves errorCodeOut untouched; the mismatch branch uses this by passing -1,
    // so there only the message tells the reason.
    if (code >= 0 && errorCodeOut) *errorCodeOut = code;
    Message(language, message, messageOut);
    return -1;
  };
  if (!cert || certLen <= 0) return fail(KTO_PKC_ERR_ARGUMENT, kMsgCertData);
  KTO_BIN certBin = BorrowedBin(cert, static_cast<size_t>(certLen));
  void* pdu = nullptr;
  // The decode only tests that the bytes parse as a certificate; the result is freed at once, and
  // later calls read certBin again.
  int rc = KTO_ASN_DecodePDU(&pdu, &certBin, 177);
  if (rc != 0) return fail(rc, kMsgCertData);
  KTO_ASN_FreePDU(pdu, 177);

  plat::SecureBytes random;
  if (RandomGiven(location)) {
    if (!keyData || keyLen <= 0) return fail(0, kMsgKeyData);
    random.assign(keyData, keyData + keyLen);
  } else {
    rc = KeyRandom(keyData, keyLen, password, random);
    // When decoding succeeds without a random value, rc is 0, so KTO_PKCS8_ERR_NO_RANDOM is
    // reported in its place.
    if (rc != 0 || random.empty()) return fail(rc ? rc : KTO_PKCS8_ERR_NO_RANDOM, kMsgKeyData);
  }

  std::array<char, 512> identity{};
  int digestId = 0;
  tarvok::OwnedBin certVid;
  // digestId comes from the certificate and is passed to KTO_PKC_ComputeVID below, so both VIDs
  // rest on the same digest.
  rc = KTO_PKC_GetVIDInfo(&certBin, identity.data(), static_cast<int>(identity.size()), &digestId, certVid.get());
  if (rc != 0) return fail(rc, kMsgCertData);
  if (identityOut) std::memcpy(identityOut, identity.data(), std::strlen(identity.data()));

  // Called only on the success paths, so a mismatch never hands the random value to the caller.
  auto handRandom = [&] {
    if (randomOut) *randomOut = NewCopy(random);
    if (randomLenOut) *randomLenOut = static_cast<int>(random.size());
  };
  // Without an identity number nothing is compared: 0 then means only that the certificate and
  // random value were read, and vidOut and vidLenOut keep their old contents.
  if (!idNumber || !idNumber[0]) {
    handRandom();
    return 0;
  }
  tarvok::OwnedBin computed;
  KTO_BIN r = BorrowedBin(random.data(), random.size());
  rc = KTO_PKC_ComputeVID(computed.get(), digestId, idNumber, &r);
  if (rc != 0) return fail(rc, kMsgCertData);
  auto a = computed.view(), b = certVid.view();
  // Lengths are compared first; the bytes are then compared in constant time, so timing doesn't
  // show where they differ.
  if (a.size() != b.size() || !plat::EqualConstantTime(a.data(), a.size(), b.data(), b.size()))
    return fail(-1, kMsgMismatch);
  handRandom();
  if (vidOut) *vidOut = NewCopy(b);
  if (vidLenOut) *vidLenOut = static_cast<int>(b.size());
  return 0;
}

}  // namespace
}  // namespace util

using namespace util;

UTIL_API int ZRQV_IdenfityVID(int language, int location, const unsigned char* cert, int certLen,
                              const unsigned char* keyData, int keyLen, const char* password, const char* idNumber,
                              void** randomOut, int* randomLenOut, void** vidOut, int* vidLenOut,
                              char* identityTextOut, int* errorCodeOut, char* messageOut) {
  return plat::Guarded(-1, [&] {
    return IdentifyVid(language, location, cert, certLen, keyData, keyLen, password, idNumber, randomOut,
                       randomLenOut, vidOut, vidLenOut, identityTextOut, errorCodeOut, messageOut);
  });
}

// Call it first with *inOutLen at 0 to learn the size, then again with a buffer. For a 20-byte
// value, 0 becomes 20 and nothing is copied, 16 gives -1 and stays 16, and 64 copies 20 bytes and
// becomes 20. The out pointer must be non-null even in the size call.
UTIL_API int ZRQV_ExtractRandom(const unsigned char* keyData, int keyLen, const char* password, unsigned char* out,
                                int* inOutLen) {
  return plat::Guarded(-1, [&] {
    if (!keyData || keyLen <= 0 || !password || !out || !inOutLen) return -1;
    plat::SecureBytes random;
    if (KeyRandom(keyData, keyLen, password, random) != 0 || random.empty()) return -1;
    if (*inOutLen == 0) {
      *inOutLen = static_cast<int>(random.size());
      return 0;
    }
    if (*inOutLen < static_cast<int>(random.size())) return -1;
    std::memcpy(out, random.data(), random.size());
    *inOutLen = static_cast<int>(random.size());
    return 0;
  });
}

// Bad arguments give -1, while toolkit failures return the toolkit's own code, so callers should
// test for non-zero.
UTIL_API int ZRQV_Envelope(const char* certPem, const char* text, char** hexOut, char* errorText) {
  return plat::Guarded(-1, [&] {
    if (!certPem || !text || !hexOut) return -1;
    KTO_BIN pem = BorrowedBin(certPem, std::strlen(certPem));
    tarvok::OwnedBin cert;
    int rc = KTO_PemToBin(&pem, cert.get());
    if (rc != 0) {
      ZRQV_SetErrCodeMsg(ZRQV_ERR_NO_MEMORY, nullptr, nullptr, errorText);
      return rc;
    }
    KTO_CMS_DATA content{};
    content.kind = KTO_CMS_KIND_MEMORY;
    content.contentType = 1;
    // The content borrows the caller's text without its terminating zero, so text must stay valid
    // until KTO_EnvelopeData returns.
    content.data = BorrowedBin(text, std::strlen(text));
    KTO_CMS_DATA result{};
    result.kind = KTO_CMS_KIND_MEMORY;
    KTO_BIN* recipients[1] = {cert.get()};
    rc = KTO_EnvelopeData(&result, nullptr, KTO_ENV_MODE_CERTIFICATES, 0, 0, nullptr, 8, 1, recipients, 8, &content);
    tarvok::OwnedBin encoded;
    // The result buffer is handed to encoded before rc is tested, so both the error return and the
    // normal path leave its release to one owner.
    encoded.get()->data = result.data.data;
    encoded.get()->length = result.data.length;
    // The recipients array points into cert, so it can be released only after the enveloping call.
    cert.Reset();
    if (rc != 0) {
      const char* why = KTO_GetErrReason(rc, 1);
      if (errorText) plat::FillField(std::span<char>(errorText, 1024), why ? why : "");
      return rc;
    }
    if (encoded.empty()) return 0;
    tarvok::OwnedBin inner;
    int type = 0;
    // The inner content is preferred for the hex text; if decoding fails or yields nothing, the
    // whole encoded message is used instead.
    const bool useInner = KTO_DecodeCMS(inner.get(), &type, encoded.get()) == 0 && !inner.empty();
    const KTO_BIN* shown = useInner ? inner.get() : encoded.get();
    char* hex = nullptr;
    bin2str(shown->data, static_cast<int>(shown->length), &hex);
    if (hex) *hexOut = hex;
    return 0;
  });
}
