#include <plat/guard.h>
#include <tarvok/cipher.h>
#include <tarvok/constants.h>
#include <tarvok/errors.h>

#include <openssl/evp.h>

#include "internal/block.h"
#include "internal/owners.h"

#include <map>
#include <mutex>
#include <string>

namespace tarvok {
namespace {

const char* mode_suffix(int mode) {
  switch (mode) {
    case KTO_MODE_ECB: return "ECB";
    case KTO_MODE_CBC: return "CBC";
    case KTO_MODE_CFB: return "CFB";
    case KTO_MODE_OFB: return "OFB";
    default: return nullptr;
  }
}

// OpenSSL's name of a toolkit cipher for a key length; empty when the key
// length does not fit the cipher.
std::string evp_base(int id, size_t keylen) {
  switch (id) {
    case KTO_CIPHER_AES128: return keylen == 16 ? "AES-128" : "";
    case KTO_CIPHER_DES: return keylen == 8 ? "DES" : "";
    case KTO_CIPHER_RC2: return keylen >= 1 && keylen <= 128 ? "RC2" : "";
    case KTO_CIPHER_SEED: return keylen == 16 ? "SEED" : "";
    case KTO_CIPHER_DES3: return keylen == 24 ? "DES-EDE3" : keylen == 16 ? "DES-EDE" : "";
    case KTO_CIPHER_ARIA:
      return keylen == 16 ? "ARIA-128" : keylen == 24 ? "ARIA-192" : keylen == 32 ? "ARIA-256" : "";
    case KTO_CIPHER_CAMELLIA128: return keylen == 16 ? "CAMELLIA-128" : "";
    case KTO_CIPHER_AES:
      return keylen == 16 ? "AES-128" : keylen == 24 ? "AES-192" : keylen == 32 ? "AES-256" : "";
    case KTO_CIPHER_CAMELLIA:
      return keylen == 16 ? "CAMELLIA-128" : keylen == 24 ? "CAMELLIA-192" : keylen == 32 ? "CAMELLIA-256" : "";
    default: return "";
  }
}

// The longest key a cipher takes; a longer key is used by its leading bytes
// (callers hand whole key buffers of the session records). 0: unknown id.
size_t longest_key(int id) {
  switch (id) {
    case KTO_CIPHER_DES: return 8;
    case KTO_CIPHER_AES128:
    case KTO_CIPHER_AES128_STREAM:
    case KTO_CIPHER_SEED:
    case KTO_CIPHER_CAMELLIA128: return 16;
    case KTO_CIPHER_DES3: return 24;
    case KTO_CIPHER_ARIA:
    case KTO_CIPHER_AES:
    case KTO_CIPHER_CAMELLIA: return 32;
    case KTO_CIPHER_RC2: return 128;
    case KTO_CIPHER_RC5: return 255;
    default: return 0;
  }
}

// Ciphers are fetched once per name and kept for the life of the process.
EVP_CIPHER* fetch(const std::string& name) {
  static std::mutex lock;
  // Never destroyed, so the ciphers stay reachable to the very end.
  static auto& cache = *new std::map<std::string, EVP_CIPHER*>;
  std::lock_guard<std::mutex> g(lock);
  auto it = cache.find(name);
  if (it != cache.end()) return it->second;
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr);
  if (c) cache.emplace(name, c);
  return c;
}


struct Job {
  bool enc;
  int id;
  int mode;
  bool pad;
  int algParam;
  Bytes key, iv, in;
};

// Output straight into a toolkit buffer: large inputs are not copied again.
struct OutBuf {
  unsigned char* p = nullptr;
  size_t cap = 0;
  ~OutBuf() {
    if (p) {
      plat::Wipe(p, cap);
      KTO_free(p);
    }
  }
  // Hands the bytes to a KTO_BIN (a zero byte follows them).
  void give(KTO_BIN* out, size_t n) {
    p[n] = 0;
    reset_bin(out);
    out->data = p;
    out->length = static_cast<uint32_t>(n);
    p = nullptr;
  }
};

// The cipher of an id, key length and mode: the last few this thread used
// are found without building the name (a small record pays for that).
EVP_CIPHER* cipher_for(int id, size_t keylen, int mode, int& rc) {
  struct Seen {
    int id = 0, mode = 0;
    size_t keylen = 0;
    EVP_CIPHER* cipher = nullptr;
  };
  thread_local Seen seen[4];
  thread_local unsigned next = 0;
  for (const Seen& e : seen)
    if (e.cipher && e.id == id && e.keylen == keylen && e.mode == mode) return e.cipher;
  std::string base = evp_base(id, keylen);
  if (base.empty()) {
    rc = KTO_ERR_CSP_KEY_LENGTH;
    return nullptr;
  }
  EVP_CIPHER* cipher = fetch(base + "-" + mode_suffix(mode));
  if (!cipher) {
    rc = KTO_ERR_CSP_MODE;
    return nullptr;
  }
  seen[next++ % 4] = Seen{id, mode, keylen, cipher};  // fetched ciphers live as long as the process
  return cipher;
}

int run_evp(const Job& j, KTO_BIN* result) {
  int fetch_rc = 0;
  EVP_CIPHER* cipher = cipher_for(j.id, j.key.size(), j.mode, fetch_rc);
  if (!cipher) return fetch_rc;
  const size_t block = static_cast<size_t>(EVP_CIPHER_get_block_size(cipher));
  const size_t ivlen = static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher));
  unsigned char iv[EVP_MAX_IV_LENGTH] = {};
  if (ivlen && !j.iv.empty()) {
    if (j.iv.size() < ivlen || ivlen > sizeof(iv)) return KTO_ERR_CSP_IV_LENGTH;
    std::memcpy(iv, j.iv.data(), ivlen);
  }
  const bool blockmode = j.mode == KTO_MODE_ECB || j.mode == KTO_MODE_CBC;
  if (blockmode && (!j.pad || !j.enc) && j.in.size() % block) return KTO_ERR_CSP_BLOCKS;
  if (blockmode && j.pad && !j.enc && j.in.empty()) return KTO_ERR_CSP_BLOCKS;

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), cipher, nullptr, nullptr, j.enc, nullptr) != 1) return KTO_ERR_CSP_CIPHER;
  if (j.id == KTO_CIPHER_RC2) {
    int bits = j.algParam > 0 ? j.algParam : static_cast<int>(j.key.size() * 8);
    if (EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(j.key.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_SET_RC2_KEY_BITS, bits, nullptr) != 1)
      return KTO_ERR_CSP_KEY_LENGTH;
  }
  int rc = EVP_CipherInit_ex2(ctx.get(), nullptr, j.key.data(), ivlen ? iv : nullptr, j.enc, nullptr);
  plat::Wipe(iv, sizeof(iv));
  if (rc != 1) return KTO_ERR_CSP_CIPHER;
  EVP_CIPHER_CTX_set_padding(ctx.get(), blockmode && j.pad ? 1 : 0);
  if (j.in.size() > INT32_MAX - 2 * block) return KTO_ERR_CSP_ARG;
  OutBuf out;
  out.cap = j.in.size() + block + 1;
  out.p = static_cast<unsigned char*>(KTO_malloc(out.cap));
  if (!out.p) return KTO_ERR_CSP_MEMORY;
  int n1 = 0, n2 = 0;
  if (!j.in.empty() && EVP_CipherUpdate(ctx.get(), out.p, &n1, j.in.data(), static_cast<int>(j.in.size())) != 1)
    return KTO_ERR_CSP_CIPHER;
  if (EVP_CipherFinal_ex(ctx.get(), out.p + n1, &n2) != 1)
    return (!j.enc && blockmode && j.pad) ? KTO_ERR_CSP_PADDING : KTO_ERR_CSP_CIPHER;
  out.give(result, static_cast<size_t>(n1 + n2));
  return 0;
}

