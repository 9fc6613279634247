// Certificate record files: index, read, write (with the overwrite question),
// delete by compaction, and the raw block forms.
#include <NimbraCertMng_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/bytes.h>
#include <plat/guard.h>
#include <qvUACWrapper_QM.h>
#include <tarvok/asn1.h>
#include <tarvok/bin.h>

#include <cstdlib>
#include <cstring>

#include "keydb/db.h"
#include "keydb/protect.h"
#include "keydb/record_file.h"
#include "keydb/records.h"

namespace certmng::keydb {

namespace {

// Strictly less, so at least one byte of the field is left over for a terminating zero: a field of
// 4 takes "abc" but not "abcd".
bool Fits(std::string_view s, size_t field) { return s.size() < field; }

// Checks the arguments and builds the complete record before the file is opened, so refused input
// touches no file. It then looks for a slot and leaves the writing to Store. A null nick counts as
// an empty one, while a null certificate is refused.
int WriteCert(int type, const char* nickArg, const char* pemArg, int overwrite, const char* password, int bank,
              int* code, char* text) {
  std::string_view nick = nickArg ? nickArg : "", pem = pemArg ? pemArg : "";
  if (!pemArg || !Fits(nick, kNickField)) return Fail(CERTMNG_ERR_INVALID_ARGUMENT, {}, code, text);
  std::string stored(pem);
  // Type 5 is stored encrypted. The size check below therefore looks at the stored text, not at
  // the input, while the issuer is still read from the plain PEM.
  if (type == 5) {
    if (!password) return Fail(CERTMNG_ERR_INVALID_ARGUMENT, {}, code, text);
    stored = EncryptCert(pem, password);
    if (stored.empty()) return Fail(CERTMNG_ERR_KEYDB_CERT_DECODE, {}, code, text);
  }
  if (!Fits(stored, kCertPemField)) return Fail(CERTMNG_ERR_INVALID_ARGUMENT, {}, code, text);
  plat::SecureBytes issuer;
  if (!IssuerField(pem, issuer)) return Fail(CERTMNG_ERR_KEYDB_CERT_DECODE, {}, code, text);
  auto path = CertFilePath(type, bank);
  if (!path) return Fail(CERTMNG_ERR_KEYDB_INVALID, {}, code, text);
  Record rec = BuildCert(nick, issuer, stored);
  auto f = RecordFile::Open(*path, RecordFile::Access::Write);
  int32_t n = 0;
  if (!f || !f->ReadCount(n)) return Fail(CERTMNG_ERR_KEYDB_FILE_OPEN, *path, code, text);
  if (!f->Holds(n, kCertRecordSize)) return Fail(CERTMNG_ERR_KEYDB_FILE_EMPTY, *path, code, text);
  Record cur(kCertRecordSize, 0);
  // Append unless the loop finds a slot. With records A and B, a new C goes to slot 2 and the
  // count becomes 3; writing B again goes to slot 1 and the count stays 2.
  int32_t at = n;
  for (int32_t i = 0; i < n; ++i) {
    if (!f->ReadSlot(i, cur)) return Fail(CERTMNG_ERR_KEYDB_FILE_EMPTY, *path, code, text);
    CertFields c = ParseCertRecord(cur);
    if (c.nick == nick) {
      // A nonzero overwrite skips the question. The file stays open while the box is up, and any
      // answer but Yes ends the call with nothing written.
      if (!overwrite && !AskYesNo(nimbra::texts::Load(kQuestionText), kQuestionCaption))
        return Fail(CERTMNG_ERR_KEYDB_WRITE, std::string(nick), code, text);
      at = i;
      break;
    }
    // A record without certificate text counts as free and is reused; its index is below n, so
    // Store leaves the count alone.
    if (c.pem.empty()) {
      at = i;
      break;
    }
  }
  if (!Store(*f, at, n, rec)) return Fail(CERTMNG_ERR_KEYDB_FILE_IO, *path, code, text);
  return 0;
}

// Opens a certificate file of types 1-4 for reading or deleting.
std::optional<RecordFile> OpenCerts(int type, int bank, RecordFile::Access access, std::string& path, int* code,
                                    char* text) {
  // Both failures are reported here, so callers just return when they get no file. The path is
  // handed out before the open, which lets callers name the file in their own later errors.
  auto p = type >= 1 && type <= 4 ? CertFilePath(type, bank) : std::nullopt;
  if (!p) {
    Fail(CERTMNG_ERR_KEYDB_INVALID, {}, code, text);
    return std::nullopt;
  }
  path = *p;
  auto f = RecordFile::Open(path, access);
  if (!f) Fail(CERTMNG_ERR_KEYDB_FILE_OPEN, path, code, text);
  return f;
}

}  // namespace

}  // namespace certmng::keydb

