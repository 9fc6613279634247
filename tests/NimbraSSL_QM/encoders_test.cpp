// The session-key encoders against `openssl enc` per block code and column,
// their MACs against Python's hashlib and the toolkit's HAS-160, the failure
// codes, the fixed-key hex cipher and its settings, and the wiping of every
// buffer that held key material.
#include <NimbraSSL_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/registry.h>
#include <tarvok/bin.h>
#include <tarvok/cipher.h>
#include <tarvok/digest.h>
#include <tarvok/mem.h>

#include <free_check.h>
#include <machine_fixture.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
namespace nt = nimbra::test;

std::string Hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) s += {d[v >> 4], d[v & 15]};
  return s;
}

Bytes Unhex(const std::string& s) {
  Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

Bytes Pattern(size_t n, int seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 29 + seed * 11 + 5);
  return b;
}

// A session-key record as its owner makes it: toolkit buffers of the sizes
// the record names, every key byte distinct so that a wrong length or a
// missing swap shows.
constexpr char kMacKey[] = "MacKey-Secret-16+four";  // 20 bytes used
struct Spec {
  QVCipherSpec s{};
  explicit Spec(uint8_t block, uint8_t hash = 11) {
    s.block_algorithm = block;
    s.hash_algorithm = hash;
    s.mac_key = Alloc(20, Bytes(kMacKey, kMacKey + 20));
    s.key = Alloc(40, Pattern(40, 1));
    s.init_vector = Alloc(40, Pattern(40, 2));
    s.client_random = Alloc(32, {});
    s.server_random = Alloc(32, {});
  }
  ~Spec() {
    for (unsigned char* p : {s.mac_key, s.key, s.init_vector, s.client_random, s.server_random}) {
      KTO_cleanse(p, 40);
      KTO_free(p);
    }
  }
  static unsigned char* Alloc(size_t n, const Bytes& fill) {
    auto* p = static_cast<unsigned char*>(KTO_calloc(1, 40 > n ? 40 : n));
    std::copy(fill.begin(), fill.end(), p);
    return p;
  }
  const QVCipherSpec* operator&() const { return &s; }
};

std::string B64(const Bytes& b) {
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  out.resize(static_cast<size_t>(ZRSSL_Encode_Base64(out.data(), b.data(), static_cast<int>(b.size()))));
  return out;
}

