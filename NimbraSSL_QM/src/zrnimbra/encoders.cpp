// The session-key encoders: one cipher operation under the keys of a
// QVCipherSpec, with an SSL 3.0 style MAC and Base64 text in the text forms.
// Stateless; every scratch buffer that held key material is wiped.
#include <NimbraSSL_QM.h>
#include <plat/guard.h>
#include <plat/secure.h>
#include <tarvok/bin.h>
#include <tarvok/cipher.h>
#include <tarvok/constants.h>
#include <tarvok/digest.h>
#include <tarvok/mem.h>

#include <array>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "zrssl_util/codec.h"

namespace zrnimbra {
namespace {

using plat::SecureBytes;
using Bytes = std::span<const uint8_t>;

// Every member of the family keeps its own column of the block-code table.
enum Column { kEncrypt, kEncrypt2, kDecrypt, kDecryptRevXor, kRaw, kColumns };

struct Use {
  int cipher;
  uint8_t keyBytes;
  bool swapped;  // adjacent key bytes exchanged: 0 with 1, 2 with 3, ...
  uint8_t ivBytes;
};

struct Row {
  uint8_t code;
  Use use[kColumns];
};

constexpr Row kBlockCodes[] = {
    {21, {{9, 16, false, 16}, {9, 16, true, 16}, {9, 16, false, 16}, {9, 16, true, 16}, {9, 16, false, 16}}},
    {31, {{8, 16, false, 16}, {8, 16, true, 16}, {8, 16, false, 16}, {12, 16, true, 16}, {8, 16, false, 16}}},
    {32, {{21, 16, false, 16}, {21, 16, true, 16}, {21, 16, false, 16}, {21, 16, true, 16}, {21, 16, false, 16}}},
    {33, {{12, 16, false, 16}, {12, 16, true, 16}, {12, 16, false, 16}, {12, 16, true, 16}, {12, 16, false, 16}}},
    {34, {{12, 16, false, 16}, {12, 32, true, 16}, {12, 32, false, 16}, {12, 32, true, 16}, {12, 32, false, 16}}},
    {35, {{31, 16, false, 16}, {31, 32, true, 16}, {31, 32, false, 32}, {31, 32, true, 32}, {31, 32, false, 32}}},
    {36, {{1, 16, false, 16}, {1, 16, false, 16}, {1, 16, false, 16}, {31, 32, true, 16}, {1, 16, false, 16}}},
    {37, {{1, 16, false, 16}, {1, 32, false, 16}, {1, 32, false, 16}, {31, 32, true, 16}, {1, 32, false, 16}}},
};

std::optional<Use> Lookup(uint8_t code, Column column) {
  for (const auto& row : kBlockCodes)
    if (row.code == code) return row.use[column];
  return std::nullopt;
}

struct MacHash {
  uint8_t code;
  size_t keyBytes;  // also the MAC length
  size_t padBytes;
  int digest;
};

constexpr MacHash kMacHashes[] = {
    {1, 16, 48, KTO_DIGEST_MD5},
    {11, 20, 40, KTO_DIGEST_SHA1},
    {21, 20, 40, KTO_DIGEST_HAS160},
};

constexpr size_t kMacBuffer = 20;
constexpr size_t kPadMax = 48;

template <size_t N>
constexpr std::array<uint8_t, N> Filled(uint8_t v) {
  std::array<uint8_t, N> a{};
  for (auto& b : a) b = v;
  return a;
}
// The decoded MAC part never exceeds this.
constexpr size_t kMacPartMax = 128;

// The MAC of data under the QVCipherSpec's MAC key into mac, which holds the
// key material of the call and wipes it (the inner digest lies behind the
// MAC): its length (16 or 20), or 0.
size_t Mac(const QVCipherSpec& spec, Bytes data, SecureBytes& mac) {
  const MacHash* h = nullptr;
  for (const auto& m : kMacHashes)
    if (m.code == spec.hash_algorithm) h = &m;
  if (!h || !spec.mac_key) return 0;
  static constexpr auto kPad36 = Filled<kPadMax>(0x36), kPad5c = Filled<kPadMax>(0x5c);
  const Bytes key(spec.mac_key, h->keyBytes);
  tarvok::KeptDigest engine;
  if (!engine.Start(h->digest) || engine.Size() < h->keyBytes || engine.Size() > kMacBuffer) return 0;
  mac.assign(2 * kMacBuffer, 0);
  uint8_t* inner = mac.data() + kMacBuffer;
  engine.Update(key);
  engine.Update(Bytes(kPad36).first(h->padBytes));
  engine.Update(data);
  if (!engine.Finish(inner) || !engine.Start(h->digest)) return 0;
  engine.Update(key);
  engine.Update(Bytes(kPad5c).first(h->padBytes));
  engine.Update(Bytes(inner, h->keyBytes));
  if (!engine.Finish(mac.data())) return 0;
  return h->keyBytes;
}

// The key of a use: the QVCipherSpec's leading bytes, exchanged in pairs where the
// column says so.
SecureBytes KeyOf(const QVCipherSpec& spec, const Use& use) {
  SecureBytes key(spec.key, spec.key + use.keyBytes);
  if (use.swapped)
    for (size_t i = 0; i + 1 < key.size(); i += 2) std::swap(key[i], key[i + 1]);
  return key;
}

// The cipher of a use keyed for one direction: false for a toolkit failure.
// Only an exchanged key is copied.
bool KeyCipher(tarvok::KeptCipher& cipher, bool encrypt, const QVCipherSpec& spec, const Use& use) {
  if (!use.swapped) return cipher.Key(use.cipher, Bytes(spec.key, use.keyBytes), encrypt) == 0;
  const SecureBytes key = KeyOf(spec, use);
  return cipher.Key(use.cipher, key, encrypt) == 0;
}

// Bytes per cipher pass of the text forms: whole blocks of every cipher and
// whole Base64 groups, so that the text is written as the cipher goes.
constexpr size_t kChunk = 48 * 64;
constexpr size_t kMaxBlock = 16;

// The CBC pass over plain as Base64 at text, which holds the Base64 of
// cipherLength bytes: chunk by chunk, each chained on the last cipher block
// of the one before, so the bytes are those of a single pass. 0, or -2.
int EncryptToBase64(tarvok::KeptCipher& cipher, Bytes iv, Bytes plain, size_t cipherLength, char* text) {
  const size_t block = cipher.Block();
  if (block == 0 || block > kMaxBlock || kChunk % block) return -2;
  uint8_t part[kChunk + kMaxBlock], chain[kMaxBlock];  // cipher bytes only
  size_t done = 0;
  for (size_t at = 0;; at += kChunk) {
    const bool last = plain.size() - at <= kChunk;
    const long got = cipher.Run(iv, plain.subspan(at, last ? plain.size() - at : kChunk), part, last);
    if (got < 0) return -2;
    const size_t n = static_cast<size_t>(got);
    if (n < block || n > cipherLength - done || (!last && n != kChunk)) return -2;
    zrssl::EncodeBase64(text + zrssl::Base64Length(done), Bytes(part, n));
    done += n;
    if (last) return done == cipherLength ? 0 : -2;
    std::memcpy(chain, part + n - block, block);
    iv = Bytes(chain, block);
  }
}

// The CBC decryption of bytes in place, chunk by chunk as above: the plain
// length (the padding removed), or -1.
long DecryptInPlace(tarvok::KeptCipher& cipher, Bytes iv, std::span<uint8_t> bytes) {
  const size_t block = cipher.Block();
  if (block == 0 || block > kMaxBlock || kChunk % block) return -1;
  // The chunk's last cipher block, kept before it is decrypted over, chains
  // the next; the two buffers take turns as this chunk's IV and the next one's.
  uint8_t chains[2][kMaxBlock];
  for (size_t at = 0, turn = 0;; at += kChunk, turn ^= 1) {
    const bool last = bytes.size() - at <= kChunk;
    const std::span<uint8_t> in = bytes.subspan(at, last ? bytes.size() - at : kChunk);
    if (!last) std::memcpy(chains[turn], in.data() + in.size() - block, block);
    const long n = cipher.Run(iv, in, in.data(), last);
    if (n < 0 || static_cast<size_t>(n) > in.size() || (!last && static_cast<size_t>(n) != in.size())) return -1;
    if (last) return static_cast<long>(at) + n;
    iv = Bytes(chains[turn], block);
  }
}

// A toolkit block that is wiped and freed unless handed to the caller.
struct Owned {
  uint8_t* p;
  size_t size;
  explicit Owned(size_t n, bool zeroed = false)
      : p(static_cast<uint8_t*>(zeroed ? KTO_calloc(1, n) : KTO_malloc(n))), size(n) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (p) {
      plat::Wipe(p, size);
      KTO_free(p);
    }
  }
  uint8_t* Release() { return std::exchange(p, nullptr); }
};

bool SpecUsable(const QVCipherSpec* spec) { return spec && spec->key && spec->init_vector; }

int EncryptBase64(Column column, const QVCipherSpec* spec, char** out, int* outLength, const unsigned char* plain,
                  int plainLength) {
  if (out) *out = nullptr;
  if (!SpecUsable(spec) || !out || !outLength || !plain || plainLength < 1) return -1;
  const Bytes data(plain, static_cast<size_t>(plainLength));
  SecureBytes mac;
  const size_t macLength = Mac(*spec, data, mac);
  if (!macLength) return -1;
  const auto use = Lookup(spec->block_algorithm, column);
  const int blockSize = use ? KTO_CSP_CipherBlockSize(use->cipher) : 0;
  if (blockSize < 1) return -2;
  // PKCS #7 always pads, so the cipher length is known before the pass and
  // the text is allocated once.
  const size_t block = static_cast<size_t>(blockSize), cipherLength = (data.size() / block + 1) * block;
  // The size the callers know: the second form counts the plain length in
  // place of the cipher length; never less than the text needs.
  const size_t counted = column == kEncrypt2 ? data.size() : cipherLength;
  const size_t cipherText = zrssl::Base64Length(cipherLength), macText = zrssl::Base64Length(macLength);
  const size_t length = cipherText + 1 + macText;
  size_t size = (macLength / 3 + counted / 3) * 4 + 137;
  if (size < length + 1) size = length + 1;
  Owned buffer(size);
  if (!buffer.p) return -1;
  char* text = reinterpret_cast<char*>(buffer.p);
  tarvok::KeptCipher cipher;
  if (!KeyCipher(cipher, true, *spec, *use)) return -2;
  if (int rc = EncryptToBase64(cipher, Bytes(spec->init_vector, use->ivBytes), data, cipherLength, text)) return rc;
  text[cipherText] = ';';
  zrssl::EncodeBase64(text + cipherText + 1, Bytes(mac.data(), macLength));
  // Zero after the text, as far as the callers' count reaches.
  std::memset(text + length, 0, size - length);
  buffer.Release();
  *out = text;
  *outLength = static_cast<int>(length);
  return 0;
}

int DecryptBase64(Column column, const QVCipherSpec* spec, unsigned char** out, int* outLength, const char* text,
                  int textLength) {
  if (out) *out = nullptr;
  if (!SpecUsable(spec) || !out || !outLength || !text || textLength < 1) return -1;
  // The text ends at its given length or its first NUL.
  std::string_view all(text, strnlen(text, static_cast<size_t>(textLength)));
  const size_t semicolon = all.find(';');
  if (semicolon == std::string_view::npos) return -1;
  const std::string_view cipherPart = all.substr(0, semicolon), macPart = all.substr(semicolon + 1);

  SecureBytes given(macPart.size() / 4 * 3 + 3);
  const int givenLength = zrssl::DecodeBase64(given.data(), macPart);
  if (givenLength < 1 || static_cast<size_t>(givenLength) > kMacPartMax) return -1;

  // One buffer takes the cipher bytes and then, in place, the plain bytes
  // the caller receives.
  Owned result(cipherPart.size() / 4 * 3 + 3);
  if (!result.p) return -1;
  const int cipherLength = zrssl::DecodeBase64(result.p, cipherPart);
  if (cipherLength < 1) return -3;

  const auto use = Lookup(spec->block_algorithm, column);
  if (!use) return -2;
  tarvok::KeptCipher cipher;
  if (!KeyCipher(cipher, false, *spec, *use)) return -2;
  const std::span<uint8_t> bytes(result.p, static_cast<size_t>(cipherLength));
  const long plainLength = DecryptInPlace(cipher, Bytes(spec->init_vector, use->ivBytes), bytes);
  if (plainLength < 0) return -2;
  const Bytes plain = bytes.first(static_cast<size_t>(plainLength));
  SecureBytes mac;
  const size_t macLength = Mac(*spec, plain, mac);
  if (!macLength) return -3;
  if (!plat::EqualConstantTime(mac.data(), macLength, given.data(), static_cast<size_t>(givenLength))) return -4;
  // Zero after the plain bytes, so a NUL follows them.
  std::memset(result.p + plain.size(), 0, result.size - plain.size());
  *outLength = static_cast<int>(plain.size());
  *out = result.Release();
  return 0;
}

int Raw(bool encrypt, const QVCipherSpec* spec, unsigned char** out, int* outLength, const unsigned char* data,
        int dataLength) {
  if (out) *out = nullptr;
  if (!SpecUsable(spec) || !out || !outLength || !data || dataLength < 1) return -1;
  const auto use = Lookup(spec->block_algorithm, kRaw);
  if (!use) return -2;
  tarvok::KeptCipher cipher;
  if (!KeyCipher(cipher, encrypt, *spec, *use)) return -2;
  const Bytes in(data, static_cast<size_t>(dataLength));
  // Zeroed, so a NUL follows the bytes.
  Owned result(in.size() + cipher.Block() + 1, true);
  if (!result.p) return -1;
  const long n = cipher.Run(Bytes(spec->init_vector, use->ivBytes), in, result.p, true);
  if (n < 0) return -2;
  *out = result.Release();
  *outLength = static_cast<int>(n);
  return 0;
}

}  // namespace
}  // namespace zrnimbra