int run(bool enc, const KTO_BIN* in, const KTO_BIN* key, int id, const KTO_CIPHER_PARAM* p, KTO_BIN* out) {
  Job j{enc, id, p && p->mode ? p->mode : KTO_MODE_CBC, true, p ? p->algParam : 0, view(key), p ? view(p->iv) : Bytes{}, view(in)};
  const int padding = p ? p->padding : 0;
  if (padding == KTO_PAD_NONE) {
    j.pad = false;
  } else if (padding != 0 && padding != KTO_PAD_PKCS7) {
    return KTO_ERR_CSP_PADDING_ID;
  }
  if (!mode_suffix(j.mode)) return KTO_ERR_CSP_MODE;
  // An IV record without bytes is not "no IV": where a mode chains from one
  // it is refused rather than read as the all-zero vector, so a caller that
  // lost its IV on the way does not decrypt a garbled first block as success.
  const bool chains = j.mode != KTO_MODE_ECB || id == KTO_CIPHER_AES128_STREAM;
  if (chains && p && p->iv && (!p->iv->data || p->iv->length == 0)) return KTO_ERR_CSP_IV_LENGTH;
  const size_t longest = longest_key(id);
  if (!longest) return KTO_ERR_CSP_CIPHER_ID;
  if (j.key.size() > longest) j.key = j.key.first(longest);
  if (id == KTO_CIPHER_AES128_STREAM) {
    // A stream cipher id: every mode runs as output feedback, so the length
    // never changes and encrypting twice gives the input back.
    j.mode = KTO_MODE_OFB;
    j.id = KTO_CIPHER_AES128;
    if (j.key.size() != 16) return KTO_ERR_CSP_KEY_LENGTH;
    return run_evp(j, out);
  }
  if (id == KTO_CIPHER_RC5) {
    const int word = j.iv.size() == 8 ? 32 : 64;
    const int rounds = j.algParam > 0 ? j.algParam : (word == 32 ? 12 : 16);
    auto rc5 = make_rc5(word, rounds, j.key);
    if (!rc5) return KTO_ERR_CSP_ARG;
    SecureBytes zero(rc5->block(), 0), result;
    if (int rc = run_block_mode(*rc5, enc, j.mode, j.pad, j.iv.empty() ? Bytes(zero) : j.iv, j.in, result)) return rc;
    return set_bin(out, result) ? 0 : KTO_ERR_CSP_MEMORY;
  }
  return run_evp(j, out);
}

