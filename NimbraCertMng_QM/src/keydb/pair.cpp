// Storing a certificate with its private key: the key is opened and
// protected before either record is written, so a wrong password changes
// nothing.
#include <NimbraCertMng_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/guard.h>
#include <tarvok/bin.h>
#include <tarvok/certinfo.h>
#include <tarvok/pkcs8.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "helpers/helpers.h"
#include "keydb/db.h"
#include "keydb/protect.h"

namespace certmng::keydb {

namespace {

constexpr char kKeyLabel[] = "ENCRYPTED RSA PRIVATE KEY";

std::string FirstCn(const char* dn) {
  std::unique_ptr<char, decltype(&std::free)> cn(qvCertMng_GetDNValue(dn, "cn", 1), &std::free);
  return cn ? std::string(cn.get()) : std::string();
}

// Cut to the nick-name field at a character boundary of the code page.
std::string CutNick(std::string nick) {
  size_t at = 0, keep = 0;
  while (at < nick.size() && at < kNickField - 1) {
    size_t w = static_cast<uint8_t>(nick[at]) >= 0x81 && at + 1 < nick.size() ? 2 : 1;
    if (at + w > kNickField - 1) break;
    at += w, keep = at;
  }
  nick.resize(keep);
  return nick;
}

// The key text to store: already protected bytes wrapped as they are, or the PKCS#8 key
// opened with the password and protected under it. Empty on failure.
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
  KTO_PKCS8_ResetEncPrivKeyInfo(&info);
  return text;
}

}  // namespace

}  // namespace certmng::keydb

using namespace certmng::keydb;

CERTMNG_API int ZRQV30_PutCertKeyToHard(const KTO_BIN* cert, const KTO_BIN* key, const char* password, int overwrite,
                                        int* code, char* text) {
  return plat::Guarded(-1, [&] {
    if (!cert || !cert->data || !key || !key->data) return -1;
    tarvok::OwnedBin pem;
    if (KTO_BinToPem(cert, "CERTIFICATE", pem.get()) != 0 || pem.empty()) return -1;
    std::string certPem(reinterpret_cast<const char*>(pem.view().data()), pem.view().size());
    auto id = KeyIdOf(certPem);
    if (!id) return -1;
    auto info = std::make_unique<KTO_CERT_INFO>();
    if (KTO_ExtractCertInfo(0, nullptr, cert->data, static_cast<int>(cert->length), 1, info.get()) != 0) return -1;
    std::string nick = CutNick(FirstCn(info->subjectDN) + " - " + FirstCn(info->issuerDN));
    std::string keyText = KeyText(*key, password);
    if (keyText.empty()) return -1;
    if (ZRQV30_Write_Cert(2, nick.c_str(), certPem.c_str(), overwrite, nullptr, 0, code, text) != 0) return -1;
    return ZRQV30_Write_Key(id->data(), keyText.c_str(), nick.c_str(), 0, code, text);
  });
}
