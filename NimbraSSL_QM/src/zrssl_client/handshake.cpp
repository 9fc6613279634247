// The client handshake: hello, the server's one-record first flight, key
// exchange, the key block, finished messages and resumption.
#include "handshake.h"

#include <OskelPKIX_QM.h>
#include <oskel/crypto.h>
#include <oskel/csp.h>
#include <tarvok/cipher.h>
#include <tarvok/constants.h>
#include <tarvok/dh.h>
#include <tarvok/errors.h>
#include <tarvok/sign.h>
#include <oskel/pvd.h>
#include <plat/bytes.h>
#include <tarvok/asn1.h>
#include <tarvok/bin.h>
#include <tarvok/mem.h>
#include <tarvok/pkc.h>
#include <tarvok/pvd.h>
#include <tarvok/rand.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace zrssl {
namespace {

constexpr size_t kMaxMessages = 5, kMaxChain = 5, kMaxCaNames = 128;

struct SuiteRow {
  uint8_t family, first, last, block, firstHash, keyLength, kind;
};
// Within a row the numbers take the hash codes 1, 11, 21 in order (rows of
// two start at 11).
constexpr SuiteRow kSuites[] = {
    {1, 1, 3, 31, 1, 16, 1},    {1, 4, 6, 21, 1, 16, 1},    {1, 7, 9, 32, 1, 16, 1},
    {1, 10, 11, 33, 11, 16, 1}, {1, 12, 13, 34, 11, 32, 1}, {1, 16, 18, 31, 1, 16, 2},
    {1, 19, 21, 21, 1, 16, 2},  {1, 22, 24, 32, 1, 16, 2},  {1, 25, 26, 33, 11, 16, 2},
    {1, 27, 28, 34, 11, 32, 2}, {2, 1, 2, 36, 11, 16, 1},   {2, 3, 4, 37, 11, 32, 1},
    {2, 5, 6, 36, 11, 16, 2},   {2, 7, 8, 37, 11, 32, 2},
};

// 0, or -2 / -3 / -4 for an unknown number of family 1, of family 2, or family.
int ChooseSuite(ZRSSL_CONTEXT* ctx, uint8_t family, uint8_t number) {
  if (family != 1 && family != 2) return -4;
  for (const auto& r : kSuites) {
    if (r.family != family || number < r.first || number > r.last) continue;
    static constexpr uint8_t kHashes[] = {1, 11, 21};
    uint8_t hash = kHashes[number - r.first + (r.firstHash == 11 ? 1 : 0)];
    auto& s = ctx->suite;
    s = {family, number, r.block, hash, 1, static_cast<uint8_t>(r.block == 21 || r.block == 31 ? 8 : 16),
         r.keyLength, static_cast<uint8_t>(hash == 1 ? 16 : 20), 16, r.kind};
    return 0;
  }
  return family == 1 ? -2 : -3;
}

ZRSSL_DATA* NewData(std::span<const uint8_t> b) {
  return ZRSSL_New_Data(static_cast<int>(b.size()), b.data());
}

bool Append(OwnedDataList& list, std::span<const uint8_t> b) {
  ZRSSL_DATA* d = NewData(b);
  if (!d) return false;
  ZRSSL_DATA_LIST* node = ZRSSL_New_DataList(d);
  if (!node) {
    ZRSSL_Free_Data(d);
    return false;
  }
  if (!list) {
    list.reset(node);
    return true;
  }
  ZRSSL_DATA_LIST* tail = list.get();
  while (tail->next) tail = tail->next;
  tail->next = node;
  return true;
}

void Put16(plat::SecureBytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void Put24(plat::SecureBytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 16));
  Put16(b, v & 0xFFFF);
}

