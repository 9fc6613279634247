// The time-stamp client: one request and response exchange per signer, and
// the token stored as the signer's unsigned attribute.
#include <OskelPKIX_QM.h>
#include <plat/guard.h>
#include <plat/text.h>
#include <tarvok/asn1.h>
#include <tarvok/bin.h>
#include <tarvok/constants.h>
#include <tarvok/der.h>
#include <tarvok/digest.h>
#include <tarvok/mem.h>
#include <tarvok/pkcs7.h>
#include <tarvok/rand.h>
#include <tarvok/tsp.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pvd/roots.h"
#include "sockets.h"

namespace oskel::tsp {
namespace {

using Bytes = std::span<const uint8_t>;
namespace der = tarvok::der;

constexpr int kEncode = 25070, kMemory = 25080, kDecode = 25090, kNoSigner = 25095, kStamped = 25096;
constexpr int kConnect = 38600, kSend = 38610, kReceive = 38620;
constexpr int kTokenInfo = 38350, kTokenContent = 38420, kNoContent = 38430, kTstInfo = 38431;

template <class T>
using Pdu = tarvok::OwnedPdu<T>;

template <class T>
bool Decode(Bytes in, int type, Pdu<T>& out) {
  return tarvok::DecodePdu(in, type, out) == 0;
}

Bytes View(const KTO_BIN& b) { return b.data ? Bytes(b.data, b.length) : Bytes(); }
bool Same(Bytes a, Bytes b) { return a.size() == b.size() && (a.empty() || !std::memcmp(a.data(), b.data(), a.size())); }

// The server address: the host in a field the resolver's 255 characters fit
// (a longer host is refused before connecting), then the port.
struct ServerAddress {
  char host[256];
  uint16_t port;
};

// A SignerInfo's parts that this client reads or rebuilds.
struct SignerInfo {
  Bytes issuer;      // Name DER
  Bytes serial;      // INTEGER content
  Bytes signature;   // OCTET STRING content
  Bytes signed_part; // from its first element to the end of the signature
  bool has_unsigned = false;
};

bool ReadSignerInfo(Bytes whole, SignerInfo& si) {
  der::Reader top(whole, false);
  der::Tlv seq, version, sid, alg, t;
  if (!top.Expect(der::kSequence, seq)) return false;
  der::Reader r(seq.content, false);
  if (!r.Expect(der::kInteger, version) || !r.Next(sid)) return false;
  if (sid.tag == der::kSequence) {
    der::Reader s(sid.content, false);
    der::Tlv name, serial;
    if (!s.Expect(der::kSequence, name) || !s.Expect(der::kInteger, serial)) return false;
    si.issuer = name.whole;
    si.serial = serial.content;
  }
  if (!r.Expect(der::kSequence, alg)) return false;
  bool present = false;
  if (!r.Optional(0xa0, t, present)) return false;
  if (!r.Expect(der::kSequence, t)) return false;  // signatureAlgorithm
  der::Tlv sig;
  if (!r.Expect(der::kOctetString, sig)) return false;
  si.signature = sig.content;
  si.signed_part = Bytes(seq.content.data(), static_cast<size_t>(sig.whole.data() + sig.whole.size() - seq.content.data()));
  si.has_unsigned = !r.empty();
  return true;
}

void Append(std::vector<uint8_t>& out, uint8_t tag, Bytes content) { der::Append(out, tag, content); }

// The signer with the token as its only unsigned attribute.
std::vector<uint8_t> StampedSignerInfo(const SignerInfo& si, Bytes token) {
  std::vector<uint8_t> values, attr, attrs, body, whole;
  Append(values, der::kSet, token);
  Append(attr, der::kOid, View(*KTO_ASN_GetOID(KTO_OID_TIME_STAMP_TOKEN)));
  attr.insert(attr.end(), values.begin(), values.end());
  Append(attrs, der::kSequence, attr);
  body.assign(si.signed_part.begin(), si.signed_part.end());
  Append(body, 0xa1, attrs);
  Append(whole, der::kSequence, body);
  return whole;
}

// The SignedData with signerInfos replaced: every other element as it was.
bool RebuildSignedData(Bytes signed_data, const std::vector<std::vector<uint8_t>>& signers, std::vector<uint8_t>& out) {
  der::Reader top(signed_data, false);
  der::Tlv seq;
  if (!top.Expect(der::kSequence, seq)) return false;
  der::Reader r(seq.content, false);
  std::vector<uint8_t> body, set;
  der::Tlv t;
  while (r.Next(t)) {
    if (r.empty()) break;  // the last element is the signerInfos SET
    body.insert(body.end(), t.whole.begin(), t.whole.end());
  }
  if (t.tag != der::kSet) return false;
  for (const auto& s : signers) set.insert(set.end(), s.begin(), s.end());
  Append(body, der::kSet, set);
  Append(out, der::kSequence, body);
  return true;
}

int Nonce() {
  tarvok::OwnedBin r;
  for (int tries = 0; tries < 4; ++tries) {
    if (KTO_CSP_GenerateRandom(r.get(), 4) != 0 || r.get()->length != 4) return 1;
    const uint8_t* b = r.get()->data;
    int v = static_cast<int>(((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3]) &
                             0x7fffffff);
    if (v) return v;
  }
  return 1;
}

// Seconds since 1970 of a GeneralizedTime text "YYYYMMDDhhmmss[.f]Z" (UTC).
bool GeneralizedToSeconds(const char* text, int64_t& out) {
  int v[6];
  const int widths[6] = {4, 2, 2, 2, 2, 2};
  const char* p = text;
  for (int i = 0; i < 6; ++i) {
    v[i] = 0;
    for (int k = 0; k < widths[i]; ++k, ++p) {
      if (*p < '0' || *p > '9') return false;
      v[i] = v[i] * 10 + (*p - '0');
    }
  }
  if (v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > 31 || v[3] > 23 || v[4] > 59 || v[5] > 60) return false;
  int y = v[0] - (v[1] <= 2);
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (v[1] + (v[1] > 2 ? -3 : 9)) + 2) / 5 + v[2] - 1;
  int64_t days = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
  out = days * 86400 + v[3] * 3600 + v[4] * 60 + v[5];
  return true;
}

// Whether a certificate names itself as its issuer (a root's form).
bool SelfIssued(const KTO_Certificate& c) {
  return c.issuer && c.subject && Same(View(c.issuer->der), View(c.subject->der));
}

// The authority behind a token the toolkit found well signed: its certificate
// must chain to a root of the product's certificate stores, as every other
// signer the product accepts, and be valid now and revoked on no list the
// machine holds. The token's other certificate, when it carries one, may
// serve as the intermediate. When the caller's option says that any
// authority will do, the root the token's own certificates end in (the
// authority itself when self-signed, else the other certificate) counts as a
// trust anchor too; nothing else is relaxed. 0, or the validator's code.
int CheckAuthority(Bytes token, bool anyAuthority) {
  Pdu<KTO_ContentInfo> ci;
  Pdu<KTO_SignedData> sd;
  if (!Decode(token, KTO_PDU_CONTENT_INFO, ci) || !Decode(View(ci->content), KTO_PDU_SIGNED_DATA, sd) ||
      sd->signerInfos.count != 1)
    return KTO_ERR_TSP_TOKEN;
  struct List {
    KTO_BIN_LIST* head = nullptr;
    ~List() { KTO_BIN_LIST_Free(head); }
  } certs;
  for (uint32_t i = 0; i < sd->certificates.count; ++i)
    if (KTO_BIN_LIST_Add(&certs.head, &sd->certificates.items[i]) != 0) return kMemory;
  tarvok::OwnedBin signer;
  if (KTO_PKCS7_Certs_GetCert(signer.get(), certs.head, &sd->signerInfos.items[0]) != 0)
    return KTO_ERR_TSP_NO_SIGNER_CERT;
  KTO_BIN* other = nullptr;
  for (uint32_t i = 0; i < sd->certificates.count && !other; ++i)
    if (!Same(View(sd->certificates.items[i]), signer.view())) other = &sd->certificates.items[i];
  Pdu<KTO_Certificate> cert;
  if (!Decode(signer.view(), KTO_PDU_CERTIFICATE, cert)) return KTO_ERR_TSP_NO_SIGNER_CERT;
  KTO_BIN* anchor = nullptr;
  if (anyAuthority) {
    Pdu<KTO_Certificate> above;
    if (SelfIssued(*cert))
      anchor = signer.get();
    else if (other && Decode(View(*other), KTO_PDU_CERTIFICATE, above) && SelfIssued(*above))
      anchor = other;
  }
  auto roots = pvd::DefaultRoots();
  if (!roots) return KTO_PVD_ERR_ARGUMENT;
  KTO_VERIFY_OBJECTS objects{0, 0, anchor, other, nullptr, nullptr};
  return KTO_VerifyCertPathEx(cert.get(), "any-policy", roots->store.c_str(), roots->npki.c_str(), nullptr, nullptr,
                              0, 0, &objects, nullptr);
}

}  // namespace

