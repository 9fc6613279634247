// Deleting a certificate with its key by subject DN; encrypted certificates
// of the same cn are opened with a password the user gives for each.
#include <NimbraCertMng_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/bytes.h>
#include <plat/fs.h>
#include <plat/guard.h>
#include <plat/secure.h>
#include <plat/user.h>
#include <tarvok/asn1.h>
#include <tarvok/bin.h>
#include <tarvok/certinfo.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "binding/binding.h"
#include "helpers/helpers.h"
#include "keydb/db.h"
#include "keydb/protect.h"
#include "keydb/record_file.h"

namespace certmng::keydb {

namespace {

constexpr int kPasswordPrompt = 10179;
constexpr int kPasswordKind = 2;
constexpr size_t kPasswordSize = 128;

// The prompt with the nick name in place of its "%s" (the text is never used as a format).
std::string Prompt(std::string_view nick) { return nimbra::texts::LoadFilled(kPasswordPrompt, {nick}); }

// The record's certificate PEM, opened with the user's password when it is stored encrypted
// under the DN's cn; empty when the record is passed over, and wrong set when the password
// the user gave does not open it.
std::string CertOf(std::string_view nick, std::string_view pem, const char* dn, bool& wrong) {
  wrong = false;
  if (!pem.starts_with(kEncryptedCertBegin)) return std::string(pem);
  std::string cn = TakeAllocatedText(qvCertMng_GetDNValue(dn, "cn", 1));
  std::string subject = TakeAllocatedText(qvCertMng_SplitNickName(0, std::string(nick).c_str()));
  if (cn.empty() || subject.empty() || cn != subject) return {};
  plat::SecureString password(kPasswordSize, '\0');
  if (qvCertMng_Get_PWD_Single(CurrentLanguage(), GetForegroundWindow(), kPasswordKind, Prompt(nick).c_str(),
                               password.data(), static_cast<int>(kPasswordSize)) != 1)
    return {};
  password.resize(strnlen(password.data(), kPasswordSize));
  std::string cert = DecryptCert(pem, password);
  wrong = cert.empty();
  return cert;
}

std::string SubjectOf(const tarvok::OwnedBin& der) {
  auto info = std::make_unique<KTO_CERT_INFO>();
  if (KTO_ExtractCertInfo(0, nullptr, der.view().data(), static_cast<int>(der.view().size()), 1, info.get()) != 0)
    return {};
  return std::string(info->subjectDN, strnlen(info->subjectDN, sizeof info->subjectDN));
}

}  // namespace

}  // namespace certmng::keydb

using namespace certmng::keydb;

CERTMNG_API int ZRQV30_DeleteCertKeyFromHard(int dbType, const char* dn, int* code, char* text) {
  return plat::Guarded(-1, [&] {
    if (!dn) return -1;
    auto path = dbType >= 1 && dbType <= 4 ? CertFilePath(dbType, 0) : std::nullopt;
    if (!path) return Fail(CERTMNG_ERR_KEYDB_INVALID, {}, code, text);
    // Both files under their locks (the certificate file first, as every
    // paired change takes them) and changed as one: a failure leaves neither
    // the certificate gone with its key kept nor the other way round.
    auto f = RecordFile::Open(*path, RecordFile::Access::Modify);
    if (!f) return Fail(CERTMNG_ERR_KEYDB_FILE_OPEN, *path, code, text);
    int32_t n = 0;
    if (!f->ReadCount(n)) return -1;
    Record rec(kCertRecordSize, 0);
    std::optional<std::array<uint8_t, 16>> id;
    int32_t at = -1;
    for (int32_t i = 0; i < n && !id; ++i) {
      if (!f->ReadSlot(i, rec)) return -1;
      std::span<const uint8_t> r(rec);
      std::string_view nick = FieldText(r.first(kNickField)), pem = FieldText(r.subspan(kCertPemAt, kCertPemField));
      bool wrong = false;
      std::string cert = CertOf(nick, pem, dn, wrong);
      if (wrong) return Fail(CERTMNG_ERR_WRONG_PASSWORD, {}, code, text);
      if (cert.empty()) continue;
      tarvok::OwnedBin spki;
      if (!PublicKeyOf(cert, spki)) return Fail(CERTMNG_ERR_WRONG_PASSWORD, {}, code, text);
      KTO_BIN p{static_cast<uint32_t>(cert.size()), reinterpret_cast<uint8_t*>(cert.data())};
      tarvok::OwnedBin der;
      if (KTO_PemToBin(&p, der.get()) != 0 || SubjectOf(der) != dn) continue;
      if (!RemoveSlot(*f, i, n, kCertRecordSize)) return Fail(CERTMNG_ERR_KEYDB_FILE_IO, *path, code, text);
      id = KeyIdOf(cert);
      at = i;
    }
    if (!id || at < 0) return Fail(CERTMNG_ERR_KEYDB_NO_SUCH_CERT, dn, code, text);
    // The key record is in the key file whatever the entry's bank flag.
    std::string keys = KeyFilePath(0);
    auto k = RecordFile::Open(keys, RecordFile::Access::Modify);
    if (!k) {
      // No key file at all: the certificate goes alone, as there is no key to keep it company.
      if (GetFileAttributesA(keys.c_str()) == INVALID_FILE_ATTRIBUTES && GetLastError() == ERROR_FILE_NOT_FOUND &&
          !f->Commit())
        return Fail(CERTMNG_ERR_KEYDB_FILE_IO, *path, code, text);
      return Fail(CERTMNG_ERR_KEYDB_FILE_OPEN, keys, code, text);
    }
    int32_t m = 0;
    if (!k->ReadCount(m)) return Fail(CERTMNG_ERR_KEYDB_FILE_EMPTY, keys, code, text);
    Record key(kKeyRecordSize, 0);
    int found = Scan(*k, m, key, [&](const Record& r) { return std::memcmp(r.data(), id->data(), kKeyIdSize) == 0; });
    if (found == -2) return Fail(CERTMNG_ERR_KEYDB_FILE_EMPTY, keys, code, text);
    if (found < 0) {
      // A certificate whose key is gone already goes alone, reported as the missing key.
      if (!f->Commit()) return Fail(CERTMNG_ERR_KEYDB_FILE_IO, *path, code, text);
      return Fail(CERTMNG_ERR_KEYDB_NO_SUCH_CERT, dn, code, text);
    }
    if (!RemoveSlot(*k, found, m, kKeyRecordSize) || !RecordFile::CommitTogether(*f, *k))
      return Fail(CERTMNG_ERR_KEYDB_FILE_IO, keys, code, text);
    return 0;
  });
}