plat::SecureBytes MakeMessage(uint8_t type, std::span<const uint8_t> body) {
  plat::SecureBytes m{type};
  Put24(m, body.size());
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

void Enter(ZRSSL_CONTEXT* ctx, std::span<const uint8_t> message) {
  KTO_BIN in{static_cast<uint32_t>(message.size()), const_cast<uint8_t*>(message.data())};
  for (auto* d : {&ctx->digest_a, &ctx->digest_b})
    if (*d && KTO_CSP_HashUpdate(d->get(), &in) != 0) d->reset();  // a lost digest fails the next hash
}

// A copy of a running digest continued with parts and finished; empty on failure.
plat::SecureBytes ContinueCopy(const ZRSSL_RunningDigest& running, std::initializer_list<std::span<const uint8_t>> parts) {
  KTO_HASH_CTX* copy = nullptr;
  if (!running || KTO_CSP_HashCopy(&copy, running.get()) != 0) return {};
  ZRSSL_RunningDigest owned(copy);
  for (auto p : parts) {
    KTO_BIN in{static_cast<uint32_t>(p.size()), const_cast<uint8_t*>(p.data())};
    if (KTO_CSP_HashUpdate(copy, &in) != 0) return {};
  }
  tarvok::OwnedBin out;
  int rc = KTO_CSP_HashFinal(owned.release(), out.get());
  plat::SecureBytes digest;
  if (rc == 0) digest.assign(out.view().begin(), out.view().end());
  return digest;
}

// Key block: block i = hash 2 (secret, hash 3 (salt_i, secret, client random, server random)).
plat::SecureBytes KeyBlock(ZRSSL_CONTEXT* ctx, std::span<const uint8_t> secret, size_t blocks) {
  plat::SecureBytes out;
  for (size_t i = 0; i < blocks; ++i) {
    std::vector<uint8_t> salt(i + 1, static_cast<uint8_t>('A' + i));
    plat::SecureBytes inner = Hash(3, {salt, secret, ctx->client_random, ctx->server_random});
    plat::SecureBytes block = Hash(2, {secret, inner});
    if (inner.empty() || block.size() != 16) return {};
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

std::span<const uint8_t> Bytes(const ZRSSL_DATA* d) {
  return d ? std::span<const uint8_t>(d->data, static_cast<size_t>(d->size)) : std::span<const uint8_t>();
}
std::span<const uint8_t> Bytes(const OwnedData& d) { return Bytes(d.get()); }

// The PKI core's trusted roots judge a server when the caller gave no check:
// the first certificate must chain to a root of the certificate stores (the
// product's, and on NT 6 the profile's copy, as the path validation of the
// PKI core reads them) through the others the server sent, untrusted and in
// any order, each certificate of the path valid now. Only what the server
// sent and the stores are searched: the directory addresses a certificate
// names are not followed for a peer that is not yet authenticated.
int DefaultServerCheck(const ZRSSL_CONTEXT* ctx) {
  std::vector<KTO_BIN> ders;
  for (auto* n = ctx->server_chain.get(); n; n = n->next)
    ders.push_back({static_cast<uint32_t>(n->data->size), n->data->data});
  if (ders.empty()) return -1;
  std::vector<KTO_PVD_OBJECT_LIST> others(ders.size() - 1);
  for (size_t i = 1; i < ders.size(); ++i) others[i - 1] = {i < others.size() ? &others[i] : nullptr, &ders[i]};
  KTO_PVD_INPUT in{};
  in.certificate = ders[0];
  in.objects = others.empty() ? nullptr : others.data();
  KTO_PVD_OPTIONS opt{};
  opt.storeStart = CB_Store_Start;
  opt.storeGetObject = CB_Store_GetObject;
  opt.storeGetTrustObject = CB_Store_GetTrustObject;
  opt.storeEnd = CB_Store_End;
  KTO_PVD_RESULT result{};
  int rc = KTO_PVD_VerifyCertPath(&in, &opt, &result);
  KTO_PVD_CertPathResult_Reset(&result);
  return rc == 0 ? 0 : -1;
}

// Whether the client hello offered (family, number): the caller's codes, two bytes each.
bool Offered(const ZRSSL_CONTEXT* ctx, uint8_t family, uint8_t number) {
  auto codes = Bytes(ctx->config->suites);
  for (size_t i = 0; i + 1 < codes.size(); i += 2)
    if (codes[i] == family && codes[i + 1] == number) return true;
  return false;
}

int ServerHello(ZRSSL_CONTEXT* ctx, std::span<const uint8_t> body) {
  plat::ByteReader r(body);
  uint8_t major = 0, minor = 0, sidLength = 0, family = 0, number = 0, compression = 0;
  plat::ByteView random, sid;
  r.U8(major), r.U8(minor), r.Bytes(32, random), r.U8(sidLength);
  if (!r.ok() || sidLength == 0) return kMalformed;
  r.Bytes(sidLength, sid), r.U8(family), r.U8(number), r.U8(compression);
  if (!r.ok()) return kMalformed;
  if (ChooseSuite(ctx, family, number) != 0) return kMalformed;
  if (!Offered(ctx, family, number)) return kHandshakeFailure;
  ctx->version_major = major;
  ctx->version_minor = minor;
  std::memcpy(ctx->server_random, random.data(), 32);
  if (ctx->session_id && Bytes(ctx->session_id).size() == sid.size() &&
      std::memcmp(ctx->session_id->data, sid.data(), sid.size()) == 0) {
    ctx->resumed = 1;
  } else {
    ctx->session_id.reset(NewData(sid));
    if (!ctx->session_id) return kNoMemory;
  }
  return 0;
}

int Certificate(ZRSSL_CONTEXT* ctx, std::span<const uint8_t> body) {
  plat::ByteReader r(body);
  uint32_t total = 0;
  plat::ByteView all;
  uint8_t t[3];
  if (!r.Copy(t, 3)) return kMalformed;
  total = static_cast<uint32_t>(t[0]) << 16 | t[1] << 8 | t[2];
  if (!r.Bytes(total, all)) return kMalformed;
  ctx->server_chain.reset();
  plat::ByteReader certs(all);
  size_t count = 0;
  while (!certs.empty()) {
    plat::ByteView der;
    if (!certs.Copy(t, 3) || !certs.Bytes(static_cast<uint32_t>(t[0]) << 16 | t[1] << 8 | t[2], der) || der.empty())
      return kMalformed;
    if (++count > kMaxChain) return kMalformed;
    if (!Append(ctx->server_chain, der)) return kNoMemory;
  }
  if (!ctx->server_chain) return kMalformed;
  ctx->server_cert.reset();
  KTO_BIN first{static_cast<uint32_t>(ctx->server_chain->data->size), ctx->server_chain->data->data};
  void* decoded = nullptr;
  const int decodedRc = KTO_ASN_DecodePDU(&decoded, &first, 177);
  ctx->server_cert.reset(decoded);
  if (decodedRc != 0) return kBadCertificate;
  if (KTO_ExtractCertInfo(0, nullptr, first.data, static_cast<int>(first.length), 1, &ctx->server_info) != 0)
    return kBadCertificate;
  ctx->server_pem.reset(static_cast<char*>(std::calloc(1, first.length / 48 * 65 + 200 + first.length * 2)));
  if (!ctx->server_pem) return kNoMemory;
  ZRSSL_Write_PEM_String("CERTIFICATE", ctx->server_chain->data, ctx->server_pem.get());
  int verdict = ctx->config->check_server ? ctx->config->check_server(ctx->server_chain.get()) : DefaultServerCheck(ctx);
  return verdict < 0 ? kServerRejected : 0;
}

int ServerKeyExchange(ZRSSL_CONTEXT* ctx, std::span<const uint8_t> body) {
  plat::ByteReader r(body);
  plat::ByteView v[3];
  for (auto& x : v) {
    uint16_t n = 0;
    r.U16BE(n), r.Bytes(n, x);
  }
  if (!r.ok()) return kMalformed;
  ctx->server_value.reset(NewData(v[0]));
  ctx->server_params.reset(NewData(v[1]));
  return 0;
}

int CertificateRequest(ZRSSL_CONTEXT* ctx, std::span<const uint8_t> body) {
  plat::ByteReader r(body);
  uint8_t typesLength = 0;
  uint16_t namesLength = 0;
  plat::ByteView names;
  r.U8(typesLength), r.Skip(typesLength), r.U16BE(namesLength), r.Bytes(namesLength, names);
  if (!r.ok()) return kMalformed;
  ctx->ca_names.reset();
  plat::ByteReader n(names);
  size_t count = 0;
  while (!n.empty()) {
    uint16_t len = 0;
    plat::ByteView der;
    if (!n.U16BE(len) || !n.Bytes(len, der) || der.empty()) return kMalformed;
    if (++count > kMaxCaNames) return kMalformed;
    if (!Append(ctx->ca_names, der)) return kNoMemory;
  }
  ctx->cert_requested = 1;
  return 0;
}

// The 36-byte certificate verify hash over the handshake so far.
plat::SecureBytes CertificateVerifyHash(ZRSSL_CONTEXT* ctx) {
  auto ms = Bytes(ctx->master);
  const std::vector<uint8_t> p36(48, 0x36), p5ca(48, 0x5c), p5cb(40, 0x5c);
  plat::SecureBytes innerA = ContinueCopy(ctx->digest_a, {ms, p36});
  plat::SecureBytes innerB = ContinueCopy(ctx->digest_b, {ms, p36});
  plat::SecureBytes a = Hash(2, {ms, p5ca, innerA});
  plat::SecureBytes b = Hash(3, {ms, p5cb, innerB});
  if (a.size() != 16 || b.size() != 20) return {};
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The toolkit signature number of the client certificate's key algorithm, or 0.
int SignatureNumber(const KTO_CERT_INFO& info) {
  std::string_view alg(info.publicKeyAlgorithm);
  if (alg == "rsaEncryption" || alg == "1.2.840.113549.1.1.1") return 9;
  if (alg == "dsaEncryption" || alg == "dsa" || alg == "1.2.840.10040.4.1") return 15;
  if (alg == "kcdsa" || alg == "1.2.410.200004.1.21") return 21;
  return 0;
}

int CertificateCipher(uint8_t blockCode) {
  switch (blockCode) {
    case 21: return 11;
    case 31: return 9;
    case 32: return 21;
    case 33:
    case 34: return 12;
    case 35: return 31;
    case 36:
    case 37: return 1;
  }
  return 0;
}

struct Scratch {
  void* p = std::calloc(1, 4508);
  ~Scratch() {
    if (p) plat::Wipe(p, 4508);
    std::free(p);
  }
};

// The public-key algorithm parameters of the client's certificate (empty for
// RSA: null); false when the certificate cannot be read.
bool KeyParams(const ZRSSL_CONTEXT* ctx, ZRSSL_DATA*& out) {
  out = nullptr;
  if (!ctx->client_chain || !ctx->client_chain->data) return false;
  KTO_BIN der{static_cast<uint32_t>(ctx->client_chain->data->size), ctx->client_chain->data->data};
  tarvok::OwnedBin params;
  bool ok = KTO_PKC_GetPubKeyInfo(&der, nullptr, params.get(), nullptr) == 0;
  if (ok && !params.empty()) {
    out = ZRSSL_New_Data(static_cast<int>(params.view().size()), params.view().data());
    ok = out != nullptr;
  }
  return ok;
}

// A signer's output as the certificate verify body; 0 or the error.
int Sign(ZRSSL_CONTEXT* ctx, uint32_t csp, const plat::SecureBytes& hash, plat::SecureBytes& signature) {
  const ZRSSL_CLIENT_CONFIG* cfg = ctx->config;
  int number = SignatureNumber(ctx->client_info);
  switch (ctx->key_type) {
    case 3: {
      unsigned char out[1024];
      int length = static_cast<int>(sizeof out);
      int rc = CSP_SignCertificateVerify(csp, 0, hash.data(), out, &length);
      if (length < 0) return kSignLength;
      if (rc != 0 || length == 0 || length > static_cast<int>(sizeof out)) return kCrypto;
      signature.assign(out, out + length);
      return 0;
    }
    case 8:
    case 12:
    case 10: {
      if (number == 0) return kCrypto;
      // The signer gets the key's domain parameters as the certificate holds them.
      ZRSSL_DATA* params = nullptr;
      if (!KeyParams(ctx, params)) return kCrypto;
      const OwnedData ownedParams(params);
      unsigned char* sig = nullptr;
      int length;
      if (ctx->key_type == 10) {
        ZRSSL_OPERATIONS_RECORD* ops = cfg->operations_record;
        if (!ops || !ops->sign) return kCrypto;
        length = ops->sign(ops, params, number, hash.data(), &sig);
        if (ops->close) ops->close(ops);
      } else {
        ZRSSL_SIGNING_RECORD* rec = cfg->signing_record;
        if (!rec || !rec->sign) return kCrypto;
        length = rec->sign(rec, params, number, hash.data(), &sig);
      }
      if (length >= 0 && sig) signature.assign(sig, sig + length);
      if (sig) KTO_free(sig);
      if (length < 0) return kSignLength;
      return signature.empty() ? kCrypto : 0;
    }
    case 4:
      // A chain without a signer cannot prove the key.
      return kNoSelection;
    default: {
      if (number == 0 || !ctx->private_key || !ctx->client_chain || !ctx->client_chain->data) return kCrypto;
      KTO_BIN key{static_cast<uint32_t>(ctx->private_key->size), ctx->private_key->data};
      KTO_BIN data{static_cast<uint32_t>(hash.size()), const_cast<uint8_t*>(hash.data())};
      // DSA takes the certificate's domain parameters; KCDSA its public key too.
      KTO_BIN cert{static_cast<uint32_t>(ctx->client_chain->data->size), ctx->client_chain->data->data};
      tarvok::OwnedBin sig, pub, params;
      int rc = number == 9 ? 0 : KTO_PKC_GetPubKeyInfo(&cert, pub.get(), params.get(), nullptr);
      if (rc == 0)
        rc = KTO_GenSignature(sig.get(), &key, number == 21 ? pub.get() : nullptr, number == 9 ? nullptr : params.get(),
                              &data, number);
      if (rc == 0 && !sig.empty()) signature.assign(sig.view().begin(), sig.view().end());
      return signature.empty() ? kCrypto : 0;
    }
  }
}

int MapSelection(int rc) {
  switch (rc) {
    case -7: return kBadArgument;
    case -5: return -88;
    case -3: return -87;
    case -2: return -86;
  }
  return kNoSelection;
}

// The certificate (and certificate verify) after the client key exchange.
int ClientCertificate(ZRSSL_CONTEXT* ctx, bool alerts, plat::SecureBytes& out) {
  const ZRSSL_CLIENT_CONFIG* cfg = ctx->config;
  Scratch scratch;
  if (!scratch.p) return Fail(ctx, -1);
  ZRSSL_DATA_LIST* chain = nullptr;
  ZRSSL_DATA* key = nullptr;
  uint8_t keyType = 0;
  uint32_t csp = 0;
  int rc = cfg->select_certificate
               ? cfg->select_certificate(ctx->ca_names.get(), &chain, &key, &keyType, &csp, scratch.p, cfg->signing_record,
                                         cfg->pass_through1, 1, cfg->operations_record, cfg->pass_through2,
                                         cfg->pass_through3)
               : -1;
  // The handle from the callback is released whatever happens next.
  struct Release {
    uint32_t& h;
    ~Release() {
      if (h) CSP_ReleaseCSP(h);
    }
  } release{csp};
  ctx->client_chain.reset(chain);
  ctx->private_key.reset(key);
  ctx->key_type = keyType;
  if (rc != 1) {
    int code = rc < -100 ? rc : MapSelection(rc);
    if (alerts && (code == -86 || code == -87 || code == -88 || code < -100)) SendAlert(ctx, 2, 41);
    return Fail(ctx, code);
  }
  size_t count = 0;
  for (auto* n = chain; n; n = n->next)
    if (!n->data || n->data->size <= 0 || ++count > kMaxChain) return Fail(ctx, count > kMaxChain ? kMalformed : kNoSelection);
  if (count == 0) return Fail(ctx, kNoSelection);
  ctx->client_cert.reset();
  KTO_BIN first{static_cast<uint32_t>(chain->data->size), chain->data->data};
  void* decoded = nullptr;
  const int decodedRc = KTO_ASN_DecodePDU(&decoded, &first, 177);
  ctx->client_cert.reset(decoded);
  if (decodedRc != 0 ||
      KTO_ExtractCertInfo(0, nullptr, first.data, static_cast<int>(first.length), 1, &ctx->client_info) != 0)
    return Fail(ctx, kBadCertificate);
  ctx->client_pem.reset(static_cast<char*>(std::calloc(1, first.length / 48 * 65 + 200 + first.length * 2)));
  if (!ctx->client_pem) return Fail(ctx, kNoMemory);
  ZRSSL_Write_PEM_String("CERTIFICATE", chain->data, ctx->client_pem.get());

  // Version 3.1 sends each certificate encrypted, prefixed by the key type.
  bool encrypt = ctx->version_major == 3 && ctx->version_minor == 1;
  if (encrypt && DeriveKeys(ctx) != 0) return Fail(ctx, kCrypto);
  plat::SecureBytes list;
  for (auto* n = chain; n; n = n->next) {
    plat::SecureBytes item(n->data->data, n->data->data + n->data->size);
    if (encrypt) {
      int cipher = CertificateCipher(ctx->suite.block_code);
      if (!cipher) return Fail(ctx, kCrypto);
      item.insert(item.begin(), keyType);
      KTO_BIN in{static_cast<uint32_t>(item.size()), item.data()};
      KTO_BIN k{ctx->suite.key_length, ctx->client_key}, iv{ctx->suite.iv_length, ctx->client_iv};
      KTO_CIPHER_PARAM param{0, 2, &iv, 0, 2};
      tarvok::OwnedBin enc;
      if (KTO_CSP_Encrypt(enc.get(), &in, &k, cipher, &param) != 0) return Fail(ctx, kEncrypt);
      item.assign(enc.view().begin(), enc.view().end());
    }
    Put24(list, item.size());
    list.insert(list.end(), item.begin(), item.end());
  }
  plat::SecureBytes body;
  Put24(body, list.size());
  body.insert(body.end(), list.begin(), list.end());
  plat::SecureBytes cert = MakeMessage(11, body);
  Enter(ctx, cert);
  out.insert(out.end(), cert.begin(), cert.end());

  plat::SecureBytes hash = CertificateVerifyHash(ctx);
  if (hash.empty()) return Fail(ctx, kCrypto);
  plat::SecureBytes signature;
  if (int src = Sign(ctx, csp, hash, signature); src != 0) return Fail(ctx, src);
  plat::SecureBytes vbody;
  Put16(vbody, signature.size());
  vbody.insert(vbody.end(), signature.begin(), signature.end());
  plat::SecureBytes verify = MakeMessage(15, vbody);
  Enter(ctx, verify);
  out.insert(out.end(), verify.begin(), verify.end());
  return 0;
}

}  // namespace

int dhGenKeyPair_callback(const ZRSSL_DATA* params, ZRSSL_DATA** privateValue, ZRSSL_DATA** publicValue,
                          ZRSSL_DATA** paramsOut) {
  tarvok::OwnedBin made, priv, pub;
  KTO_BIN given = params ? KTO_BIN{static_cast<uint32_t>(params->size), params->data} : KTO_BIN{};
  int rc = 0;
  if (!params) {
    const int32_t bytes = 64;
    rc = KTO_CSP_GenerateParam(made.get(), KTO_KEY_DH, &bytes);
  }
  KTO_BIN* use = params ? &given : made.get();
  KTO_KEYGEN_PARAM record{0, 0, use};
  if (rc == 0) rc = KTO_CSP_GenerateKeyPair(priv.get(), pub.get(), KTO_KEY_DH, &record);
  if (rc == 0) {
    *privateValue = ZRSSL_New_Data(static_cast<int>(priv.get()->length), priv.get()->data);
    *publicValue = ZRSSL_New_Data(static_cast<int>(pub.get()->length), pub.get()->data);
    *paramsOut = ZRSSL_New_Data(static_cast<int>(use->length), use->data);
    if (!*privateValue || !*publicValue || !*paramsOut) rc = KTO_ERR_CSP_MEMORY;
  }
  return rc;
}

int dhDeriveKey_callback(const ZRSSL_DATA* privateValue, const ZRSSL_DATA* serverValue, const ZRSSL_DATA* params,
                         ZRSSL_DATA** secret) {
  if (!privateValue || !serverValue || !params) return KTO_ERR_CSP_ARG;
  KTO_BIN x{static_cast<uint32_t>(privateValue->size), privateValue->data};
  KTO_BIN y{static_cast<uint32_t>(serverValue->size), serverValue->data};
  KTO_BIN p{static_cast<uint32_t>(params->size), params->data};
  tarvok::OwnedBin z;
  int rc = KTO_CSP_DeriveKey(z.get(), &x, &y, &p, KTO_AGREE_DH);
  if (rc == 0) {
    *secret = z.view().size() >= 48 ? ZRSSL_New_Data(48, z.view().data()) : nullptr;
    if (!*secret) rc = KTO_ERR_CSP_KEY;
  }
  return rc;
}

int SplitMessages(ZRSSL_CONTEXT* ctx, std::span<const uint8_t> payload, std::vector<zrssl::Message>& out) {
  out.clear();
  plat::ByteReader r(payload);
  while (!r.empty()) {
    plat::ByteView head, body;
    if (!r.Bytes(4, head) || !r.Bytes(static_cast<uint32_t>(head[1]) << 16 | head[2] << 8 | head[3], body) ||
        out.size() == kMaxMessages)
      return Fail(ctx, kMalformed);
    out.push_back({head[0], body, std::span<const uint8_t>(head.data(), 4 + body.size())});
  }
  return out.empty() ? Fail(ctx, kMalformed) : 0;
}

void StartHandshake(ZRSSL_CONTEXT* ctx) {
  ctx->encrypt_on = ctx->decrypt_on = 0;
  ctx->resumed = 0;
  ctx->error = 0;
  ctx->cert_requested = 0;
  // What one server sent for its key exchange and its certificate request is
  // never another handshake's: a later flight that lacks them must not reuse them.
  ctx->server_value.reset();
  ctx->server_params.reset();
  ctx->ca_names.reset();
  KTO_HASH_CTX* a = nullptr;
  KTO_HASH_CTX* b = nullptr;
  KTO_CSP_HashInit(&a, 2);
  KTO_CSP_HashInit(&b, 4);
  ctx->digest_a.reset(a);
  ctx->digest_b.reset(b);
}

plat::SecureBytes BuildClientHello(ZRSSL_CONTEXT* ctx) {
  const ZRSSL_CLIENT_CONFIG* cfg = ctx->config;
  if (!cfg->suites || cfg->suites->size < 2) return Fail(ctx, kBadArgument), plat::SecureBytes();
  uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  for (int i = 0; i < 4; ++i) ctx->client_random[i] = static_cast<uint8_t>(now >> (8 * i));
  tarvok::OwnedBin rnd;
  if (KTO_CSP_GenerateRandom(rnd.get(), 28) != 0 || rnd.view().size() != 28) return Fail(ctx, kCrypto), plat::SecureBytes();
  std::memcpy(ctx->client_random + 4, rnd.view().data(), 28);
  plat::SecureBytes body{cfg->version_major, cfg->version_minor};
  body.insert(body.end(), ctx->client_random, ctx->client_random + 32);
  auto sid = Bytes(ctx->session_id);
  if (sid.size() > 255) sid = {};
  body.push_back(static_cast<uint8_t>(sid.size()));
  body.insert(body.end(), sid.begin(), sid.end());
  auto id = Bytes(ctx->identity);
  if (id.size() > 0xFFFF) id = {};
  Put16(body, id.size());
  body.insert(body.end(), id.begin(), id.end());
  auto suites = Bytes(cfg->suites);
  Put16(body, suites.size());
  body.insert(body.end(), suites.begin(), suites.end());
  auto comp = Bytes(cfg->compression);
  body.push_back(static_cast<uint8_t>(comp.size()));
  body.insert(body.end(), comp.begin(), comp.end());
  plat::SecureBytes hello = MakeMessage(1, body);
  Enter(ctx, hello);
  return hello;
}

int ProcessFirstFlight(ZRSSL_CONTEXT* ctx, std::span<const uint8_t> payload, bool alerts, bool* resume) {
  std::vector<zrssl::Message> messages;
  if (SplitMessages(ctx, payload, messages) != 0) return ctx->error;
  bool certified = false;  // a chain of this flight passed the server check
  bool keyExchange = false;  // this flight carried the server's key-exchange value
  for (const auto& m : messages) {
    int rc;
    switch (m.type) {
      case 2:
        rc = ServerHello(ctx, m.body);
        if (rc == kHandshakeFailure && alerts) SendAlert(ctx, 2, 40);
        break;
      case 11:
        rc = Certificate(ctx, m.body);
        certified = rc == 0;
        break;
      case 12:
        rc = ServerKeyExchange(ctx, m.body);
        keyExchange = rc == 0;
        break;
      case 13: rc = CertificateRequest(ctx, m.body); break;
      case 14: rc = 0; break;
      default:
        if (alerts) SendAlert(ctx, 2, 47);
        return Fail(ctx, kUnexpectedMessage);
    }
    if (rc != 0) return Fail(ctx, rc);
    Enter(ctx, m.whole);
  }
  *resume = messages.size() == 1 && messages[0].type == 2 && ctx->resumed;
  if (*resume) return 0;
  ctx->resumed = 0;
  // A full handshake answers only a server whose chain passed the check,
  // whatever the key exchange.
  if (!certified) return Fail(ctx, kBadCertificate);
  // The kind-2 value comes with a third field that no one defines as a
  // signature, so a server holding someone else's chain could complete the
  // exchange: such a suite is refused before anything is derived from the
  // value, unless the caller asked for an unauthenticated channel.
  if (ctx->suite.kind == 2 && ctx->config->allow_unauthenticated_kind2 != 1) {
    if (alerts) SendAlert(ctx, 2, 40);
    return Fail(ctx, kHandshakeFailure);
  }
  if (ctx->suite.kind == 2 && !keyExchange) {
    if (alerts) SendAlert(ctx, 2, 40);
    return Fail(ctx, kHandshakeFailure);
  }
  return 0;
}

int DeriveKeys(ZRSSL_CONTEXT* ctx) {
  const auto& s = ctx->suite;
  size_t need = (s.mac_length + s.key_length + s.iv_length) * 2u;
  if (!ctx->master || need == 0) return kCrypto;
  plat::SecureBytes kb = KeyBlock(ctx, Bytes(ctx->master), (need + 15) / 16);
  if (kb.size() < need) return kCrypto;
  size_t at = 0;
  auto take = [&](uint8_t* dst, size_t n) {
    std::memcpy(dst, kb.data() + at, n);
    at += n;
  };
  take(ctx->client_mac, s.mac_length), take(ctx->server_mac, s.mac_length);
  take(ctx->client_key, s.key_length), take(ctx->server_key, s.key_length);
  take(ctx->client_iv, s.iv_length), take(ctx->server_iv, s.iv_length);
  return 0;
}

int BuildKeyExchange(ZRSSL_CONTEXT* ctx, bool alerts, plat::SecureBytes& out) {
  (void)alerts;
  plat::SecureBytes body;
  if (ctx->suite.kind == 1) {
    if (!ctx->server_cert) return Fail(ctx, kBadCertificate);
    tarvok::OwnedBin rnd;
    int rc = KTO_CSP_GenerateRandom(rnd.get(), 46);
    plat::SecureBytes pre{ctx->version_major, ctx->version_minor};
    if (rc == 0 && rnd.view().size() == 46) pre.insert(pre.end(), rnd.view().begin(), rnd.view().end());
    if (pre.size() != 48) return Fail(ctx, kCrypto);
    ctx->pre_master.reset(NewData(pre));
    if (!ctx->pre_master) return Fail(ctx, kNoMemory);
    const auto* cert = static_cast<const KTO_Certificate*>(ctx->server_cert.get());
    KTO_BIN in{48, pre.data()};
    tarvok::OwnedBin enc;
    if (KTO_Public_Encrypt(enc.get(), &in, &cert->subjectPublicKeyInfo, nullptr) != 0 || enc.empty())
      return Fail(ctx, kCrypto);
    body.assign(enc.view().begin(), enc.view().end());
  } else if (ctx->suite.kind == 2) {
    ZRSSL_CLIENT_CONFIG* cfg = ctx->config;
    // The group is the server's to choose; its value is not signed by it
    // (the first flight refused this kind unless the caller accepts that).
    if (cfg->use_server_params != 1 || !ctx->server_params || !ctx->server_value) return Fail(ctx, kCrypto);
    if (!cfg->dh_key_pair) cfg->dh_key_pair = dhGenKeyPair_callback;
    if (!cfg->dh_derive) cfg->dh_derive = dhDeriveKey_callback;
    for (auto& d : ctx->agreement) d.reset();
    ZRSSL_DATA *priv = nullptr, *pub = nullptr, *params = nullptr, *secret = nullptr;
    const int pairRc = cfg->dh_key_pair(ctx->server_params.get(), &priv, &pub, &params);
    // The context owns what the callback made, whatever it answered.
    ctx->agreement[0].reset(priv), ctx->agreement[1].reset(pub), ctx->agreement[2].reset(params);
    if (pairRc != 0 || !priv || !pub ||
        cfg->dh_derive(priv, ctx->server_value.get(), params ? params : ctx->server_params.get(), &secret) != 0 ||
        !secret || secret->size < 48) {
      ZRSSL_Free_Data(secret);
      return Fail(ctx, kCrypto);
    }
    ctx->pre_master.reset(ZRSSL_New_Data(48, secret->data));
    ZRSSL_Free_Data(secret);
    if (!ctx->pre_master) return Fail(ctx, kNoMemory);
    if (pub->size > 0xFFFF) return Fail(ctx, kCrypto);
    Put16(body, static_cast<size_t>(pub->size));
    body.insert(body.end(), pub->data, pub->data + pub->size);
  } else {
    return Fail(ctx, kCrypto);
  }
  plat::SecureBytes master = KeyBlock(ctx, Bytes(ctx->pre_master), 3);
  if (master.size() != 48) return Fail(ctx, kCrypto);
  ctx->master.reset(NewData(master));
  if (!ctx->master) return Fail(ctx, kNoMemory);
  out = MakeMessage(16, body);
  Enter(ctx, out);
  if (ctx->cert_requested) return ClientCertificate(ctx, alerts, out);
  return 0;
}

plat::SecureBytes FinishedHash(ZRSSL_CONTEXT* ctx, const char* sender) {
  auto ms = Bytes(ctx->master);
  std::span<const uint8_t> s(reinterpret_cast<const uint8_t*>(sender), 4);
  const std::vector<uint8_t> p36a(48, 0x36), p5ca(48, 0x5c), p36b(40, 0x36), p5cb(40, 0x5c);
  plat::SecureBytes innerA = ContinueCopy(ctx->digest_a, {s, ms, p36a});
  plat::SecureBytes innerB = ContinueCopy(ctx->digest_b, {s, ms, p36b});
  plat::SecureBytes a = Hash(2, {ms, p5ca, innerA});
  plat::SecureBytes b = Hash(4, {ms, p5cb, innerB});
  if (a.size() != 16 || b.size() != 20) return {};
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

plat::SecureBytes BuildFinished(ZRSSL_CONTEXT* ctx, const char* sender) {
  plat::SecureBytes hash = FinishedHash(ctx, sender);
  if (hash.empty()) return {};
  plat::SecureBytes m = MakeMessage(20, hash);
  Enter(ctx, m);
  return m;
}

int CheckServerFinished(ZRSSL_CONTEXT* ctx, std::span<const uint8_t> payload) {
  std::vector<zrssl::Message> messages;
  if (SplitMessages(ctx, payload, messages) != 0) return ctx->error;
  if (messages[0].type != 20) return Fail(ctx, kMalformed);
  plat::SecureBytes expect = FinishedHash(ctx, "SRVR");
  if (expect.empty() ||
      !plat::EqualConstantTime(expect.data(), expect.size(), messages[0].body.data(), messages[0].body.size()))
    return Fail(ctx, kCrypto);
  Enter(ctx, messages[0].whole);
  return 0;
}

void EndHandshake(ZRSSL_CONTEXT* ctx) {
  ctx->pre_master.reset();
  for (auto& d : ctx->agreement) d.reset();
  ZRSSL_SIGNING_RECORD* rec = ctx->config->signing_record;
  if (rec) {
    if (rec->cleanup) rec->cleanup(rec);
    if (rec->result) KTO_free(rec->result);
    rec->result = nullptr;
  }
}

}  // namespace zrssl
