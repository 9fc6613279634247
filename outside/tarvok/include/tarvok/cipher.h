/* Block and stream ciphers (CSP family), by the toolkit's cipher ids, modes
 * and padding schemes (constants.h). */
#pragma once
#include <tarvok/common.h>

/* The cipher parameter record, owned by the caller, who zeroes it. */
typedef struct KTO_CIPHER_PARAM {
  int32_t algParam; /* RC2 effective key bits or RC5 rounds; 0: the cipher's default */
  int32_t mode;     /* KTO_MODE_*; 0 means CBC */
  KTO_BIN* iv;      /* initialisation vector, or null for an all-zero one */
  int32_t reserved; /* 0 */
  int32_t padding;  /* KTO_PAD_*; 0 means PKCS #7 padding */
} KTO_CIPHER_PARAM;

/* out = cipher text / plain text of in under key. param may be null (CBC,
 * padding, zero IV). 0, 6002, 6003, 6020 unknown cipher, 6021 unknown mode,
 * 6022 bad key length, 6023 bad IV length, 6024 cipher failure, 6025 bad
 * padding, 6026 input not a whole number of blocks, 6027 unknown padding. */
KTO_API int KTO_CSP_Encrypt(KTO_BIN* out, const KTO_BIN* in, const KTO_BIN* key, int cipherId, const KTO_CIPHER_PARAM* param);
KTO_API int KTO_CSP_Decrypt(KTO_BIN* out, const KTO_BIN* in, const KTO_BIN* key, int cipherId, const KTO_CIPHER_PARAM* param);
/* Block size in bytes of a cipher id (1 for stream ciphers), 0 when unknown. */
KTO_API int KTO_CSP_CipherBlockSize(int cipherId);

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#include <span>
struct evp_cipher_ctx_st;
namespace tarvok {
/* A block cipher in CBC mode whose key is scheduled once and run many times
 * under fresh IVs (a channel's records), with no allocation per run; the
 * bytes are those KTO_CSP_Encrypt/Decrypt give for the same key, IV and
 * padding. The key schedule is cleansed when re-keyed, cleared or destroyed. */
class __attribute__((visibility("default"))) KeptCipher {
 public:
  KeptCipher() = default;
  ~KeptCipher();
  KeptCipher(const KeptCipher&) = delete;
  KeptCipher& operator=(const KeptCipher&) = delete;
  /* Schedules key (a longer key is used by its leading bytes, as the CSP
   * calls do) for one direction. 0, or the codes of KTO_CSP_Encrypt; a cipher
   * the CSP calls run outside OpenSSL (RC5, the stream id) gives 6021. */
  int Key(int cipherId, std::span<const uint8_t> key, bool encrypt);
  /* One CBC pass of in from iv (empty: zeros) into out, with PKCS #7 padding
   * or none. out has room for in.size() bytes, and one block more when
   * encrypting with padding; it may be in.data(). The count written, or -1
   * (not keyed, an IV too short, not whole blocks where they are needed, bad
   * padding). */
  long Run(std::span<const uint8_t> iv, std::span<const uint8_t> in, uint8_t* out, bool pkcs7);
  size_t Block() const { return block_; }
  bool Keyed() const { return ctx_ != nullptr; }
  void Clear();
 private:
  evp_cipher_ctx_st* ctx_ = nullptr;
  size_t block_ = 0, ivlen_ = 0;
  bool encrypt_ = false;
  int padding_ = -1;  // as last set on the context; -1 before the first run
};
}  // namespace tarvok
#endif
