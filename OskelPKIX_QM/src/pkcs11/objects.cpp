// Login and logout, certificate lists, key handles, the random object that
// accompanies a signing key, and deletes of keys and certificates.
#include <plat/guard.h>
#include <plat/secure.h>
#include <tarvok/bin.h>
#include <tarvok/certinfo.h>

#include <cstring>
#include <memory>
#include <string>

#include "frame/frame.h"
#include "pkcs11/filter.h"
#include "pkcs11/p11.h"

namespace oskel::p11 {
// Logs in to a token and finds, lists, writes and deletes its objects. The exported functions
// refuse a null context and pass on to workers that build an attribute template, search or create
// with it, and record failures in the context through Fail. Keys and certificates are found by
// CKA_ID; the random object has none and is found by this label, so writing, reading, deleting and
// importing must all build it here. Login keeps its PIN in the context for the next login until a
// refusal, a cancelled dialog or a logout wipes it.
std::string RandomLabel(std::span<const uint8_t> id) { return "R4VID=" + LowerHex(id); }

namespace {

constexpr char kRandomApplication[] = "Brenmoor PKI Application";

// Returns what the callback answered when it was asked and the login succeeded, and 0 when nobody
// had to be asked: no login required, a PIN already in the context, or a cloud token.
int Login(KTO_PKCS11_CTX* ctx, void* arg, KTO_PKCS11_PIN_CALLBACK callback) {
  CK_FUNCTION_LIST* f = Functions(ctx);
  if (!f) return Fail(ctx, KTO_PKCS11_ERR_INVALID_INPUT);
  CK_TOKEN_INFO info{};
  if (Call(f->C_GetTokenInfo, ctx->slotID, &info) != CKR_OK) return Fail(ctx, KTO_PKCS11_ERR_NO_TOKEN);
  if (!(info.flags & CKF_LOGIN_REQUIRED)) return 0;
  bool cloud = IsCloud(*ctx);
  int asked = 0;
  if (!ctx->szPin[0] && !cloud) {
    if (!callback) return -1;
    // The callback is offered one byte less than the buffer, and the next line sets that last
    // byte, so the PIN is terminated whatever the callback wrote.
    asked = callback(arg, ctx->szPin, static_cast<int>(sizeof ctx->szPin) - 1);
    ctx->szPin[sizeof ctx->szPin - 1] = 0;
    if (asked == -1) {
      plat::Wipe(ctx->szPin, sizeof ctx->szPin);  // whatever a cancelled dialog left there
      return Fail(ctx, KTO_PKCS11_ERR_PIN_CANCELLED);
    }
  }
  CK_RV rv;
  if (cloud) {
    // The cloud PIN stays in this local and is never copied to szPin, so the context holds nothing
    // to reuse or wipe for it.
    plat::SecureString pin = CloudUserPin();
    rv = Call(f->C_Login, ctx->hSession, CK_USER_TYPE{CKU_USER}, reinterpret_cast<CK_UTF8CHAR*>(pin.data()),
              static_cast<CK_ULONG>(pin.size()));
  } else {
    rv = Call(f->C_Login, ctx->hSession, CK_USER_TYPE{CKU_USER}, reinterpret_cast<CK_UTF8CHAR*>(ctx->szPin),
              static_cast<CK_ULONG>(strnlen(ctx->szPin, sizeof ctx->szPin)));
  }
  // PKCS #11 shares the login state among an application's sessions with a token, so an earlier
  // login through another session is no error here.
  if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN || rv == CKR_USER_ANOTHER_ALREADY_LOGGED_IN) return asked;
  // A refused PIN leaves the context: the next login asks again instead of
  // sending the same PIN and spending another of the token's tries.
  plat::Wipe(ctx->szPin, sizeof ctx->szPin);
  return Fail(ctx, static_cast<long>(rv));
}

// Holds the caller's pointers without copying them, so it is valid only during the call that built
// it.
struct Filter {
  int mode;
  const KTO_PKCS11_ISSUER_NODE* issuers;
  const char* caText;
};

// A certificate that states no usage fits every request, and a usage other than 1 or 2, such as 0,
// accepts all. FindOlder in the import decides the other way and passes over a certificate without
// usage.
bool UsageFits(const KTO_CERT_INFO& info, int usage) {
  if (!info.keyUsage[0]) return true;
  if (usage == 1) return strstr(info.keyUsage, "digitalSignature") != nullptr;
  if (usage == 2) return strstr(info.keyUsage, "keyEncipherment") != nullptr;
  return true;
}

int GetCertList(KTO_PKCS11_CTX* ctx, int usage, const Filter* filter, KTO_BIN_LIST** certs, KTO_BIN_LIST** ids) {
  if (!Functions(ctx) || !certs || !ids) return Fail(ctx, KTO_PKCS11_ERR_INVALID_INPUT);
  // Results are gathered here and reach the caller's lists only after the whole search succeeded;
  // on an early return the destructor frees them and the caller's lists stay as they were.
  struct Lists {
    KTO_BIN_LIST* certs = nullptr;
    KTO_BIN_LIST* ids = nullptr;
    ~Lists() {
      KTO_BIN_LIST_Free(certs);
      KTO_BIN_LIST_Free(ids);
    }
  } found;
  auto info = std::make_unique<KTO_CERT_INFO>();
  // Both lists grow at their ends without a walk: a token of many objects
  // lists them in time linear in their number.
  tarvok::BinListAppender certsEnd(&found.certs), idsEnd(&found.ids);
  Template t;
  t.AddUlong(CKA_CLASS, CKO_CERTIFICATE);
  long rv = ForEachObject(ctx, t, [&](CK_OBJECT_HANDLE h, bool&) -> long {
    Attrs a = MakeAttrs({CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE, CKA_LABEL, CKA_CERTIFICATE_TYPE,
                         CKA_TRUSTED, CKA_SUBJECT, CKA_ID, CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_VALUE});
    // A read error ends the listing as a failure, whereas the objects turned away below are merely
    // left out.
    if (long r = GetAttributes(ctx, h, a)) return r;
    std::span<const uint8_t> value = ValueOf(a, CKA_VALUE), id = ValueOf(a, CKA_ID);
    // An entry without identifier could not be paired with its key, so it is not listed.
    if (value.empty() || id.empty() || ValueOf(a, CKA_SUBJECT).empty()) return 0;
    if (KTO_ExtractCertInfo(0, nullptr, value.data(), static_cast<int>(value.size()), 1, info.get()) != 0) return 0;
    if (!UsageFits(*info, usage)) return 0;
    if (filter && !isAcceptableCert(filter->mode, filter->issuers, filter->caText, value.data(),
                                    static_cast<int>(value.size())))
      return 0;
    tarvok::OwnedBin v(value), i(id);
    // Each certificate is added together with its identifier, so the same position in both lists
    // belongs to the same object. If the second addition fails, the uneven lists are discarded
    // with found.
    if (certsEnd.Add(v.get()) != 0) return KTO_PKCS11_ERR_MEMORY;
    if (idsEnd.Add(i.get()) != 0) return KTO_PKCS11_ERR_MEMORY;
    return 0;
  });
  if (rv != 0) return Fail(ctx, rv);
  // The lists found go to the ends of the caller's as they are.
  tarvok::BinListAppender(certs).Splice(&found.certs);
  tarvok::BinListAppender(ids).Splice(&found.ids);
  return 0;
}

int KeyHandle(KTO_PKCS11_CTX* ctx, CK_OBJECT_CLASS cls, const unsigned char* id, int idLength,
              CK_OBJECT_HANDLE* handle) {
  if (!Functions(ctx) || !handle || ByteSpan(id, idLength).empty()) return Fail(ctx, KTO_PKCS11_ERR_INVALID_INPUT);
  Template t;
  t.AddUlong(CKA_CLASS, cls);
  t.Add(CKA_ID, ByteSpan(id, idLength));
  CK_OBJECT_HANDLE h = 0;
  // A search without a match succeeds and leaves h at 0, hence the separate test on the next line.
  // The caller's handle is written only on success.
  if (long rv = FindObject(ctx, t, &h)) return Fail(ctx, rv);
  if (!h) return Fail(ctx, KTO_PKCS11_ERR_NO_OBJECT);
  *handle = h;
  return 0;
}

// Adds an object without looking for an earlier one of the same label; a caller that replaces a
// random must find the old object before this call, as the import does.
int PutRandom(KTO_PKCS11_CTX* ctx, std::span<const uint8_t> id, std::span<const uint8_t> random) {
  CK_FUNCTION_LIST* f = Functions(ctx);
  if (!f || id.empty()) return Fail(ctx, KTO_PKCS11_ERR_INVALID_INPUT);
  Template t;
  t.AddUlong(CKA_CLASS, CKO_DATA);
  t.AddBool(CKA_TOKEN, true);
  // A private object can only be created and read while the user is logged in.
  t.AddBool(CKA_PRIVATE, true);
  // The object cannot be changed later, so a new value means a new object and the removal of the
  // old.
  t.AddBool(CKA_MODIFIABLE, false);
  t.AddText(CKA_LABEL, RandomLabel(id));
  t.Add(CKA_VALUE, random);
  t.AddText(CKA_APPLICATION, kRandomApplication);
  CK_OBJECT_HANDLE h = 0;
  CK_RV rv = Call(f->C_CreateObject, ctx->hSession, t.data(), t.size(), &h);
  return rv == CKR_OK ? 0 : Fail(ctx, static_cast<long>(rv));
}

int GetRandom(KTO_PKCS11_CTX* ctx, std::span<const uint8_t> id, unsigned char** out, int* outLength) {
  if (!Functions(ctx) || id.empty() || !out || !outLength) return Fail(ctx, KTO_PKCS11_ERR_INVALID_INPUT);
  Template t;
  t.AddUlong(CKA_CLASS, CKO_DATA);
  t.AddText(CKA_LABEL, RandomLabel(id));
  CK_OBJECT_HANDLE h = 0;
  if (long rv = FindObject(ctx, t, &h)) return Fail(ctx, rv);
  if (!h) return Fail(ctx, KTO_PKCS11_ERR_NO_OBJECT);
  Attrs a = MakeAttrs({CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE, CKA_LABEL, CKA_APPLICATION,
                       CKA_OBJECT_ID, CKA_VALUE});
  // An object whose attributes cannot be read, or whose value is empty, gives 0 with out and
  // outLength untouched. Callers should set both beforehand to tell this from a value.
  if (GetAttributes(ctx, h, a) != 0) return 0;
  std::span<const uint8_t> value = ValueOf(a, CKA_VALUE);
  if (value.empty()) return 0;
  // The caller receives its own copy, since value only views the attributes held in a.
  unsigned char* copy = ToolkitCopy(value);
  if (!copy) return Fail(ctx, KTO_PKCS11_ERR_MEMORY);
  *out = copy;
  *outLength = static_cast<int>(value.size());
  return 0;
}

int DelRandom(KTO_PKCS11_CTX* ctx, std::span<const uint8_t> id) {
  if (!Functions(ctx) || id.empty()) return Fail(ctx, KTO_PKCS11_ERR_INVALID_INPUT);
  Template t;
  t.AddUlong(CKA_CLASS, CKO_DATA);
  t.AddText(CKA_LABEL, RandomLabel(id));
  long rv = DeleteObject(ctx, t);
  return rv == 0 ? 0 : Fail(ctx, rv);
}

// Works in two ways: a non-zero handle destroys just that object and ignores id and subjectDN,
// while handle 0 looks for the private and then the public key by identifier.
int DeleteKey(KTO_PKCS11_CTX* ctx, CK_OBJECT_HANDLE key, std::span<const uint8_t> id, const char* subjectDN) {
  CK_FUNCTION_LIST* f = Functions(ctx);
  if (!f) return Fail(ctx, KTO_PKCS11_ERR_INVALID_INPUT);
  if (key != 0) {
    CK_RV rv = Call(f->C_DestroyObject, ctx->hSession, key);
    return rv == CKR_OK ? 0 : Fail(ctx, static_cast<long>(rv));
  }
  // With neither handle nor identifier there is nothing to delete, which counts as success.
  if (id.empty()) return 0;
  for (CK_OBJECT_CLASS cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
    Template t;
    t.AddUlong(CKA_CLASS, cls);
    t.Add(CKA_ID, id);
    CK_OBJECT_HANDLE h = 0;
    if (long rv = FindObject(ctx, t, &h)) return Fail(ctx, rv);
    // A missing half is no error, so a lone public key can still be removed.
    if (!h) continue;
    // The holder is compared only when the caller names one. A key that carries no subject cannot
    // be compared and is deleted on its identifier alone.
    if (subjectDN && *subjectDN) {
      Attrs a = MakeAttrs({CKA_SUBJECT});
      if (long rv = GetAttributes(ctx, h, a)) return Fail(ctx, rv);
      std::span<const uint8_t> subject = ValueOf(a, CKA_SUBJECT);
      if (!subject.empty() && !CompareDN(subjectDN, subject)) continue;  // another holder's key stays
    }
    CK_RV rv = Call(f->C_DestroyObject, ctx->hSession, h);
    if (rv != CKR_OK) return Fail(ctx, static_cast<long>(rv));
  }
  return 0;
}

// Stops at the first failure, so later classes and the random object then remain. The identifier
// must not be empty; KTO_PKCS11_DeleteCertKey checks that before calling.
int DeleteSet(KTO_PKCS11_CTX* ctx, std::span<const uint8_t> id, bool withRandom) {
  for (CK_OBJECT_CLASS cls : {CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
    Template t;
    t.AddUlong(CKA_CLASS, cls);
    t.Add(CKA_ID, id);
    if (long rv = DeleteObject(ctx, t)) return Fail(ctx, rv);
  }
  return withRandom ? DelRandom(ctx, id) : 0;
}

}  // namespace
}  // namespace oskel::p11

