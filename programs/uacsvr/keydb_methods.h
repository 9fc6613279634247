// The broker's key-database methods (15-17, 20, 21, 26, 30, 31, 33-35): every
// file the certificate manager's operation would touch is confined first
// (ConfinePath, and no file with other links), then the operation runs in
// this process with its own error slots. A refused path answers -1 with a
// text, as the other methods do.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace uac::keydb {

// An operation's answer and the text its error slot received.
struct Answer {
  long result = -1;
  std::string text;
};

// Null when the caller passed none (a nick name or password may be absent).
using Text = const char*;

Answer DeleteCertKeyFromHard(long dbType, const std::string& subject);
Answer DeleteCert(long dbType, const std::string& nick, long bank);
Answer DeleteKey(const std::string& nick, long bank);
Answer WriteCertBlock(long dbType, std::span<const uint8_t> record, long bank);
Answer WriteKeyBlock(std::span<const uint8_t> record, long bank);
Answer DeleteCertKeyFromFile(const std::string& drive, const std::string& folder);
Answer PutCertKeyToFile2(const std::string& drive, std::span<const uint8_t> cert, std::span<const uint8_t> key,
                         Text password, long overwrite);
Answer PutCertKeyToHard(std::span<const uint8_t> cert, std::span<const uint8_t> key, Text password, long overwrite);
Answer WriteKey(std::span<const uint8_t> keyId, std::span<const uint8_t> pem, Text nick, long bank);
Answer WriteCert(long dbType, Text nick, std::span<const uint8_t> pem, long overwrite, Text password, long bank);
Answer LinkKeyCert(std::span<const uint8_t> keyId, const std::string& nick, long bank);

}  // namespace uac::keydb