// The time-stamp digest code of a digest algorithm identifier, or -1.
int KTO_GetHashAlg(const KTO_OID* oid) {
  if (!oid) return -1;
  const struct {
    int number, code;
  } table[] = {{KTO_OID_MD2, 0}, {KTO_OID_MD5, 1}, {KTO_OID_SHA1, 2}, {KTO_OID_HAS160, 5},
               {KTO_OID_SHA256, 7}, {KTO_OID_SHA384, 8}, {KTO_OID_SHA512, 9}};
  for (const auto& row : table)
    if (const KTO_OID* known = KTO_ASN_GetOID(row.number); known && Same(View(*known), View(*oid))) return row.code;
  return -1;
}

int KTO_AppTimeStampRequestOp(const ServerAddress& server, int option, const KTO_BIN* signature, KTO_BIN* response,
                              KTO_BIN* token, const char* policy, const char* text2, int seconds) {
  KTO_TSP_REQUEST req;
  std::memset(&req, 0, sizeof req);
  tarvok::OwnedBin imprint, encoded;
  if (int rc = KTO_CSP_Hash(imprint.get(), signature, KTO_DIGEST_SHA1)) return rc;
  req.hashAlgorithm = KTO_TSP_HASH_SHA1;  // the algorithm of toolkit digest 3
  req.messageImprint = *imprint.get();
  req.version = 1;
  req.nonce = Nonce();
  req.certReq = 1;
  if (policy) plat::FillField(req.policy, policy);
  if (text2) plat::FillField(req.reserved, text2);
  if (int rc = KTO_TSP_EncodeRequest(encoded.get(), &req)) {
    std::fprintf(stderr, "KTO_TSP_EncodeRequest failed... %d\n", rc);
    return rc;
  }
  // One deadline over connect, send and receive: a server that stalls or
  // drips its answer holds the caller no longer than the seconds given.
  const auto deadline = net::Clock::now() + std::chrono::seconds(seconds > 0 ? seconds : 0);
  int sock = net::ConnectBefore(server.host, server.port, deadline);
  if (sock < 0) return kConnect;
  struct Closer {
    int s;
    ~Closer() { net::KTO_Close_Sock(s); }
  } closer{sock};
  if (net::SendDataBefore(sock, 0, encoded.get()->data, static_cast<int>(encoded.get()->length), deadline) != 0)
    return kSend;
  if (net::ReadDataBefore(sock, response, deadline) != 0) return kReceive;
  if (int rc = KTO_TSP_DecodeResponseEx(response, encoded.get(), option, token, nullptr)) {
    std::fprintf(stderr, "KTO_TSP_DecodeResponse failed... %d\n", rc);
    return rc;
  }
  if (int rc = CheckAuthority(View(*token), (option & KTO_TSP_ANY_AUTHORITY) != 0)) {
    KTO_BIN_Reset(token);
    return rc;
  }
  return 0;
}

