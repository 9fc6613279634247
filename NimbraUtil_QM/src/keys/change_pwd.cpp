// Changing the password of a stored private key on every medium: the key is
// opened with the old password, protected again under the new one and written
// back through the certificate manager's writer for that medium. The caller's
// lists and records change only after the write succeeded, so a failed write
// leaves them usable with the old password.
#include <NimbraCertMng_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/crypto.h>
#include <plat/guard.h>
#include <plat/secure.h>
#include <plat/text.h>
#include <qvUACWrapper_QM.h>
#include <tarvok/bin.h>
#include <tarvok/errors.h>
#include <tarvok/pkcs8.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "key_cache/card_key.h"

namespace util::pwd {
namespace {

// Sends a password change to one routine per medium, where the issuer type picks the path. DER
// keys go through ReencryptBoth, which leaves the new copies in a NewKeys; PEM keys are opened and
// sealed again by ResealPemKey or, for the key database, inside KeyDatabase. KmPtr and KmLen then
// give the writer either the new key-management key or the old one, and PutKeys brings new DER
// bytes back into a caller's list. ReencryptBoth answers with an error code that its callers hand
// to Fail, while the medium routines answer 0 or -1.
constexpr int kNotFound = ZRQV_ERR_NO_SUCH_CERT, kNoPem = ZRQV_ERR_CERT_DECODE, kWriteKeyPair = ZRQV_ERR_FILE_OPEN,
              kOldPassword = ZRQV_ERR_WRONG_PASSWORD, kNewPassword = ZRQV_ERR_NEW_PASSWORD,
              kNotSupported = ZRQV_ERR_NOT_SUPPORTED;
// Both widths count bytes of a fixed field. A DER key may fill 2048 completely because its length
// is kept beside it, but a PEM text needs its terminator, so the checks on text refuse a strlen of
// 2048 and accept 2047.
constexpr size_t kKeyWidth = 2048, kCertPemWidth = 4096;

// Returns -1 whatever the code is, so a caller can report and leave in one statement; the code
// itself travels through errCode. A null detail becomes an empty text.
int Fail(int code, const char* detail, int* errCode, char* errText) {
  ZRQV_SetErrCodeMsg(code, detail ? detail : "", errCode, errText);
  return -1;
}

// A view, not a copy: the result points into the caller's text, so it must not be freed and must
// not outlive that text. The length leaves out the terminator, and null gives length 0.
// CardPrivateCa also uses it to wrap a PEM text.
KTO_BIN PasswordBin(const char* p) {
  KTO_BIN b{};
  b.data = reinterpret_cast<unsigned char*>(const_cast<char*>(p ? p : ""));
  b.length = static_cast<uint32_t>(p ? std::strlen(p) : 0);
  return b;
}

// Null, zero and negative lengths all give an empty span. Without the test a length of -1 would
// turn into a huge size_t, and the toolkit would be told to read far past the field.
std::span<const uint8_t> Span(const unsigned char* p, int len) {
  return p && len > 0 ? std::span<const uint8_t>(p, static_cast<size_t>(len)) : std::span<const uint8_t>();
}

// A PKCS#8 key under the new password into out: 0, 128 (the old password does
// not open it) or 130. The government PKI's toolkit answers 6023 for a wrong
// password on the signing key.
int Reencrypt(std::span<const uint8_t> key, const char* oldPw, const char* newPw, int issuerType, bool signKey,
              plat::SecureBytes& out) {
  tarvok::OwnedBin enc(key), res;
  KTO_BIN o = PasswordBin(oldPw), n = PasswordBin(newPw);
  int rc = KTO_PKCS8_ChangePassword(res.get(), enc.get(), &o, &n);
  if (rc == 0) {
    // The result is handed over on success alone, so after a failure `out` still holds what it
    // held before.
    out.assign(res.view().begin(), res.view().end());
    return 0;
  }
  // The extra code counts as a wrong old password for issuer type 6 and the signing key together.
  // The same code on a key-management key, or with another issuer type, falls through to the
  // new-password error.
  if (rc == KTO_PKCS8_ERR_PASSWORD || (issuerType == 6 && signKey && rc == KTO_ERR_CSP_IV_LENGTH)) return kOldPassword;
  // Whatever else the toolkit refuses ends here, so this code can also stand for a key it could
  // not process, not just for an unsuitable new password.
  return kNewPassword;
}

// Both keys of an entry re-encrypted into copies; the key-management key only
// when it has bytes. A non-zero width is the caller's key field: a new key
// longer than it is refused before anything is written. 0 or the error code.
struct NewKeys {
  plat::SecureBytes sign, km;
  // While this is false `km` holds nothing to write, and KmPtr and KmLen fall back to the old key.
  bool hasKm = false;
};
// The signing key goes first, so a wrong old password is normally noticed there. After a failure
// `out` may be half filled; callers drop it and write nothing.
int ReencryptBoth(std::span<const uint8_t> sign, std::span<const uint8_t> km, const char* oldPw, const char* newPw,
                  int issuerType, NewKeys& out, size_t width = 0) {
  if (int rc = Reencrypt(sign, oldPw, newPw, issuerType, true, out.sign)) return rc;
  // Fixed key fields can be zero-filled instead of empty, and an encoded PKCS#8 key starts with a
  // non-zero tag, so a first byte of 0 means no key. The emptiness test must come first, since an
  // empty span has no element 0.
  out.hasKm = !km.empty() && km[0] != 0;
  if (out.hasKm)
    if (int rc = Reencrypt(km, oldPw, newPw, issuerType, false, out.km)) return rc;
  // With a width of 2048, a key of 2048 bytes passes and one of 2049 is refused. The hard disk
  // callers leave the width at 0 because they have no caller's field to fill afterwards.
  if (width && (out.sign.size() > width || (out.hasKm && out.km.size() > width))) return kNewPassword;
  return 0;
}

// Use it together with KmPtr and give both the same old key; mixing sources would pair one key's
// pointer with another key's length.
int KmLen(const NewKeys& k, int oldLen) { return k.hasKm ? static_cast<int>(k.km.size()) : oldLen; }
// The pointer borrows from `k` or from the old record, so both have to stay alive until the writer
// has returned.
const unsigned char* KmPtr(const NewKeys& k, const unsigned char* old) { return k.hasKm ? k.km.data() : old; }

// Copies new key bytes into a fixed key field of kKeyWidth bytes:
// zero-filled over its width first. A key that does not fit is refused
// (ReencryptBoth with the width has refused it before the medium was written).
bool PutKey(unsigned char* field, int32_t* len, const plat::SecureBytes& key, bool zeroFirst) {
  // Tested before the wipe, so a refused key leaves the field and its length as they were.
  if (key.size() > kKeyWidth) return false;
  // Clears the tail a shorter key would leave behind: if 1300 bytes are replaced by 1200, the last
  // 100 old bytes would otherwise remain. Without zeroFirst those bytes stay and the length alone
  // marks the end.
  if (zeroFirst) plat::Wipe(field, kKeyWidth);
  std::memcpy(field, key.data(), key.size());
  *len = static_cast<int32_t>(key.size());
  return true;
}
bool PutKeys(unsigned char* sign, int32_t* signLen, unsigned char* km, int32_t* kmLen, const NewKeys& keys,
             bool zeroFirst) {
  // Without a new key-management key, that field and its length are not touched, and null pointers
  // are accepted for them. With one, null pointers make the call fail, by which time the signing
  // key has already been replaced.
  return PutKey(sign, signLen, keys.sign, zeroFirst) &&
         (!keys.hasKm || (km && kmLen && PutKey(km, kmLen, keys.km, zeroFirst)));
}

// Building a std::string from a null pointer is undefined, so null is turned into an empty text
// here.
std::string Text(const char* s) { return s ? s : ""; }

// A private key's PEM text sealed under a new password, wiped when freed.
struct ResealedKeyFree {
  // The wipe has to come before the free, as the memory may not be touched afterwards. unique_ptr
  // does not call this for a null pointer.
  void operator()(char* p) const {
    plat::WipeText(p);
    std::free(p);
  }
};
using ResealedKey = std::unique_ptr<char, ResealedKeyFree>;

// ---- hard disk ----

int HardLayouts(int issuerType, const char* dn, const WCHAR* wdn, const char* typeText, const char* oldPw,
                const char* newPw, int* errCode, char* errText) {
  OwnedCertKeyDerData rec;
  // The fetch takes the type by address, so it gets a copy, and ReencryptBoth below still sees the
  // caller's issuerType.
  int type = issuerType;
  // A non-empty type text selects the Ex variant with that number: "5" asks for type 5. A text
  // that does not start with a number gives 0 through atol.
  int rc = typeText && typeText[0]
               ? ZRQV_GetCertKeyDerDataFromHardEx(&type, dn, wdn, static_cast<int>(std::atol(typeText)),
                                                  CertKeyDerDataOut(rec), errCode, errText)
               : ZRQV_GetCertKeyDerDataFromHard(&type, dn, wdn, CertKeyDerDataOut(rec), errCode, errText);
  // Fail is not called here because the fetch was handed errCode and errText itself.
  if (rc != 0 || !rec) return -1;
  NewKeys keys;
  if (int code = ReencryptBoth(Span(rec->pKey, rec->nKeyLen), Span(rec->pKmKey, rec->nKmKeyLen), oldPw, newPw,
                               issuerType, keys))
    return Fail(code, nullptr, errCode, errText);
  std::array<char, 260> profile{};
  // For the other certificate types the profile buffer stays zeroed, and the writer receives an
  // empty text.
  if (rec->nHardCertType == 5) qvSHGetFolderPath(0, 0x28, 0, 0, profile.data());
  // The certificates and CA data go back just as they were fetched; the keys alone differ. An
  // absent key-management key is passed on with its old pointer and length.
  rc = ZRQV_PutCertKeyToHard(dn, wdn, rec->pCert, rec->nCertLen, keys.sign.data(), static_cast<int>(keys.sign.size()),
                             rec->pKmCert, rec->nKmCertLen, KmPtr(keys, rec->pKmKey), KmLen(keys, rec->nKmKeyLen),
                             rec->pCaPubs, rec->nCaPubsLen, rec->nHardCertType, profile.data(), 0, 1, errCode, errText);
  return rc == 0 ? 0 : -1;
}

// The key id of a certificate: the digest (hash algorithm 2) of its
// SubjectPublicKeyInfo, as the certificate manager files its key.
bool KeyIdOf(const char* certPem, std::array<uint8_t, 16>& id) {
  KTO_BIN* spki = nullptr;
  if (ZRQV30_Get_PubKey(certPem, &spki) != 0 || !spki) return false;
  tarvok::OwnedBin digest;
  // The size must be exactly 16, because the copy below takes that many bytes. The result is kept
  // in `ok` so that the key info is freed on success and failure alike.
  const bool ok = KTO_Hash(digest.get(), spki, 2) == 0 && digest.view().size() == id.size();
  KTO_BIN_Free(spki);
  if (ok) std::memcpy(id.data(), digest.view().data(), id.size());
  return ok;
}

// A result of 1 sends writes through a BridgeSession and the writers ending in 4Vista. KeyDatabase
// and KeyPairFile ask before they write, DriveList only after a plain write has failed.
bool Bridge() { return CheckVista(1) == 1; }

// The key database entry "<subject cn> - <issuer cn>": its key record under
// the new password, linked to the nick name, and for a certificate stored
// encrypted its certificate record encrypted again, written as one change of
// both files. A failure leaves both as they were, and nothing is put back
// that could take another process's records with it.
int KeyDatabase(const std::string& nick, const char* oldPw, const char* newPw, int* errCode, char* errText,
                bool* found) {
  // Whether this read finds the entry is reported through *found at once. ZRQV_ChangePwd_Hard
  // needs it to tell an absent entry, where it tries the private CA's store, from one whose change
  // failed.
  char* stored = ZRQV30_Read_Cert(2, nick.c_str(), 0, nullptr, nullptr);
  *found = stored != nullptr;
  if (!stored) return -1;
  // Room for the text and the 20 characters encryption adds.
  std::string cert(stored);
  std::free(stored);
  // At least 4160 characters: a text of 1500 grows to 4160, one of 5000 to 5064. The buffer is
  // changed in place from here on, so the text's length is strlen of c_str(), not size().
  cert.resize(std::max(cert.size() + 64, kCertPemWidth + 64), '\0');
  // A successful decryption is also how the code learns that the certificate was stored encrypted.
  // It must come before the password check and KeyIdOf, which are given the plain text, and the
  // flag decides below whether the certificate is written again.
  const bool encrypted = ZRQV30_Decrypt_Cert(cert.data(), oldPw) == 0;
  // The answer -2 is reported as a missing entry, any other non-zero answer as a wrong old
  // password.
  int check = ZRQV30_Check_Private_PWD(cert.c_str(), oldPw, 0);
  if (check == -2) return Fail(kNotFound, nick.c_str(), errCode, errText);
  if (check != 0) return Fail(kOldPassword, nullptr, errCode, errText);
  std::array<uint8_t, 16> id{};
  if (!KeyIdOf(cert.c_str(), id)) return Fail(kOldPassword, nullptr, errCode, errText);
  // The 16 digest bytes are used raw, not as hex digits; the 17th element stays 0 as the
  // terminator.
  std::array<char, 17> idText{};
  std::memcpy(idText.data(), id.data(), 16);
  char* keyPem = ZRQV30_Read_Key(idText.data(), 1, 0, nullptr, nullptr);
  if (!keyPem) return Fail(kNotFound, nick.c_str(), errCode, errText);
  // The change is written only over the key it read: another change of the
  // entry that commits first leaves this one nothing to write over.
  std::array<uint8_t, 16> read{};
  {
    // The digest covers the PEM text exactly as it was read, without its terminator, so it has to
    // be taken before the text is wiped below.
    KTO_BIN text{static_cast<uint32_t>(std::strlen(keyPem)), reinterpret_cast<uint8_t*>(keyPem)};
    tarvok::OwnedBin digest;
    if (KTO_Hash(digest.get(), &text, 2) != 0 || digest.view().size() != read.size()) {
      // keyPem is a plain pointer at this point, so an early return has to wipe and free it by
      // hand.
      plat::WipeText(keyPem);
      std::free(keyPem);
      return Fail(kOldPassword, nullptr, errCode, errText);
    }
    std::memcpy(read.data(), digest.view().data(), read.size());
  }
  KTO_BIN* key = nullptr;
  int opened = ZRQV30_Get_Private_Key(keyPem, oldPw, &key);
  // Done before the result is tested, so the text is gone whether or not the key opened.
  plat::WipeText(keyPem);
  std::free(keyPem);
  if (opened != 0 || !key) return Fail(kOldPassword, nullptr, errCode, errText);
  char* sealed = nullptr;
  const int protectedRc = ZRQV30_Set_Private_Key(key, newPw, &sealed);
  KTO_BIN_Free(key);
  // Ownership is taken before the checks, so a sealed text that is refused for its length is still
  // wiped and freed.
  ResealedKey newKey(sealed);
  // Text limits leave room for the terminator: 2047 characters of key and 127 of nick name pass,
  // 2048 and 128 do not. Nothing has been written yet when this refuses.
  if (protectedRc != 0 || !sealed || std::strlen(sealed) >= kKeyWidth || nick.size() >= 128)
    return Fail(kNewPassword, nullptr, errCode, errText);

  plat::SecretRecord<KeyDBKeyRecord> keyRec;
  auto certRec = std::make_unique<KeyDBCertRecord>();
  if (!keyRec) return -1;
  std::memcpy(keyRec->keyId, id.data(), id.size());
  // `reserved` carries the digest of the key text that was read, the value the write needs for
  // ZRQV30_PAIR_OVER_KEY_READ. Leaving it out would give the writer nothing to compare the stored
  // key with.
  std::memcpy(keyRec->reserved, read.data(), read.size());
  plat::FillField(keyRec->szNick, nick);
  plat::FillField(keyRec->szKeyPEM, newKey.get());
  if (encrypted) {
    // The whole stored record is read first so that its other fields are written back unchanged;
    // the PEM text is the one field replaced.
    if (ZRQV30_Read_Cert_Block(2, nick.c_str(), certRec.get(), 0, errCode, errText) != 0) return -1;
    // Encryption lengthens the text in place, so its length is tested afterwards, against the
    // field and not against the larger working buffer.
    if (ZRQV30_Encrypt_Cert(cert.data(), newPw) != 0 || std::strlen(cert.c_str()) >= kCertPemWidth)
      return Fail(kNewPassword, nullptr, errCode, errText);
    plat::FillField(certRec->szCertPEM, cert.c_str());
  }
  // A certificate stored in plain text does not depend on the password, so null is passed and the
  // key record goes alone.
  const KeyDBCertRecord* pairCert = encrypted ? certRec.get() : nullptr;
  if (Bridge()) {
    // The session must stay in scope until the write has returned. The return expression is
    // evaluated before `uac` is destroyed, which keeps that order.
    qvuac::BridgeSession uac;
    if (!uac.Ensure()) return Fail(kNewPassword, nullptr, errCode, errText);
    return ZRQV30_Write_Pair_Block4Vista(pairCert, keyRec.get(), ZRQV30_PAIR_OVER_KEY_READ, 0, errCode, errText) == 0
               ? 0
               : -1;
  }
  return ZRQV30_Write_Pair_Block(pairCert, keyRec.get(), ZRQV30_PAIR_OVER_KEY_READ, 0, errCode, errText) == 0 ? 0
                                                                                                              : -1;
}

// Reached for issuer type 0 when the key database has no entry of that name. It passes 0 on to
// ReencryptBoth, so the special code for issuer type 6 does not apply here.
int PrivateCaHard(const char* dn, const char* oldPw, const char* newPw, int* errCode, char* errText) {
  OwnedCertKeyDerData rec;
  const int fetched = ZRQV_GetCertKeyDerDataFromHard_PRI(dn, CertKeyDerDataOut(rec), errCode, errText);
  if (fetched != 0 || !rec) return -1;
  NewKeys keys;
  if (int code = ReencryptBoth(Span(rec->pKey, rec->nKeyLen), Span(rec->pKmKey, rec->nKmKeyLen), oldPw, newPw, 0, keys))
    return Fail(code, nullptr, errCode, errText);
  return ZRQV_PutCertKeyToHard_PRI(dn, rec->pCert, rec->nCertLen, keys.sign.data(), static_cast<int>(keys.sign.size()),
                                   rec->pKmCert, rec->nKmCertLen, KmPtr(keys, rec->pKmKey), KmLen(keys, rec->nKmKeyLen),
                                   rec->pCaPubs, rec->nCaPubsLen, 1, errCode, errText) == 0
             ? 0
             : -1;
}

// ---- removable drives ----

// Opens a PEM private key with the old password and seals it under the new
// one: 0 with `out` set, else the reported failure (wrong old password, or
// the new one cannot seal it).
int ResealPemKey(const char* pem, const char* oldPw, const char* newPw, ResealedKey& out, int* errCode,
                 char* errText) {
  KTO_BIN* key = nullptr;
  if (ZRQV30_Get_Private_Key(pem, oldPw, &key) != 0 || !key) return Fail(kOldPassword, nullptr, errCode, errText);
  char* newKey = nullptr;
  int rc = ZRQV30_Set_Private_Key(key, newPw, &newKey);
  // The opened key is freed as soon as it has been sealed and before the result is looked at, so
  // neither outcome leaves it in memory.
  KTO_BIN_Free(key);
  // Handed to `out` before the test, so a text that comes with a failure is also wiped and freed
  // by its owner.
  out.reset(newKey);
  if (rc != 0 || !newKey) return Fail(kNewPassword, nullptr, errCode, errText);
  return 0;
}

int KeyPairFile(const char* drive, int entry, FileCertPEMList* list, const char* subjectDN, const char* oldPw,
                const char* newPw, int* errCode, char* errText) {
  ResealedKey keyText;
  // ResealPemKey has already reported its failure, so its -1 is passed on without another call to
  // Fail, which would overwrite the code.
  if (int failed = ResealPemKey(list->ppKeyPEMArr[entry], oldPw, newPw, keyText, errCode, errText)) return failed;
  const char* newKey = keyText.get();
  if (std::strlen(newKey) >= kKeyWidth) return Fail(kNewPassword, nullptr, errCode, errText);

  auto certRec = std::make_unique<KeyDBCertRecord>();
  plat::SecretRecord<KeyDBKeyRecord> keyRec;
  if (!keyRec) return -1;
  std::memset(certRec.get(), 0, sizeof *certRec);
  plat::FillField(certRec->szNick, plat::FieldText(list->ppNickNameArr[entry], 128));
  certRec->nIssuerLen = list->pIssuerDERLen[entry];
  // The clamp keeps the copy within 0 to 1024 bytes: a length of -1 copies nothing, one of 3000
  // copies 1024.
  std::memcpy(certRec->issuer, list->ppIssuerDERArr[entry],
              static_cast<size_t>(std::clamp<int>(list->pIssuerDERLen[entry], 0, 1024)));
  std::string cert(plat::FieldText(list->ppCertPEMArr[entry], kCertPemWidth));
  // Pads the text with zeros to 4160 characters, giving the encryption below room to lengthen it
  // in place.
  cert.resize(kCertPemWidth + 64, '\0');
  const bool encrypted = ZRQV30_Decrypt_Cert(cert.data(), oldPw) == 0;
  std::string folder = Text(subjectDN);
  // Without a subject DN the folder name comes from the certificate. This has to stand between
  // decryption and re-encryption, because the certificate can be parsed only while it is plain
  // text.
  if (folder.empty()) {
    KTO_CERT_INFO info{};
    if (ZRQV_ExtractCertInfo(cert.c_str(), &info) == 0) folder = plat::FieldText(info.subjectDN);
  }
  if (encrypted && ZRQV30_Encrypt_Cert(cert.data(), newPw) != 0) return Fail(kNewPassword, nullptr, errCode, errText);
  // Applies to plain certificates too. At 4096 characters the terminator would no longer fit into
  // the record or the caller's field.
  if (std::strlen(cert.c_str()) >= kCertPemWidth) return Fail(kNewPassword, nullptr, errCode, errText);
  plat::FillField(certRec->szCertPEM, cert.c_str());
  std::memcpy(keyRec->keyId, list->ppKeyIdArr[entry], 16);
  plat::FillField(keyRec->szNick, plat::FieldText(list->ppNickNameArr[entry], 128));
  plat::FillField(keyRec->szKeyPEM, newKey);

  // The drive must end in a backslash, since none is added: "A:\" with folder "cn=x" gives
  // "A:\zrca\cn=x\certkey.rzb".
  std::string root = std::string(drive) + "zrca\\";
  // The bridge's writer takes this full path, while the direct writer gets drive and folder
  // separately; for the latter the path serves as the error detail.
  std::string path = root + folder + "\\certkey.rzb";
  if (Bridge()) {
    qvuac::BridgeSession uac;
    // Ensure is asked first, so the writer is not called without a session. Both failures are
    // reported as the same write error with the path.
    if (!uac.Ensure() || ZRQV_ChangePwd_File_Drv_ZRCA4Vista(path.c_str(), certRec.get(), keyRec.get()) != 0)
      return Fail(kWriteKeyPair, path.c_str(), errCode, errText);
  } else if (ZRQV30_PutCertKeyToFile(drive, folder.c_str(), certRec.get(), keyRec.get(), 1, nullptr, nullptr) != 0) {
    return Fail(kWriteKeyPair, path.c_str(), errCode, errText);
  }
  // Written: now the caller's entry takes the new texts.
  plat::Wipe(list->ppKeyPEMArr[entry], kKeyWidth);
  // The wipe before this also removes the end of an older, longer key text.
  plat::FillField(std::span<char>(list->ppKeyPEMArr[entry], kKeyWidth), newKey);
  // A plain certificate has not changed, so the caller's copy needs no update.
  if (encrypted) plat::FillField(std::span<char>(list->ppCertPEMArr[entry], kCertPemWidth), cert.c_str());
  return 0;
}

// Compares exactly, upper and lower case included, and answers with the first match. Each stored
// DN is read within its 1024 characters. A null list, a null DN or an empty list gives -1.
int FindDn(const FileCertList* list, const char* dn) {
  if (!list || !dn) return -1;
  for (int i = 0; i < list->nCount; ++i)
    if (plat::FieldText(list->ppDNArr[i], 1024) == dn) return i;
  return -1;
}

int DriveList(const char* drive, bool privateCa, FileCertList* list, const char* subjectDN, int issuerType,
              const char* oldPw, const char* newPw, int* errCode, char* errText) {
  int i = FindDn(list, subjectDN);
  if (i < 0) return Fail(kNotFound, subjectDN, errCode, errText);
  // A missing array, a missing entry and a first byte of 0 all count as no key-management key. The
  // tests run in this order because each one relies on the pointer before it.
  const bool km = list->ppKmKeyArr && list->ppKmKeyArr[i] && list->ppKmKeyArr[i][0] != 0;
  NewKeys keys;
  if (int code = ReencryptBoth(Span(list->ppKeyArr[i], list->pKeyLen[i]),
                               km ? Span(list->ppKmKeyArr[i], list->pKmKeyLen[i]) : std::span<const uint8_t>(), oldPw,
                               newPw, issuerType, keys, kKeyWidth))
    return Fail(code, nullptr, errCode, errText);
  // When the entry has no key-management key the writer gets null with length 0, whatever length
  // the list holds.
  const unsigned char* kmKey = KmPtr(keys, km ? list->ppKmKeyArr[i] : nullptr);
  const int kmLen = KmLen(keys, km ? list->pKmKeyLen[i] : 0);
  // Both attempts go through this one lambda, so the elevated write gets the same arguments as the
  // plain one. The layouts' writers also take the wide DN and the certificate type, which the
  // private CA's do not.
  auto put = [&](bool elevated) {
    if (privateCa)
      return elevated ? ZRQV_PutCertKeyToFile_PRI_Drv4Vista(
                            drive, subjectDN, list->ppCertArr[i], list->pCertLen[i], keys.sign.data(),
                            static_cast<int>(keys.sign.size()), list->ppKmCertArr[i], list->pKmCertLen[i], kmKey,
                            kmLen, list->ppCaPubsArr[i], list->pCaPubsLen[i], 1, errCode, errText)
                      : ZRQV_PutCertKeyToFile_PRI_Drv(drive, subjectDN, list->ppCertArr[i], list->pCertLen[i],
                                                      keys.sign.data(), static_cast<int>(keys.sign.size()),
                                                      list->ppKmCertArr[i], list->pKmCertLen[i], kmKey, kmLen,
                                                      list->ppCaPubsArr[i], list->pCaPubsLen[i], 1, errCode, errText);
    return elevated ? ZRQV_PutCertKeyToFile_Drv4Vista(
                          drive, subjectDN, list->ppDNArrW[i], list->ppCertArr[i], list->pCertLen[i], keys.sign.data(),
                          static_cast<int>(keys.sign.size()), list->ppKmCertArr[i], list->pKmCertLen[i], kmKey, kmLen,
                          list->ppCaPubsArr[i], list->pCaPubsLen[i], list->pHardCertType[i], 1, errCode, errText)
                    : ZRQV_PutCertKeyToFile_Drv(drive, subjectDN, list->ppDNArrW[i], list->ppCertArr[i],
                                                list->pCertLen[i], keys.sign.data(),
                                                static_cast<int>(keys.sign.size()), list->ppKmCertArr[i],
                                                list->pKmCertLen[i], kmKey, kmLen, list->ppCaPubsArr[i],
                                                list->pCaPubsLen[i], list->pHardCertType[i], 1, errCode, errText);
  };
  // The plain write is tried first and the bridge is opened only if it fails, so a drive that can
  // be written directly needs no elevation. A session that cannot be opened counts as a failed
  // write.
  int rc = put(false);
  if (rc != 0 && Bridge()) {
    qvuac::BridgeSession uac;
    rc = uac.Ensure() ? put(true) : -1;
  }
  if (rc != 0) return -1;
  // The keys were measured against kKeyWidth before the write, so their size cannot make this fail
  // after the drive has been changed.
  if (!PutKeys(list->ppKeyArr[i], &list->pKeyLen[i], km ? list->ppKmKeyArr[i] : nullptr,
               km ? &list->pKmKeyLen[i] : nullptr, keys, false))
    return Fail(kNewPassword, nullptr, errCode, errText);
  return 0;
}

// ---- IC cards and tokens ----

int FindCardEntry(const SmartCardCertList* list, const char* dn) {
  if (!list || !dn) return -1;
  // The limit of 12 holds even if nCount is larger, so the loop does not run past the twelfth
  // entry.
  for (int i = 0; i < list->nCount && i < 12; ++i)
    if (plat::FieldText(list->szSubjectDN[i]) == dn) return i;
  return -1;
}

using CardWriter = int (*)(char*, const char*, const unsigned char*, int, const unsigned char*, int,
                           const unsigned char*, int, const unsigned char*, int, const unsigned char*, int, int, int*,
                           char*);

// The private CA's card entries keep the certificate manager's own PEM forms.
int CardPrivateCa(SmartCardCertList* list, int i, const char* dn, const char* oldPw, const char* newPw, int* errCode,
                  char* errText) {
  KTO_BIN der{};
  der.data = list->keyDER[i];
  // The length is clamped to 0 to 2048, so a wrong value in the list cannot make the conversion
  // read beyond that many bytes of the key field.
  der.length = static_cast<uint32_t>(std::clamp(list->nKeyLen[i], 0, 2048));
  tarvok::OwnedBin pemBin;
  if (KTO_BinToPem(&der, "ENCRYPTED RSA PRIVATE KEY", pemBin.get()) != 0 || pemBin.empty())
    return Fail(kNoPem, nullptr, errCode, errText);
  // This points into pemBin, which therefore has to live until ResealPemKey has finished.
  const char* pem = reinterpret_cast<const char*>(pemBin.get()->data);
  ResealedKey keyText;
  if (int failed = ResealPemKey(pem, oldPw, newPw, keyText, errCode, errText)) return failed;
  const char* newKey = keyText.get();
  KTO_BIN keyPem = PasswordBin(newKey);
  tarvok::OwnedBin keyDer;
  // The new key is turned back into DER before the card is written. One that would not fit the
  // caller's field is refused here, while card and list still agree.
  if (KTO_PemToBin(&keyPem, keyDer.get()) != 0 || keyDer.get()->length > kKeyWidth)
    return Fail(kNewPassword, nullptr, errCode, errText);
  KTO_BIN certDer{};
  certDer.data = list->certDER[i];
  certDer.length = static_cast<uint32_t>(std::clamp(list->nCertLen[i], 0, 4096));
  tarvok::OwnedBin certPem;
  if (KTO_BinToPem(&certDer, "CERTIFICATE", certPem.get()) != 0 || certPem.empty())
    return Fail(kNoPem, nullptr, errCode, errText);
  // The bin carries its own length, so the text is built from pointer and length rather than from
  // a terminator. The 64 extra characters are room for the encryption.
  std::string cert(reinterpret_cast<const char*>(certPem.get()->data), certPem.get()->length);
  cert.resize(cert.size() + 64, '\0');
  // Bit 2 of the form selects encryption under the new password: a form of 3 has the bit set, a
  // form of 1 does not.
  if ((list->nCertForm[i] & 2) && ZRQV30_Encrypt_Cert(cert.data(), newPw) != 0)
    return Fail(kNewPassword, nullptr, errCode, errText);
  // Cuts the zero padding off, so size() below is the real text length and no padding goes to the
  // card.
  const std::string certText(cert.c_str());
  if (ZRQV_PutCertKeyToICCard(nullptr, dn, reinterpret_cast<const unsigned char*>(certText.data()),
                              static_cast<int>(certText.size()), reinterpret_cast<const unsigned char*>(newKey),
                              static_cast<int>(std::strlen(newKey)), nullptr, 0, nullptr, 0, nullptr, 0, 1, errCode,
                              errText) != 0)
    return -1;
  // Runs once the card has accepted the key. The whole field is wiped so that a shorter key leaves
  // no bytes of the old one.
  plat::Wipe(list->keyDER[i], kKeyWidth);
  std::memcpy(list->keyDER[i], keyDer.get()->data, keyDer.get()->length);
  list->nKeyLen[i] = static_cast<int32_t>(keyDer.get()->length);
  return 0;
}

int CardToolkit(CardWriter write, SmartCardCertList* list, int i, const char* dn, int issuerType, const char* oldPw,
                const char* newPw, int* errCode, char* errText) {
  NewKeys keys;
  if (int code = ReencryptBoth(CardKeyElement(Span(list->keyDER[i], list->nKeyLen[i])),
                               CardKeyElement(Span(list->kmKeyDER[i], list->nKmKeyLen[i])), oldPw, newPw, issuerType,
                               keys, kKeyWidth))
    return Fail(code, nullptr, errCode, errText);
  // If no new key-management key was made, the list's own bytes and length go back to the card
  // unchanged.
  if (write(nullptr, dn, list->certDER[i], list->nCertLen[i], keys.sign.data(), static_cast<int>(keys.sign.size()),
            list->kmCertDER[i], list->nKmCertLen[i], KmPtr(keys, list->kmKeyDER[i]), KmLen(keys, list->nKmKeyLen[i]),
            list->extraDER[i], list->nExtraLen[i], 1, errCode, errText) != 0)
    return -1;
  if (!PutKeys(list->keyDER[i], &list->nKeyLen[i], list->kmKeyDER[i], &list->nKmKeyLen[i], keys, true))
    return Fail(kNewPassword, nullptr, errCode, errText);
  return 0;
}

int Card(CardWriter write, bool court, int issuerType, const char* dn, SmartCardCertList* list, const char* oldPw,
         const char* newPw, int* errCode, char* errText) {
  int i = FindCardEntry(list, dn);
  if (i < 0) return Fail(kNotFound, dn, errCode, errText);
  int rc;
  char* id = court ? nullptr : ZRQV_GetRDNField(dn, "id", 1);
  // The private CA path needs issuer type 0 and an "id" field in the DN; the field's value is not
  // used. The court call skips the lookup, so it takes the toolkit path.
  const bool privateCa = !court && issuerType == 0 && id != nullptr;
  ZRQV_Free(id);
  rc = privateCa ? CardPrivateCa(list, i, dn, oldPw, newPw, errCode, errText)
                 : CardToolkit(write, list, i, dn, issuerType, oldPw, newPw, errCode, errText);
  if (rc != 0) return rc;
  // The list keeps the password beside the key. It is replaced last, because after a failed write
  // the old key must still be paired with the old password.
  plat::FillField(list->szCertPassword[i], Text(newPw), plat::Overflow::Cut, plat::Tail::Zero);
  return 0;
}

int Token(int issuerType, const char* dn, USBTokenCertList* list, const char* oldPw, const char* newPw, int* errCode,
          char* errText) {
  // Issuer type 0 is refused before the list is looked at, so even a null list gets this answer
  // and not "not found".
  if (issuerType == 0) return Fail(kNotSupported, nullptr, errCode, errText);
  int i = -1;
  // The null tests sit in the loop condition, so a null list or DN simply leaves i at -1. At most
  // 4 entries are looked at, and the first match is kept if a DN occurs twice.
  for (int k = 0; list && dn && k < list->nCount && k < 4; ++k)
    if (plat::FieldText(list->szSubjectDN[k]) == dn) i = i < 0 ? k : i;
  if (i < 0) return Fail(kNotFound, dn, errCode, errText);
  NewKeys keys;
  if (int code = ReencryptBoth(Span(list->keyDER[i], list->nKeyLen[i]), Span(list->kmKeyDER[i], list->nKmKeyLen[i]),
                               oldPw, newPw, issuerType, keys, kKeyWidth))
    return Fail(code, nullptr, errCode, errText);
  if (ZRQV_PutCertKeyToUSBToken(list->certDER[i], list->nCertLen[i], keys.sign.data(),
                                static_cast<int>(keys.sign.size()), list->kmCertDER[i], list->nKmCertLen[i],
                                KmPtr(keys, list->kmKeyDER[i]), KmLen(keys, list->nKmKeyLen[i]), 1, "", 5, errCode,
                                errText) != 0)
    return -1;
  if (!PutKeys(list->keyDER[i], &list->nKeyLen[i], list->kmKeyDER[i], &list->nKmKeyLen[i], keys, true))
    return Fail(kNewPassword, nullptr, errCode, errText);
  return 0;
}

}  // namespace
}  // namespace util::pwd

