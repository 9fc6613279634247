// bench-libs: NimbraSSL_QM_static Tarvok OpenSSL::Crypto
// The secure channel's record protection and opening under block codes 31
// (SEED) and 33 (ARIA-128) with the SHA-1 MAC, next to the same work done with
// OpenSSL's EVP calls on the same data: the MAC's two digests and one CBC pass.
// Compare the pairs:
//   bench_ssl_records --benchmark_filter=Protect
#include <benchmark/benchmark.h>

#include <NimbraSSL_QM.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <vector>

#include "zrssl_client/context.h"

namespace {

// Gives both sides of a pair the same repeatable input; each value is cut to its low byte.
std::vector<uint8_t> Data(size_t n) {
  std::vector<uint8_t> d(n);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(i * 131 + 7);
  return d;
}

// A context whose two directions share one set of keys, so what it protects
// it can open.
struct Channel {
  // The context is created from the config, so the destructor releases them in the reverse order.
  ZRSSL_CLIENT_CONFIG* cfg;
  ZRSSL_CONTEXT* ctx;
  explicit Channel(uint8_t block) {
    const uint16_t suite = 0x0201;
    const unsigned char version[2] = {3, 0};
    cfg = ZRSSL_Init_Client_Config(&suite, 1, 0, version, nullptr, nullptr);
    ctx = ZRSSL_Init_Client_Context(cfg, nullptr, nullptr, -1, nullptr, 0, nullptr);
    // No handshake runs here. The suite, keys and the two switches that turn protection on are set
    // by hand, with the block code taken from the template argument.
    ctx->suite = {1, 2, block, 11, 1, 16, 16, 20, 16, 1};
    // Evp below builds its key, IV and secret with the same formulas, so a change here must be
    // made there too.
    for (int i = 0; i < 40; ++i) {
      ctx->client_key[i] = ctx->server_key[i] = static_cast<uint8_t>(i + 1);
      ctx->client_iv[i] = ctx->server_iv[i] = static_cast<uint8_t>(i * 3);
      if (i < 20) ctx->client_mac[i] = ctx->server_mac[i] = static_cast<uint8_t>(0x40 + i);
    }
    ctx->encrypt_on = ctx->decrypt_on = 1;
  }
  ~Channel() {
    ZRSSL_Free_SSL_Context(ctx);
    ZRSSL_Free_Client_Config(cfg);
  }
};

template <uint8_t Block>
void ProtectOurs(benchmark::State& state) {
  Channel ch(Block);
  auto data = Data(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // ProtectRecord changes the record in place, so each pass needs a new one. Building it is part
    // of the measured time, as filling plain is in ProtectEvp.
    ZRSSL_RECORD rec = zrssl::MakeRecord(ch.ctx, 23, data);
    if (zrssl::ProtectRecord(ch.ctx, rec) != 0) state.SkipWithError("protect failed");
    benchmark::DoNotOptimize(rec.payload.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

template <uint8_t Block>
void OpenOurs(benchmark::State& state) {
  Channel ch(Block);
  auto data = Data(static_cast<size_t>(state.range(0)));
  ZRSSL_RECORD sealed = zrssl::MakeRecord(ch.ctx, 23, data);
  zrssl::ProtectRecord(ch.ctx, sealed);
  for (auto _ : state) {
    // Opening also works in place, so every pass starts from a copy of the record sealed before
    // the loop; the copy is timed.
    ZRSSL_RECORD rec = sealed;
    if (zrssl::OpenRecord(ch.ctx, rec) != 0) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(rec.payload.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The same steps through EVP: MAC (two SHA-1 digests over secret, pad, header
// and data), one CBC pass over data, MAC and padding.
struct Evp {
  EVP_CIPHER* cipher;
  EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  uint8_t key[16], iv[16], secret[20];
  explicit Evp(uint8_t block) {
    // SEED needs the legacy provider, ARIA the default one. Both are loaded once and stay loaded
    // for the life of the process.
    static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER* def = OSSL_PROVIDER_load(nullptr, "default");
    (void)legacy;
    (void)def;
    cipher = EVP_CIPHER_fetch(nullptr, block == 31 ? "SEED-CBC" : "ARIA-128-CBC", nullptr);
    for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i + 1), iv[i] = static_cast<uint8_t>(i * 3);
    for (int i = 0; i < 20; ++i) secret[i] = static_cast<uint8_t>(0x40 + i);
  }
  ~Evp() {
    EVP_CIPHER_free(cipher);
    EVP_MD_free(sha1);
  }
  // The header is the record type 23 and the length in two bytes, high byte first: 16384 gives
  // 0x40, 0x00. n must therefore fit in 16 bits. Feeding the parts in separate updates avoids
  // copying the data, and the second init restarts the same context for the outer digest.
  void Mac(const uint8_t* data, size_t n, uint8_t out[20]) {
    const uint8_t head[3] = {23, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    std::vector<uint8_t> pad(40, 0x36);
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    uint8_t inner[20];
    EVP_DigestInit_ex(c, sha1, nullptr);
    EVP_DigestUpdate(c, secret, 20);
    EVP_DigestUpdate(c, pad.data(), 40);
    EVP_DigestUpdate(c, head, 3);
    EVP_DigestUpdate(c, data, n);
    EVP_DigestFinal_ex(c, inner, nullptr);
    pad.assign(40, 0x5c);
    EVP_DigestInit_ex(c, sha1, nullptr);
    EVP_DigestUpdate(c, secret, 20);
    EVP_DigestUpdate(c, pad.data(), 40);
    EVP_DigestUpdate(c, inner, 20);
    EVP_DigestFinal_ex(c, out, nullptr);
    EVP_MD_CTX_free(c);
  }
  // EVP's own padding stays on, so even input that already fills whole blocks grows by 16 bytes
  // when encrypted; decrypting takes them off again. Output buffers must leave room for that.
  int Cbc(bool enc, const uint8_t* in, int n, uint8_t* out) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int a = 0, b = 0;
    EVP_CipherInit_ex2(ctx, cipher, key, iv, enc, nullptr);
    EVP_CipherUpdate(ctx, out, &a, in, n);
    EVP_CipherFinal_ex(ctx, out + a, &b);
    EVP_CIPHER_CTX_free(ctx);
    return a + b;
  }
};

template <uint8_t Block>
void ProtectEvp(benchmark::State& state) {
  Evp evp(Block);
  auto data = Data(static_cast<size_t>(state.range(0)));
  // The 64 spare bytes cover the largest growth: 20 for the MAC, up to 15 of padding, its length
  // byte and EVP's 16, which makes 52.
  std::vector<uint8_t> plain, out(data.size() + 64);
  for (auto _ : state) {
    uint8_t mac[20];
    evp.Mac(data.data(), data.size(), mac);
    plain.assign(data.begin(), data.end());
    plain.insert(plain.end(), mac, mac + 20);
    // Makes data, MAC, padding and length byte end on a block boundary. For 64 bytes: 64 + 20 + 1
    // = 85, 85 % 16 = 5, so pad is 11 and the total 96. The outer % 16 turns 16 into 0 when
    // nothing is needed.
    size_t pad = (16 - (plain.size() + 1) % 16) % 16;
    plain.insert(plain.end(), pad, 0);
    // The last byte gives the number of padding bytes without counting itself.
    plain.push_back(static_cast<uint8_t>(pad));
    benchmark::DoNotOptimize(evp.Cbc(true, plain.data(), static_cast<int>(plain.size()), out.data()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

template <uint8_t Block>
void OpenEvp(benchmark::State& state) {
  Evp evp(Block);
  auto data = Data(static_cast<size_t>(state.range(0)));
  // The record as protected: data, MAC, zero padding and its length byte,
  // so both sides decrypt the same number of blocks.
  std::vector<uint8_t> plain(data);
  // The MAC's 20 bytes are left zero. The loop computes a MAC but compares it with nothing, so
  // just their length matters here.
  plain.resize(data.size() + 20);
  size_t pad = (16 - (plain.size() + 1) % 16) % 16;
  plain.insert(plain.end(), pad, 0);
  plain.push_back(static_cast<uint8_t>(pad));
  std::vector<uint8_t> sealed(plain.size() + 64), out(plain.size() + 64);
  int n = evp.Cbc(true, plain.data(), static_cast<int>(plain.size()), sealed.data());
  for (auto _ : state) {
    int m = evp.Cbc(false, sealed.data(), n, out.data());
    uint8_t mac[20];
    // The data length is found from the end: 21 is the MAC plus the length byte, and the last byte
    // gives the padding. With m = 96 and a last byte of 11 this leaves 96 - 21 - 11 = 64. It
    // relies on Cbc having already removed EVP's own padding from m.
    evp.Mac(out.data(), static_cast<size_t>(m) - 21 - out[static_cast<size_t>(m) - 1], mac);
    benchmark::DoNotOptimize(mac);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// 16384 bytes is the most plaintext one SSL record may carry, so the two sizes show a short
// record, where fixed costs weigh most, and a full one.
BENCHMARK_TEMPLATE(ProtectOurs, 31)->Arg(64)->Arg(16384);
BENCHMARK_TEMPLATE(ProtectEvp, 31)->Arg(64)->Arg(16384);
BENCHMARK_TEMPLATE(ProtectOurs, 33)->Arg(64)->Arg(16384);
BENCHMARK_TEMPLATE(ProtectEvp, 33)->Arg(64)->Arg(16384);
BENCHMARK_TEMPLATE(OpenOurs, 31)->Arg(64)->Arg(16384);
BENCHMARK_TEMPLATE(OpenEvp, 31)->Arg(64)->Arg(16384);
BENCHMARK_TEMPLATE(OpenOurs, 33)->Arg(64)->Arg(16384);
BENCHMARK_TEMPLATE(OpenEvp, 33)->Arg(64)->Arg(16384);

}  // namespace

// Defines main, so it has to stay outside the unnamed namespace.
BENCHMARK_MAIN();
