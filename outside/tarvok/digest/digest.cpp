/*
 * Computes message digests chosen by a numeric id, in one call or piece by piece. make_hasher
 * turns an id into a Hasher, backed either by OpenSSL's EVP or by the separate MD2 and HAS-160
 * makers, and the rest of the code works through that interface. KeptDigest keeps one engine for
 * repeated use, while the C functions wrap a Hasher in a handle that runs from Init through Update
 * to Final or Free. An EVP failure during an update is remembered and surfaces when the digest is
 * finished.
 */
#include <plat/guard.h>
#include <tarvok/constants.h>
#include <tarvok/digest.h>
#include <tarvok/errors.h>

#include <openssl/evp.h>

#include "internal/hasher.h"

#include <new>

namespace tarvok {
namespace {

// Gives the name to fetch from OpenSSL. MD2 and HAS160 fall to null, as make_hasher serves them
// elsewhere.
const char* evp_name(int id) {
  switch (id) {
    case KTO_DIGEST_MD5: return "MD5";
    case KTO_DIGEST_SHA1: return "SHA1";
    case KTO_DIGEST_SHA256: return "SHA256";
    case KTO_DIGEST_SHA384: return "SHA384";
    case KTO_DIGEST_SHA512: return "SHA512";
    default: return nullptr;
  }
}

// Fetched once per id for the life of the process.
const EVP_MD* fetched(int id) {
  static const EVP_MD* table[9] = {};
  // Initialising a local static runs once even when several threads arrive together, so the table
  // is filled before it is read and not changed afterwards. An algorithm that cannot be fetched
  // leaves its slot null, and make_hasher then returns null for it.
  static const bool loaded = [] {
    for (int i = 0; i < 9; ++i)
      if (const char* n = evp_name(i)) table[i] = EVP_MD_fetch(nullptr, n, nullptr);
    return true;
  }();
  (void)loaded;
  return (id >= 0 && id < 9) ? table[id] : nullptr;
}

// ok_ records whether every step so far has worked. update returns nothing, so after a failure it
// does no more work and final reports false.
class EvpHasher final : public Hasher {
 public:
  explicit EvpHasher(const EVP_MD* md) : md_(md), ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_, md_, nullptr) == 1;
  }
  ~EvpHasher() override { EVP_MD_CTX_free(ctx_); }
  std::unique_ptr<Hasher> clone() const override {
    auto copy = std::make_unique<EvpHasher>(md_);
    // The constructor has already started a fresh digest; the copy replaces it with the running
    // state. The two contexts are independent from then on.
    copy->ok_ = ok_ && copy->ctx_ && EVP_MD_CTX_copy_ex(copy->ctx_, ctx_) == 1;
    return copy->ok_ ? std::move(copy) : nullptr;
  }
  void update(Bytes in) override {
    // Empty input is skipped: it does not change a digest, and its data pointer may be null.
    if (ok_ && !in.empty()) ok_ = EVP_DigestUpdate(ctx_, in.data(), in.size()) == 1;
  }
  bool final(uint8_t* out) override { return ok_ && EVP_DigestFinal_ex(ctx_, out, nullptr) == 1; }
  // Starts again with the same algorithm and context, which saves an allocation. It also clears a
  // failure left by an earlier run.
  bool restart() override {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_, md_, nullptr) == 1;
    return ok_;
  }
  size_t size() const override { return static_cast<size_t>(EVP_MD_get_size(md_)); }
  size_t block() const override { return static_cast<size_t>(EVP_MD_get_block_size(md_)); }

 private:
  const EVP_MD* md_;
  EVP_MD_CTX* ctx_;
  bool ok_ = false;
};

}  // namespace

// Returns null for an unknown id and for an algorithm OpenSSL did not supply.
std::unique_ptr<Hasher> make_hasher(int id) {
  if (id == KTO_DIGEST_MD2) return make_md2();
  if (id == KTO_DIGEST_HAS160) return make_has160();
  if (const EVP_MD* md = fetched(id)) return std::make_unique<EvpHasher>(md);
  return nullptr;
}

// Gives the length from the id alone, without testing that the algorithm can be run. 0 means an
// unknown id, which KTO_CSP_Hash uses as its validity test.
size_t digest_size(int id) {
  switch (id) {
    case KTO_DIGEST_MD2:
    case KTO_DIGEST_MD5: return 16;
    case KTO_DIGEST_SHA1:
    case KTO_DIGEST_HAS160: return 20;
    case KTO_DIGEST_SHA256: return 32;
    case KTO_DIGEST_SHA384: return 48;
    case KTO_DIGEST_SHA512: return 64;
    default: return 0;
  }
}

KeptDigest::KeptDigest() = default;
KeptDigest::~KeptDigest() = default;

bool KeptDigest::Start(int digestId) {
  started_ = false;
  // The engine is reused when the id is the same and the restart works; otherwise a new one is
  // made. Two SHA-256 runs in a row share an engine, and a SHA-1 run after them replaces it.
  if (!(engine_ && id_ == digestId && engine_->restart())) {
    engine_ = make_hasher(digestId);
    id_ = engine_ ? digestId : 0;
  }
  started_ = engine_ != nullptr;
  return started_;
}

