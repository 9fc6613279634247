// The stand-in's key protocol: one key set per session (SESSIONINFO), its
// values sent as hex encrypted under the session-keys settings of the machine
// root, what SETSESSIONINFO stored for the session, and a test-only dump of the
// plain keys.
#pragma once
#include <plat/secure.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace torvane {

// Settings of the answers file's [STANDIN] section.
struct KeyOptions {
  int block_algorithm = 31;
  int hash_algorithm = 11;
  std::filesystem::path dump;  // host path of the key dump (0600); empty: none
};

struct KeySet {
  plat::SecureBytes mac_key, key, init_vector, client_random, server_random;
  int sequence = 0;
  int sid = 0;
  // What SETSESSIONINFO stored (ENCPWD and ENCICCARDPWD are the client's own hex).
  std::map<std::string, std::string> stored;
};

// The value of the first "name=value" line for name.
std::optional<std::string> LineValue(const std::vector<std::string>& lines, const std::string& name);

// The hex cipher of key values: RC5-CBC under the first 16 bytes of SHA-1 of
// the pass phrase, IV cut to the cipher's block, both from the machine's
// settings; nullopt when the toolkit fails.
std::optional<std::string> EncryptKeyHex(const plat::SecureBytes& plain);

class KeyStore {
 public:
  explicit KeyStore(KeyOptions opt) : opt_(std::move(opt)) {}
  // The key lines (without "OK") answering a key word for a session: a new
  // set on first use; SEARCH_ENC adds what SETSESSIONINFO stored.
  std::vector<std::string> Answer(const std::string& word, const std::string& session);
  void Store(const std::string& session, const std::vector<std::string>& lines);
  void Delete(const std::string& session);

 private:
  KeySet& SetFor(const std::string& session);
  void Dump();

  KeyOptions opt_;
  std::mutex mu_;
  std::map<std::string, KeySet> sets_;
  int next_sid_ = 1;
};

}  // namespace torvane