using namespace util::pwd;

UTIL_API int ZRQV_ChangePwd_Hard(int issuerType, const char* subjectCn, const char* issuerCn, const char* subjectDN,
                                 const WCHAR* subjectDNW, const char* hardCertType, const char* oldPassword,
                                 const char* newPassword, int* errCode, char* errText) {
  return plat::Guarded(-1, [&] {
    if (issuerType != 0)
      return HardLayouts(issuerType, subjectDN, subjectDNW, hardCertType, oldPassword, newPassword, errCode, errText);
    // The nick name joins both names with " - ", as in "Alice - Example CA". A null name counts as
    // empty, and the result has to match the stored nick name for the entry to be found.
    std::string nick = Text(subjectCn) + " - " + Text(issuerCn);
    bool found = false;
    int rc = KeyDatabase(nick, oldPassword, newPassword, errCode, errText, &found);
    // An entry that was found settles the call, even when its change failed. Going on to the
    // private CA's store would replace its error with that of a different lookup.
    if (found) return rc;
    return PrivateCaHard(subjectDN, oldPassword, newPassword, errCode, errText);
  });
}

UTIL_API int ZRQV_ChangePwd_File_Drv(const char* drive, int issuerType, const char* name, const char* issuerName,
                                     const char* subjectDN, int /*unused*/, FileCertList* layouts,
                                     FileCertPEMList* keyPairs, FileCertList* privateCa, const char* oldPassword,
                                     const char* newPassword, int* errCode, char* errText) {
  return plat::Guarded(-1, [&] {
    // Has to come first, because the paths below build a std::string from the drive, which is
    // undefined for null.
    if (!drive) return -1;
    if (issuerType != 0)
      return DriveList(drive, false, layouts, subjectDN, issuerType, oldPassword, newPassword, errCode, errText);
    // A missing list or name skips the loop and leads to the private CA's list. Names are compared
    // without regard to case, unlike the DNs in FindDn, and the first match decides the result.
    for (int i = 0; keyPairs && name && issuerName && i < keyPairs->nCount; ++i)
      if (plat::CompareNoCase(plat::FieldText(keyPairs->ppNameArr[i], 128), name) == 0 &&
          plat::CompareNoCase(plat::FieldText(keyPairs->ppIssuerNameArr[i], 128), issuerName) == 0)
        return KeyPairFile(drive, i, keyPairs, subjectDN, oldPassword, newPassword, errCode, errText);
    return DriveList(drive, true, privateCa, subjectDN, 0, oldPassword, newPassword, errCode, errText);
  });
}