void KeptDigest::Update(std::span<const uint8_t> in) {
  if (started_) engine_->update(in);
}

bool KeptDigest::Finish(uint8_t* out) {
  if (!started_) return false;
  // Cleared before the result is taken, so a second Finish returns false until Start is called
  // again.
  started_ = false;
  return engine_->final(out);
}

// Still answers after Finish, because the engine is kept. It is 0 while there is no engine.
size_t KeptDigest::Size() const { return engine_ ? engine_->size() : 0; }

// A failed update shows up in the result of final. out has been resized by then, so its content
// counts only when true is returned.
bool digest(int id, Bytes in, std::vector<uint8_t>& out) {
  auto h = make_hasher(id);
  if (!h) return false;
  h->update(in);
  out.resize(h->size());
  return h->final(out.data());
}

}  // namespace tarvok

// The handle behind the C functions. Init and Copy create it with a non-null hasher, and the other
// functions rely on that.
struct KTO_HASH_CTX {
  std::unique_ptr<tarvok::Hasher> hasher;
};

KTO_API int KTO_CSP_Hash(KTO_BIN* out, const KTO_BIN* in, int digestId) {
  return plat::Guarded(KTO_ERR_CSP_MEMORY, [&]() -> int {
    if (!out || !in) return KTO_ERR_CSP_ARG;
    // Separates an unknown id from a known algorithm that fails to run, which gives
    // KTO_ERR_CSP_DIGEST below.
    if (!tarvok::digest_size(digestId)) return KTO_ERR_CSP_DIGEST_ID;
    // A digest may be key material (keys derived from pass phrases): wiped.
    std::vector<uint8_t> md;
    // Both outcomes are kept in variables so that the buffer is wiped before the return, whichever
    // step failed.
    const bool ok = tarvok::digest(digestId, tarvok::view(in), md);
    const bool set = ok && tarvok::set_bin(out, md);
    plat::Wipe(md.data(), md.size());
    return !ok ? KTO_ERR_CSP_DIGEST : set ? 0 : KTO_ERR_CSP_MEMORY;
  });
}

// On success the caller owns the handle and ends it with either KTO_CSP_HashFinal or
// KTO_CSP_HashFree.
KTO_API int KTO_CSP_HashInit(KTO_HASH_CTX** ctx, int digestId) {
  return plat::Guarded(KTO_ERR_CSP_MEMORY, [&]() -> int {
    if (!ctx) return KTO_ERR_CSP_ARG;
    *ctx = nullptr;
    auto h = tarvok::make_hasher(digestId);
    if (!h) return KTO_ERR_CSP_DIGEST_ID;
    *ctx = new (std::nothrow) KTO_HASH_CTX{std::move(h)};
    return *ctx ? 0 : KTO_ERR_CSP_MEMORY;
  });
}

KTO_API int KTO_CSP_HashUpdate(KTO_HASH_CTX* ctx, const KTO_BIN* in) {
  return plat::Guarded(KTO_ERR_CSP_MEMORY, [&]() -> int {
    if (!ctx || !in) return KTO_ERR_CSP_ARG;
    ctx->hasher->update(tarvok::view(in));
    return 0;
  });
}

// Takes ownership of ctx, so the handle is gone after the call, even when out is null or the
// digest fails. KTO_CSP_HashFree must not follow.
KTO_API int KTO_CSP_HashFinal(KTO_HASH_CTX* ctx, KTO_BIN* out) {
  std::unique_ptr<KTO_HASH_CTX> owned(ctx);  // released on every path
  return plat::Guarded(KTO_ERR_CSP_MEMORY, [&]() -> int {
    if (!ctx || !out) return KTO_ERR_CSP_ARG;
    tarvok::SecureBytes md(ctx->hasher->size());
    if (!ctx->hasher->final(md.data())) return KTO_ERR_CSP_DIGEST;
    return tarvok::set_bin(out, md) ? 0 : KTO_ERR_CSP_MEMORY;
  });
}

// Forks a running digest, so that data with a common beginning is hashed once and then continued
// in two ways. The copy is a handle of its own and has to be ended separately.
KTO_API int KTO_CSP_HashCopy(KTO_HASH_CTX** copy, const KTO_HASH_CTX* ctx) {
  return plat::Guarded(KTO_ERR_CSP_MEMORY, [&]() -> int {
    if (!copy) return KTO_ERR_CSP_ARG;
    *copy = nullptr;
    if (!ctx) return KTO_ERR_CSP_ARG;
    auto h = ctx->hasher->clone();
    if (!h) return KTO_ERR_CSP_DIGEST;
    *copy = new (std::nothrow) KTO_HASH_CTX{std::move(h)};
    return *copy ? 0 : KTO_ERR_CSP_MEMORY;
  });
}

// A null handle is allowed, since delete does nothing with it.
KTO_API void KTO_CSP_HashFree(KTO_HASH_CTX* ctx) { delete ctx; }

// Returns the length in bytes, or 0 for an unknown id.
KTO_API int KTO_CSP_HashLength(int digestId) {
  return plat::Guarded(KTO_ERR_CSP_MEMORY, [&]() -> int {
   return static_cast<int>(tarvok::digest_size(digestId)); 
  });
}