using namespace oskel::p11;

OSKEL_API int KTO_PKCS11_Login(KTO_PKCS11_CTX* ctx, void* arg, KTO_PKCS11_PIN_CALLBACK callback) {
  if (!ctx) return -1;
  return plat::Guarded(-1, [&] { return Login(ctx, arg, callback); });
}

OSKEL_API int KTO_PKCS11_Logout(KTO_PKCS11_CTX* ctx) {
  // Logged out, or not logged in at all: either way the PIN is not kept.
  if (ctx) plat::Wipe(ctx->szPin, sizeof ctx->szPin);
  CK_FUNCTION_LIST* f = Functions(ctx);
  if (!f) return ctx ? Fail(ctx, KTO_PKCS11_ERR_INVALID_INPUT) : -1;
  // A module without a logout function has nothing to end, and the PIN is wiped already.
  if (!f->C_Logout) return 0;
  // A refusal by the token, for instance because nobody was logged in, is still reported as a
  // failure.
  CK_RV rv = f->C_Logout(ctx->hSession);
  return rv == CKR_OK ? 0 : Fail(ctx, static_cast<long>(rv));
}

OSKEL_API int KTO_PKCS11_GetCertList(KTO_PKCS11_CTX* ctx, int usage, KTO_BIN_LIST** certs, KTO_BIN_LIST** ids) {
  if (!ctx) return -1;
  return plat::Guarded(-1, [&] { return GetCertList(ctx, usage, nullptr, certs, ids); });
}

