// Digest engines behind the toolkit's digest ids (not exported).
#pragma once
#include "internal/util.h"

#include <memory>

namespace tarvok {

class Hasher {
 public:
  virtual ~Hasher() = default;
  virtual void update(Bytes in) = 0;
  // Writes size() bytes; the engine is finished afterwards.
  virtual bool final(uint8_t* out) = 0;
  virtual size_t size() const = 0;
  // Input block length in bytes (HMAC, KCDSA's Z).
  virtual size_t block() const = 0;
  // An engine in the same state, or null when the state cannot be copied.
  virtual std::unique_ptr<Hasher> clone() const = 0;
  // Back to the empty state in place; false when the engine cannot (a new one is made).
  virtual bool restart() { return false; }
};

// A fresh engine for a toolkit digest id, or null for an unknown id.
std::unique_ptr<Hasher> make_hasher(int digestId);
// Digest length of an id, 0 when unknown.
size_t digest_size(int digestId);
// out = digest of in; false for an unknown id or an engine failure.
bool digest(int digestId, Bytes in, std::vector<uint8_t>& out);

// The engines we write ourselves (OpenSSL 3 lacks them).
std::unique_ptr<Hasher> make_md2();
std::unique_ptr<Hasher> make_has160();

}  // namespace tarvok