int AddTimeStamp(const char* host, int port, int option, const KTO_BIN* cert_der, const KTO_BIN* input,
                 KTO_BIN* out, const char* policy, const char* text2, int seconds) {
  if (!cert_der || !input || !out || !input->data || !cert_der->data) return kDecode;
  Pdu<KTO_Certificate> cert;
  if (!Decode(View(*cert_der), KTO_PDU_CERTIFICATE, cert) || !cert->issuer) return kDecode;
  // A ContentInfo around the SignedData is taken off and put back.
  Pdu<KTO_ContentInfo> ci;
  Bytes signed_der = View(*input);
  bool wrapped = Decode(signed_der, KTO_PDU_CONTENT_INFO, ci) &&
                 Same(View(ci->contentType), View(*KTO_ASN_GetOID(KTO_OID_SIGNED_DATA)));
  if (wrapped) signed_der = View(ci->content);
  Pdu<KTO_SignedData> sd;
  if (!Decode(signed_der, KTO_PDU_SIGNED_DATA, sd)) return kDecode;

  size_t match = sd->signerInfos.count;
  SignerInfo signer;
  for (uint32_t i = 0; i < sd->signerInfos.count && match == sd->signerInfos.count; ++i) {
    SignerInfo si;
    if (ReadSignerInfo(View(sd->signerInfos.items[i]), si) && Same(si.issuer, View(cert->issuer->der)) &&
        Same(si.serial, View(cert->serialNumber))) {
      match = i;
      signer = si;
    }
  }
  if (match == sd->signerInfos.count) return kNoSigner;
  if (!host || std::strlen(host) >= sizeof(ServerAddress::host)) return kConnect;
  ServerAddress server{};
  std::memcpy(server.host, host, std::strlen(host));
  server.port = static_cast<uint16_t>(port);

  KTO_BIN signature{static_cast<uint32_t>(signer.signature.size()), const_cast<uint8_t*>(signer.signature.data())};
  tarvok::OwnedBin response, token;
  if (int rc = KTO_AppTimeStampRequestOp(server, option, &signature, response.get(), token.get(), policy, text2,
                                         seconds))
    return rc;
  if (signer.has_unsigned) return kStamped;

  std::vector<std::vector<uint8_t>> signers;
  for (uint32_t i = 0; i < sd->signerInfos.count; ++i) {
    Bytes s = View(sd->signerInfos.items[i]);
    signers.push_back(i == match ? StampedSignerInfo(signer, token.view()) : std::vector<uint8_t>(s.begin(), s.end()));
  }
  std::vector<uint8_t> rebuilt, result;
  if (!RebuildSignedData(signed_der, signers, rebuilt)) return kEncode;
  if (wrapped) {
    std::vector<uint8_t> body, explicit0;
    Append(body, der::kOid, View(*KTO_ASN_GetOID(KTO_OID_SIGNED_DATA)));
    Append(explicit0, 0xa0, rebuilt);
    body.insert(body.end(), explicit0.begin(), explicit0.end());
    Append(result, der::kSequence, body);
  } else {
    result = std::move(rebuilt);
  }
  return KTO_BIN_Set(out, result.data(), static_cast<uint32_t>(result.size())) == 0 ? 0 : kMemory;
}

