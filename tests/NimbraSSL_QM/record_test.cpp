// The record layer over socket pairs: malformed records, protection checked
// with `openssl enc`, opening faults, and a write the peer never reads.
#include <NimbraSSL_QM.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <tarvok/bin.h>
#include <tarvok/cipher.h>
#include <unistd.h>

#include <child_process.h>
#include <free_check.h>
#include <machine_fixture.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include "ref_server.h"
#include "zrssl_client/context.h"

namespace {

namespace nt = nimbra::test;

std::string Hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += {d[p[i] >> 4], d[p[i] & 15]};
  return s;
}

struct Fixture {
  int fds[2] = {-1, -1};
  ZRSSL_CLIENT_CONFIG* cfg = nullptr;
  ZRSSL_CONTEXT* ctx = nullptr;
  explicit Fixture(int timeout = 5) {
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    const uint16_t suite = 0x0501;  // family 1, number 5 in memory order
    const unsigned char version[2] = {3, 0};
    cfg = ZRSSL_Init_Client_Config(&suite, 1, timeout, version, nullptr, nullptr);
    ctx = ZRSSL_Init_Client_Context(cfg, nullptr, nullptr, fds[0], nullptr, 0, nullptr);
    // Block code 21 (triple DES, 8-byte blocks) with SHA-1 MACs.
    ctx->suite = {1, 5, 21, 11, 1, 8, 16, 20, 16, 1};
    for (int i = 0; i < 20; ++i) ctx->client_mac[i] = uint8_t(i), ctx->server_mac[i] = uint8_t(100 + i);
    for (int i = 0; i < 40; ++i)
      ctx->client_key[i] = uint8_t(0x40 + i), ctx->server_key[i] = uint8_t(0x80 + i),
      ctx->client_iv[i] = uint8_t(0xC0 + i), ctx->server_iv[i] = uint8_t(0x10 + i);
  }
  ~Fixture() {
    ZRSSL_Free_SSL_Context(ctx);
    ZRSSL_Free_Client_Config(cfg);
    for (int fd : fds) close(fd);
  }
  void Peer(const std::vector<uint8_t>& bytes) { ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), long(bytes.size())); }
  // What the server would send: payload, MAC, padding, under its keys.
  std::vector<uint8_t> ServerCipher(std::vector<uint8_t> plain, int cipher = 9) {
    KTO_BIN in{uint32_t(plain.size()), plain.data()}, key{16, ctx->server_key}, iv{16, ctx->server_iv}, out{};
    KTO_CIPHER_PARAM p{0, 2, &iv, 0, 2};
    EXPECT_EQ(KTO_CSP_Encrypt(&out, &in, &key, cipher, &p), 0);
    std::vector<uint8_t> r(out.data, out.data + out.length);
    KTO_BIN_Reset(&out);
    return r;
  }
};

// The server's plain record: text, its MAC under the server's secret, zero
// padding to the suite's block and the padding length.
std::vector<uint8_t> RefPlain(Fixture& f, const std::vector<uint8_t>& text) {
  nt::Bytes mac = nt::RefServer::Mac(11, nt::Bytes(f.ctx->server_mac, f.ctx->server_mac + 20), 23, text);
  std::vector<uint8_t> p = text;
  p.insert(p.end(), mac.begin(), mac.end());
  const size_t bs = f.ctx->suite.block_size, pad = (bs - (p.size() + 1) % bs) % bs;
  p.insert(p.end(), pad, 0);
  p.push_back(uint8_t(pad));
  return p;
}

// The toolkit cipher the server sends with under the context's block code.
int RecordCipherOf(const ZRSSL_CONTEXT* ctx) { return ctx->suite.block_code == 33 ? 12 : 9; }

