// Digests of the page's data as hex or Base64.
#include <OskelPKIX_QM.h>
#include <oskel/crypto.h>
#include <plat/guard.h>
#include <tarvok/bin.h>

#include <cstring>
#include <string>

#include "qv_common/errors.h"
#include "signing/steps.h"
#include "verify/decode.h"

namespace qvcs::verify {
namespace {

struct DigestRow {
  int type, toolkitId;
};
// The page's digest numbers and the toolkit's ids.
constexpr DigestRow kDigests[] = {{0, 1}, {1, 2}, {2, 3}, {3, 5}, {4, 4}, {10, 6}, {11, 7}, {12, 8}};

// Gives 0 for a number without a row, such as 5; no row has 0 as its id, so the two can't be
// confused. Numbers and ids don't run in step: 3 gives 5, while 4 gives 4.
int ToolkitDigest(int type) {
  for (const auto& row : kDigests)
    if (row.type == type) return row.toolkitId;
  return 0;
}

int HashDataEx(QVSession* s, const unsigned char* data, int length, int type, char** out, int* outLen) {
  // Code 0 goes in first, so a code left by an earlier call isn't read as this call's result.
  StoreErrorCodeMsg(s, 0, {});
  const int id = ToolkitDigest(type);
  if (id == 0) {
    sign::Fail(s, kErrUnknownKind);
    return sign::kFail;
  }
  // A negative length counts as 0, so the digest is taken over empty input.
  KTO_BIN in{static_cast<uint32_t>(length > 0 ? length : 0), const_cast<unsigned char*>(data)};
  tarvok::OwnedBin digest;
  if (int rc = KTO_Hash(digest.get(), &in, id); rc != 0) {
    const char* reason = KTO_GetErrReason(rc, 1);
    sign::FailSign(s, rc, reason ? reason : "");
    return sign::kFail;
  }
  const std::string hex = sign::EncodeBytes(digest.get()->data, digest.get()->length, false);
  if (hex.empty() || sign::HandOut(hex, out, outLen) != 0) return sign::kFail;
  return sign::kOk;
}

}  // namespace
}  // namespace qvcs::verify

using namespace qvcs;

QVCS_API int QV_HashDataEx(QVSession* session, const unsigned char* data, int length, int type, char** out,
                           int* outLen) {
  if (out) *out = nullptr;
  if (outLen) *outLen = 0;
  if (!session || !out || !outLen) return sign::kFail;
  return plat::Guarded(sign::kFail, [&] { return verify::HashDataEx(session, data, length, type, out, outLen); });
}

QVCS_API int QV_HashData(QVSession* session, const char* text, int type, char** out, int* outLen) {
  // strlen stops at the first NUL, so data with zero bytes inside needs QV_HashDataEx and its
  // explicit length; null text is passed on with length 0.
  const int length = text ? static_cast<int>(std::strlen(text)) : 0;
  return QV_HashDataEx(session, reinterpret_cast<const unsigned char*>(text), length, type, out, outLen);
}

// Takes the digest through its hex form: 20 bytes arrive as 40 hex characters, are decoded back
// and leave as 28 Base64 characters.
QVCS_API int QV_HashDataBase64(QVSession* session, const char* text, int type, char** out, int* outLen) {
  char* hex = nullptr;
  int hexLen = 0;
  if (QV_HashData(session, text, type, &hex, &hexLen) != 0) return sign::kFail;
  return plat::Guarded(sign::kFail, [&] {
    const std::vector<unsigned char> bytes = verify::DecodeHex(hex, hexLen);
    // bytes holds its own copy, so the hex can go before the checks that may return early.
    QV_Free(hex);
    if (bytes.empty()) return sign::kFail;
    const std::string b64 = sign::EncodeBytes(bytes.data(), bytes.size(), true);
    if (b64.empty() || sign::HandOut(b64, out, outLen) != 0) return sign::kFail;
    return sign::kOk;
  });
}
