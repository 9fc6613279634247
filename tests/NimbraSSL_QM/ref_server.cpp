/*
 * Plays the server end of an SSL 3.0-style handshake for tests, with its own suite table, HAS-160
 * in some hashes and switchable faults. ServeOn drives the whole exchange in straight-line code
 * and gets its records from Conn, which frames, encrypts and checks them. Conn speaks either to a
 * socket or, through TextLink, to HTTP calls that carry records as hex and Base64 text. In the
 * HTTP form ServeOn runs on its own thread while ServeHttp feeds it requests and collects its
 * answers. Master secrets of finished full handshakes stay in the sessions map, which lets a later
 * connection on the same server resume.
 */
#include "ref_server.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <tarvok/bin.h>
#include <tarvok/digest.h>
#include <tarvok/sign.h>
#include <unistd.h>

#include <cstring>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <sstream>
#include <memory>
#include <mutex>
#include <thread>

namespace nimbra::test {
namespace {

// One run of consecutive suite numbers, first to last, in a family. The numbers in a run share
// block code, key length and kind, and differ by hash code.
struct Row {
  uint8_t family, first, last, block, hash0, keyLen, kind;
};
// hash0: the hash code of the row's first number; rows of three start at 1.
constexpr Row kRows[] = {
    {1, 1, 3, 31, 1, 16, 1},   {1, 4, 6, 21, 1, 16, 1},   {1, 7, 9, 32, 1, 16, 1},
    {1, 10, 11, 33, 11, 16, 1}, {1, 12, 13, 34, 11, 32, 1}, {1, 16, 18, 31, 1, 16, 2},
    {1, 19, 21, 21, 1, 16, 2}, {1, 22, 24, 32, 1, 16, 2}, {1, 25, 26, 33, 11, 16, 2},
    {1, 27, 28, 34, 11, 32, 2}, {2, 1, 2, 36, 11, 16, 1},  {2, 3, 4, 37, 11, 32, 1},
    {2, 5, 6, 36, 11, 16, 2},  {2, 7, 8, 37, 11, 32, 2},
};

// Knows just the two OpenSSL digests: any code other than 1 gives SHA-1, so code 21 has to be sent
// to Has160 first, as MacDigest does.
const EVP_MD* Md(uint8_t hashCode) { return hashCode == 1 ? EVP_md5() : EVP_sha1(); }

// Hashes the parts as if joined in the order given. The pointers are borrowed, so the buffers must
// live until the call returns.
Bytes Digest(const EVP_MD* md, std::initializer_list<const Bytes*> parts) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> c(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(c.get(), md, nullptr);
  for (auto* p : parts) EVP_DigestUpdate(c.get(), p->data(), p->size());
  EVP_DigestFinal_ex(c.get(), out.data(), &n);
  // The buffer starts at the largest digest size; n holds the real length, such as 16 for MD5 or
  // 20 for SHA-1.
  out.resize(n);
  return out;
}

// HAS-160 has no OpenSSL form: the toolkit's, checked there with the
// standard's vectors.
Bytes Has160(std::initializer_list<const Bytes*> parts) {
  // The toolkit call takes one input buffer, so the parts are joined first rather than fed in one
  // by one as in Digest.
  Bytes all;
  for (auto* p : parts) all.insert(all.end(), p->begin(), p->end());
  KTO_BIN in{static_cast<uint32_t>(all.size()), all.data()}, out{};
  KTO_CSP_Hash(&out, &in, 4);
  // The digest is copied out before the reset, so the result does not depend on the toolkit's
  // buffer.
  Bytes r(out.data, out.data + out.length);
  KTO_BIN_Reset(&out);
  return r;
}

Bytes MacDigest(uint8_t hashCode, std::initializer_list<const Bytes*> parts) {
  return hashCode == 21 ? Has160(parts) : Digest(Md(hashCode), parts);
}

// The cipher a block code stands for, by key length, per direction: the
// client protects code 34 with Camellia (its leading 16 key bytes) and opens
// it with ARIA.
const EVP_CIPHER* Cipher(uint8_t block, size_t keyLen, bool clientSends) {
  switch (block) {
    // Two-key triple DES, which takes the 16 key bytes that the table gives for code 21.
    case 21: return EVP_des_ede_cbc();
    case 31: return EVP_CIPHER_fetch(nullptr, "SEED-CBC", nullptr);
    case 32: return EVP_camellia_128_cbc();
    case 33: return EVP_aria_128_cbc();
    case 34: return clientSends ? EVP_camellia_128_cbc() : EVP_aria_256_cbc();
    case 36:
    case 37: return keyLen == 32 ? EVP_aes_256_cbc() : EVP_aes_128_cbc();
  }
  // An unknown code, including the 0 of an unset suite, gives null, which Crypt turns into a
  // failure.
  return nullptr;
}

// Runs one whole buffer through a fresh context from the given IV, so nothing chains from one
// record to the next. OpenSSL's own block padding stays on: encryption adds 1 to a full block of
// bytes and decryption strips them, on top of the padding that Conn handles itself.
bool Crypt(bool enc, const EVP_CIPHER* c, const Bytes& key, const Bytes& iv, const Bytes& in, Bytes& out) {
  if (!c) return false;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> x(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (EVP_CipherInit_ex(x.get(), c, nullptr, key.data(), iv.data(), enc ? 1 : 0) != 1) return false;
  // Room for the padding block that encryption may add; the true length is set once both output
  // counts are known.
  out.assign(in.size() + 32, 0);
  int n1 = 0, n2 = 0;
  if (EVP_CipherUpdate(x.get(), out.data(), &n1, in.data(), static_cast<int>(in.size())) != 1) return false;
  if (EVP_CipherFinal_ex(x.get(), out.data() + n1, &n2) != 1) return false;
  out.resize(n1 + n2);
  return true;
}

// Loops because recv may hand over less than asked. A close or an error gives false, even if part
// of the data has arrived; n of 0 succeeds without touching the socket.
bool ReadAll(int fd, uint8_t* p, size_t n) {
  while (n) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void WriteAll(int fd, const Bytes& b) {
  size_t off = 0;
  while (off < b.size()) {
    // MSG_NOSIGNAL makes a closed peer show up as an error return instead of a SIGPIPE that would
    // end the test process. The error is not reported.
    ssize_t r = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (r <= 0) return;
    off += static_cast<size_t>(r);
  }
}

// Big-endian; bits above the low 16 are dropped.
void Put16(Bytes& b, size_t v) { b.push_back(uint8_t(v >> 8)); b.push_back(uint8_t(v)); }
void Put24(Bytes& b, size_t v) { b.push_back(uint8_t(v >> 16)); Put16(b, v & 0xffff); }
// Builds a handshake message: type byte, three-byte length, body. An empty body of type 14 gives
// 0E 00 00 00. The four-byte header is why offsets into messages start at 4 elsewhere.
Bytes Msg(uint8_t type, const Bytes& body) {
  Bytes m{type};
  Put24(m, body.size());
  m.insert(m.end(), body.begin(), body.end());
  return m;
}
// Reads n bytes as a big-endian number. The checked access throws std::out_of_range past the end
// instead of reading beyond it.
uint32_t Get(const Bytes& b, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | b.at(at + i);
  return v;
}

// The text form's link between the HTTP calls and the server's linear code:
// records go in as the requests bring them and come out as answer text.
struct TextLink {
  // Guards the other fields; both the server thread and the HTTP caller take it before touching
  // them.
  std::mutex m;
  std::condition_variable cv;
  // Record type and body, already decoded from Base64, in arrival order.
  std::deque<std::pair<uint8_t, Bytes>> in;
  std::string out;
  // waiting is set by the server thread when it has used up its input, which tells ServeHttp that
  // the answer is complete. finished means the run is over or is being shut down, and releases
  // both sides.
  bool waiting = false, finished = false;
};

std::string B64(const Bytes& b) {
  // Four characters for every started group of three bytes, plus the NUL that EVP_EncodeBlock
  // writes. Four bytes need 8 + 1 = 9; the resize then drops the NUL.
  std::string s(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(s.data()), b.data(), int(b.size()));
  s.resize(size_t(n));
  return s;
}

// The record layer of one connection. A non-null link takes precedence over fd. The two directions
// switch to encryption separately, each at its own change cipher spec.
struct Conn {
  int fd = -1;
  TextLink* link = nullptr;
  uint8_t major = 3, minor = 0;
  RefSuite suite{};
  // The c values protect what the client sends, the s values what the server sends. Keys fills
  // them, and must run before encrypt or decrypt is set.
  Bytes cMac, sMac, cKey, sKey, cIv, sIv;
  bool encrypt = false, decrypt = false;
  // One-shot: spoils the MAC of the next encrypted record and then clears itself.
  bool flipMac = false;

  void Send(uint8_t type, Bytes payload) {
    if (encrypt) {
      Bytes mac = RefServer::Mac(suite.hashCode, sMac, type, payload);
      if (flipMac) { mac[0] ^= 1; flipMac = false; }
      size_t bs = (suite.blockCode == 21 || suite.blockCode == 31) ? 8 : 16;
      // Zero bytes that bring payload, MAC and the count byte to a multiple of bs. With a 5-byte
      // payload, a 20-byte MAC and bs 16, 26 bytes need pad 6, giving 32; Crypt then adds a
      // further full block, so 48 go out.
      size_t pad = (bs - (payload.size() + mac.size() + 1) % bs) % bs;
      Bytes plain = payload;
      plain.insert(plain.end(), mac.begin(), mac.end());
      plain.insert(plain.end(), pad, 0);
      plain.push_back(uint8_t(pad));
      Crypt(true, Cipher(suite.blockCode, sKey.size(), false), sKey, sIv, plain, payload);
    }
    if (link) {
      std::lock_guard<std::mutex> g(link->m);
      // Encryption comes before the text encoding, so both transports carry the same record body.
      std::string b = B64(payload);
      // Ten hex digits and the NUL. The length field counts Base64 characters, not raw bytes: type
      // 22, version 3.0 and 8 characters give 1603000008.
      char head[11];
      std::snprintf(head, sizeof head, "%02X%02X%02X%04X", type, major, minor, unsigned(b.size()));
      // Several records may gather here before ServeHttp collects the answer, so they are joined
      // with the separator that requests use too.
      if (!link->out.empty()) link->out += "&";
      link->out += head + b;
      return;
    }
    Bytes rec{type, major, minor};
    Put16(rec, payload.size());
    rec.insert(rec.end(), payload.begin(), payload.end());
    WriteAll(fd, rec);
  }
  // false when the peer closed or the record does not open.
  bool Read(uint8_t& type, Bytes& payload, std::string& err) {
    if (link) {
      std::unique_lock<std::mutex> g(link->m);
      if (link->in.empty()) {
        // The flag must be raised before sleeping, because ServeHttp holds back its answer until
        // it sees it. Both threads share one condition variable, and each checks its own predicate
        // on waking.
        link->waiting = true;
        link->cv.notify_all();
        link->cv.wait(g, [&] { return !link->in.empty() || link->finished; });
        link->waiting = false;
      }
      // Reached empty only through finished. Records still queued at shutdown are handed out
      // first.
      if (link->in.empty()) { err = "closed"; return false; }
      type = link->in.front().first;
      payload = std::move(link->in.front().second);
      link->in.pop_front();
    } else {
      uint8_t h[5];
      if (!ReadAll(fd, h, 5)) { err = "closed"; return false; }
      type = h[0];
      // Bytes 3 and 4 of the header hold the length; the version in bytes 1 and 2 is not compared
      // with anything.
      payload.assign(size_t(h[3]) << 8 | h[4], 0);
      if (!ReadAll(fd, payload.data(), payload.size())) { err = "short record"; return false; }
    }
    // Until the client's change cipher spec has been read, the body is passed on as it came.
    if (!decrypt) return true;
    Bytes plain;
    if (!Crypt(false, Cipher(suite.blockCode, cKey.size(), true), cKey, cIv, payload, plain) || plain.empty()) {
      err = "record does not decrypt";
      return false;
    }
    size_t pad = plain.back();
    // Keeps the subtraction below from wrapping. Equality is allowed and means an empty body.
    if (pad + suite.macLength + 1 > plain.size()) { err = "bad padding"; return false; }
    // Undoes the layout that Send builds: 32 plain bytes with pad 6 and a 20-byte MAC leave 32 - 6
    // - 20 - 1 = 5 body bytes.
    size_t len = plain.size() - pad - suite.macLength - 1;
    Bytes body(plain.begin(), plain.begin() + long(len));
    Bytes mac(plain.begin() + long(len), plain.begin() + long(len + suite.macLength));
    if (RefServer::Mac(suite.hashCode, cMac, type, body) != mac) { err = "record MAC"; return false; }
    payload = body;
    return true;
  }
  // Derives both directions' secrets from the master secret. The client random goes first, in the
  // same order as when the master secret itself was made.
  void Keys(const Bytes& master, const Bytes& cr, const Bytes& sr) {
    size_t m = suite.macLength, k = suite.keyLength, iv = 16;
    // Rounds up to whole 16-byte blocks. MAC 20, key 16 and IV 16 make 104 bytes for both sides,
    // so (104 + 15) / 16 = 7 blocks, of which the last 8 bytes go unused.
    Bytes kb = RefServer::KeyBlock(master, cr, sr, ((m + k + iv) * 2 + 15) / 16);
    size_t at = 0;
    auto take = [&](size_t n) { Bytes r(kb.begin() + long(at), kb.begin() + long(at + n)); at += n; return r; };
    // The slices follow one another in the block, so this order is part of the key derivation:
    // swapping two of them gives the peer different keys. The IV slice is 16 bytes even for triple
    // DES, which reads the first 8.
    cMac = take(m); sMac = take(m); cKey = take(k); sKey = take(k); cIv = take(iv); sIv = take(iv);
  }
};

// RFC 7919's ffdhe2048 group, as OpenSSL knows it.
bool Ffdhe2048(Bytes& p) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> c(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr),
                                                                EVP_PKEY_CTX_free);
  char group[] = "ffdhe2048";
  // A size of 0 lets OpenSSL take the length of the string itself. The array has to outlive the
  // call that sets the parameters.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("group", group, 0), OSSL_PARAM_construct_end()};
  EVP_PKEY* raw = nullptr;
  if (!c || EVP_PKEY_paramgen_init(c.get()) != 1 || EVP_PKEY_CTX_set_params(c.get(), params) != 1 ||
      EVP_PKEY_paramgen(c.get(), &raw) != 1)
    return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
  // Starting from null makes OpenSSL allocate the number, so it is freed here after the copy.
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), "p", &bn) != 1) return false;
  p.assign(size_t(BN_num_bytes(bn)), 0);
  BN_bn2bin(bn, p.data());
  BN_free(bn);
  return true;
}

