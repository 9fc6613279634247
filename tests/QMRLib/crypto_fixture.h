// Crypto fixtures of the engine's tests: hex, hashlib through Debian's
// Python, `openssl enc` with a zero IV (SEED through the legacy provider), and
// the DER pieces of a "P5" key block.
#pragma once
#include <machine_fixture.h>
#include <tarvok/asn1.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace qmrtest {

using Bytes = std::vector<uint8_t>;

inline Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }
inline std::string Hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) s += {d[v >> 4], d[v & 15]};
  return s;
}
inline Bytes Unhex(const std::string& h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}
// What a program printed for these inputs, asked once per process: the
// fixtures' digests and ciphers are fixed by their inputs, and the cases ask
// for the same ones again and again (a program's start is most of its cost).
template <class Key, class Value>
Value AskedOnce(const Key& key, const std::function<std::optional<Value>()>& ask) {
  static std::mutex mu;
  static std::map<Key, Value> known;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (auto it = known.find(key); it != known.end()) return it->second;
  }
  std::optional<Value> v = ask();
  if (!v) return Value();  // a failed run is asked again
  std::lock_guard<std::mutex> lock(mu);
  return known.emplace(key, *v).first->second;
}

inline std::string Python(const std::string& code) {
  return AskedOnce<std::string, std::string>(code, [&]() -> std::optional<std::string> {
    std::string out;
    const int rc = nimbra::test::RunProgram({"/usr/bin/python3", "-c", code}, &out);
    EXPECT_EQ(rc, 0) << code;
    if (rc != 0) return std::nullopt;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  });
}
// hashlib's digest of a text, as hex.
inline std::string PyDigest(const std::string& algo, const std::string& text) {
  return Python("import hashlib,sys;print(hashlib.new('" + algo + "',bytes.fromhex('" + Hex(B(text)) + "')).hexdigest())");
}
// openssl enc with a zero IV, as the PKI core decrypts without a vector.
inline Bytes Enc(const std::string& cipher, const Bytes& key, const Bytes& data, const std::string& iv = std::string(32, '0')) {
  using Key = std::tuple<std::string, Bytes, Bytes, std::string>;
  return AskedOnce<Key, Bytes>({cipher, key, data, iv}, [&]() -> std::optional<Bytes> {
    nimbra::test::TempDir dir;
    std::ofstream(dir.path() / "in", std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    const int rc = nimbra::test::RunProgram({"openssl", "enc", cipher, "-e", "-K", Hex(key), "-iv", iv, "-in",
                                             (dir.path() / "in").string(), "-out", (dir.path() / "out").string(),
                                             "-provider", "legacy", "-provider", "default"});
    EXPECT_EQ(rc, 0);
    if (rc != 0) return std::nullopt;
    std::ifstream f(dir.path() / "out", std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
  });
}
inline Bytes Tlv(uint8_t tag, const Bytes& c) {
  Bytes out{tag, uint8_t(c.size())};
  out.insert(out.end(), c.begin(), c.end());
  return out;
}
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes Oid(int number) {
  const KTO_OID* o = KTO_ASN_GetOID(number);
  return Tlv(0x06, Bytes(o->data, o->data + o->length));
}
// PBES2 parameters (PBKDF2 salt and count, SEED-CBC with its IV) as an AlgorithmIdentifier.
inline Bytes Pbes2Id(const Bytes& salt, int iterations, const Bytes& iv) {
  Bytes kdf = Tlv(0x30, Cat({Oid(67), Tlv(0x30, Cat({Tlv(0x04, salt), Tlv(0x02, {uint8_t(iterations)})}))}));
  return Tlv(0x30, Cat({Oid(66), Tlv(0x30, Cat({kdf, Tlv(0x30, Cat({Oid(269), Tlv(0x04, iv)}))}))}));
}
inline Bytes P5(const Bytes& alg, const Bytes& key) {
  Bytes out{'P', '5', uint8_t(alg.size())};
  out.insert(out.end(), alg.begin(), alg.end());
  out.push_back(uint8_t(key.size()));
  out.insert(out.end(), key.begin(), key.end());
  return out;
}

// Key info and content for a password: the content key under the first 16
// bytes of SHA-1 of the password, the content under the content key.
struct PasswordData {
  PasswordData(const std::string& password, const std::string& cli, const std::string& content) {
    Bytes kek = Unhex(PyDigest("sha1", password).substr(0, 32));
    key_info = Enc(cli, kek, cek);
    body = Enc(cli, cek, B(content));
  }
  Bytes cek = B("content-key-16b!");
  Bytes key_info, body;
};

// A password recipient's EnvelopedData, assembled as the PKI core's tests
// assemble it: the password's SHA-1 digest is the PBKDF password (PBKDF2, or
// PBKDF1 in multi-view), hashlib derives, openssl enc encrypts.
inline Bytes PasswordEnvelopeDer(const std::string& password, bool pbkdf1, const std::string& content) {
  const Bytes salt = B("saltsalt"), iv = B("0123456789ABCDEF"), cek = B("content-key-16b!");
  const std::string digest = "hashlib.sha1(bytes.fromhex('" + Hex(B(password)) + "')).digest()";
  const Bytes kek = Unhex(Python(
      pbkdf1 ? "import hashlib\nt=" + digest + "+b'saltsalt'\nfor _ in range(100): t=hashlib.sha1(t).digest()\nprint(t[:16].hex())"
             : "import hashlib;print(hashlib.pbkdf2_hmac('sha1'," + digest + ",b'saltsalt',100,16).hex())"));
  const Bytes alg = Pbes2Id(salt, 100, iv);
  auto seq = [](const Bytes& c) { return Tlv(0x30, c); };
  auto big = [](uint8_t tag, const Bytes& c) {  // long-form length for the larger parts
    Bytes out{tag, 0x82, uint8_t(c.size() >> 8), uint8_t(c.size())};
    out.insert(out.end(), c.begin(), c.end());
    return out;
  };
  Bytes pwri = Tlv(0xa3, Cat({Tlv(0x02, {0}), alg, Tlv(0x04, Enc("-seed-cbc", kek, cek, Hex(iv)))}));
  Bytes eci = big(0x30, Cat({Oid(26), seq(Cat({Oid(269), Tlv(0x04, iv)})), big(0x80, Enc("-seed-cbc", cek, B(content), Hex(iv)))}));
  return big(0x30, Cat({Oid(28), big(0xa0, big(0x30, Cat({Tlv(0x02, {3}), Tlv(0x31, pwri), eci})))}));
}

inline KTO_BIN View(const Bytes& b) { return KTO_BIN{uint32_t(b.size()), const_cast<uint8_t*>(b.data())}; }

inline const Bytes kContentKey = B("content-key-16b!");

// RFC 4648 Base64, written here so that no engine code makes the fixtures.
inline std::string AttachB64(const Bytes& b) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < b.size(); i += 3) {
    uint32_t v = uint32_t(b[i]) << 16 | (i + 1 < b.size() ? b[i + 1] << 8 : 0) | (i + 2 < b.size() ? b[i + 2] : 0);
    out += {a[v >> 18], a[(v >> 12) & 63], i + 1 < b.size() ? a[(v >> 6) & 63] : '=', i + 2 < b.size() ? a[v & 63] : '='};
  }
  return out;
}

