/* Digests (CSP family), by the toolkit's digest ids (constants.h). */
#pragma once
#include <tarvok/common.h>

typedef struct KTO_HASH_CTX KTO_HASH_CTX;

/* out = digest of in. 0, 6002, 6010 unknown digest, 6011 digest failure. */
KTO_API int KTO_CSP_Hash(KTO_BIN* out, const KTO_BIN* in, int digestId);
/* Streaming form: Init, any number of Updates, Final (which releases ctx). */
KTO_API int KTO_CSP_HashInit(KTO_HASH_CTX** ctx, int digestId);
KTO_API int KTO_CSP_HashUpdate(KTO_HASH_CTX* ctx, const KTO_BIN* in);
KTO_API int KTO_CSP_HashFinal(KTO_HASH_CTX* ctx, KTO_BIN* out);
/* A second context in the same state (the handshake's running digests are
 * finished as copies). 0, 6002, 6011 when the state cannot be copied. */
KTO_API int KTO_CSP_HashCopy(KTO_HASH_CTX** copy, const KTO_HASH_CTX* ctx);
/* Releases a context that is not finished. Null is accepted. */
KTO_API void KTO_CSP_HashFree(KTO_HASH_CTX* ctx);
/* Digest length in bytes, or 0 for an unknown id. */
KTO_API int KTO_CSP_HashLength(int digestId);

#ifdef __cplusplus
#include <cstdint>
#include <memory>
#include <span>
namespace tarvok {
class Hasher;
/* One digest engine used again and again (a record MAC per record): starting
 * the same digest again keeps the engine instead of making a new one. */
class __attribute__((visibility("default"))) KeptDigest {
 public:
  KeptDigest();
  ~KeptDigest();
  KeptDigest(const KeptDigest&) = delete;
  KeptDigest& operator=(const KeptDigest&) = delete;
  /* Begins a digest of digestId; false for an unknown id or an engine failure. */
  bool Start(int digestId);
  void Update(std::span<const uint8_t> in);
  /* Writes Size() bytes to out and ends the digest; false when not started or on a failure. */
  bool Finish(uint8_t* out);
  size_t Size() const;
 private:
  int id_ = 0;
  bool started_ = false;
  std::unique_ptr<Hasher> engine_;
};
}  // namespace tarvok
#endif