// Appends a DER INTEGER for an unsigned big-endian value. A zero byte goes in front when the top
// bit is set, since DER would otherwise read the value as negative. The 256-byte prime therefore
// becomes 257 bytes, with the header 02 82 01 01.
void DerInt(Bytes& out, const Bytes& v) {
  Bytes c = v;
  if (c.empty() || (c[0] & 0x80)) c.insert(c.begin(), 0);
  out.push_back(0x02);
  if (c.size() < 128) {
    out.push_back(uint8_t(c.size()));
  } else {
    out.push_back(0x82);
    Put16(out, c.size());
  }
  out.insert(out.end(), c.begin(), c.end());
}

}  // namespace

// Looks a suite up by family and number. When no row covers the number, the result is false and
// out is left untouched.
bool RefSuiteFor(uint8_t family, uint8_t number, RefSuite& out) {
  for (const auto& r : kRows)
    if (r.family == family && number >= r.first && number <= r.last) {
      // Rows of three give hash codes 1, 11, 21; rows of two give 11, 21.
      static constexpr uint8_t kHashes[] = {1, 11, 21};
      // Position in the row, shifted by one where the row has no MD5 member. Family 2, number 8
      // lies in the row 7 to 8: 8 - 7 + 1 = 2, so hash code 21 with a 20-byte MAC.
      size_t i = number - r.first + (r.hash0 == 11 ? 1 : 0);
      out = {r.block, kHashes[i], r.keyLen, uint8_t(kHashes[i] == 1 ? 16 : 20), r.kind};
      return true;
    }
  return false;
}