int entry(bool enc, KTO_BIN* out, const KTO_BIN* in, const KTO_BIN* key, int id, const KTO_CIPHER_PARAM* p) {
  if (!out || !in || !key || (in->length && !in->data) || (key->length && !key->data)) return KTO_ERR_CSP_ARG;
  // An allocation failure of the working buffers gives the memory code.
  return plat::Guarded(KTO_ERR_CSP_MEMORY, [&] { return run(enc, in, key, id, p, out); });
}

}  // namespace

KeptCipher::~KeptCipher() { Clear(); }

void KeptCipher::Clear() {
  EVP_CIPHER_CTX_free(ctx_);  // the provider cleanses the key schedule
  ctx_ = nullptr;
  block_ = ivlen_ = 0;
  padding_ = -1;
}

int KeptCipher::Key(int cipherId, std::span<const uint8_t> key, bool encrypt) {
  Clear();
  const size_t longest = longest_key(cipherId);
  if (!longest) return KTO_ERR_CSP_CIPHER_ID;
  if (cipherId == KTO_CIPHER_RC5 || cipherId == KTO_CIPHER_AES128_STREAM) return KTO_ERR_CSP_MODE;
  if (key.size() > longest) key = key.first(longest);
  int rc = 0;
  EVP_CIPHER* cipher = cipher_for(cipherId, key.size(), KTO_MODE_CBC, rc);
  if (!cipher) return rc;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return KTO_ERR_CSP_CIPHER;
  const EVP_CIPHER* keyed = cipher;  // one call sets cipher and key, but for RC2
  if (cipherId == KTO_CIPHER_RC2) {  // its key length and bits are set before the key
    if (EVP_CipherInit_ex2(ctx.get(), cipher, nullptr, nullptr, encrypt, nullptr) != 1) return KTO_ERR_CSP_CIPHER;
    if (EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(key.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_SET_RC2_KEY_BITS, static_cast<int>(key.size() * 8), nullptr) != 1)
      return KTO_ERR_CSP_KEY_LENGTH;
    keyed = nullptr;
  }
  if (EVP_CipherInit_ex2(ctx.get(), keyed, key.data(), nullptr, encrypt, nullptr) != 1) return KTO_ERR_CSP_CIPHER;
  block_ = static_cast<size_t>(EVP_CIPHER_get_block_size(cipher));
  ivlen_ = static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher));
  if (ivlen_ > EVP_MAX_IV_LENGTH) return KTO_ERR_CSP_IV_LENGTH;
  encrypt_ = encrypt;
  ctx_ = ctx.release();
  return 0;
}