inline const char* OpensslCipher(int number) {
  switch (number) {
    case 12: return "-aria-128-cbc";
    case 13: return "-aes-128-cbc";
    default: return "-seed-cbc";
  }
}

// What a sender hands the page: the Base64 header with the key line (and the
// hash line when alg is not 0) and the Base64 block of the attachment digest.
struct SentAttachment {
  std::string header, block;
};
inline SentAttachment SendAttachment(int cipher, int alg, const std::string& password, const std::string& attachment, bool p5 = false) {
  const char* algo = alg == 95 ? "md5" : alg == 96 ? "sha1" : alg == 99 ? "sha256" : nullptr;
  const std::string material = algo ? PyDigest(algo, password) : password;
  Bytes key_field;
  if (p5) {
    const Bytes salt = B("saltsalt"), iv = B("0123456789ABCDEF");
    const Bytes k = Unhex(Python("import hashlib\nt=bytes.fromhex('" + Hex(B(material)) +
                                 "')+b'saltsalt'\nfor _ in range(100): t=hashlib.sha1(t).digest()\nprint(t[:16].hex())"));
    key_field = P5(Pbes2Id(salt, 100, iv), Enc("-seed-cbc", k, kContentKey, Hex(iv)));
  } else {
    const Bytes kek = Unhex(PyDigest("sha1", material).substr(0, 32));
    key_field = Enc(OpensslCipher(cipher), kek, kContentKey);
  }
  const Bytes digest = Unhex(PyDigest("sha256", attachment));
  std::string header = "From: a@b\r\nX-QM_KEY: " + std::to_string(cipher) + ": " + AttachB64(key_field) + "\r\n";
  if (alg) header += "X-QM_ALG: " + std::to_string(alg) + "\r\n";
  return {AttachB64(B(header + "Subject: s\r\n")), AttachB64(Enc(OpensslCipher(cipher), kContentKey, digest))};
}

}  // namespace qmrtest