TEST(SslRecord, MalformedRecordsFromThePeer) {
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    bool closeAfter;
    int code;
    size_t leftUnread;
  } cases[] = {
      {"type 24 stops after one byte", {24, 3, 0, 0, 1, 'x'}, false, -110, 5},
      {"length 0", {23, 3, 0, 0, 0}, false, -90, 0},
      {"peer closes inside the payload", {23, 3, 0, 0, 10, 'a', 'b'}, true, -90, 0},
      {"peer closes before the type", {}, true, -90, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.Peer(c.bytes);
    if (c.closeAfter) shutdown(f.fds[1], SHUT_WR);
    ZRSSL_RECORD rec;
    EXPECT_FALSE(zrssl::ReadRecord(f.ctx, rec));
    EXPECT_EQ(f.ctx->error, c.code);
    if (!c.closeAfter) {
      int pending = 0;
      uint8_t buf[16];
      long n = recv(f.fds[0], buf, sizeof buf, MSG_DONTWAIT);
      pending = n > 0 ? int(n) : 0;
      EXPECT_EQ(size_t(pending), c.leftUnread);
    }
  }
}

TEST(SslRecord, ProtectedRecordOpensWithOpensslEncAndCarriesNoPaddingWhenAligned) {
  nt::TempDir dir;
  Fixture f;
  f.ctx->encrypt_on = 1;
  // 11 + 20 + 1 = 32: no padding bytes, a padding length byte of 0.
  const std::string text = "eleven byte";
  ZRSSL_RECORD rec = zrssl::MakeRecord(f.ctx, 23, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  ASSERT_EQ(zrssl::ProtectRecord(f.ctx, rec), 0);
  auto in = dir.path() / "record.bin", out = dir.path() / "plain.bin";
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(rec.payload.data()), rec.payload.size());
  nt::ChildProcess enc({.args = {"openssl", "enc", "-d", "-des-ede-cbc", "-K", Hex(f.ctx->client_key, 16), "-iv",
                                 Hex(f.ctx->client_iv, 8), "-in", in.string(), "-out", out.string()}});
  ASSERT_EQ(enc.Wait(), 0);
  std::ifstream o(out, std::ios::binary);
  std::vector<uint8_t> plain((std::istreambuf_iterator<char>(o)), std::istreambuf_iterator<char>());
  ASSERT_EQ(plain.size(), 32u);
  EXPECT_EQ(std::string(plain.begin(), plain.begin() + 11), text);
  nt::Bytes mac = nt::RefServer::Mac(11, nt::Bytes(f.ctx->client_mac, f.ctx->client_mac + 20), 23,
                                     nt::Bytes(text.begin(), text.end()));
  EXPECT_EQ(nt::Bytes(plain.begin() + 11, plain.begin() + 31), mac);
  EXPECT_EQ(plain.back(), 0);
}

TEST(SslRecord, OpeningChecksPaddingAndMac) {
  const std::vector<uint8_t> text = {'a', 'b', 'c'};
  auto plainWith = [&](Fixture& f, int macBit, uint8_t padByte) {
    nt::Bytes mac = nt::RefServer::Mac(11, nt::Bytes(f.ctx->server_mac, f.ctx->server_mac + 20), 23, text);
    if (macBit >= 0) mac[0] ^= uint8_t(1 << macBit);
    std::vector<uint8_t> p = text;
    p.insert(p.end(), mac.begin(), mac.end());
    p.push_back(padByte);
    return p;
  };
  const struct {
    const char* name;
    int macBit;
    uint8_t padByte;
    int code;
  } cases[] = {{"sound", -1, 0, 0}, {"one MAC bit", 3, 0, -120}, {"padding beyond the data", -1, 200, -140}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.ctx->decrypt_on = 1;
    std::vector<uint8_t> cipher = f.ServerCipher(plainWith(f, c.macBit, c.padByte));
    std::vector<uint8_t> wire = {23, 3, 0, uint8_t(cipher.size() >> 8), uint8_t(cipher.size())};
    wire.insert(wire.end(), cipher.begin(), cipher.end());
    f.Peer(wire);
    ZRSSL_RECORD rec;
    EXPECT_EQ(zrssl::ReadRecord(f.ctx, rec), c.code == 0);
    EXPECT_EQ(f.ctx->error, c.code);
    if (c.code == 0) {
      EXPECT_EQ(std::vector<uint8_t>(rec.payload.begin(), rec.payload.end()), text);
    }
  }
}