// Yields 16 bytes per block: MD5 over the secret and a SHA-1 whose salt is A, then BB, then CCC,
// so that the blocks differ. Serves both for the 48-byte master secret, from three blocks, and for
// the key material.
Bytes RefServer::KeyBlock(const Bytes& secret, const Bytes& cr, const Bytes& sr, size_t blocks) {
  Bytes out;
  for (size_t i = 0; i < blocks; ++i) {
    Bytes salt(i + 1, uint8_t('A' + i));
    Bytes inner = Digest(EVP_sha1(), {&salt, &secret, &cr, &sr});
    Bytes block = Digest(EVP_md5(), {&secret, &inner});
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

// Gives 36 bytes, 16 of MD5 followed by 20 of HAS-160. sender must point to at least four
// characters; its NUL is not hashed. The four-letter tag makes the client's and the server's
// values differ.
Bytes RefServer::FinishedHash(const Bytes& transcript, const char* sender, const Bytes& master) {
  Bytes s(sender, sender + 4), p36a(48, 0x36), p5ca(48, 0x5c), p36b(40, 0x36), p5cb(40, 0x5c);
  Bytes innerA = Digest(EVP_md5(), {&transcript, &s, &master, &p36a});
  Bytes innerB = Has160({&transcript, &s, &master, &p36b});
  Bytes a = Digest(EVP_md5(), {&master, &p5ca, &innerA});
  Bytes b = Has160({&master, &p5cb, &innerB});
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

namespace {

// The certificate verify checked with the client certificate's key: RSA
// (PKCS #1 over the 36 bytes) and DSA (SHA-1 of them) through OpenSSL, KCDSA
// (SHA-1, the domain parameters from the certificate) through the toolkit.
bool VerifyCertificateVerify(X509* x, const Bytes& hash, const Bytes& sig) {
  // The get0 calls lend pointers into the certificate, so nothing here is freed and x must outlive
  // their use.
  ASN1_OBJECT* alg = nullptr;
  const unsigned char* key = nullptr;
  int keyLength = 0;
  X509_ALGOR* algor = nullptr;
  if (!X509_PUBKEY_get0_param(&alg, &key, &keyLength, &algor, X509_get_X509_PUBKEY(x))) return false;
  char oid[64] = {};
  OBJ_obj2txt(oid, sizeof oid, alg, 1);
  if (std::strcmp(oid, "1.2.410.200004.1.21") == 0) {
    int ptype = V_ASN1_UNDEF;
    const void* pval = nullptr;
    X509_ALGOR_get0(nullptr, &ptype, &pval, algor);
    if (ptype != V_ASN1_SEQUENCE || !pval) return false;
    const auto* s = static_cast<const ASN1_STRING*>(pval);
    // The KTO_BIN records below just point into these vectors, which therefore have to stay alive
    // until the verify call is done.
    Bytes params(ASN1_STRING_get0_data(s), ASN1_STRING_get0_data(s) + ASN1_STRING_length(s));
    Bytes y(key, key + keyLength), h = hash, g = sig;
    KTO_BIN pb{uint32_t(params.size()), params.data()}, yb{uint32_t(y.size()), y.data()};
    KTO_BIN in{uint32_t(h.size()), h.data()}, sb{uint32_t(g.size()), g.data()};
    KTO_KCDSA_PARAM record{&pb, &yb, nullptr};
    // The toolkit reports success as 0, while the OpenSSL calls below report it as 1.
    return KTO_CSP_VerifySignature(&sb, &in, &yb, 21, &record) == 0;
  }
  EVP_PKEY* pub = X509_get0_pubkey(x);
  if (pub && EVP_PKEY_get_base_id(pub) == EVP_PKEY_DSA) {
    // Signature number 15 is DSA with SHA-1 over the 36 bytes.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    return md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha1(), nullptr, pub) == 1 &&
           EVP_DigestVerify(md.get(), sig.data(), sig.size(), hash.data(), hash.size()) == 1;
  }
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> vc(pub ? EVP_PKEY_CTX_new(pub, nullptr) : nullptr,
                                                                 EVP_PKEY_CTX_free);
  if (!vc || EVP_PKEY_verify_init(vc.get()) != 1) return false;
  if (EVP_PKEY_get_base_id(pub) == EVP_PKEY_RSA && EVP_PKEY_CTX_set_rsa_padding(vc.get(), RSA_PKCS1_PADDING) != 1)
    return false;
  // No digest is set on the context, so for RSA the 36 bytes are compared as they stand, without a
  // DigestInfo around them.
  return EVP_PKEY_verify(vc.get(), sig.data(), sig.size(), hash.data(), hash.size()) == 1;
}

}  // namespace

// Not interchangeable with FinishedHash: no sender goes in, the HAS-160 inner hash takes the
// 48-byte pad as well, and the second outer hash is SHA-1. The result is again 16 + 20 bytes.
Bytes RefServer::CertificateVerifyHash(const Bytes& transcript, const Bytes& master) {
  Bytes p36(48, 0x36), p5ca(48, 0x5c), p5cb(40, 0x5c);
  Bytes innerA = Digest(EVP_md5(), {&transcript, &master, &p36});
  Bytes innerB = Has160({&transcript, &master, &p36});
  Bytes a = Digest(EVP_md5(), {&master, &p5ca, &innerA});
  Bytes b = Digest(EVP_sha1(), {&master, &p5cb, &innerB});
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Nested hash over secret, pads, record type, two-byte length and payload. No record counter goes
// in, so equal records under one secret have equal MACs.
Bytes RefServer::Mac(uint8_t hashCode, const Bytes& secret, uint8_t type, const Bytes& payload) {
  size_t padLen = hashCode == 1 ? 48 : 40;
  Bytes p1(padLen, 0x36), p2(padLen, 0x5c), head{type};
  Put16(head, payload.size());
  Bytes inner = MacDigest(hashCode, {&secret, &p1, &head, &payload});
  Bytes outer = MacDigest(hashCode, {&secret, &p2, &inner});
  // The secrets that Conn passes are as long as the digest, 16 or 20 bytes, so for them this
  // changes nothing.
  outer.resize(secret.size());
  return outer;
}

// Runs one connection over a socket. The descriptor is not closed here; that stays with the
// caller.
RefResult RefServer::Serve(int fd) {
  Conn c;
  c.fd = fd;
  return ServeOn(&c);
}

// Handles one connection from client hello to the end of the echo. conn must point to a Conn, a
// type private to this source. Handshake messages join the transcript without record headers and
// in the order the hashes expect, because both finished values depend on it; a message moved or
// missed makes them disagree with the client's.
RefResult RefServer::ServeOn(void* conn) {
  RefResult res;
  Conn& c = *static_cast<Conn*>(conn);
  c.minor = cfg_.versionMinor;
  Bytes transcript;
  // Returns what has been gathered so far together with the error; ok stays false.
  auto fail = [&](std::string e) { res.error = std::move(e); return res; };
  uint8_t type;
  Bytes p;
  if (!c.Read(type, p, res.error)) return res;
  if (type != 22 || p.size() < 4 || p[0] != 1) return fail("no client hello");
  transcript.insert(transcript.end(), p.begin(), p.end());
  // Client hello: version, random, session id, identity, suites, compression.
  size_t at = 4;
  at += 2;
  Bytes cr(p.begin() + long(at), p.begin() + long(at + 32));
  at += 32;
  size_t sidLen = p.at(at++);
  Bytes sid(p.begin() + long(at), p.begin() + long(at + sidLen));
  at += sidLen;
  size_t idLen = Get(p, at, 2);
  at += 2;
  res.clientHelloIdentity.assign(p.begin() + long(at), p.begin() + long(at + idLen));
  at += idLen;
  size_t suitesLen = Get(p, at, 2);
  at += 2;
  bool offered = false;
  // Suites come as byte pairs, family then number; an odd byte at the end is passed over.
  for (size_t i = 0; i + 1 < suitesLen; i += 2)
    offered |= p.at(at + i) == cfg_.family && p.at(at + i + 1) == cfg_.number;
  res.clientRandom = cr;
  // Comes after the identity and random are stored, so a test can still inspect them in the
  // result.
  if (cfg_.fault == RefFault::AlertHandshake) {
    c.Send(21, {2, 40});
    return fail("alert sent");
  }
  if (!offered && cfg_.fault != RefFault::Suite14 && !cfg_.anySuite) return fail("suite not offered");
  RefSuiteFor(cfg_.family, cfg_.number, c.suite);
  Bytes sr(32);
  RAND_bytes(sr.data(), 32);
  auto it = sessions.find(sid);
  bool resume = !sid.empty() && it != sessions.end();
  // Echoing the client's id is what tells it that the session is resumed; otherwise a new random
  // id is made.
  Bytes newSid = resume ? sid : Bytes(32);
  if (!resume) RAND_bytes(newSid.data(), 32);
  // The text form carries the id as text.
  if (!resume && c.link)
    for (auto& b : newSid) b = uint8_t("0123456789abcdef"[b & 15]);
  // The client's id comes back as if resumed, but the branch below still runs a full handshake.
  if (cfg_.fault == RefFault::EchoSessionWithMore) newSid = sid;
  if (cfg_.fault == RefFault::EmptySessionId) newSid.clear();
  Bytes sh{3, cfg_.versionMinor};
  sh.insert(sh.end(), sr.begin(), sr.end());
  sh.push_back(uint8_t(newSid.size()));
  sh.insert(sh.end(), newSid.begin(), newSid.end());
  // Family 1, number 14 falls between the rows 12 to 13 and 16 to 18, so the table has no entry
  // for it. c.suite still holds the configured suite.
  sh.push_back(cfg_.fault == RefFault::Suite14 ? 1 : cfg_.family);
  sh.push_back(cfg_.fault == RefFault::Suite14 ? 14 : cfg_.number);
  sh.push_back(0);
  Bytes hello = Msg(2, sh);
  transcript.insert(transcript.end(), hello.begin(), hello.end());

  // The short handshake: the server finishes first, with keys derived from the stored master
  // secret and the two new randoms.
  if (resume && cfg_.fault != RefFault::EchoSessionWithMore) {
    Bytes master = it->second;
    c.Send(22, hello);
    c.Keys(master, cr, sr);
    c.Send(20, {1});
    // Set after the change cipher spec, which itself goes out in the clear; the finished message
    // is the first encrypted record.
    c.encrypt = true;
    Bytes fin = Msg(20, FinishedHash(transcript, "SRVR", master));
    // Bytes 0 to 3 are the message header, so this spoils the second byte of the hash.
    if (cfg_.fault == RefFault::BadFinished) fin[5] ^= 1;
    c.Send(22, fin);
    // The client's finished value also covers the server's, so this has to come before the check
    // below.
    transcript.insert(transcript.end(), fin.begin(), fin.end());
    // The text form's client ends with the server's finished.
    if (c.link) {
      res.resumed = res.ok = true;
      return res;
    }
    if (!c.Read(type, p, res.error)) return res;
    if (type != 20) return fail("no change cipher spec");
    c.decrypt = true;
    if (!c.Read(type, p, res.error)) return res;
    if (p != Msg(20, FinishedHash(transcript, "CLNT", master))) return fail("client finished");
    res.resumed = true;
  } else {
    Bytes certBody, list;
    for (const auto& d : cfg_.chain) {
      // Two levels of three-byte lengths: one before each certificate and one before the whole
      // list.
      Put24(list, d.size());
      list.insert(list.end(), d.begin(), d.end());
    }
    Put24(certBody, list.size());
    certBody.insert(certBody.end(), list.begin(), list.end());
    // An omitted certificate becomes an empty buffer, which adds nothing to either the flight or
    // the transcript.
    Bytes cert = cfg_.omitCertificate ? Bytes() : Msg(11, certBody), done = Msg(14, {});
    transcript.insert(transcript.end(), cert.begin(), cert.end());
    // Kept as bytes outside the block below, because the shared value is worked out only after the
    // client has answered.
    Bytes dhP, dhX;
    Bytes ske;
    if (c.suite.kind == 2) {
      if (!Ffdhe2048(dhP)) return fail("no group");
      // Inside this block p is the prime and hides the record buffer of the same name.
      std::unique_ptr<BIGNUM, decltype(&BN_clear_free)> p(BN_bin2bn(dhP.data(), int(dhP.size()), nullptr), BN_clear_free),
          x(BN_new(), BN_clear_free), y(BN_new(), BN_clear_free), g(BN_new(), BN_clear_free);
      std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> bc(BN_CTX_new(), BN_CTX_free);
      BN_set_word(g.get(), 2);
      // The top bit is forced on, so the exponent is exactly 256 bits and dhX takes 32 bytes.
      BN_rand(x.get(), 256, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
      BN_mod_exp(y.get(), g.get(), x.get(), p.get(), bc.get());
      // The two faults replace the public value alone; the private exponent stays as drawn.
      if (cfg_.fault == RefFault::DhValueOne) BN_one(y.get());
      if (cfg_.fault == RefFault::DhValuePMinus1) BN_sub(y.get(), p.get(), BN_value_one());
      dhX.assign(size_t(BN_num_bytes(x.get())), 0);
      BN_bn2bin(x.get(), dhX.data());
      Bytes yb(size_t(BN_num_bytes(y.get())), 0);
      BN_bn2bin(y.get(), yb.data());
      Bytes seq, params{0x30};
      DerInt(seq, dhP);
      DerInt(seq, Bytes{2});
      // The two-byte length form fits because the prime alone takes 261 bytes. With 3 more for the
      // generator the sequence holds 264, so it starts 30 82 01 08.
      params.push_back(0x82);
      Put16(params, seq.size());
      params.insert(params.end(), seq.begin(), seq.end());
      Bytes body;
      for (const Bytes* v : {&yb, &params}) {
        Put16(body, v->size());
        body.insert(body.end(), v->begin(), v->end());
      }
      // The third value: read by the client and not used.
      Put16(body, 3);
      body.insert(body.end(), {'s', 'i', 'g'});
      if (!cfg_.omitServerKeyExchange) ske = Msg(12, body);
      transcript.insert(transcript.end(), ske.begin(), ske.end());
    }
    if (cfg_.fault == RefFault::SplitFirstFlight) {
      c.Send(22, hello);
      c.Send(22, cert);
      c.Send(22, done);
    } else {
      // Normally the messages share one record, in the order in which the transcript takes them.
      Bytes flight = hello;
      flight.insert(flight.end(), cert.begin(), cert.end());
      flight.insert(flight.end(), ske.begin(), ske.end());
      if (cfg_.fault == RefFault::UnknownMessage99) {
        // Goes to the client but not into the transcript, so a client that skips the message must
        // leave it out of its hash too, or the finished values will not match.
        Bytes odd = Msg(99, {0});
        flight.insert(flight.end(), odd.begin(), odd.end());
      }
      if (cfg_.requestCertificate) {
        // One certificate type follows, type 1, then the names, each with a two-byte length and
        // the list with another.
        Bytes body{1, 1}, names;
        for (const auto& n : cfg_.caNames) {
          Put16(names, n.size());
          names.insert(names.end(), n.begin(), n.end());
        }
        Put16(body, names.size());
        body.insert(body.end(), names.begin(), names.end());
        Bytes req = Msg(13, body);
        flight.insert(flight.end(), req.begin(), req.end());
        transcript.insert(transcript.end(), req.begin(), req.end());
      }
      flight.insert(flight.end(), done.begin(), done.end());
      c.Send(22, flight);
    }
    transcript.insert(transcript.end(), done.begin(), done.end());
    if (!c.Read(type, p, res.error)) return res;
    // A client that rejects the first flight answers here; the second byte is the alert
    // description.
    if (type == 21 && p.size() == 2) {
      res.alertReceived = p[1];
      return fail("alert received");
    }
    if (type != 22 || p.size() < 4 || p[0] != 16) return fail("no client key exchange");
    res.keyExchangeReceived = true;
    // End of the key exchange message within the record. With client authentication more messages
    // follow it in the same record, so just this part is added now.
    size_t cke = 4 + Get(p, 1, 3);
    transcript.insert(transcript.end(), p.begin(), p.begin() + long(cke));
    Bytes pre(512);
    if (c.suite.kind == 2) {
      // Kind 2: the first 48 bytes of the shared value.
      size_t n = Get(p, 4, 2);
      std::unique_ptr<BIGNUM, decltype(&BN_clear_free)> pb(BN_bin2bn(dhP.data(), int(dhP.size()), nullptr), BN_clear_free),
          x(BN_bin2bn(dhX.data(), int(dhX.size()), nullptr), BN_clear_free),
          yc(BN_bin2bn(p.data() + 6, int(n), nullptr), BN_clear_free), z(BN_new(), BN_clear_free);
      std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> bc(BN_CTX_new(), BN_CTX_free);
      BN_mod_exp(z.get(), yc.get(), x.get(), pb.get(), bc.get());
      pre.assign(dhP.size(), 0);
      // Padded to the full size of the prime, so leading zeros count. Without that, a shared value
      // one byte shorter would shift the 48 bytes taken next.
      BN_bn2binpad(z.get(), pre.data(), int(pre.size()));
      pre.resize(48);
    } else {
    // Kind 1: the pre-master secret under the certificate's RSA key, no prefix.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(cfg_.keyPem.data(), int(cfg_.keyPem.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                             EVP_PKEY_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> kc(EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
    // Goes in as the room available, 512 bytes, enough for RSA keys up to 4096 bits, and comes
    // back as the decrypted length, which must be 48.
    size_t preLen = pre.size();
    size_t encLen = Get(p, 1, 3);
    if (EVP_PKEY_decrypt_init(kc.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(kc.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_decrypt(kc.get(), pre.data(), &preLen, p.data() + 4, encLen) != 1 || preLen != 48)
      return fail("pre-master secret");
    pre.resize(48);
    }
    Bytes master = KeyBlock(pre, cr, sr, 3);
    // Needed before the client's certificates are read, since with minor version 1 they are
    // encrypted under these keys.
    c.Keys(master, cr, sr);
    if (cfg_.requestCertificate) {
      // Certificate, then certificate verify, in the same record.
      if (p.size() < cke + 4 || p[cke] != 11) return fail("no client certificate");
      size_t certEnd = cke + 4 + Get(p, cke + 1, 3);
      Bytes certMsg(p.begin() + long(cke), p.begin() + long(certEnd));
      transcript.insert(transcript.end(), certMsg.begin(), certMsg.end());
      // Starts at 7, past the message header and the list length, and steps over a three-byte
      // length and a certificate at a time.
      for (size_t at2 = 7; at2 + 3 <= certMsg.size();) {
        size_t n = Get(certMsg, at2, 3);
        Bytes item(certMsg.begin() + long(at2 + 3), certMsg.begin() + long(at2 + 3 + n));
        at2 += 3 + n;
        if (cfg_.versionMinor == 1) {
          const EVP_CIPHER* ci = nullptr;
          // This choice differs from Cipher: code 31 means triple DES here, and code 34 is ARIA
          // for the client's data. Code 21 has no case, so ci stays null and the handshake fails
          // as undecryptable.
          switch (c.suite.blockCode) {
            case 31: ci = EVP_des_ede_cbc(); break;
            case 32: ci = EVP_camellia_128_cbc(); break;
            case 33: case 34: ci = c.cKey.size() == 32 ? EVP_aria_256_cbc() : EVP_aria_128_cbc(); break;
            case 36: case 37: ci = c.cKey.size() == 32 ? EVP_aes_256_cbc() : EVP_aes_128_cbc(); break;
          }
          Bytes plain;
          if (!Crypt(false, ci, c.cKey, c.cIv, item, plain) || plain.empty()) return fail("certificate does not decrypt");
          // The first decrypted byte is a key type, and the certificate starts after it. With
          // several certificates the last one's type is kept.
          res.clientKeyType = plain[0];
          item.assign(plain.begin() + 1, plain.end());
        }
        res.clientChain.push_back(item);
      }
      if (res.clientChain.empty()) return fail("empty client chain");
      // Taken while the transcript ends with the client's certificate message; the verify message
      // cannot cover itself and joins afterwards.
      Bytes hash = CertificateVerifyHash(transcript, master);
      if (p.size() < certEnd + 6 || p[certEnd] != 15) return fail("no certificate verify");
      Bytes verifyMsg(p.begin() + long(certEnd), p.end());
      size_t sigLen = Get(verifyMsg, 4, 2);
      // d2i_X509 moves the pointer it is given, so it gets a separate one.
      const unsigned char* der = res.clientChain[0].data();
      std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &der, long(res.clientChain[0].size())), X509_free);
      if (verifyMsg.size() < 6 + sigLen) return fail("short certificate verify");
      // A bad signature or an unreadable certificate is recorded here and does not stop the
      // handshake; the test has to look at this field.
      res.certificateVerified =
          x &&
          VerifyCertificateVerify(x.get(), hash, Bytes(verifyMsg.begin() + 6, verifyMsg.begin() + long(6 + sigLen)));
      transcript.insert(transcript.end(), verifyMsg.begin(), verifyMsg.end());
    }
    if (!c.Read(type, p, res.error)) return res;
    if (type != 20 || p != Bytes{1}) return fail("no change cipher spec");
    c.decrypt = true;
    if (!c.Read(type, p, res.error)) return res;
    if (type != 22 || p != Msg(20, FinishedHash(transcript, "CLNT", master))) return fail("client finished");
    // Added after the check, as the client's hash cannot include itself, and before the server's
    // finished, which does cover it.
    transcript.insert(transcript.end(), p.begin(), p.end());
    c.Send(20, {1});
    c.encrypt = true;
    Bytes fin = Msg(20, FinishedHash(transcript, "SRVR", master));
    if (cfg_.fault == RefFault::BadFinished) fin[5] ^= 1;
    // The finished message is the next encrypted record, so it is the one that gets the wrong MAC.
    if (cfg_.fault == RefFault::BadRecordMac) c.flipMac = true;
    c.Send(22, fin);
    // Stored once the client's finished has been checked. An entry under an empty id is not
    // resumed, because the lookup demands a non-empty one.
    sessions[newSid] = master;
  }
  res.ok = true;
  // Echo application data until the peer closes.
  std::string end;
  // The read error goes into a separate string, so an ordinary close does not leave an error in a
  // successful result.
  while (c.Read(type, p, end)) {
    if (type != 23) break;
    res.appRecords.push_back(p);
    c.Send(23, p);
  }
  return res;
}

// State of one text-form run. The thread uses link, conn and result, so the destructor stops it
// and joins before those members go away.
struct RefServer::Http {
  TextLink link;
  Conn conn;
  std::thread thread;
  RefResult result;
  ~Http() {
    {
      std::lock_guard<std::mutex> g(link.m);
      // Wakes a Read that is blocked for input and makes it report a close, so ServeOn returns and
      // the join can end.
      link.finished = true;
    }
    link.cv.notify_all();
    if (thread.joinable()) thread.join();
  }
};

RefServer::RefServer(RefServerConfig cfg) : cfg_(std::move(cfg)) {}
// Defined after Http because destroying http_ needs the complete type.
RefServer::~RefServer() = default;

// Handles one HTTP request: hands its records to the server thread, blocks until that thread wants
// more input or ends, and returns the records sent meanwhile. Calls before the first /hello, or
// without the SID prefix, get an empty answer.
std::string RefServer::ServeHttp(const std::string& path, const std::string& request) {
  if (path == "/hello") {
    // A new hello drops the previous run; its destructor joins the old thread first.
    http_ = std::make_unique<Http>();
    // Must be set before the thread starts, or Read and Send would go to the socket path.
    http_->conn.link = &http_->link;
    http_->thread = std::thread([this] {
      // The result is written without the lock; HttpResult reads it after joining the thread.
      http_->result = ServeOn(&http_->conn);
      std::lock_guard<std::mutex> g(http_->link.m);
      http_->link.finished = true;
      http_->link.cv.notify_all();
    });
  }
  if (!http_) return {};
  // "SID=...&" then records separated by "&".
  size_t at = request.find('&');
  if (request.rfind("SID=", 0) != 0 || at == std::string::npos) return {};
  std::string body = request.substr(at + 1);
  std::unique_lock<std::mutex> g(http_->link.m);
  size_t pos = 0;
  // Ten characters of header: two for the type, four for the version, which is skipped, and four
  // for the Base64 length, all in hex.
  while (pos + 10 <= body.size()) {
    uint8_t type = uint8_t(std::stoul(body.substr(pos, 2), nullptr, 16));
    size_t n = std::stoul(body.substr(pos + 6, 4), nullptr, 16);
    std::string b64 = body.substr(pos + 10, n);
    Bytes raw(n, 0);
    int len = EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(b64.data()), int(n));
    if (len < 0) return {};
    // EVP_DecodeBlock counts padding characters as zero bytes, so they are taken off. AQ== decodes
    // to 3 bytes, and removing 2 leaves the single byte 01.
    size_t fill = 0;
    while (fill < b64.size() && b64[b64.size() - 1 - fill] == '=') ++fill;
    raw.resize(size_t(len) - fill);
    http_->link.in.emplace_back(type, std::move(raw));
    // The extra 1 steps over the separator between records.
    pos += 10 + n + 1;
  }
  // Clears the mark left by the previous request, so the wait below ends on a new one.
  http_->link.waiting = false;
  http_->link.cv.notify_all();
  // The answer is complete when the server waits for the next request or ends.
  http_->link.cv.wait(g, [&] { return (http_->link.waiting && http_->link.in.empty()) || http_->link.finished; });
  std::string out = std::move(http_->link.out);
  // A moved-from string has no promised content, and Send looks at whether out is empty to decide
  // on a separator.
  http_->link.out.clear();
  return out;
}

// Ends the run as if the client had closed, then waits for the thread, after which the result can
// be read without the lock. A second call skips the join and gives the same result.
RefResult RefServer::HttpResult() {
  if (!http_) return {};
  {
    std::lock_guard<std::mutex> g(http_->link.m);
    http_->link.finished = true;
  }
  http_->link.cv.notify_all();
  if (http_->thread.joinable()) http_->thread.join();
  return http_->result;
}

RefPki& SharedRefPki() {
  // Built on the first call and shared by later ones. It is not deleted, so references to it stay
  // valid until the process ends.
  static RefPki* pki = [] {
    auto* p = new RefPki;
    p->ca = std::make_unique<TestCa>(p->dir.path(), "/C=KR/O=Nimbra Test/CN=Channel CA");
    p->server = p->ca->Issue("/C=KR/O=Nimbra Test/CN=channel.test");
    // The key is kept as text as well, in the form that ServeOn parses from memory for kind 1
    // suites.
    std::ifstream in(p->server.key_pem);
    std::stringstream ss;
    ss << in.rdbuf();
    p->keyPem = ss.str();
    return p;
  }();
  return *pki;
}

}  // namespace nimbra::test