using namespace zrnimbra;

ZRSSL_API int ZRQV_Encrypt_Base64(const QVCipherSpec* spec, char** out, int* outLength, const unsigned char* plain, int plainLength) {
  return plat::Guarded(-1, [&] { return EncryptBase64(kEncrypt, spec, out, outLength, plain, plainLength); });
}

ZRSSL_API int ZRQV_Encrypt_Base64_2(const QVCipherSpec* spec, char** out, int* outLength, const unsigned char* plain, int plainLength) {
  return plat::Guarded(-1, [&] { return EncryptBase64(kEncrypt2, spec, out, outLength, plain, plainLength); });
}

ZRSSL_API int ZRQV_Decrypt_Base64(const QVCipherSpec* spec, unsigned char** out, int* outLength, const char* text, int textLength) {
  return plat::Guarded(-1, [&] { return DecryptBase64(kDecrypt, spec, out, outLength, text, textLength); });
}

ZRSSL_API int ZRQV_Decrypt_Base64_Rev_XOR(const QVCipherSpec* spec, unsigned char** out, int* outLength, const char* text, int textLength) {
  return plat::Guarded(-1, [&] { return DecryptBase64(kDecryptRevXor, spec, out, outLength, text, textLength); });
}

ZRSSL_API int ZRQV_Decrypt_Base64_2(const QVCipherSpec* spec, unsigned char** out, int* outLength, const char* text, int textLength) {
  return ZRQV_Decrypt_Base64_Rev_XOR(spec, out, outLength, text, textLength);
}

ZRSSL_API int ZRQV_Decrypt_Base64_REP(const QVCipherSpec*, unsigned char**, int*, const char*, int) { return -1; }

ZRSSL_API int ZRQV_Encrypt_NoMacNoEncoding(const QVCipherSpec* spec, unsigned char** out, int* outLength, const unsigned char* data, int dataLength) {
  return plat::Guarded(-1, [&] { return Raw(true, spec, out, outLength, data, dataLength); });
}

ZRSSL_API int ZRQV_Decrypt_NoMacNoEncoding(const QVCipherSpec* spec, unsigned char** out, int* outLength, const unsigned char* data, int dataLength) {
  return plat::Guarded(-1, [&] { return Raw(false, spec, out, outLength, data, dataLength); });
}