using namespace certmng::keydb;

CERTMNG_API int ZRQV30_Set_Key_DB_Directory(const char* directory) {
  return plat::Guarded(-1, [&] {
    if (!directory) return -1;
    SetDirectory(directory);
    return 0;
  });
}

// The text lives in a buffer of the calling thread: the pointer holds until that thread's next
// call, other threads do not disturb it, and the caller must not free it.
CERTMNG_API const char* ZRQV30_Get_Key_DB_Directory(void) {
  return plat::Guarded<const char*>(nullptr, [&] {
    static thread_local std::string answer;
    answer = Directory();
    return answer.c_str();
  });
}

// On success the caller owns the array and each string in it, all from calloc. An empty file gives
// a null array, count 0 and the answer 0.
CERTMNG_API int ZRQV30_Read_Cert_Index(int dbType, char*** names, int* count, int bank, int* code, char* text) {
  return plat::Guarded(-1, [&] {
    if (!names || !count) return Fail(CERTMNG_ERR_INVALID_ARGUMENT, {}, code, text);
    *names = nullptr, *count = 0;
    std::string path;
    auto f = OpenCerts(dbType, bank, RecordFile::Access::Read, path, code, text);
    if (!f) return -1;
    int32_t n = 0;
    // A count that cannot be read, or that the file does not hold, is answered as an empty list
    // and not as an error.
    if (!f->ReadCount(n) || !f->Holds(n, kCertRecordSize)) return 0;
    if (n == 0) return 0;
    char** list = static_cast<char**>(std::calloc(size_t(n), sizeof(char*)));
    if (!list) return Fail(CERTMNG_ERR_NO_MEMORY, {}, code, text);
    Record rec(kCertRecordSize, 0);
    for (int32_t i = 0; i < n; ++i) {
      // A slot that cannot be read gets an empty name instead of being left out, so position i in
      // the list stays slot i of the file.
      std::string_view nick = f->ReadSlot(i, rec) ? ParseCertRecord(rec).nick : std::string_view();
      list[i] = static_cast<char*>(std::calloc(nick.size() + 1, 1));
      if (!list[i]) {
        // Only the strings before i exist at this point; they go first, then the array. The
        // caller's pointers are still null and 0.
        for (int32_t j = 0; j < i; ++j) std::free(list[j]);
        std::free(list);
        return Fail(CERTMNG_ERR_NO_MEMORY, {}, code, text);
      }
      std::memcpy(list[i], nick.data(), nick.size());
    }
    *names = list, *count = n;
    return 0;
  });
}

// Returns a zero-terminated copy from calloc that the caller frees, or null.
CERTMNG_API char* ZRQV30_Read_Cert(int dbType, const char* nick, int bank, int* code, char* text) {
  return plat::Guarded<char*>(nullptr, [&]() -> char* {
    if (!nick) return Fail(CERTMNG_ERR_INVALID_ARGUMENT, {}, code, text), nullptr;
    std::string path;
    auto f = OpenCerts(dbType, bank, RecordFile::Access::Read, path, code, text);
    int32_t n = 0;
    if (!f || !f->ReadCount(n)) return nullptr;
    Record rec(kCertRecordSize, 0);
    // Scan leaves the matching record in rec, so the certificate text is taken from there without
    // a second read. That text is a view into rec, hence the copy before returning.
    int i = Scan(*f, n, rec, [&](const Record& r) { return ParseCertRecord(r).nick == nick; });
    if (i == -2) return nullptr;  // the file ends before its count
    if (i < 0) return Fail(CERTMNG_ERR_KEYDB_NO_SUCH_CERT, nick, code, text), nullptr;
    std::string_view pem = ParseCertRecord(rec).pem;
    char* out = static_cast<char*>(std::calloc(pem.size() + 1, 1));
    if (out) std::memcpy(out, pem.data(), pem.size());
    return out;
  });
}

