// The handshake steps that the socket and the text forms share.
#pragma once
#include <span>
#include <vector>

#include "context.h"

namespace zrssl {

struct Message {
  uint8_t type;
  std::span<const uint8_t> body;
  std::span<const uint8_t> whole;  // type, length and body, as the digests take it
};

// At most five messages in one record; -110 for more or a malformed one.
int SplitMessages(ZRSSL_CONTEXT* ctx, std::span<const uint8_t> payload, std::vector<Message>& out);
// Clears the switches, resumption flag, error; starts the running digests.
void StartHandshake(ZRSSL_CONTEXT* ctx);
// The client hello message (also entered into the running digests), or empty with the error set.
plat::SecureBytes BuildClientHello(ZRSSL_CONTEXT* ctx);
// The messages of the server's first record; *resume says whether the record
// held only a server hello echoing the kept session id. A suite the client did
// not offer gives -140 (alert 40), a full handshake without a certificate that
// passed the server check -146 or -20. 0 or the error; sends no alert when
// alerts is false.
int ProcessFirstFlight(ZRSSL_CONTEXT* ctx, std::span<const uint8_t> payload, bool alerts, bool* resume);
// Client key exchange (and certificate, certificate verify): the messages, in
// the running digests; master secret derived. 0 or the error.
int BuildKeyExchange(ZRSSL_CONTEXT* ctx, bool alerts, plat::SecureBytes& out);
// Key material from the master secret and the randoms. 0 or -140.
int DeriveKeys(ZRSSL_CONTEXT* ctx);
// The 36-byte finished hash over the handshake so far.
plat::SecureBytes FinishedHash(ZRSSL_CONTEXT* ctx, const char* sender);
// The finished message of sender, entered into the running digests.
plat::SecureBytes BuildFinished(ZRSSL_CONTEXT* ctx, const char* sender);
// The server's finished checked and entered into the running digests. 0, -110 or -140.
int CheckServerFinished(ZRSSL_CONTEXT* ctx, std::span<const uint8_t> payload);
// The default key-agreement callbacks over the toolkit's Diffie-Hellman.
int dhGenKeyPair_callback(const ZRSSL_DATA* params, ZRSSL_DATA** privateValue, ZRSSL_DATA** publicValue,
                          ZRSSL_DATA** paramsOut);
int dhDeriveKey_callback(const ZRSSL_DATA* privateValue, const ZRSSL_DATA* serverValue, const ZRSSL_DATA* params,
                         ZRSSL_DATA** secret);
// Releases what the handshake held and runs the signing record's clean-up.
void EndHandshake(ZRSSL_CONTEXT* ctx);

}  // namespace zrssl