// The channel keeps its ciphers between records: when the keys or the
// suite's cipher change, the next record must follow them, sent or received.
TEST(SslRecord, RecordsAfterTheKeysChangeFollowTheNewKeys) {
  const std::vector<uint8_t> text = {'k', 'e', 'y', 's'};
  const struct {
    const char* name;
    void (*change)(ZRSSL_CONTEXT*);
  } changes[] = {
      // Low bits of triple-DES key bytes are parity: the changes avoid them.
      {"new client and server keys", [](ZRSSL_CONTEXT* c) { c->client_key[3] ^= 0x10, c->server_key[7] ^= 0x80; }},
      {"a key byte past the first block", [](ZRSSL_CONTEXT* c) { c->client_key[15] ^= 0x10, c->server_key[15] ^= 0x10; }},
      {"another cipher",
       [](ZRSSL_CONTEXT* c) {
         c->suite.block_code = 33;  // ARIA-128 both ways, 16-byte blocks
         c->suite.block_size = 16;
       }},
  };
  for (const auto& ch : changes) {
    SCOPED_TRACE(ch.name);
    Fixture f, fresh;
    f.ctx->encrypt_on = f.ctx->decrypt_on = fresh.ctx->encrypt_on = 1;
    ZRSSL_RECORD before = zrssl::MakeRecord(f.ctx, 23, text);
    ASSERT_EQ(zrssl::ProtectRecord(f.ctx, before), 0);
    f.Peer([&] {
      std::vector<uint8_t> cipher = f.ServerCipher(RefPlain(f, text));
      std::vector<uint8_t> wire = {23, 3, 0, uint8_t(cipher.size() >> 8), uint8_t(cipher.size())};
      wire.insert(wire.end(), cipher.begin(), cipher.end());
      return wire;
    }());
    ZRSSL_RECORD got;
    ASSERT_TRUE(zrssl::ReadRecord(f.ctx, got));

    ch.change(f.ctx);
    ch.change(fresh.ctx);
    ZRSSL_RECORD after = zrssl::MakeRecord(f.ctx, 23, text), expected = zrssl::MakeRecord(fresh.ctx, 23, text);
    ASSERT_EQ(zrssl::ProtectRecord(f.ctx, after), 0);
    ASSERT_EQ(zrssl::ProtectRecord(fresh.ctx, expected), 0);
    EXPECT_EQ(std::vector<uint8_t>(after.payload.begin(), after.payload.end()),
              std::vector<uint8_t>(expected.payload.begin(), expected.payload.end()));
    EXPECT_NE(std::vector<uint8_t>(after.payload.begin(), after.payload.end()),
              std::vector<uint8_t>(before.payload.begin(), before.payload.end()));

    std::vector<uint8_t> cipher = f.ServerCipher(RefPlain(f, text), RecordCipherOf(f.ctx));
    std::vector<uint8_t> wire = {23, 3, 0, uint8_t(cipher.size() >> 8), uint8_t(cipher.size())};
    wire.insert(wire.end(), cipher.begin(), cipher.end());
    f.Peer(wire);
    ZRSSL_RECORD opened;
    EXPECT_TRUE(zrssl::ReadRecord(f.ctx, opened)) << f.ctx->error;
    EXPECT_EQ(std::vector<uint8_t>(opened.payload.begin(), opened.payload.end()), text);
  }
}

