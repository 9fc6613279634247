// The handshake over the caller's socket: one record per flight, as the
// server sends them.
#include <ctime>

#include "handshake.h"

namespace zrssl {
namespace {

// A record that must be of type want; alerts give -(100 + description), any
// other type -110 (with an alert of 10 when alertOnWrongType).
bool Expect(ZRSSL_CONTEXT* ctx, ZRSSL_RECORD& rec, uint8_t want, bool alertOnWrongType) {
  if (!ReadRecord(ctx, rec)) return false;
  if (rec.type == want) return true;
  if (rec.type == 21) {
    Fail(ctx, rec.payload.size() >= 2 ? -(100 + rec.payload[1]) : kMalformed);
  } else if (alertOnWrongType) {
    SendAlert(ctx, 2, 10);
  } else {
    Fail(ctx, kMalformed);
  }
  return false;
}

int SendHandshake(ZRSSL_CONTEXT* ctx, std::span<const uint8_t> messages) {
  ZRSSL_RECORD rec = MakeRecord(ctx, 22, messages);
  if (ProtectRecord(ctx, rec) != 0) return ctx->error;
  return WriteRecord(ctx, rec) == 1 ? 0 : ctx->error;
}

int SendChangeCipherSpec(ZRSSL_CONTEXT* ctx) {
  const uint8_t one = 1;
  ZRSSL_RECORD rec = MakeRecord(ctx, 20, {&one, 1});
  if (WriteRecord(ctx, rec) != 1) return ctx->error;
  ctx->encrypt_on = 1;
  return 0;
}

int SendFinished(ZRSSL_CONTEXT* ctx) {
  plat::SecureBytes fin = BuildFinished(ctx, "CLNT");
  if (fin.empty()) return Fail(ctx, kCrypto);
  return SendHandshake(ctx, fin);
}

int Resume(ZRSSL_CONTEXT* ctx) {
  if (DeriveKeys(ctx) != 0) return SendAlert(ctx, 2, 40), ctx->error;
  ZRSSL_RECORD rec;
  if (!Expect(ctx, rec, 20, true)) return ctx->error;
  ctx->decrypt_on = 1;
  if (!Expect(ctx, rec, 22, true)) return ctx->error;
  if (CheckServerFinished(ctx, rec.payload) != 0) return ctx->error;
  if (SendChangeCipherSpec(ctx) != 0 || SendFinished(ctx) != 0) return ctx->error;
  return 0;
}

int Full(ZRSSL_CONTEXT* ctx) {
  plat::SecureBytes flight;
  if (BuildKeyExchange(ctx, true, flight) != 0) return ctx->error;
  if (SendHandshake(ctx, flight) != 0) return ctx->error;
  if (DeriveKeys(ctx) != 0) return SendAlert(ctx, 2, 40), ctx->error;
  if (SendChangeCipherSpec(ctx) != 0 || SendFinished(ctx) != 0) return ctx->error;
  ZRSSL_RECORD rec;
  if (!Expect(ctx, rec, 20, false)) return ctx->error;
  ctx->decrypt_on = 1;
  if (!Expect(ctx, rec, 22, false)) return ctx->error;
  return CheckServerFinished(ctx, rec.payload);
}

int Run(ZRSSL_CONTEXT* ctx) {
  StartHandshake(ctx);
  plat::SecureBytes hello = BuildClientHello(ctx);
  if (hello.empty()) return ctx->error;
  if (SendHandshake(ctx, hello) != 0) return ctx->error;
  ZRSSL_RECORD rec;
  if (!ReadRecord(ctx, rec)) return ctx->error;
  if (rec.type == 21) return Fail(ctx, rec.payload.size() >= 2 ? -(100 + rec.payload[1]) : kMalformed);
  if (rec.type != 22) return SendAlert(ctx, 2, 10), ctx->error;
  bool resume = false;
  if (ProcessFirstFlight(ctx, rec.payload, true, &resume) != 0) return ctx->error;
  int rc = resume ? Resume(ctx) : Full(ctx);
  if (rc != 0) return Fail(ctx, rc);
  ctx->completed = std::time(nullptr);
  return 0;
}

}  // namespace
}  // namespace zrssl

ZRSSL_API int ZRSSL_Client(ZRSSL_CONTEXT* ctx) {
  if (!ctx || !ctx->config) return zrssl::kBadArgument;
  int rc;
  try {
    rc = zrssl::Run(ctx);
  } catch (...) {
    rc = zrssl::Fail(ctx, zrssl::kNoMemory);
  }
  zrssl::EndHandshake(ctx);
  return rc;
}
