// Keys and certificates under the user's password: K is the password's MD5
// and the stream cipher runs from a zero IV, so the key's form is fixed by the
// stored formats.
//
// A certificate is public: whoever reads an encrypted one beside the plain
// certificate learns the keystream it was encrypted with. Under K that is the
// keystream of the private key too, and would open the key without the
// password. So a certificate is encrypted under a key of its own, the MD5 of a
// fixed label followed by the password, whose keystream opens no key. One
// stored earlier under K still opens: the decryption takes the certificate's
// own key when the result is a certificate, else K when that gives one; a
// password that gives none is wrong.
//
// Keys had the same fault among themselves: every key under one password was
// encrypted with one keystream, so one key known (or a larger key's public
// modulus lying over a smaller key's private part) gave the others away. A
// key is now stored as its digest H, in the clear, followed by the key under
// a key of its own, the MD5 of a fixed label, H and the password: no two keys
// share a keystream, and the text keeps its length and stays the same for the
// same key and password. A key stored before (digest and key under K) still
// opens; the digest tells which form a text is.
#include "keydb/protect.h"
#include "helpers/views.h"

#include <NimbraCertMng_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/crypto.h>
#include <plat/guard.h>
#include <qvUACWrapper_QM.h>
#include <tarvok/asn1.h>
#include <tarvok/cipher.h>

#include <cstdlib>
#include <cstring>


