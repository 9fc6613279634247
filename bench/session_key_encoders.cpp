// bench-libs: NimbraSSL_QM Tarvok OpenSSL::Crypto
// The session-key encoders under block codes 31 (SEED) and 33 (ARIA-128) with
// the SHA-1 MAC, next to the same work done with OpenSSL's EVP calls: one CBC
// pass, the MAC's two digests and Base64 text. Compare the pairs:
//   bench_session_key_encoders --benchmark_filter=Encrypt
#include <benchmark/benchmark.h>

#include <NimbraSSL_QM.h>
#include <Tarvok.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Fills n repeatable bytes, so both sides of a pair work on the same input in every run. The sum
// is cut to a byte: the values start 7, 138, 13 (269 - 256), and as 131 is odd, all 256 values
// pass before the pattern repeats.
std::vector<unsigned char> Data(size_t n) {
  std::vector<unsigned char> d(n);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<unsigned char>(i * 131 + 7);
  return d;
}

// Owns the key material that s points into. A copied Spec would carry pointers to the arrays of
// the first one, so build it in place and keep it alive for as long as s is in use.
struct Spec {
  unsigned char mac[20], key[40], iv[40], rnd[32] = {};
  QVCipherSpec s{};
  explicit Spec(uint8_t block) {
    // The loop fills 40 bytes of key and IV, while the EVP side, with its 128-bit ciphers, reads
    // just the first 16 of each.
    for (int i = 0; i < 40; ++i) {
      key[i] = static_cast<unsigned char>(i + 1);
      iv[i] = static_cast<unsigned char>(i * 3);
      if (i < 20) mac[i] = static_cast<unsigned char>(0x40 + i);
    }
    s = QVCipherSpec{block, 11, mac, key, iv, rnd, rnd, 0};
  }
};

