// The broker's key-database methods (15-17, 20, 21, 26, 30, 31, 33-35, 45):
// the record-file ones in the caller's key-database folder; every file the
// certificate manager's operation would touch is confined first (ConfinePath,
// and no file with other links), then the operation runs in this process with
// its own error slots. A refused path answers -1 with a text, as the other
// methods do.
#pragma once
#include <cstdint>
#include <mutex>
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

// The caller's key-database folder, set in this process's certificate manager
// for one call (empty: its default) and the default again after it. Calls are
// taken one at a time while one is held. ok() is false for a text the
// certificate manager could not hold whole; where the folder leads is judged
// by the files each method confines.
class CallersFolder {
 public:
  explicit CallersFolder(const std::string& folder);
  ~CallersFolder();
  CallersFolder(const CallersFolder&) = delete;
  CallersFolder& operator=(const CallersFolder&) = delete;
  bool ok() const { return ok_; }

 private:
  std::unique_lock<std::mutex> hold_;
  bool ok_ = false;
};

// The key-database methods, each in the caller's folder (folder).
Answer DeleteCertKeyFromHard(long dbType, const std::string& subject, const std::string& folder);
Answer DeleteCert(long dbType, const std::string& nick, long bank, const std::string& folder);
Answer DeleteKey(const std::string& nick, long bank, const std::string& folder);
Answer WriteCertBlock(long dbType, std::span<const uint8_t> record, long bank, const std::string& folder);
Answer WriteKeyBlock(std::span<const uint8_t> record, long bank, const std::string& folder);
// cert empty: the key record alone.
Answer WritePairBlock(std::span<const uint8_t> cert, std::span<const uint8_t> key, long flags, long bank,
                      const std::string& folder);
Answer PutCertKeyToHard(std::span<const uint8_t> cert, std::span<const uint8_t> key, Text password, long overwrite,
                        const std::string& folder);
Answer WriteKey(std::span<const uint8_t> keyId, std::span<const uint8_t> pem, Text nick, long bank,
                const std::string& folder);
Answer WriteCert(long dbType, Text nick, std::span<const uint8_t> pem, long overwrite, Text password, long bank,
                 const std::string& folder);
Answer LinkKeyCert(std::span<const uint8_t> keyId, const std::string& nick, long bank, const std::string& folder);
// The key-pair files of a drive the caller names.
Answer DeleteCertKeyFromFile(const std::string& drive, const std::string& folder);
Answer PutCertKeyToFile2(const std::string& drive, std::span<const uint8_t> cert, std::span<const uint8_t> key,
                         Text password, long overwrite);

}  // namespace uac::keydb
