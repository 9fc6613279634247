// The handshake carried as text: records as ten hex digits and Base64, two
// round trips ("/hello", "/keyex") through the caller's transport.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "handshake.h"

namespace zrssl {
namespace {

// Bounds one record's text, the whole request and the answer buffer, whose last byte goes to the
// terminator.
constexpr size_t kTextLimit = 8192;

// Takes upper-case digits only, as WriteText prints them: 'B' gives 11, while 'b' is refused.
bool HexDigit(char c, int& v) {
  if (c >= '0' && c <= '9') return v = c - '0', true;
  if (c >= 'A' && c <= 'F') return v = c - 'A' + 10, true;
  return false;
}

// Appends one record as text: 0, or -10 / -15.
int WriteText(ZRSSL_CONTEXT* ctx, const ZRSSL_RECORD& rec, std::string& out) {
  // Four characters for each started group of three bytes, plus a terminator: 100 bytes give 33 *
  // 4 + 5 = 137, room for 136 characters and the NUL.
  std::string b64(rec.payload.size() / 3 * 4 + 5, '\0');
  int n = ZRSSL_Encode_Base64(b64.data(), rec.payload.data(), static_cast<int>(rec.payload.size()));
  if (n <= 0 || 10 + static_cast<size_t>(n) > kTextLimit) return Fail(ctx, kBadArgument);
  char head[11];
  // The length digits count Base64 characters, not payload bytes: 136 characters are written as
  // 0088.
  std::snprintf(head, sizeof head, "%02X%02X%02X%02X%02X", rec.type, rec.version[0], rec.version[1], (n >> 8) & 0xFF,
                n & 0xFF);
  out.append(head, 10);
  out.append(b64.data(), static_cast<size_t>(n));
  return 0;
}

// Reads the next record of the answer text; false with the error set.
bool ReadText(ZRSSL_CONTEXT* ctx, std::string_view& text, ZRSSL_RECORD& rec) {
  if (text.empty()) return Fail(ctx, kMalformed), false;
  int digits[10];
  // The bound is tested before each digit, so a header cut short is malformed rather than read
  // past its end.
  for (size_t i = 0; i < 10; ++i)
    if (i >= text.size() || !HexDigit(text[i], digits[i])) return Fail(ctx, kMalformed), false;
  uint8_t type = static_cast<uint8_t>(digits[0] << 4 | digits[1]);
  if (type < 20 || type > 23) return Fail(ctx, kMalformed), false;
  // Alerts are read in the clear.
  if (type == 21) ctx->decrypt_on = 0;
  size_t count = static_cast<size_t>(digits[6] << 12 | digits[7] << 8 | digits[8] << 4 | digits[9]);
  if (text.size() < 10 + count) return Fail(ctx, kMalformed), false;
  std::string b64(text.substr(10, count));
  int n = count ? ZRSSL_Decode_Base64(ctx->scratch, b64.c_str(), static_cast<int>(count)) : 0;
  if (n <= 0) return Fail(ctx, kMalformed), false;
  rec.type = type;
  rec.version[0] = static_cast<uint8_t>(digits[2] << 4 | digits[3]);
  rec.version[1] = static_cast<uint8_t>(digits[4] << 4 | digits[5]);
  // From here on the length is in decoded bytes, as in a socket record, and no longer the text's
  // character count.
  rec.length[0] = static_cast<uint8_t>(n >> 8);
  rec.length[1] = static_cast<uint8_t>(n);
  rec.payload.assign(ctx->scratch, ctx->scratch + n);
  plat::Wipe(ctx->scratch, static_cast<size_t>(n));
  // A record that ends the text leaves it empty; otherwise header, body and separator are dropped,
  // so the next call starts at the following header.
  if (text.size() == 10 + count) {
    text = {};
  } else if (text[10 + count] == '&') {
    text.remove_prefix(11 + count);
  }
  if (ctx->decrypt_on && OpenRecord(ctx, rec) != 0) return false;
  return true;
}

// The next record must be of type want: alerts give -(100 + description),
// anything else -110.
bool ExpectText(ZRSSL_CONTEXT* ctx, std::string_view& text, ZRSSL_RECORD& rec, uint8_t want) {
  if (!ReadText(ctx, text, rec)) return false;
  if (rec.type == want) return true;
  // An alert needs both its bytes to be reported: description 40 gives -140, a one-byte alert
  // kMalformed.
  Fail(ctx, rec.type == 21 && rec.payload.size() >= 2 ? -(100 + rec.payload[1]) : kMalformed);
  return false;
}

// Starts the request afresh with "SID=id&", or "SID=&" without a kept session, so one string
// serves both round trips.
int SidPrefix(ZRSSL_CONTEXT* ctx, std::string& out) {
  out = "SID=";
  if (ctx->session_id) {
    // The kept id travels as text in a 128-byte field.
    std::string_view sid(reinterpret_cast<const char*>(ctx->session_id->data),
                         static_cast<size_t>(ctx->session_id->size));
    sid = sid.substr(0, sid.find('\0'));
    if (sid.size() > 127) return Fail(ctx, kBadArgument);
    out.append(sid);
  }
  out.push_back('&');
  return 0;
}

// The transport gets no buffer size, so it must keep its answer within kTextLimit bytes. Its
// negative result is handed back unchanged and leaves answer as it was.
int Call(ZRSSL_HttpTransport transport, void* first, void* second, const char* path, const std::string& request,
         std::string& answer) {
  std::string response(kTextLimit, '\0');
  int rc = transport(first, second, path, request.c_str(), response.data());
  if (rc < 0) return rc;
  response[kTextLimit - 1] = '\0';
  answer.assign(response.c_str());
  return 0;
}

// The caller sets decrypt_on first, because ReadText opens the finished record only then.
int Finish(ZRSSL_CONTEXT* ctx, std::string_view& text) {
  ZRSSL_RECORD rec;
  if (!ExpectText(ctx, text, rec, 22)) return ctx->error;
  return CheckServerFinished(ctx, rec.payload);
}

// Takes one round trip when the server resumes the kept session and two otherwise.
int RunHttp(ZRSSL_CONTEXT* ctx, void* first, void* second, ZRSSL_HttpTransport transport) {
  StartHandshake(ctx);
  std::string request;
  if (SidPrefix(ctx, request) != 0) return ctx->error;
  plat::SecureBytes hello = BuildClientHello(ctx);
  if (hello.empty()) return ctx->error;
  if (WriteText(ctx, MakeRecord(ctx, 22, hello), request) != 0) return ctx->error;
  std::string answer;
  if (int rc = Call(transport, first, second, "/hello", request, answer); rc < 0) return Fail(ctx, rc);
  // This is a view into answer, so it has to be set again once the second call refills that
  // string.
  std::string_view text = answer;
  ZRSSL_RECORD rec;
  if (!ExpectText(ctx, text, rec, 22)) return ctx->error;
  bool resume = false;
  if (ProcessFirstFlight(ctx, rec.payload, false, &resume) != 0) return ctx->error;
  if (resume) {
    if (!ExpectText(ctx, text, rec, 20)) return ctx->error;
    // The keys must exist before decrypt_on is set, as the very next record is opened with them.
    if (DeriveKeys(ctx) != 0) return Fail(ctx, kCrypto);
    ctx->decrypt_on = 1;
    return Finish(ctx, text);
  }
  plat::SecureBytes flight;
  if (BuildKeyExchange(ctx, false, flight) != 0) return ctx->error;
  // BuildKeyExchange derives the master secret that the keys come from, so it has to run first.
  if (DeriveKeys(ctx) != 0) return Fail(ctx, kCrypto);
  if (SidPrefix(ctx, request) != 0) return ctx->error;
  const uint8_t one = 1;
  if (WriteText(ctx, MakeRecord(ctx, 22, flight), request) != 0) return ctx->error;
  request.push_back('&');
  if (WriteText(ctx, MakeRecord(ctx, 20, {&one, 1}), request) != 0) return ctx->error;
  request.push_back('&');
  // ProtectRecord does nothing while this is off. Of the three records in this request only the
  // finished one goes through it.
  ctx->encrypt_on = 1;
  plat::SecureBytes fin = BuildFinished(ctx, "CLNT");
  if (fin.empty()) return Fail(ctx, kCrypto);
  ZRSSL_RECORD finRec = MakeRecord(ctx, 22, fin);
  if (ProtectRecord(ctx, finRec) != 0 || WriteText(ctx, finRec, request) != 0) return ctx->error;
  // Each record fits alone; the request as a whole must fit the buffer too.
  if (request.size() + 1 > kTextLimit) return Fail(ctx, kBadArgument);
  if (int rc = Call(transport, first, second, "/keyex", request, answer); rc < 0) return Fail(ctx, rc);
  text = answer;
  if (!ExpectText(ctx, text, rec, 20)) return ctx->error;
  ctx->decrypt_on = 1;
  return Finish(ctx, text);
}

}  // namespace
}  // namespace zrssl

// EndHandshake runs after success, failure and exception alike, but not when the arguments are
// refused. An exception from the handshake is turned into kNoMemory.
ZRSSL_API int ZRSSL_Http_Client(ZRSSL_CONTEXT* ctx, void* first, void* second,
                                           ZRSSL_HttpTransport transport) {
  if (!ctx || !ctx->config || !transport) return zrssl::kBadArgument;
  int rc;
  try {
    rc = zrssl::RunHttp(ctx, first, second, transport);
    if (rc == 0) ctx->completed = std::time(nullptr);
  } catch (...) {
    rc = zrssl::Fail(ctx, zrssl::kNoMemory);
  }
  zrssl::EndHandshake(ctx);
  return rc;
}