UTIL_API int ZRQV_ChangePwd_File(int issuerType, const char* name, const char* issuerName, const char* subjectDN,
                                 int unused, FileCertList* layouts, FileCertPEMList* keyPairs, FileCertList* privateCa,
                                 const char* oldPassword, const char* newPassword, int* errCode, char* errText) {
  // The drive is fixed and carries the trailing backslash that KeyPairFile relies on when it
  // builds its path.
  return ZRQV_ChangePwd_File_Drv("A:\\", issuerType, name, issuerName, subjectDN, unused, layouts, keyPairs, privateCa,
                                 oldPassword, newPassword, errCode, errText);
}

UTIL_API int ZRQV_ChangePwd_ICCard(int issuerType, const char* subjectDN, SmartCardCertList* list,
                                   const char* oldPassword, const char* newPassword, int* errCode, char* errText) {
  return plat::Guarded(-1, [&] {
    return Card(&ZRQV_PutCertKeyToICCard, false, issuerType, subjectDN, list, oldPassword, newPassword, errCode,
                errText);
  });
}

UTIL_API int ZRQV_ChangePwd_ICCard4Court(int flag, const char* subjectDN, SmartCardCertList* list,
                                         const char* oldPassword, const char* newPassword, int* errCode,
                                         char* errText) {
  return plat::Guarded(-1, [&] {
    // A non-zero flag ends the call with 0 and leaves card, list and errCode as they were.
    if (flag != 0) return 0;
    // The issuer type is fixed at 1, so the special wrong-password code of type 6 does not apply
    // on this path.
    return Card(&ZRQV_PutCertKeyToICCard4Court, true, 1, subjectDN, list, oldPassword, newPassword, errCode,
                errText);
  });
}

UTIL_API int ZRQV_ChangePwd_USBToken(int issuerType, const char* subjectDN, USBTokenCertList* list,
                                     const char* oldPassword, const char* newPassword, int* errCode, char* errText) {
  return plat::Guarded(-1, [&] { return Token(issuerType, subjectDN, list, oldPassword, newPassword, errCode, errText); });
}