// Times one whole call, including the release of the text it returns, so the cost of allocating
// the result counts on each pass.
template <uint8_t Block>
void EncryptOurs(benchmark::State& state) {
  Spec spec(Block);
  auto data = Data(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    char* out = nullptr;
    int len = 0;
    if (ZRQV_Encrypt_Base64(&spec.s, &out, &len, data.data(), static_cast<int>(data.size())) != 0)
      state.SkipWithError("encrypt failed");
    benchmark::DoNotOptimize(out);
    KTO_free(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The text is made once before the loop, so encryption stays out of the timing. It is freed after
// the loop because every pass reads it again.
template <uint8_t Block>
void DecryptOurs(benchmark::State& state) {
  Spec spec(Block);
  auto data = Data(static_cast<size_t>(state.range(0)));
  char* text = nullptr;
  int textLen = 0;
  ZRQV_Encrypt_Base64(&spec.s, &text, &textLen, data.data(), static_cast<int>(data.size()));
  for (auto _ : state) {
    unsigned char* out = nullptr;
    int len = 0;
    if (ZRQV_Decrypt_Base64(&spec.s, &out, &len, text, textLen) != 0) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(out);
    KTO_free(out);
  }
  KTO_free(text);
  // Counts plaintext bytes, not the longer Base64 text, which keeps the rate comparable with
  // DecryptEvp.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The same steps through EVP: MAC (two SHA-1 digests over key, pad and data),
// one CBC pass, Base64 of both.
const char* EvpName(uint8_t block) { return block == 31 ? "SEED-CBC" : "ARIA-128-CBC"; }

// Fetches the cipher and digest once per benchmark, so the timed loops don't pay for the lookup.
// The destructor frees both, so an instance must not be copied.
struct Evp {
  EVP_CIPHER* cipher;
  EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  explicit Evp(uint8_t block) {
    // SEED comes from the legacy provider and ARIA from the default one. Loading a provider
    // explicitly turns off OpenSSL's automatic fallback to the default one, so that is loaded by
    // name too. The statics load each once per process.
    static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER* def = OSSL_PROVIDER_load(nullptr, "default");
    (void)legacy;
    (void)def;
    cipher = EVP_CIPHER_fetch(nullptr, EvpName(block), nullptr);
  }
  ~Evp() {
    EVP_CIPHER_free(cipher);
    EVP_MD_free(sha1);
  }
  // Computes SHA-1(secret, 40 bytes of 0x5c, inner), where inner is SHA-1(secret, 40 bytes of
  // 0x36, data). EVP_Digest takes one contiguous span, so the parts are first joined in buf.
  void Mac(const Spec& spec, const unsigned char* data, size_t n, unsigned char out[20]) {
    std::vector<unsigned char> buf(spec.mac, spec.mac + 20);
    buf.insert(buf.end(), 40, 0x36);
    buf.insert(buf.end(), data, data + n);
    unsigned int len = 0;
    unsigned char inner[20];
    EVP_Digest(buf.data(), buf.size(), inner, &len, sha1, nullptr);
    buf.assign(spec.mac, spec.mac + 20);
    buf.insert(buf.end(), 40, 0x5c);
    buf.insert(buf.end(), inner, inner + 20);
    EVP_Digest(buf.data(), buf.size(), out, &len, sha1, nullptr);
  }
  // Returns the total length written. EVP's padding is on: 64 bytes encrypt to 80, so out needs 16
  // bytes more than the input, and decrypting those 80 gives 64 back.
  int Cbc(bool enc, const Spec& spec, const unsigned char* in, int n, unsigned char* out) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int a = 0, b = 0;
    EVP_CipherInit_ex2(ctx, cipher, spec.key, spec.iv, enc, nullptr);
    EVP_CipherUpdate(ctx, out, &a, in, n);
    EVP_CipherFinal_ex(ctx, out + a, &b);
    EVP_CIPHER_CTX_free(ctx);
    return a + b;
  }
};

template <uint8_t Block>
void EncryptEvp(benchmark::State& state) {
  Spec spec(Block);
  Evp evp(Block);
  auto data = Data(static_cast<size_t>(state.range(0)));
  std::vector<unsigned char> cipher(data.size() + 16);
  // For 64 bytes of data the ciphertext is 80 bytes and its Base64 108 characters. The 40 extra
  // bytes hold the separator, the MAC's 28 characters and the closing NUL.
  std::string text((cipher.size() + 2) / 3 * 4 + 40, '\0');
  for (auto _ : state) {
    unsigned char mac[20];
    evp.Mac(spec, data.data(), data.size(), mac);
    int n = evp.Cbc(true, spec, data.data(), static_cast<int>(data.size()), cipher.data());
    int m = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), cipher.data(), n);
    // EVP_EncodeBlock ends its output with a NUL at index m; the separator overwrites it, and the
    // MAC's text starts right after.
    text[static_cast<size_t>(m)] = ';';
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()) + m + 1, mac, 20);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

template <uint8_t Block>
void DecryptEvp(benchmark::State& state) {
  Spec spec(Block);
  Evp evp(Block);
  auto data = Data(static_cast<size_t>(state.range(0)));
  std::vector<unsigned char> cipher(data.size() + 16), decoded(cipher.size() + 3), plain(cipher.size() + 16);
  const int n = evp.Cbc(true, spec, data.data(), static_cast<int>(data.size()), cipher.data());
  std::string text((cipher.size() + 2) / 3 * 4 + 1, '\0');
  const int m = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), cipher.data(), n);
  for (auto _ : state) {
    EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(text.data()), m);
    // The length passed is n, not what EVP_DecodeBlock returns, because that counts padding as
    // zero bytes: 108 characters decode to 81 bytes for an 80-byte ciphertext.
    int p = evp.Cbc(false, spec, decoded.data(), n, plain.data());
    unsigned char mac[20];
    evp.Mac(spec, plain.data(), static_cast<size_t>(p), mac);
    benchmark::DoNotOptimize(mac);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

// Each pair must keep the same block code and sizes to stay comparable.
BENCHMARK_TEMPLATE(EncryptOurs, 31)->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK_TEMPLATE(EncryptEvp, 31)->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK_TEMPLATE(EncryptOurs, 33)->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK_TEMPLATE(EncryptEvp, 33)->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK_TEMPLATE(DecryptOurs, 31)->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK_TEMPLATE(DecryptEvp, 31)->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK_TEMPLATE(DecryptOurs, 33)->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK_TEMPLATE(DecryptEvp, 33)->Arg(64)->Arg(4096)->Arg(65536);

BENCHMARK_MAIN();
