// The memory token's secrets: the PIN hash that is stored to check a PIN, and
// the record key and IV derived from the PIN by fourteen SHA-1 rounds. The
// token layout fixes both (an unsalted hash; kept for the tokens in use).
#pragma once
#include <plat/secure.h>

#include <span>
#include <string_view>

namespace certmng::kbusb {

struct RecordKey {
  plat::SecureBytes key;  // 16 bytes
  plat::SecureBytes iv;   // 16 bytes
};

// 0, or -409 when the digest cannot be computed.
int PinDigest(std::string_view pin, plat::SecureBytes& out);
int DeriveRecordKey(std::string_view pin, RecordKey& out);
// SEED-CBC under the record key: 0, or -1.
int EncryptRecord(const RecordKey& k, std::span<const uint8_t> plain, plat::SecureBytes& out);
int DecryptRecord(const RecordKey& k, std::span<const uint8_t> cipher, plat::SecureBytes& out);
// The encrypted length of n plain bytes (whole blocks, PKCS #7 padding).
constexpr size_t EncryptedLength(size_t n) { return (n / 16 + 1) * 16; }

}  // namespace certmng::kbusb
