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

// A toolkit buffer released (wiped) on every path.
struct Bin {
  KTO_BIN b{};
  ~Bin() { KTO_BIN_Reset(&b); }
  Bytes bytes() const { return {b.data, b.length}; }
};

KTO_BIN View(Bytes v) { return KTO_BIN{static_cast<uint32_t>(v.size()), const_cast<uint8_t*>(v.data())}; }

// The digest of the parts in a row, streamed: the data is never copied.
bool Hash(int digest, std::initializer_list<Bytes> parts, SecureBytes& out) {
  KTO_HASH_CTX* ctx = nullptr;
  if (KTO_CSP_HashInit(&ctx, digest) != 0) return false;
  for (Bytes part : parts) {
    KTO_BIN b = View(part);
    if (KTO_CSP_HashUpdate(ctx, &b) != 0) {
      KTO_CSP_HashFree(ctx);
      return false;
    }
  }
  Bin result;
  if (KTO_CSP_HashFinal(ctx, &result.b) != 0 || !result.b.data) return false;
  out.assign(result.b.data, result.b.data + result.b.length);
  return true;
}

// The MAC of data under the QVCipherSpec's MAC key: its length (16 or 20), or 0.
size_t Mac(const QVCipherSpec& spec, Bytes data, uint8_t (&mac)[kMacBuffer]) {
  const MacHash* h = nullptr;
  for (const auto& m : kMacHashes)
    if (m.code == spec.hash_algorithm) h = &m;
  if (!h || !spec.mac_key) return 0;
  static constexpr auto kPad36 = Filled<kPadMax>(0x36), kPad5c = Filled<kPadMax>(0x5c);
  const Bytes key(spec.mac_key, h->keyBytes);
  SecureBytes inner, outer;
  if (!Hash(h->digest, {key, Bytes(kPad36).first(h->padBytes), data}, inner) || inner.size() < h->keyBytes) return 0;
  if (!Hash(h->digest, {key, Bytes(kPad5c).first(h->padBytes), Bytes(inner.data(), h->keyBytes)}, outer) ||
      outer.size() < h->keyBytes)
    return 0;
  std::memcpy(mac, outer.data(), h->keyBytes);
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

// One CBC call of the toolkit: 0, or -2 on a toolkit failure.
int Cbc(bool encrypt, const Use& use, Bytes key, Bytes iv, Bytes in, bool pad, Bin& out) {
  KTO_BIN keyBin = View(key), ivBin = View(iv), inBin = View(in);
  KTO_CIPHER_PARAM param{};
  param.mode = KTO_MODE_CBC;
  param.padding = pad ? KTO_PAD_PKCS7 : KTO_PAD_NONE;
  param.iv = &ivBin;
  int rc = encrypt ? KTO_CSP_Encrypt(&out.b, &inBin, &keyBin, use.cipher, &param)
                   : KTO_CSP_Decrypt(&out.b, &inBin, &keyBin, use.cipher, &param);
  return rc == 0 ? 0 : -2;
}

// One cipher operation of a column: 0, or -2 for an unknown block code or a
// toolkit failure.
int Cipher(bool encrypt, const QVCipherSpec& spec, Column column, Bytes in, Bin& out) {
  auto use = Lookup(spec.block_algorithm, column);
  if (!use) return -2;
  const SecureBytes key = KeyOf(spec, *use);
  return Cbc(encrypt, *use, key, Bytes(spec.init_vector, use->ivBytes), in, true, out);
}

// Bytes per toolkit call of the text forms: whole blocks of every cipher and
// whole Base64 groups, and few, so that each call's working buffer is reused
// from the heap's free lists; a buffer the size of the whole data would be
// handed back to the system and faulted in again on every call.
constexpr size_t kChunk = 48 * 64;
constexpr size_t kMaxBlock = 16;

// The CBC pass over plain as Base64 at text, which holds the Base64 of
// cipherLength bytes: chunk by chunk, each chained on the last cipher block
// of the one before, so the bytes are those of a single pass. 0, or -2.
int EncryptToBase64(const Use& use, Bytes key, Bytes iv, Bytes plain, size_t block, size_t cipherLength, char* text) {
  if (block == 0 || block > kMaxBlock || kChunk % block) return -2;
  uint8_t chain[kMaxBlock];
  size_t done = 0;
  for (size_t at = 0;; at += kChunk) {
    const bool last = plain.size() - at <= kChunk;
    Bin part;
    if (int rc = Cbc(true, use, key, iv, plain.subspan(at, last ? plain.size() - at : kChunk), last, part)) return rc;
    const size_t n = part.b.length;
    if (n < block || n > cipherLength - done || (!last && n != kChunk)) return -2;
    zrssl::EncodeBase64(text + zrssl::Base64Length(done), part.bytes());
    done += n;
    if (last) return done == cipherLength ? 0 : -2;
    std::memcpy(chain, part.b.data + n - block, block);
    iv = Bytes(chain, block);
  }
}

// The CBC decryption of bytes in place, chunk by chunk as above: the plain
// length (the padding removed), or -1.
long DecryptInPlace(const Use& use, Bytes key, Bytes iv, std::span<uint8_t> bytes) {
  const int blockSize = KTO_CSP_CipherBlockSize(use.cipher);
  if (blockSize < 1 || static_cast<size_t>(blockSize) > kMaxBlock || kChunk % static_cast<size_t>(blockSize)) return -1;
  const size_t block = static_cast<size_t>(blockSize);
  uint8_t chain[kMaxBlock];
  for (size_t at = 0;; at += kChunk) {
    const bool last = bytes.size() - at <= kChunk;
    const std::span<uint8_t> in = bytes.subspan(at, last ? bytes.size() - at : kChunk);
    Bin part;
    if (Cbc(false, use, key, iv, in, last, part) || part.b.length > in.size() || (!last && part.b.length != in.size()))
      return -1;
    if (!last) std::memcpy(chain, in.data() + in.size() - block, block);
    if (part.b.length) std::memcpy(in.data(), part.b.data, part.b.length);
    if (last) return static_cast<long>(at + part.b.length);
    iv = Bytes(chain, block);
  }
}

// A toolkit block that is wiped and freed unless handed to the caller.
struct Owned {
  uint8_t* p;
  size_t size;
  explicit Owned(size_t n) : p(static_cast<uint8_t*>(KTO_malloc(n))), size(n) {}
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

// A zeroed toolkit block of n bytes holding bytes and a NUL after them.
unsigned char* Hand(Bytes bytes, size_t n) {
  auto* p = static_cast<unsigned char*>(KTO_calloc(1, n));
  if (p && !bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  return p;
}

int EncryptBase64(Column column, const QVCipherSpec* spec, char** out, int* outLength, const unsigned char* plain,
                  int plainLength) {
  if (out) *out = nullptr;
  if (!SpecUsable(spec) || !out || !outLength || !plain || plainLength < 1) return -1;
  const Bytes data(plain, static_cast<size_t>(plainLength));
  uint8_t mac[kMacBuffer] = {};
  const size_t macLength = Mac(*spec, data, mac);
  if (!macLength) return -1;
  const auto use = Lookup(spec->block_algorithm, column);
  const int blockSize = use ? KTO_CSP_CipherBlockSize(use->cipher) : 0;
  if (blockSize < 1) {
    plat::Wipe(mac, sizeof mac);
    return -2;
  }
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
  if (!buffer.p) {
    plat::Wipe(mac, sizeof mac);
    return -1;
  }
  char* text = reinterpret_cast<char*>(buffer.p);
  const SecureBytes key = KeyOf(*spec, *use);
  if (int rc = EncryptToBase64(*use, key, Bytes(spec->init_vector, use->ivBytes), data, block, cipherLength, text)) {
    plat::Wipe(mac, sizeof mac);
    return rc;
  }
  text[cipherText] = ';';
  zrssl::EncodeBase64(text + cipherText + 1, {mac, macLength});
  plat::Wipe(mac, sizeof mac);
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
  const SecureBytes key = KeyOf(*spec, *use);
  const std::span<uint8_t> bytes(result.p, static_cast<size_t>(cipherLength));
  const long plainLength = DecryptInPlace(*use, key, Bytes(spec->init_vector, use->ivBytes), bytes);
  if (plainLength < 0) return -2;
  const Bytes plain = bytes.first(static_cast<size_t>(plainLength));
  uint8_t mac[kMacBuffer] = {};
  const size_t macLength = Mac(*spec, plain, mac);
  if (!macLength) return -3;
  const bool same = plat::EqualConstantTime(mac, macLength, given.data(), static_cast<size_t>(givenLength));
  plat::Wipe(mac, sizeof mac);
  if (!same) return -4;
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
  Bin result;
  if (int rc = Cipher(encrypt, *spec, kRaw, Bytes(data, static_cast<size_t>(dataLength)), result)) return rc;
  unsigned char* p = Hand(result.bytes(), result.b.length + size_t{1});
  if (!p) return -1;
  *out = p;
  *outLength = static_cast<int>(result.b.length);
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