// The keys a channel kept between records (the ciphers keyed with them, the
// copy that tells a change) go with the context, wiped.
TEST(SslRecord, KeysKeptBetweenRecordsAreWipedWhenTheContextIsFreed) {
  if (!nt::FreeChecker::available()) GTEST_SKIP() << "free() is the sanitizer's";
  static const char kClientKey[] = "client write key", kServerMac[] = "server write MAC secret";
  for (const char* secret : {kClientKey, kServerMac}) {
    SCOPED_TRACE(secret);
    auto f = std::make_unique<Fixture>();
    std::memcpy(f->ctx->client_key, kClientKey, 16);
    std::memcpy(f->ctx->server_mac, kServerMac, 20);
    f->ctx->encrypt_on = f->ctx->decrypt_on = 1;
    // The server's record is made first: the reference MAC copies the secret.
    const std::vector<uint8_t> text = {'s', 'e', 'c', 'r', 'e', 't'};
    std::vector<uint8_t> cipher = f->ServerCipher(RefPlain(*f, text));
    std::vector<uint8_t> wire = {23, 3, 0, uint8_t(cipher.size() >> 8), uint8_t(cipher.size())};
    wire.insert(wire.end(), cipher.begin(), cipher.end());
    nt::FreeChecker check(std::string_view(secret, 16));
    ZRSSL_RECORD rec = zrssl::MakeRecord(f->ctx, 23, text);
    ASSERT_EQ(zrssl::ProtectRecord(f->ctx, rec), 0);
    f->Peer(wire);
    ZRSSL_RECORD opened;
    ASSERT_TRUE(zrssl::ReadRecord(f->ctx, opened)) << f->ctx->error;
    f.reset();
    EXPECT_EQ(check.hits(), 0u) << check.first_hit_size();
  }
}

// The peer reads nothing: writes go on until the socket's buffer is full,
// and the write that finds it full gives up at its one-second deadline, not
// before it (the time-out is the caller's) and not long after (a loaded
// machine may add seconds, never a second deadline's worth of waits).
TEST(SslRecord, AWriteThePeerNeverReadsEndsAtTheDeadline) {
  Fixture f(1);
  std::vector<uint8_t> big(60000, 0x55);
  int rc = 1;
  std::chrono::steady_clock::duration last{};
  for (int i = 0; i < 100 && rc == 1; ++i) {
    ZRSSL_RECORD rec = zrssl::MakeRecord(f.ctx, 23, big);
    const auto start = std::chrono::steady_clock::now();
    rc = zrssl::WriteRecord(f.ctx, rec);
    last = std::chrono::steady_clock::now() - start;
  }
  EXPECT_EQ(rc, -91);
  EXPECT_GE(last, std::chrono::seconds(1)) << "the write gave up before its deadline";
  EXPECT_LT(last, std::chrono::seconds(10)) << "the write ran far past its deadline";
}

// A peer that drips a byte well within each time-out still has one time-out
// for the whole record: the read ends near it, not after the last drop.
TEST(SslRecord, ARecordDrippedByteByByteEndsAtOneDeadline) {
  Fixture f(1);
  std::mutex m;
  std::condition_variable cv;
  bool stop = false;
  std::thread peer([&] {
    const uint8_t head[5] = {23, 3, 0, 0xEA, 0x60};  // a 60,000-byte record
    if (write(f.fds[1], head, sizeof head) != long(sizeof head)) return;
    std::unique_lock lock(m);
    // A byte every 0.3 s: each within the 1 s time-out; 10 s in all at most.
    for (int i = 0; i < 33 && !cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return stop; }); ++i)
      if (write(f.fds[1], "x", 1) != 1) break;
  });
  const auto start = std::chrono::steady_clock::now();
  ZRSSL_RECORD rec;
  EXPECT_FALSE(zrssl::ReadRecord(f.ctx, rec));
  const auto took = std::chrono::steady_clock::now() - start;
  {
    std::lock_guard lock(m);
    stop = true;
  }
  cv.notify_all();
  peer.join();
  EXPECT_EQ(f.ctx->error, -90);
  EXPECT_GE(took, std::chrono::milliseconds(900)) << "gave up before its time-out";
  EXPECT_LT(took, std::chrono::seconds(4)) << "each byte restarted the time-out";
}

}  // namespace