int TimeFromToken(KTO_TIME_TOKEN_INFO* info, const KTO_BIN* token) {
  if (!info || !token || !token->data) return kTokenInfo;
  Pdu<KTO_ContentInfo> ci;
  Pdu<KTO_SignedData> sd;
  Pdu<KTO_TSTInfo> tst;
  if (!Decode(View(*token), KTO_PDU_CONTENT_INFO, ci)) return kTokenInfo;
  if (!Decode(View(ci->content), KTO_PDU_SIGNED_DATA, sd)) return kTokenContent;
  if (!sd->eContentPresent) return kNoContent;
  if (!Decode(View(sd->eContent), KTO_PDU_TST_INFO, tst)) return kTstInfo;
  int64_t gen = 0;
  if (!GeneralizedToSeconds(tst->genTime.text, gen)) return kTstInfo;
  auto* copy = static_cast<unsigned char*>(KTO_malloc(tst->hashedMessage.length + 1));
  if (!copy) return kMemory;
  if (tst->hashedMessage.length) std::memcpy(copy, tst->hashedMessage.data, tst->hashedMessage.length);
  copy[tst->hashedMessage.length] = 0;
  info->hashAlgorithm = KTO_GetHashAlg(&tst->hashAlgorithm.algorithm);
  info->imprintLength = static_cast<int32_t>(tst->hashedMessage.length);
  info->imprint = copy;
  info->genTime = gen;
  info->accuracySeconds = tst->accuracyPresent ? tst->accuracySeconds : -1;
  info->accuracyMillis = tst->accuracyPresent ? tst->accuracyMillis : -1;
  info->accuracyMicros = tst->accuracyPresent ? tst->accuracyMicros : -1;
  return 0;
}

}  // namespace oskel::tsp

OSKEL_API int KTO_AddTimeStampToSignData(const char* host, int port, int option, const KTO_BIN* signerCert,
                                         const KTO_BIN* signedData, KTO_BIN* out, const char* policy,
                                         const char* text2, int seconds) {
  return plat::Guarded(25080, [&] {
    return oskel::tsp::AddTimeStamp(host, port, option, signerCert, signedData, out, policy, text2, seconds);
  });
}

OSKEL_API int KTO_GetTimeFromTimeToken(KTO_TIME_TOKEN_INFO* info, const KTO_BIN* token) {
  return plat::Guarded(38350, [&] { return oskel::tsp::TimeFromToken(info, token); });
}