Bytes UnB64(const std::string& s) {
  Bytes out(s.size() + 3);
  int n = ZRSSL_Decode_Base64(out.data(), s.data(), static_cast<int>(s.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

enum Member { kEnc, kEnc2, kDec, kRevXor, kRaw };
const char* const kMemberNames[] = {"Encrypt_Base64", "Encrypt_Base64_2", "Decrypt_Base64", "Decrypt_Base64_Rev_XOR", "NoMacNoEncoding"};

// Encrypting members: the text form split at ";" (cipher, MAC), or the raw bytes.
int Encrypt(Member m, const Spec& spec, const Bytes& plain, Bytes& cipher, std::string* macPart = nullptr) {
  int len = -7;
  if (m == kRaw) {
    unsigned char* out = nullptr;
    int rc = ZRQV_Encrypt_NoMacNoEncoding(&spec, &out, &len, plain.data(), static_cast<int>(plain.size()));
    if (rc == 0) {
      EXPECT_EQ(out[len], 0);
      cipher.assign(out, out + len);
    }
    KTO_free(out);
    return rc;
  }
  char* out = nullptr;
  auto fn = m == kEnc ? ZRQV_Encrypt_Base64 : ZRQV_Encrypt_Base64_2;
  int rc = fn(&spec, &out, &len, plain.data(), static_cast<int>(plain.size()));
  if (rc == 0) {
    std::string text(out);
    EXPECT_EQ(static_cast<int>(text.size()), len);
    size_t semi = text.find(';');
    EXPECT_NE(semi, std::string::npos);
    cipher = UnB64(text.substr(0, semi));
    if (macPart) *macPart = text.substr(semi + 1);
  }
  KTO_free(out);
  return rc;
}

// Decrypting members over a text (or raw bytes for kRaw); the plain bytes.
int Decrypt(Member m, const Spec& spec, const std::string& text, Bytes& plain) {
  unsigned char* out = nullptr;
  int len = -7;
  int rc = m == kRaw      ? ZRQV_Decrypt_NoMacNoEncoding(&spec, &out, &len, reinterpret_cast<const unsigned char*>(text.data()),
                                                        static_cast<int>(text.size()))
           : m == kDec    ? ZRQV_Decrypt_Base64(&spec, &out, &len, text.data(), static_cast<int>(text.size()))
                          : ZRQV_Decrypt_Base64_Rev_XOR(&spec, &out, &len, text.data(), static_cast<int>(text.size()));
  if (rc == 0) {
    EXPECT_EQ(out[len], 0) << "one NUL after the plain bytes";
    plain.assign(out, out + len);
  } else {
    EXPECT_EQ(out, nullptr);
  }
  KTO_free(out);
  return rc;
}

// `openssl enc` as the peer, its results kept per input.
class OpensslEnc {
 public:
  Bytes Run(const std::string& cli, const Bytes& key, const Bytes& iv, const Bytes& plain) {
    const std::string id = cli + Hex(key) + Hex(iv) + Hex(plain);
    auto it = cache_.find(id);
    if (it != cache_.end()) return it->second;
    std::ofstream(dir_.path() / "in", std::ios::binary).write(reinterpret_cast<const char*>(plain.data()), std::streamsize(plain.size()));
    const std::string out = (dir_.path() / "out").string();
    EXPECT_EQ(nt::RunProgram({"openssl", "enc", cli, "-e", "-K", Hex(key), "-iv", Hex(iv), "-in", (dir_.path() / "in").string(), "-out",
                              out, "-provider", "legacy", "-provider", "default"}),
              0)
        << cli;
    std::ifstream f(out, std::ios::binary);
    return cache_[id] = Bytes(std::istreambuf_iterator<char>(f), {});
  }

 private:
  nt::TempDir dir_;
  std::map<std::string, Bytes> cache_;
};

struct Use {
  const char* cli;
  size_t keyBytes;
  bool swapped;
};

Bytes KeyFor(const Use& u) {
  Bytes k = Pattern(40, 1);
  k.resize(u.keyBytes);
  if (u.swapped)
    for (size_t i = 0; i + 1 < k.size(); i += 2) std::swap(k[i], k[i + 1]);
  return k;
}

std::string Python(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  EXPECT_EQ(nt::RunProgram(argv, &out), 0);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace

// Every block code and member against the command line: the key bytes each
// column takes (16 or 32, swapped or not) and the first IV block.
TEST(SessionKeyEncoders, EveryColumnAgreesWithOpensslEnc) {
  const Use des{"-des-ede-cbc", 16, false}, desSw{"-des-ede-cbc", 16, true}, seed{"-seed-cbc", 16, false},
      cam{"-camellia-128-cbc", 16, false}, camSw{"-camellia-128-cbc", 16, true}, cam256{"-camellia-256-cbc", 32, false},
      cam256Sw{"-camellia-256-cbc", 32, true}, aria{"-aria-128-cbc", 16, false}, ariaSw{"-aria-128-cbc", 16, true},
      aria256{"-aria-256-cbc", 32, false}, aria256Sw{"-aria-256-cbc", 32, true}, aes{"-aes-128-cbc", 16, false},
      aes256{"-aes-256-cbc", 32, false};
  struct Row {
    uint8_t code;
    Use use[5];  // Enc, Enc2, Dec, RevXor, Raw
  } rows[] = {
      {21, {des, desSw, des, desSw, des}},
      {31, {seed, {"-seed-cbc", 16, true}, seed, ariaSw, seed}},
      {32, {cam, camSw, cam, camSw, cam}},
      {33, {aria, ariaSw, aria, ariaSw, aria}},
      {34, {aria, aria256Sw, aria256, aria256Sw, aria256}},
      {35, {cam, cam256Sw, cam256, cam256Sw, cam256}},
      {36, {aes, aes, aes, cam256Sw, aes}},
      {37, {aes, aes256, aes256, cam256Sw, aes256}},
  };
  OpensslEnc cli;
  for (const auto& row : rows) {
    Spec spec(row.code);
    for (size_t n : {1u, 15u, 16u, 33u}) {
      const Bytes plain = Pattern(n, row.code);
      std::string macPart;
      Bytes ignored;
      ASSERT_EQ(Encrypt(kEnc, spec, plain, ignored, &macPart), 0);
      for (int m = kEnc; m <= kRaw; ++m) {
        const Use& u = row.use[m];
        Bytes iv = Pattern(40, 2);
        iv.resize(std::string(u.cli).find("des") != std::string::npos ? 8 : 16);
        const Bytes expected = cli.Run(u.cli, KeyFor(u), iv, plain);
        const std::string where = std::to_string(row.code) + " " + kMemberNames[m] + " n=" + std::to_string(n);
        if (m == kEnc || m == kEnc2 || m == kRaw) {
          Bytes cipher;
          ASSERT_EQ(Encrypt(Member(m), spec, plain, cipher), 0) << where;
          EXPECT_EQ(Hex(cipher), Hex(expected)) << where;
        }
        if (m == kDec || m == kRevXor || m == kRaw) {
          Bytes back;
          const std::string text = m == kRaw ? std::string(expected.begin(), expected.end()) : B64(expected) + ";" + macPart;
          ASSERT_EQ(Decrypt(Member(m), spec, text, back), 0) << where;
          EXPECT_EQ(back, plain) << where;
        }
      }
    }
  }
}

// Long data is enciphered in pieces of a few KiB chained into one CBC pass:
// lengths at and across the piece bounds, under 8- and 16-byte blocks, give
// the bytes of `openssl enc` and decrypt back.
TEST(SessionKeyEncoders, LongDataIsOneCbcPass) {
  const Use des{"-des-ede-cbc", 16, false}, ariaSw{"-aria-128-cbc", 16, true};
  const struct {
    uint8_t code;
    Member member;
    Use use;
  } rows[] = {{21, kEnc, des}, {33, kEnc2, ariaSw}};
  OpensslEnc cli;
  for (const auto& row : rows) {
    Spec spec(row.code);
    for (size_t n : {3071u, 3072u, 3073u, 4u * 3072 + 40}) {
      const Bytes plain = Pattern(n, row.code);
      const std::string where = std::to_string(row.code) + " n=" + std::to_string(n);
      Bytes iv = Pattern(40, 2);
      iv.resize(row.code == 21 ? 8 : 16);
      Bytes cipher, back;
      std::string macPart;
      ASSERT_EQ(Encrypt(row.member, spec, plain, cipher, &macPart), 0) << where;
      EXPECT_EQ(Hex(cipher), Hex(cli.Run(row.use.cli, KeyFor(row.use), iv, plain))) << where;
      ASSERT_EQ(Decrypt(row.member == kEnc ? kDec : kRevXor, spec, B64(cipher) + ";" + macPart, back), 0) << where;
      EXPECT_EQ(back, plain) << where;
    }
  }
}

// The MAC part: inner and outer hash over the first n MAC key bytes and pads
// of 0x36 and 0x5c, as Python's hashlib computes it, and HAS-160 through the
// toolkit's digest (checked with its published vectors).
TEST(SessionKeyEncoders, MacPartsAgreeWithHashlibAndHas160) {
  const char* script =
      "import hashlib,sys\n"
      "name,n,pad,key,data=sys.argv[1],int(sys.argv[2]),int(sys.argv[3]),bytes.fromhex(sys.argv[4])[:int(sys.argv[2])],bytes.fromhex(sys.argv[5])\n"
      "h=lambda b: hashlib.new(name,b).digest()\n"
      "inner=h(key+b'\\x36'*pad+data)[:n]\n"
      "print(h(key+b'\\x5c'*pad+inner)[:n].hex())\n";
  auto has160 = [](const Bytes& in) {
    KTO_BIN b{static_cast<uint32_t>(in.size()), const_cast<uint8_t*>(in.data())}, out{};
    EXPECT_EQ(KTO_CSP_Hash(&out, &b, 4), 0);
    Bytes d(out.data, out.data + out.length);
    KTO_BIN_Reset(&out);
    return d;
  };
  const Bytes key(kMacKey, kMacKey + 20);
  for (size_t n : {1u, 33u, 200u}) {
    const Bytes data = Pattern(n, 3);
    struct {
      uint8_t code;
      const char* name;
      size_t len, pad, chars;
    } hashes[] = {{1, "md5", 16, 48, 24}, {11, "sha1", 20, 40, 28}, {21, nullptr, 20, 40, 28}};
    for (const auto& h : hashes) {
      Spec spec(33, h.code);
      std::string macPart;
      Bytes cipher;
      ASSERT_EQ(Encrypt(kEnc, spec, data, cipher, &macPart), 0) << int(h.code);
      EXPECT_EQ(macPart.size(), h.chars) << int(h.code);
      std::string expected;
      if (h.name) {
        expected = Python(script, {h.name, std::to_string(h.len), std::to_string(h.pad), Hex(key), Hex(data)});
      } else {
        Bytes inner(key.begin(), key.begin() + 20);
        inner.insert(inner.end(), 40, 0x36);
        inner.insert(inner.end(), data.begin(), data.end());
        Bytes outer(key.begin(), key.begin() + 20);
        outer.insert(outer.end(), 40, 0x5c);
        Bytes ih = has160(inner);
        outer.insert(outer.end(), ih.begin(), ih.begin() + 20);
        expected = Hex(has160(outer));
      }
      EXPECT_EQ(Hex(UnB64(macPart)), expected) << int(h.code) << " n=" << n;
    }
  }
}

TEST(SessionKeyEncoders, FailureCodes) {
  Spec spec(33), other(33), unknownBlock(22), unknownHash(33, 7);
  other.s.mac_key[0] ^= 1;
  const Bytes plain = Pattern(21, 4);
  std::string macPart;
  Bytes cipher;
  ASSERT_EQ(Encrypt(kEnc, spec, plain, cipher, &macPart), 0);
  const std::string good = B64(cipher) + ";" + macPart;
  Bytes mac = UnB64(macPart);
  Bytes flipped = mac;
  flipped.back() ^= 0x01;
  Bytes shorter(mac.begin(), mac.end() - 1);

  struct Case {
    const char* what;
    Member member;
    const Spec& spec;
    std::string text;
    int rc;
  } cases[] = {
      {"no separator", kDec, spec, B64(cipher) + B64(mac), -1},
      {"MAC part empty", kDec, spec, B64(cipher) + ";", -1},
      {"MAC part not Base64", kDec, spec, B64(cipher) + ";QU*D", -1},
      {"MAC part over 128 bytes", kDec, spec, B64(cipher) + ";" + B64(Pattern(129, 1)), -1},
      {"cipher part not Base64", kDec, spec, "QU*D;" + macPart, -3},
      {"cipher part empty", kDec, spec, ";" + macPart, -3},
      {"MAC of another length", kDec, spec, B64(cipher) + ";" + B64(shorter), -4},
      {"MAC byte differs", kDec, spec, B64(cipher) + ";" + B64(flipped), -4},
      {"other MAC key", kDec, other, good, -4},
      {"cipher cut to a block", kDec, spec, B64(Bytes(cipher.begin(), cipher.begin() + 16)) + ";" + macPart, -2},
      {"unknown block code", kDec, unknownBlock, good, -2},
      {"unknown block code", kRevXor, unknownBlock, good, -2},
      {"unknown block code", kRaw, unknownBlock, std::string(cipher.begin(), cipher.end()), -2},
      {"unknown hash", kDec, unknownHash, good, -3},
      {"empty input", kDec, spec, "", -1},
      {"empty input", kRaw, spec, "", -1},
  };
  for (const auto& c : cases) {
    Bytes out;
    EXPECT_EQ(Decrypt(c.member, c.spec, c.text, out), c.rc) << c.what << " " << kMemberNames[c.member];
  }
  for (Member m : {kEnc, kEnc2, kRaw}) {
    Bytes out;
    EXPECT_EQ(Encrypt(m, unknownBlock, plain, out), -2) << kMemberNames[m];
    EXPECT_EQ(Encrypt(m, spec, {}, out), -1) << kMemberNames[m];
  }
  EXPECT_EQ(Encrypt(kEnc, unknownHash, plain, cipher), -1) << "unknown MAC hash";
  // Null arguments and the member that never succeeds.
  unsigned char* out = reinterpret_cast<unsigned char*>(1);
  int len = 5;
  EXPECT_EQ(ZRQV_Decrypt_Base64(&spec, &out, &len, nullptr, 10), -1);
  EXPECT_EQ(ZRQV_Decrypt_Base64(nullptr, &out, &len, good.data(), int(good.size())), -1);
  out = reinterpret_cast<unsigned char*>(1);
  EXPECT_EQ(ZRQV_Decrypt_Base64_REP(&spec, &out, &len, good.data(), int(good.size())), -1);
  EXPECT_EQ(out, reinterpret_cast<unsigned char*>(1)) << "writes nothing";
  EXPECT_EQ(len, 5);
}

TEST(SessionKeyEncoders, ReversedKeyMembersMeetTheSecondForm) {
  const Bytes plain = Pattern(40, 6);
  for (uint8_t code : {21, 31}) {
    Spec spec(code);
    std::string macPart;
    Bytes cipher, rev, two;
    ASSERT_EQ(Encrypt(kEnc2, spec, plain, cipher, &macPart), 0);
    const std::string text = B64(cipher) + ";" + macPart;
    int revRc = Decrypt(kRevXor, spec, text, rev);
    unsigned char* out = nullptr;
    int len = 0;
    EXPECT_EQ(ZRQV_Decrypt_Base64_2(&spec, &out, &len, text.data(), int(text.size())), revRc) << "the same entry";
    if (out) two.assign(out, out + len);
    KTO_free(out);
    EXPECT_EQ(two, rev);
    if (code == 21) {
      EXPECT_EQ(revRc, 0);
      EXPECT_EQ(rev, plain);
    } else {
      EXPECT_NE(revRc, 0) << "SEED in one column, ARIA in the other";
    }
  }
}

// The settings decide the key and IV: key = first 16 bytes of SHA-1 of the
// pass phrase (hashlib), cipher 7 (the toolkit's RC5, 16-byte blocks), CBC.
TEST(HexCipher, SettingsKeyRoundTripAndLength) {
  nt::MachineSpec ms;
  ms.integrity = 0x3000;  // may write the machine's settings
  nt::ScratchMachine machine(ms);
  const Bytes value = Pattern(24, 8);
  auto encrypt = [&] {
    std::string out(2 * (value.size() + 16) + 1, '\0');
    EXPECT_EQ(ZRQV_Encryption_Hex(out.data(), value.data(), int(value.size())), 0);
    out.resize(strlen(out.c_str()));
    return out;
  };
  const std::string builtIn = encrypt();

  const char phrase[] = "\xc5\xd7\xbd\xba\xc6\xae\xbf\xeb";  // code-page text
  const char iv[] = "0123456789abcdef";
  HKEY key = 0;
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenmoor\\NimbraSSL", &key), 0);
  ASSERT_EQ(RegSetValueExA(key, "HexKeyPhrase", 0, REG_SZ, reinterpret_cast<const BYTE*>(phrase), sizeof phrase), 0);
  ASSERT_EQ(RegSetValueExA(key, "HexKeyIV", 0, REG_SZ, reinterpret_cast<const BYTE*>(iv), sizeof iv), 0);
  RegCloseKey(key);
  const std::string text = encrypt();
  EXPECT_NE(text, builtIn) << "the setting changes the text";
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << "lower-case hex";

  const Bytes k = Unhex(Python("import hashlib,sys\nprint(hashlib.sha1(bytes.fromhex(sys.argv[1])).hexdigest()[:32])",
                               {Hex(Bytes(phrase, phrase + sizeof phrase - 1))}));
  KTO_BIN kb{16, const_cast<uint8_t*>(k.data())}, ivb{16, reinterpret_cast<unsigned char*>(const_cast<char*>(iv))},
      in{uint32_t(value.size()), const_cast<uint8_t*>(value.data())}, out{};
  KTO_CIPHER_PARAM p{};
  p.mode = 2;
  p.iv = &ivb;
  ASSERT_EQ(KTO_CSP_Encrypt(&out, &in, &kb, 7, &p), 0);
  EXPECT_EQ(text, Hex(Bytes(out.data, out.data + out.length)));
  KTO_BIN_Reset(&out);

  // Back: the plain length without an output, the bytes (no terminator) with one.
  EXPECT_EQ(ZRQV_Decryption_Hex(nullptr, text.data(), int(text.size())), int(value.size()));
  Bytes plain(value.size() + 1, 0xee);
  EXPECT_EQ(ZRQV_Decryption_Hex(plain.data(), text.data(), int(text.size())), 0);
  EXPECT_EQ(Bytes(plain.begin(), plain.end() - 1), value);
  EXPECT_EQ(plain.back(), 0xee) << "no terminator";
  // Exactly the hex digits are copied.
  std::string exact(text.size() + 4, '#');
  EXPECT_EQ(ZRQV_Encryption_Hex(exact.data(), value.data(), int(value.size())), 0);
  EXPECT_EQ(exact, text + "####");

  for (const char* bad : {"", "zz", "00"}) EXPECT_EQ(ZRQV_Decryption_Hex(nullptr, bad, int(strlen(bad))), -1) << bad;
  EXPECT_EQ(ZRQV_Encryption_Hex(nullptr, nullptr, 3), -1);
  EXPECT_EQ(ZRQV_Encryption_Hex(nullptr, value.data(), -1), -1);
  EXPECT_EQ(ZRQV_Encryption_Hex(nullptr, value.data(), 0), 0) << "an empty value is one padded block";
}

// Buffers that held the MAC key, the swapped key, the hex cipher's key or a
// plain result that failed its MAC check are wiped before they are freed.
TEST(SessionKeyEncoders, KeyMaterialIsWipedBeforeFree) {
  if (!nt::FreeChecker::available()) GTEST_SKIP() << "free() is the sanitizer's";
  const Bytes plain = Pattern(50, 9);
  {
    Spec spec(34);
    std::string macPart;
    Bytes cipher, back;
    static char swapped[33];
    Bytes sw = KeyFor({"", 32, true});
    std::memcpy(swapped, sw.data(), 32);
    for (const char* secret : {kMacKey, static_cast<const char*>(swapped)}) {
      nt::FreeChecker check(std::string_view(secret, secret == kMacKey ? 20 : 32));
      std::string otherMac;
      ASSERT_EQ(Encrypt(kEnc, spec, Pattern(3, 3), cipher, &otherMac), 0);
      ASSERT_EQ(Encrypt(kEnc2, spec, plain, cipher, &macPart), 0);
      ASSERT_EQ(Decrypt(kRevXor, spec, B64(cipher) + ";" + macPart, back), 0);
      ASSERT_EQ(Decrypt(kRevXor, spec, B64(cipher) + ";" + otherMac, back), -4);
      EXPECT_EQ(check.hits(), 0u) << check.first_hit_size();
    }
  }
  {
    Spec spec(33), other(33);
    other.s.mac_key[3] ^= 1;
    std::string macPart;
    Bytes cipher, back;
    static const char kPlain[] = "plain text that fails its MAC check";
    const Bytes p(kPlain, kPlain + sizeof kPlain - 1);
    ASSERT_EQ(Encrypt(kEnc, spec, p, cipher, &macPart), 0);
    nt::FreeChecker check(kPlain);
    EXPECT_EQ(Decrypt(kDec, other, B64(cipher) + ";" + macPart, back), -4);
    EXPECT_EQ(check.hits(), 0u) << check.first_hit_size();
  }
  {
    nt::ScratchMachine machine;
    static char key[17];
    const char phrase[] = "\xbc\xbc\xbc\xc7\xc5\xb0\xbe\xcf\xc8\xa3\xc8\xad";  // the built-in pass phrase
    Bytes k = Unhex(Python("import hashlib,sys\nprint(hashlib.sha1(bytes.fromhex(sys.argv[1])).hexdigest()[:32])",
                           {Hex(Bytes(phrase, phrase + sizeof phrase - 1))}));
    std::memcpy(key, k.data(), 16);
    nt::FreeChecker check(std::string_view(key, 16));
    std::string text(2 * 64 + 1, '\0');
    ASSERT_EQ(ZRQV_Encryption_Hex(text.data(), plain.data(), int(plain.size())), 0);
    EXPECT_GT(ZRQV_Decryption_Hex(nullptr, text.data(), int(strlen(text.c_str()))), 0);
    EXPECT_EQ(check.hits(), 0u) << check.first_hit_size();
  }
}