OSKEL_API int KTO_PKCS11_GetAcceptableCertList(KTO_PKCS11_CTX* ctx, int mode, const KTO_PKCS11_ISSUER_NODE* issuers,
                                               const char* caText, int usage, KTO_BIN_LIST** certs,
                                               KTO_BIN_LIST** ids) {
  if (!ctx) return -1;
  // Lives on this stack frame, which is enough because the listing finishes before the function
  // returns.
  Filter filter{mode, issuers, caText};
  return plat::Guarded(-1, [&] { return GetCertList(ctx, usage, &filter, certs, ids); });
}

// The unnamed int is accepted and ignored, here and in KTO_PKCS11_GetPubKeyHandle.
OSKEL_API int KTO_PKCS11_GetPrivKeyHandle(KTO_PKCS11_CTX* ctx, const unsigned char* id, int idLength, int,
                                          CK_OBJECT_HANDLE* handle) {
  if (!ctx) return -1;
  return plat::Guarded(-1, [&] { return KeyHandle(ctx, CKO_PRIVATE_KEY, id, idLength, handle); });
}

OSKEL_API int KTO_PKCS11_GetPubKeyHandle(KTO_PKCS11_CTX* ctx, const unsigned char* id, int idLength, int,
                                         CK_OBJECT_HANDLE* handle) {
  if (!ctx) return -1;
  return plat::Guarded(-1, [&] { return KeyHandle(ctx, CKO_PUBLIC_KEY, id, idLength, handle); });
}