namespace certmng::keydb {

namespace {

constexpr int kMd5 = 2;
constexpr int kDigestSize = 16;
constexpr int kStreamCipher = 6;
constexpr int kOfb = 4;
constexpr char kEncryptedCertLabel[] = "ENCRYPTED CERTIFICATE";
// What goes before the password in the certificate's key.
constexpr std::string_view kCertKeyLabel = "ENCRYPTED CERTIFICATE";

KTO_BIN View(std::span<const uint8_t> b) { return {static_cast<uint32_t>(b.size()), const_cast<uint8_t*>(b.data())}; }
KTO_BIN View(std::string_view s) {
  return {static_cast<uint32_t>(s.size()), reinterpret_cast<uint8_t*>(const_cast<char*>(s.data()))};
}

bool Digest(std::span<const uint8_t> in, tarvok::OwnedBin& out) {
  KTO_BIN b = View(in);
  return KTO_Hash(out.get(), &b, kMd5) == 0 && out.view().size() == kDigestSize;
}

bool PasswordKey(std::string_view password, tarvok::OwnedBin& k) {
  KTO_BIN p = View(password);
  return KTO_Hash(k.get(), &p, kMd5) == 0 && k.view().size() == kDigestSize;
}

// The certificates' key: a keystream apart from every key's under the same password.
bool CertificateKey(std::string_view password, tarvok::OwnedBin& k) {
  plat::SecureString labelled(kCertKeyLabel);
  labelled.append(password);
  return PasswordKey(labelled, k);
}

// A key's own key: its digest and the password under a label of their own.
bool KeyKey(std::span<const uint8_t> digest, std::string_view password, tarvok::OwnedBin& k) {
  plat::SecureString labelled(kKeyLabel);
  labelled.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  labelled.append(password);
  return PasswordKey(labelled, k);
}

bool IsCertificate(const tarvok::OwnedBin& der) {
  tarvok::OwnedPdu<KTO_Certificate> cert;
  return !der.empty() && tarvok::DecodePdu(der.view(), KTO_PDU_CERTIFICATE, cert) == 0;
}

// The cipher is its own inverse: one call serves both directions.
bool Stream(std::span<const uint8_t> in, const tarvok::OwnedBin& k, tarvok::OwnedBin& out) {
  KTO_CIPHER_PARAM param{};
  KTO_BIN b = View(in);
  return KTO_Encryption(out.get(), &b, k.get(), &param, nullptr, kStreamCipher, kOfb) == 0 &&
         out.view().size() == in.size();
}

bool FromPem(std::string_view pem, tarvok::OwnedBin& der) {
  KTO_BIN p = View(pem);
  return KTO_PemToBin(&p, der.get()) == 0 && !der.empty();
}

std::string ToPem(const tarvok::OwnedBin& der, const char* label) {
  tarvok::OwnedBin pem;
  if (KTO_BinToPem(der.get(), label, pem.get()) != 0 || pem.empty()) return {};
  return std::string(reinterpret_cast<const char*>(pem.view().data()), pem.view().size());
}

// Copies a text into a new C-allocated buffer; null on no memory.
char* CopyOut(std::string_view s) {
  char* p = static_cast<char*>(std::calloc(s.size() + 1, 1));
  if (p) std::memcpy(p, s.data(), s.size());
  return p;
}

}  // namespace

bool PublicKeyOf(std::string_view certPem, tarvok::OwnedBin& spki) {
  tarvok::OwnedBin der;
  if (!FromPem(certPem, der)) return false;
  tarvok::OwnedPdu<KTO_Certificate> cert;
  if (tarvok::DecodePdu(der.view(), KTO_PDU_CERTIFICATE, cert) != 0) return false;
  return spki.Set({cert->subjectPublicKeyInfo.data, cert->subjectPublicKeyInfo.length}) == 0 && !spki.empty();
}

std::optional<std::array<uint8_t, 16>> KeyIdOf(std::string_view certPem) {
  tarvok::OwnedBin spki;
  if (!PublicKeyOf(certPem, spki)) return std::nullopt;
  return KeyIdOfSpki(spki.view());
}

std::optional<std::array<uint8_t, 16>> KeyIdOfSpki(std::span<const uint8_t> spki) {
  tarvok::OwnedBin id;
  if (!Digest(spki, id)) return std::nullopt;
  std::array<uint8_t, 16> out{};
  std::memcpy(out.data(), id.view().data(), out.size());
  return out;
}

std::string ProtectKey(std::span<const uint8_t> d, std::string_view password) {
  tarvok::OwnedBin k, digest, sealed;
  if (d.empty() || !Digest(d, digest) || !KeyKey(digest.view(), password, k) || !Stream(d, k, sealed)) return {};
  tarvok::OwnedBin c;
  plat::SecureBytes body(digest.view().begin(), digest.view().end());
  body.insert(body.end(), sealed.view().begin(), sealed.view().end());
  if (c.Set(body) != 0) return {};
  return ToPem(c, kKeyLabel);
}

namespace {

// D from P when P is a digest followed by the key it is the digest of.
bool Digested(std::span<const uint8_t> digest, std::span<const uint8_t> key, tarvok::OwnedBin& d) {
  tarvok::OwnedBin check;
  return digest.size() == kDigestSize && Digest(key, check) &&
         std::memcmp(check.view().data(), digest.data(), kDigestSize) == 0 && d.Set(key) == 0;
}

}  // namespace

bool OpenKey(std::string_view pem, std::string_view password, tarvok::OwnedBin& d) {
  tarvok::OwnedBin c, k, p;
  if (!FromPem(pem, c) || c.view().size() < kDigestSize) return false;
  const auto text = c.view();
  // The form stored before: digest and key, both under the password's key.
  if (PasswordKey(password, k) && Stream(text, k, p) && Digested(p.view().first(kDigestSize), p.view().subspan(kDigestSize), d))
    return true;
  // A key's own keystream: the digest in the clear, then the key.
  tarvok::OwnedBin own, key;
  const auto digest = text.first(kDigestSize);
  return KeyKey(digest, password, own) && Stream(text.subspan(kDigestSize), own, key) &&
         Digested(digest, key.view(), d);
}

std::string EncryptCert(std::string_view certPem, std::string_view password) {
  tarvok::OwnedBin der, k, c;
  if (!FromPem(certPem, der) || !CertificateKey(password, k) || !Stream(der.view(), k, c)) return {};
  return ToPem(c, kEncryptedCertLabel);
}

std::string DecryptCert(std::string_view encryptedPem, std::string_view password) {
  tarvok::OwnedBin c, k, der;
  if (!encryptedPem.starts_with(kEncryptedCertBegin) || !FromPem(encryptedPem, c)) return {};
  if (CertificateKey(password, k) && Stream(c.view(), k, der) && IsCertificate(der)) return ToPem(der, "CERTIFICATE");
  // Stored under the password's own key. Under neither the result is no
  // certificate: the password is wrong, and the caller hears so rather than
  // getting bytes that only fail to decode later.
  tarvok::OwnedBin old;
  if (!PasswordKey(password, k) || !Stream(c.view(), k, old) || !IsCertificate(old)) return {};
  return ToPem(old, "CERTIFICATE");
}

}  // namespace certmng::keydb