// Answers 0 when the record is removed, and also when the count or the records cannot be read; -2
// without a code when no record has the nick; -1 for the other failures.
CERTMNG_API int ZRQV30_Delete_Cert(int dbType, const char* nick, int bank, int* code, char* text) {
  return plat::Guarded(-1, [&] {
    if (!nick) return Fail(CERTMNG_ERR_INVALID_ARGUMENT, {}, code, text);
    std::string path;
    auto f = OpenCerts(dbType, bank, RecordFile::Access::Modify, path, code, text);
    if (!f) return -1;
    int32_t n = 0;
    if (!f->ReadCount(n) || !f->Holds(n, kCertRecordSize)) return 0;
    Record rec(kCertRecordSize, 0);
    int i = Scan(*f, n, rec, [&](const Record& r) { return ParseCertRecord(r).nick == nick; });
    if (i == -2) return 0;
    if (i < 0) return -2;
    // The last record moves into the gap, so the order changes: deleting B from A, B, C, D leaves
    // A, D, C. Positions from an earlier index call no longer hold.
    if (!Compact(*f, i, n, kCertRecordSize)) return Fail(CERTMNG_ERR_KEYDB_FILE_IO, path, code, text);
    return 0;
  });
}

// The password matters for type 5 only; other types ignore it.
CERTMNG_API int ZRQV30_Write_Cert(int dbType, const char* nick, const char* pemCert, int overwrite,
                                  const char* password, int bank, int* code, char* text) {
  return plat::Guarded(-1, [&] { return WriteCert(dbType, nick, pemCert, overwrite, password, bank, code, text); });
}

CERTMNG_API int ZRQV30_Read_Cert_Block(int dbType, const char* nick, KeyDBCertRecord* record, int bank, int* code,
                                       char* text) {
  return plat::Guarded(-1, [&] {
    if (!nick || !record) return Fail(CERTMNG_ERR_INVALID_ARGUMENT, {}, code, text);
    std::string path;
    auto f = OpenCerts(dbType, bank, RecordFile::Access::Read, path, code, text);
    int32_t n = 0;
    if (!f) return -1;
    if (!f->ReadCount(n)) return Fail(CERTMNG_ERR_KEYDB_FILE_EMPTY, path, code, text);
    // Slots are read straight into the caller's record, which must have room for kCertRecordSize
    // bytes. When no nick matches, it is left holding the last record read, so its content counts
    // only on 0.
    std::span<uint8_t> out(reinterpret_cast<uint8_t*>(record), kCertRecordSize);
    for (int32_t i = 0; i < n; ++i) {
      if (!f->ReadSlot(i, out)) return Fail(CERTMNG_ERR_KEYDB_FILE_EMPTY, path, code, text);
      if (ParseCertRecord(out).nick == nick) return 0;
    }
    return Fail(CERTMNG_ERR_KEYDB_NO_SUCH_CERT, nick, code, text);
  });
}

// Appends the caller's raw record as it stands: no search for the same nick, no question and no
// reuse of empty slots.
CERTMNG_API int ZRQV30_Write_Cert_Block(int dbType, const KeyDBCertRecord* record, int bank, int* code, char* text) {
  return plat::Guarded(-1, [&] {
    if (!record) return Fail(CERTMNG_ERR_INVALID_ARGUMENT, {}, code, text);
    auto path = dbType >= 1 && dbType <= 4 ? CertFilePath(dbType, bank) : std::nullopt;
    if (!path) return Fail(CERTMNG_ERR_KEYDB_INVALID, {}, code, text);
    auto f = RecordFile::Open(*path, RecordFile::Access::Write);
    int32_t n = 0;
    if (!f || !f->ReadCount(n)) return Fail(CERTMNG_ERR_KEYDB_FILE_OPEN, *path, code, text);
    // The count serves as the slot index below, so a negative one has to be refused first.
    if (n < 0) return Fail(CERTMNG_ERR_KEYDB_FILE_EMPTY, *path, code, text);
    Record rec(reinterpret_cast<const uint8_t*>(record), reinterpret_cast<const uint8_t*>(record) + kCertRecordSize);
    // Passing n as both slot and count makes Store raise the count by one.
    if (!Store(*f, n, n, rec)) return Fail(CERTMNG_ERR_KEYDB_FILE_IO, *path, code, text);
    return 0;
  });
}