OSKEL_API int KTO_PKCS11_PutRandom(KTO_PKCS11_CTX* ctx, const unsigned char* id, int idLength,
                                   const unsigned char* random, int randomLength) {
  if (!ctx) return -1;
  return plat::Guarded(-1, [&] { return PutRandom(ctx, ByteSpan(id, idLength), ByteSpan(random, randomLength)); });
}

OSKEL_API int KTO_PKCS11_GetRandom(KTO_PKCS11_CTX* ctx, const unsigned char* id, int idLength, unsigned char** random,
                                   int* randomLength) {
  if (!ctx) return -1;
  return plat::Guarded(-1, [&] { return GetRandom(ctx, ByteSpan(id, idLength), random, randomLength); });
}

OSKEL_API int KTO_PKCS11_DelRandom(KTO_PKCS11_CTX* ctx, const unsigned char* id, int idLength) {
  if (!ctx) return -1;
  return plat::Guarded(-1, [&] { return DelRandom(ctx, ByteSpan(id, idLength)); });
}

OSKEL_API int KTO_PKCS11_DeleteKey(KTO_PKCS11_CTX* ctx, CK_OBJECT_HANDLE key, const unsigned char* id, int idLength,
                                   const char* subjectDN) {
  if (!ctx) return -1;
  return plat::Guarded(-1, [&] { return DeleteKey(ctx, key, ByteSpan(id, idLength), subjectDN); });
}

OSKEL_API int KTO_PKCS11_DeleteCertKey(KTO_PKCS11_CTX* ctx, int, const unsigned char* signId, int signIdLength,
                                       const unsigned char* kmId, int kmIdLength) {
  if (!ctx) return -1;
  return plat::Guarded(-1, [&] {
    if (!Functions(ctx)) return Fail(ctx, KTO_PKCS11_ERR_INVALID_INPUT);
    // The signing set goes first and takes its random object along; the key management set below
    // is deleted without one. An identifier not given skips its set, and a failure here leaves the
    // key management set in place.
    if (!ByteSpan(signId, signIdLength).empty() && DeleteSet(ctx, ByteSpan(signId, signIdLength), true) != 0) return -1;
    if (!ByteSpan(kmId, kmIdLength).empty() && DeleteSet(ctx, ByteSpan(kmId, kmIdLength), false) != 0) return -1;
    return 0;
  });
}

OSKEL_API int KTO_PKCS11_GetCertKey(void) { return 0; }
