// Signatures through the mobile-relay library: the signing use (one session
// per signature), the log-in use (the library stays loaded for the log-in
// signature the caller asks for later) and closing that library.
#include <NimbraCertMng_QM.h>
#include <SelectUserCertState.h>
#include <plat/late_call.h>
#include <plat/guard.h>
#include <plat/module.h>
#include <plat/secure.h>
#include <plat/text.h>
#include <tarvok/common.h>
#include <tarvok/mem.h>

#include <cstring>

#include "binding/binding.h"
#include "helpers/failure.h"
#include "mobile/phone_library.h"
#include "mobile/phone_outputs.h"
#include "mobile/session_tables.h"
#include "records/alloc.h"

namespace certmng::mobile {
namespace {

constexpr size_t kRandomRoom = 40;  // pRandom's size, with room for a terminator

// The relay's own code and message to the caller.
int Pass(const XcResult& r, int result, int* code, char* text) {
  // Both outputs are optional, but text, when given, must have room for 1024 bytes.
  if (code) *code = r.code;
  if (text) plat::FillField({text, 1024}, plat::FieldText(r.message, 1024));
  return result;
}

// Gives a relay record back once, whatever path is taken.
struct Record {
  // Starts zeroed, so the destructor has a defined record to hand to XcClose even if the relay
  // call fills nothing.
  XcResult r{};
  XcCloseFn* close;
  explicit Record(XcCloseFn* c) : close(c) {}
  ~Record() {
    if (close) close(&r);
  }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
};

// Replaces a record's value block with a copy of the relay's.
bool Keep(KTO_BIN* to, const KTO_BIN* from) {
  // The old value is wiped before its memory is released, and the block is emptied before the new
  // allocation, so a failed Alloc leaves an empty block and no dangling pointer. An empty source
  // counts as success and just clears the target; a null target is a failure.
  if (!to) return false;
  if (to->data) {
    plat::Wipe(to->data, to->length);
    certmng::Release(to->data);
  }
  to->data = nullptr;
  to->length = 0;
  if (!from || !from->data || !from->length) return true;
  to->data = static_cast<unsigned char*>(Alloc(from->length));
  if (!to->data) return false;
  std::memcpy(to->data, from->data, from->length);
  to->length = from->length;
  return true;
}

// Null when the state, its pointer or the record behind it is missing, so callers need one check.
CertKeyDerData* RecordOf(SelectUserCertState* state) {
  return state && state->ppCertKeyDerData ? *state->ppCertKeyDerData : nullptr;
}

// Runs one complete signature: load the relay, open a session, sign, copy the blocks into the
// caller's record, then close everything. A refusal by the relay itself returns -2 with its own
// code and message; failures found here go through ReportFailure.
int Sign(int arg, SelectUserCertState* state, int* code, char* text) {
  CertKeyDerData* d = RecordOf(state);
  if (!d || (state->mobiSignMode != 1 && state->mobiSignMode != 2))
    return ReportFailure(CERTMNG_ERR_INVALID_ARGUMENT, code, text);
  if (!Bind(kKindRelay)) return ReportFailure(CERTMNG_ERR_PHONE_LIBRARY, code, text);
  // Declared before the two records so that it is destroyed last: signature and session are closed
  // through XcClose while the library holding that function is still loaded.
  struct Unbind {
    ~Unbind() { mobile::Release(); }
  } unbind;
  const RelayEntries& e = Relay();
  XcGetSignatureFn* sign = state->mobiSignMode == 1 ? e.XcGetSignature : e.XcGetSignatureChain;
  // Mode 2 needs the chain export, which Bind accepts as missing, so the pointer can be null here
  // although binding succeeded.
  if (!sign) return ReportFailure(CERTMNG_ERR_PHONE_LIBRARY, code, text);

  Record session(e.XcClose);
  // Signing takes entry 1 of the relay's session table; LogIn takes entry 0.
  e.XcInitEx(&session.r, 1, state->relayOption, state->xaddr, (*TableOf(kKindRelay))[1].dataA, arg);
  if (session.r.code < 1) return Pass(session.r, -2, code, text);

  const char* second = state->htmlBodyCopy;
  bool hasSecond = second && *second;
  // Bit 0 announces a second text. Mode 1 gives 2 alone and 3 with a second text; mode 2 gives 18
  // and 19.
  int flags = (state->mobiSignMode == 1 ? 2 : 18) | (hasSecond ? 1 : 0);
  const char* data = state->mobiSignData ? state->mobiSignData : "";
  Record signature(e.XcClose);
  sign(&signature.r, &session.r, flags, data, int(std::strlen(data)), hasSecond ? second : nullptr,
       hasSecond ? int(std::strlen(second)) : 0, arg);
  // Unlike the session, where a code below 1 fails, a signature code of 0 is accepted.
  if (signature.r.code < 0) return Pass(signature.r, -2, code, text);

  if (int failed = TakeSignature(signature.r, d)) return ReportFailure(failed, code, text);
  return 0;
}

// Opens a log-in session and keeps its first block. On success the library stays loaded and its
// handle goes out through relayModuleOut, for ZRQV_GetSignatureMobiSign and finally
// ZRQV_CloseSignatureMobiSign.
int LogIn(int arg, SelectUserCertState* state, int* code, char* text) {
  CertKeyDerData* d = RecordOf(state);
  if (!d) return ReportFailure(CERTMNG_ERR_INVALID_ARGUMENT, code, text);
  if (!Bind(kKindRelay)) return ReportFailure(CERTMNG_ERR_PHONE_LIBRARY, code, text);
  if (state->relayModuleOut) *state->relayModuleOut = PhoneModule();
  const RelayEntries& e = Relay();
  int result = 0;
  {
    // The inner scope closes this record before the failure path below can unload the library that
    // XcClose lives in.
    Record session(e.XcClose);
    e.XcInitLoginEx(&session.r, 1, state->relayOption, state->xaddr, (*TableOf(kKindRelay))[0].dataA, arg);
    if (session.r.code <= 0)
      result = Pass(session.r, -2, code, text);
    else if (!Keep(d->pRelayResult1, session.r.result1)) result = ReportFailure(CERTMNG_ERR_NO_MEMORY, code, text);
  }
  if (result != 0) {
    // The handle already given out is taken back, since the release below makes it stale.
    if (state->relayModuleOut) *state->relayModuleOut = 0;
    mobile::Release();
  }
  return result;
}

}  // namespace

int TakeSignature(const XcResult& signature, CertKeyDerData* d) {
  // pRandom holds 40 bytes: a longer random value is refused, never cut or overrun.
  const KTO_BIN* random = signature.result2;
  size_t randomLength = random && random->data ? random->length : 0;
  // At most 39 bytes pass; 40 would leave no room for the terminator. The check comes before the
  // copies, so a refused value leaves the caller's record unchanged.
  if (randomLength > kRandomRoom - 1 || !d->pRandom) return CERTMNG_ERR_PHONE_READ;
  if (!Keep(d->pRelayResult1, signature.result1) || !Keep(d->pRelayRandom, random) ||
      !Keep(d->pRelaySig, signature.result3))
    return CERTMNG_ERR_NO_MEMORY;
  // The random value and its length are written only after all three blocks are copied. Wiping the
  // full 40 bytes first keeps the tail of a longer earlier value from remaining behind a shorter
  // one.
  plat::Wipe(d->pRandom, kRandomRoom);
  if (randomLength) std::memcpy(d->pRandom, random->data, randomLength);
  d->nRandomLen = int32_t(randomLength);
  return 0;
}

}  // namespace certmng::mobile

