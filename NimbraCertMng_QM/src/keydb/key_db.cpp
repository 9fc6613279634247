// The key record file: protected keys under their key id, linked to the nick
// name of their certificate.
#include <NimbraCertMng_QM.h>
#include <plat/bytes.h>
#include <plat/guard.h>
#include <qvUACWrapper_QM.h>

#include <cstdlib>
#include <cstring>

#include "keydb/db.h"
#include "keydb/record_file.h"
#include "keydb/records.h"

namespace certmng::keydb {

namespace {

// Matches by key id or by nick name.
bool Matches(std::span<const uint8_t> rec, const char* idOrNick, int byId) {
  // A nonzero byId reads idOrNick as raw key id bytes; zero reads it as a terminated nick name
  // that must match exactly, case included.
  KeyFields k = ParseKeyRecord(rec);
  return byId ? SameId(k.id, idOrNick) : k.nick == idOrNick;
}

// Finds the record into out (the caller's block or a wiping buffer); 0 or the failure's -1.
int FindKey(const char* idOrNick, int byId, std::span<uint8_t> out, int bank, int* code, char* text) {
  // out doubles as the scan buffer: slots are read into it until one matches, so its content means
  // something only when 0 is returned.
  std::string path = KeyFilePath(bank);
  auto f = RecordFile::Open(path, RecordFile::Access::Read);
  if (!f) return Fail(CERTMNG_ERR_KEYDB_FILE_OPEN, path, code, text);
  int32_t n = 0;
  if (!f->ReadCount(n)) return Fail(CERTMNG_ERR_KEYDB_FILE_EMPTY, path, code, text);
  for (int32_t i = 0; i < n; ++i) {
    if (!f->ReadSlot(i, out)) return Fail(CERTMNG_ERR_KEYDB_FILE_EMPTY, path, code, text);
    if (Matches(out, idOrNick, byId)) return 0;
  }
  // A key id is raw bytes and cannot stand in a message, so a miss by id reports an empty detail.
  std::string detail = byId ? std::string() : std::string(idOrNick);
  return Fail(CERTMNG_ERR_KEYDB_NO_SUCH_CERT, detail, code, text);
}

// Gives the writers an open file whose count passed Holds, so they may scan slots 0 to n - 1 and
// append at slot n. path is filled for their own later error reports. On nullopt the failure is
// already reported and callers just return -1.
std::optional<RecordFile> OpenForWrite(std::string& path, int bank, int* code, char* text, int32_t& n) {
  path = KeyFilePath(bank);
  auto f = RecordFile::Open(path, RecordFile::Access::Write);
  if (!f || !f->ReadCount(n)) {
    Fail(CERTMNG_ERR_KEYDB_FILE_OPEN, path, code, text);
    return std::nullopt;
  }
  if (!f->Holds(n, kKeyRecordSize)) {
    Fail(CERTMNG_ERR_KEYDB_FILE_EMPTY, path, code, text);
    return std::nullopt;
  }
  return f;
}

}  // namespace

}  // namespace certmng::keydb

using namespace certmng::keydb;

// Returns the PEM in a calloc block that the caller releases with free, as the install code does;
// the extra zeroed byte ends the string. The text is copied because pem only views rec, which dies
// with this call.
CERTMNG_API char* ZRQV30_Read_Key(const char* idOrNick, int byId, int bank, int* code, char* text) {
  return plat::Guarded<char*>(nullptr, [&]() -> char* {
    if (!idOrNick) return Fail(CERTMNG_ERR_INVALID_ARGUMENT, {}, code, text), nullptr;
    Record rec(kKeyRecordSize, 0);
    if (FindKey(idOrNick, byId, rec, bank, code, text) != 0) return nullptr;
    std::string_view pem = ParseKeyRecord(rec).pem;
    char* out = static_cast<char*>(std::calloc(pem.size() + 1, 1));
    if (out) std::memcpy(out, pem.data(), pem.size());
    return out;
  });
}

CERTMNG_API int ZRQV30_Read_Key_Block(const char* idOrNick, int byId, KeyDBKeyRecord* record, int bank, int* code,
                                      char* text) {
  return plat::Guarded(-1, [&] {
    if (!idOrNick || !record) return Fail(CERTMNG_ERR_INVALID_ARGUMENT, {}, code, text);
    return FindKey(idOrNick, byId, {reinterpret_cast<uint8_t*>(record), kKeyRecordSize}, bank, code, text);
  });
}