long KeptCipher::Run(std::span<const uint8_t> iv, std::span<const uint8_t> in, uint8_t* out, bool pkcs7) {
  if (!ctx_ || (ivlen_ && !iv.empty() && iv.size() < ivlen_) || in.size() > INT32_MAX - 2 * block_) return -1;
  if (((!pkcs7 || !encrypt_) && in.size() % block_) || (pkcs7 && !encrypt_ && in.empty())) return -1;
  unsigned char zero[EVP_MAX_IV_LENGTH] = {};
  const unsigned char* start = ivlen_ ? (iv.empty() ? zero : iv.data()) : nullptr;
  if (EVP_CipherInit_ex2(ctx_, nullptr, nullptr, start, encrypt_, nullptr) != 1) return -1;
  if (padding_ != int{pkcs7}) {
    EVP_CIPHER_CTX_set_padding(ctx_, pkcs7 ? 1 : 0);
    padding_ = pkcs7;
  }
  int n1 = 0, n2 = 0;
  if (!in.empty() && EVP_CipherUpdate(ctx_, out, &n1, in.data(), static_cast<int>(in.size())) != 1) return -1;
  if (EVP_CipherFinal_ex(ctx_, out + n1, &n2) != 1) return -1;
  return static_cast<long>(n1) + n2;
}

}  // namespace tarvok

KTO_API int KTO_CSP_Encrypt(KTO_BIN* out, const KTO_BIN* in, const KTO_BIN* key, int cipherId, const KTO_CIPHER_PARAM* param) {
  return tarvok::entry(true, out, in, key, cipherId, param);
}

KTO_API int KTO_CSP_Decrypt(KTO_BIN* out, const KTO_BIN* in, const KTO_BIN* key, int cipherId, const KTO_CIPHER_PARAM* param) {
  return tarvok::entry(false, out, in, key, cipherId, param);
}

KTO_API int KTO_CSP_CipherBlockSize(int cipherId) {
  switch (cipherId) {
    case KTO_CIPHER_DES:
    case KTO_CIPHER_RC2:
    case KTO_CIPHER_DES3: return 8;
    case KTO_CIPHER_AES128:
    case KTO_CIPHER_RC5:
    case KTO_CIPHER_SEED:
    case KTO_CIPHER_ARIA:
    case KTO_CIPHER_CAMELLIA128:
    case KTO_CIPHER_AES:
    case KTO_CIPHER_CAMELLIA: return 16;
    case KTO_CIPHER_AES128_STREAM: return 1;
    default: return 0;
  }
}
