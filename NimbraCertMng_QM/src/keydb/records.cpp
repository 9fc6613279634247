/*
 * Splits the key database's fixed-size certificate and key records into fields, builds such
 * records, and prepares the values stored in them. The parse functions return views into the
 * caller's buffer, so that buffer must outlive the result. The build functions copy into a zeroed
 * record at full length, so sizes must be settled first; CutNick and IssuerField keep to their
 * fields' limits.
 */
#include "keydb/records.h"

#include <NimbraCertMng_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/bytes.h>
#include <tarvok/asn1.h>
#include <tarvok/bin.h>
#include <tarvok/pkcs8.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "helpers/helpers.h"
#include "keydb/protect.h"

namespace certmng::keydb {

CertFields ParseCertRecord(std::span<const uint8_t> rec) {
  plat::ByteReader r(rec.data(), rec.size());
  plat::ByteView nick, issuer, pem;
  uint16_t len = 0;
  r.Bytes(kNickField, nick), r.U16LE(len), r.Bytes(kIssuerField, issuer), r.Bytes(kCertPemField, pem);
  if (!r.ok()) return {};
  // The stored length is capped at the field, so a record claiming 5000 issuer bytes yields 1024.
  return {FieldText(nick), FieldText(pem), issuer.first(std::min<size_t>(len, kIssuerField))};
}

KeyFields ParseKeyRecord(std::span<const uint8_t> rec) {
  plat::ByteReader r(rec.data(), rec.size());
  plat::ByteView id, nick, pem;
  // The id fills 16 bytes of a 41-byte field; skipping the other 25 puts the nick name at offset
  // 41.
  r.Bytes(kKeyIdSize, id), r.Skip(kKeyIdField - kKeyIdSize), r.Bytes(kNickField, nick), r.Bytes(kKeyPemField, pem);
  if (!r.ok()) return {};
  return {id, FieldText(nick), FieldText(pem)};
}

bool SameId(std::span<const uint8_t> id, const void* keyId) {
  return id.size() == kKeyIdSize && std::memcmp(id.data(), keyId, kKeyIdSize) == 0;
}

bool IssuerField(std::string_view certPem, plat::SecureBytes& field) {
  KTO_BIN pem{static_cast<uint32_t>(certPem.size()), reinterpret_cast<uint8_t*>(const_cast<char*>(certPem.data()))};
  tarvok::OwnedBin der, name;
  if (KTO_PemToBin(&pem, der.get()) != 0 || der.empty()) return false;
  tarvok::OwnedPdu<KTO_Certificate> cert;
  if (tarvok::DecodePdu(der.view(), KTO_PDU_CERTIFICATE, cert) != 0 || !cert->issuer) return false;
  if (KTO_ASN_EncodePDU(name.get(), cert->issuer, KTO_PDU_NAME) != 0) return false;
  auto n = name.view();
  // Encodings of 4 to 1027 octets pass. A 200-octet body has the header 30 81 C8, which the cut
  // removes exactly; a body under 128 octets has a two-octet header and loses its own first octet
  // too.
  if (n.size() <= kIssuerCut || n.size() - kIssuerCut > kIssuerField) return false;
  field.assign(n.begin() + kIssuerCut, n.end());
  return true;
}

Record BuildCert(std::string_view nick, std::span<const uint8_t> issuer, std::string_view pem) {
  Record rec(kCertRecordSize, 0);
  std::memcpy(rec.data(), nick.data(), nick.size());
  uint16_t len = static_cast<uint16_t>(issuer.size());
  // Low byte first, as ParseCertRecord reads it: a length of 300 is stored as 2C 01.
  rec[kNickField] = uint8_t(len), rec[kNickField + 1] = uint8_t(len >> 8);
  std::memcpy(rec.data() + kNickField + 2, issuer.data(), issuer.size());
  std::memcpy(rec.data() + kCertPemAt, pem.data(), pem.size());
  return rec;
}

Record BuildKey(const unsigned char* keyId, std::string_view nick, std::string_view pem) {
  Record rec(kKeyRecordSize, 0);
  std::memcpy(rec.data(), keyId, kKeyIdSize);
  std::memcpy(rec.data() + kKeyNickAt, nick.data(), nick.size());
  std::memcpy(rec.data() + kKeyPemAt, pem.data(), pem.size());
  return rec;
}

std::string FirstCn(const char* dn) {
  std::unique_ptr<char, decltype(&std::free)> cn(qvCertMng_GetDNValue(dn, "cn", 1), &std::free);
  return cn ? std::string(cn.get()) : std::string();
}

std::string CutNick(std::string nick) {
  size_t at = 0, keep = 0;
  while (at < nick.size() && at < kNickField - 1) {
    // A byte from 0x81 up leads a two-byte character. With 126 single bytes before such a pair,
    // 126 + 2 passes 127, so the whole pair is dropped and the last field byte stays free for the
    // NUL.
    size_t w = static_cast<uint8_t>(nick[at]) >= 0x81 && at + 1 < nick.size() ? 2 : 1;
    if (at + w > kNickField - 1) break;
    at += w, keep = at;
  }
  nick.resize(keep);
  return nick;
}

std::string KeyText(const KTO_BIN& key, const char* password) {
  if (!password || !*password) {
    tarvok::OwnedBin pem;
    if (KTO_BinToPem(&key, kKeyLabel, pem.get()) != 0 || pem.empty()) return {};
    return std::string(reinterpret_cast<const char*>(pem.view().data()), pem.view().size());
  }
  KTO_BIN pw{static_cast<uint32_t>(std::strlen(password)), reinterpret_cast<uint8_t*>(const_cast<char*>(password))};
  KTO_ENC_PRIVKEY_INFO info{};
  std::string text;
  if (KTO_PKCS8_DecodeEncPrivKeyInfo(&info, &key, &pw) == 0 && info.privateKey && info.privateKey->data)
    text = ProtectKey({info.privateKey->data, info.privateKey->length}, password);
  // Runs after a failed decode as well, and only once ProtectKey has read the key that info holds.
  KTO_PKCS8_ResetEncPrivKeyInfo(&info);
  return text;
}

}  // namespace certmng::keydb