using namespace certmng;

CERTMNG_API int MPhoneMobiSign_USAGE_SIGN(int arg, SelectUserCertState* state, int, int* code, char* text) {
  return plat::Guarded(-1, [&] { return mobile::Sign(arg, state, code, text); });
}

CERTMNG_API int MPhoneMobiSign_USAGE_LOGIN(int arg, SelectUserCertState* state, int, int* code, char* text) {
  return plat::Guarded(-1, [&] { return mobile::LogIn(arg, state, code, text); });
}

// Looks the exports up in the module it is given, not in the bound table, so it also works with a
// handle that Bind did not load.
CERTMNG_API int ZRQV_GetSignatureMobiSign(HMODULE relay, const unsigned char* data, int length,
                                          unsigned char** signature, int* signatureLength, int* code, char* text) {
  return plat::Guarded(-1, [&] {
    if (!relay || length < 0 || (length && !data)) return ReportFailure(CERTMNG_ERR_INVALID_ARGUMENT, code, text);
    auto* sign = plat::ExportOf<mobile::XcGetSignatureLoginFn>(relay, "XcGetSignatureLogin");
    auto* close = plat::ExportOf<mobile::XcCloseFn>(relay, "XcClose");
    if (!sign || !close) return ReportFailure(CERTMNG_ERR_PHONE_LIBRARY, code, text);
    KTO_BIN in{uint32_t(length), const_cast<unsigned char*>(data)};
    mobile::Record out(close);
    sign(&out.r, 1, &in, 0, 0);
    // The relay's refusal is returned as -1 here, where Sign and LogIn use -2.
    if (out.r.code < 1) return mobile::Pass(out.r, -1, code, text);
    const KTO_BIN* sig = out.r.result3;
    // An empty signature still returns 0 and leaves both outputs untouched, so the caller should
    // set them beforehand.
    if (sig && sig->data && sig->length) {
      if (!signature || !signatureLength) return ReportFailure(CERTMNG_ERR_INVALID_ARGUMENT, code, text);
      // The relay's block goes back with XcClose on return, so the caller gets its own copy from
      // KTO_malloc and must free it.
      auto* copy = static_cast<unsigned char*>(KTO_malloc(sig->length));
      if (!copy) return ReportFailure(CERTMNG_ERR_NO_MEMORY, code, text);
      std::memcpy(copy, sig->data, sig->length);
      *signature = copy;
      *signatureLength = int(sig->length);
    }
    return 0;
  });
}

CERTMNG_API int ZRQV_GetLibSignatureMobiSign(HMODULE* out, const char* file) {
  return plat::Guarded(0, [&] {
    // The handle in out is the only sign of the outcome; the return value is 0 with or without it.
    if (out) *out = qvCertMng_load_library(file);
    return 0;
  });
}

// Freeing the bound module directly would leave its handle in place, and the next Bind would free
// it a second time; a handle from elsewhere is simply freed.
CERTMNG_API int ZRQV_CloseSignatureMobiSign(HMODULE relay) {
  return plat::Guarded(-1, [&] {
    if (!relay) return -1;
    // The bound relay's entry points are forgotten with it.
    if (relay == mobile::PhoneModule())
      mobile::Release();
    else
      FreeLibrary(relay);
    return 0;
  });
}