using namespace certmng::keydb;

CERTMNG_API int ZRQV30_Get_PubKey(const char* certPem, KTO_BIN** out) {
  return plat::Guarded(-1, [&] {
    if (!certPem || !out) return -1;
    tarvok::OwnedBin spki;
    if (!PublicKeyOf(certPem, spki)) return -1;
    KTO_BIN* b = KTO_BIN_New();
    if (!b) return -1;
    spki.Release(b);
    *out = b;
    return 0;
  });
}

CERTMNG_API int ZRQV30_Set_Private_Key(const KTO_BIN* key, const char* password, char** out) {
  return plat::Guarded(-1, [&] {
    if (!key || !key->data || !password || !out) return -1;
    std::string pem = ProtectKey({key->data, key->length}, password);
    if (pem.empty()) return -1;
    char* copy = CopyOut(pem);
    if (!copy) return -1;
    *out = copy;
    return 0;
  });
}

CERTMNG_API int ZRQV30_Write_Private_Key(const KTO_BIN* key, const char* password, const unsigned char* keyId,
                                         int bank) {
  return plat::Guarded(-1, [&] {
    if (!key || !key->data || !password || !keyId) return -1;
    std::string pem = ProtectKey({key->data, key->length}, password);
    if (pem.empty()) return -1;
    if (CheckVista(1) == 1) {
      qvuac::BridgeSession broker;
      if (!broker.Ensure()) return -1;
      int code = 0;
      char text[1024] = "";
      return ZRQV30_Write_Key4Vista(keyId, pem.c_str(), nullptr, bank, &code, text);
    }
    return ZRQV30_Write_Key(keyId, pem.c_str(), nullptr, bank, nullptr, nullptr);
  });
}

CERTMNG_API int ZRQV30_Get_Private_Key(const char* pem, const char* password, KTO_BIN** out) {
  return plat::Guarded(-1, [&] {
    if (!pem || !password || !out) return -1;
    tarvok::OwnedBin d;
    if (!OpenKey(pem, password, d)) return -1;
    KTO_BIN* b = KTO_BIN_New();
    if (!b) return -1;
    d.Release(b);
    *out = b;
    return 0;
  });
}

// The caller's buffer holds the longer encrypted text (20 characters more).
CERTMNG_API int ZRQV30_Encrypt_Cert(char* buffer, const char* password) {
  return plat::Guarded(-1, [&] {
    if (!buffer || !password) return -1;
    std::string enc = EncryptCert(buffer, password);
    if (enc.empty()) return -1;
    std::memcpy(buffer, enc.c_str(), enc.size() + 1);
    return 0;
  });
}

CERTMNG_API int ZRQV30_Decrypt_Cert(char* buffer, const char* password) {
  return plat::Guarded(-1, [&] {
    if (!buffer || !password) return -1;
    std::string plain = DecryptCert(buffer, password);
    if (plain.empty()) return -1;
    std::memcpy(buffer, plain.c_str(), plain.size() + 1);
    return 0;
  });
}

CERTMNG_API int ZRQV30_Check_Private_PWD(const char* certPem, const char* password, int bank) {
  return plat::Guarded(-1, [&] {
    if (!certPem || !password) return -1;
    auto id = KeyIdOf(certPem);
    if (!id) return -1;
    char* pem = ZRQV30_Read_Key(reinterpret_cast<const char*>(id->data()), 1, bank, nullptr, nullptr);
    if (!pem) return -2;
    tarvok::OwnedBin d;
    bool opened = OpenKey(pem, certmng::ViewOrEmpty(password), d);
    std::free(pem);
    return opened ? 0 : -3;
  });
}