// A nick name without a record counts as success. One call removes one record, so the card
// installation first renames its record after the key id to make this search by name hit that key.
CERTMNG_API int ZRQV30_Delete_Key(const char* nick, int bank, int* code, char* text) {
  return plat::Guarded(-1, [&] {
    if (!nick) return Fail(CERTMNG_ERR_INVALID_ARGUMENT, {}, code, text);
    std::string path = KeyFilePath(bank);
    auto f = RecordFile::Open(path, RecordFile::Access::Modify);
    if (!f) return Fail(CERTMNG_ERR_KEYDB_FILE_OPEN, path, code, text);
    int32_t n = 0;
    if (!f->ReadCount(n) || !f->Holds(n, kKeyRecordSize)) return 0;
    Record rec(kKeyRecordSize, 0);
    int i = Scan(*f, n, rec, [&](const Record& r) { return ParseKeyRecord(r).nick == nick; });
    if (i < 0) return 0;
    if (!Compact(*f, i, n, kKeyRecordSize)) return Fail(CERTMNG_ERR_KEYDB_FILE_IO, path, code, text);
    return 0;
  });
}

CERTMNG_API int ZRQV30_Write_Key(const unsigned char* keyId, const char* pemKey, const char* nick, int bank, int* code,
                                 char* text) {
  return plat::Guarded(-1, [&] {
    // A null nick is stored as an empty name, so a key can be written before its certificate
    // exists and be named later through ZRQV30_Link_Key_Cert.
    std::string_view name = nick ? nick : "";
    if (!keyId || !pemKey || std::strlen(pemKey) >= kKeyPemField || name.size() >= kNickField)
      return Fail(CERTMNG_ERR_INVALID_ARGUMENT, {}, code, text);
    Record rec = BuildKey(keyId, name, pemKey);
    std::string path;
    int32_t n = 0;
    auto f = OpenForWrite(path, bank, code, text, n);
    if (!f) return -1;
    Record cur(kKeyRecordSize, 0);
    // A slot with the same key id or an empty PEM is reused. With n = 3, a hit at slot 1 is
    // overwritten there; without a hit i is negative and the record is appended at slot 3.
    int i = Scan(*f, n, cur, [&](const Record& r) {
      KeyFields k = ParseKeyRecord(r);
      return SameId(k.id, keyId) || k.pem.empty();
    });
    // This must come before the i < 0 test, which would take a failed scan for a missing record
    // and append.
    if (i == -2) return Fail(CERTMNG_ERR_KEYDB_FILE_EMPTY, path, code, text);
    if (!Store(*f, i < 0 ? n : i, n, rec)) return Fail(CERTMNG_ERR_KEYDB_FILE_IO, path, code, text);
    return 0;
  });
}

CERTMNG_API int ZRQV30_Link_Key_Cert(const unsigned char* keyId, const char* nick, int bank, int* code, char* text) {
  return plat::Guarded(-1, [&] {
    if (!keyId || !nick || std::strlen(nick) >= kNickField) return Fail(CERTMNG_ERR_INVALID_ARGUMENT, {}, code, text);
    std::string path;
    int32_t n = 0;
    auto f = OpenForWrite(path, bank, code, text, n);
    if (!f) return -1;
    Record cur(kKeyRecordSize, 0);
    int i = Scan(*f, n, cur, [&](const Record& r) { return SameId(ParseKeyRecord(r).id, keyId); });
    if (i == -2) return Fail(CERTMNG_ERR_KEYDB_FILE_EMPTY, path, code, text);
    if (i < 0) return Fail(CERTMNG_ERR_KEYDB_NO_ENTRY, {}, code, text);
    // The scan leaves the matching record in cur, so its PEM carries over under the new nick name
    // and goes back to the same slot. Unlike ZRQV30_Write_Key, a missing key id is an error here
    // and appends nothing.
    Record rec = BuildKey(keyId, nick, ParseKeyRecord(cur).pem);
    if (!f->WriteSlot(i, rec) || !f->Commit()) return Fail(CERTMNG_ERR_KEYDB_FILE_IO, {}, code, text);
    return 0;
  });
}

// Appends the caller's block unchanged at slot n; it does not look for an existing record with the
// same key id, as ZRQV30_Write_Key does.
CERTMNG_API int ZRQV30_Write_Key_Block(const KeyDBKeyRecord* record, int bank, int* code, char* text) {
  return plat::Guarded(-1, [&] {
    if (!record) return Fail(CERTMNG_ERR_INVALID_ARGUMENT, {}, code, text);
    std::string path;
    int32_t n = 0;
    auto f = OpenForWrite(path, bank, code, text, n);
    if (!f) return -1;
    const auto* p = reinterpret_cast<const uint8_t*>(record);
    if (!Store(*f, n, n, Record(p, p + kKeyRecordSize))) return Fail(CERTMNG_ERR_KEYDB_FILE_IO, path, code, text);
    return 0;
  });
}
