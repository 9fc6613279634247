// A key-database entry changed as one: its certificate record and its key
// record go into the user file and the key file under both files' locks and
// are committed together, so no step of an import, an installation or a
// password change is ever seen (or left behind) without the other, and no
// restore is needed that could take back another process's records.
#include <NimbraCertMng_QM.h>
#include <plat/fs.h>
#include <oskel/crypto.h>
#include <plat/guard.h>
#include <tarvok/bin.h>

#include <algorithm>

#include "keydb/db.h"
#include "keydb/record_file.h"
#include "keydb/records.h"

namespace certmng::keydb {

namespace {

// The count of a file opened to change, whole records only; false (code set) otherwise.
bool Counted(RecordFile& f, const std::string& path, size_t recordSize, int32_t& n, int* code, char* text) {
  if (f.ReadCount(n) && f.Holds(n, recordSize)) return true;
  Fail(CERTMNG_ERR_KEYDB_FILE_EMPTY, path, code, text);
  return false;
}

// Puts rec at the first slot match takes (or the first empty one), else after the last.
bool Place(RecordFile& f, int32_t n, const Record& rec, const std::function<bool(const Record&)>& match,
           bool (*empty)(const Record&)) {
  Record cur(rec.size(), 0);
  int i = Scan(f, n, cur, [&](const Record& r) { return match(r) || empty(r); });
  if (i == -2) return false;
  const int32_t at = i < 0 ? n : i;
  return f.WriteSlot(at, rec) && (at < n || f.WriteCount(n + 1));
}

// Whether the text has this MD5.
bool SameText(std::string_view text, std::span<const uint8_t> digest) {
  KTO_BIN in{static_cast<uint32_t>(text.size()), reinterpret_cast<uint8_t*>(const_cast<char*>(text.data()))};
  tarvok::OwnedBin out;
  return KTO_Hash(out.get(), &in, 2) == 0 && out.view().size() == digest.size() &&
         std::equal(digest.begin(), digest.end(), out.view().begin());
}

bool EmptyCert(const Record& r) { return ParseCertRecord(r).pem.empty(); }
bool EmptyKey(const Record& r) { return ParseKeyRecord(r).pem.empty(); }

}  // namespace

int WritePair(const Record* cert, const Record& key, int flags, int bank, int* code, char* text) {
  if (key.size() != kKeyRecordSize || (cert && cert->size() != kCertRecordSize))
    return Fail(CERTMNG_ERR_INVALID_ARGUMENT, {}, code, text);
  const KeyFields k = ParseKeyRecord(key);
  const std::string nick(k.nick);
  // One entry: both records carry its nick name. Dropping the other keys of a
  // nick name that is not the certificate's would take another entry's key.
  if (k.pem.empty() || (cert && (ParseCertRecord(*cert).nick != nick || ParseCertRecord(*cert).pem.empty())) ||
      ((flags & ZRQV30_PAIR_DROP_OTHER_KEYS) && nick.empty()))
    return Fail(CERTMNG_ERR_INVALID_ARGUMENT, {}, code, text);

  // Locks are taken in one order (the certificate file first) by every paired change.
  const std::string certPath = *CertFilePath(2, bank), keyPath = KeyFilePath(bank);
  std::optional<RecordFile> cf = cert ? RecordFile::Open(certPath, RecordFile::Access::Write) : std::nullopt;
  int32_t nc = 0, nk = 0;
  if (cert) {
    if (!cf) return Fail(CERTMNG_ERR_KEYDB_FILE_OPEN, certPath, code, text);
    if (!Counted(*cf, certPath, kCertRecordSize, nc, code, text)) return -1;
  }
  // Without a certificate record the write cannot tell whose the other keys
  // of the nick name are: while the user file holds a certificate of that
  // name they are its entry's, and stay.
  bool dropOthers = (flags & ZRQV30_PAIR_DROP_OTHER_KEYS) != 0;
  std::optional<RecordFile> users =
      dropOthers && !cert ? RecordFile::Open(certPath, RecordFile::Access::Modify) : std::nullopt;
  if (dropOthers && !cert) {
    if (!users && GetFileAttributesA(certPath.c_str()) != INVALID_FILE_ATTRIBUTES)
      return Fail(CERTMNG_ERR_KEYDB_FILE_OPEN, certPath, code, text);
    int32_t nu = 0;
    if (users) {
      if (!Counted(*users, certPath, kCertRecordSize, nu, code, text)) return -1;
      Record cur(kCertRecordSize, 0);
      const int named = Scan(*users, nu, cur, [&](const Record& r) { return ParseCertRecord(r).nick == nick; });
      if (named == -2) return Fail(CERTMNG_ERR_KEYDB_FILE_EMPTY, certPath, code, text);
      if (named >= 0) dropOthers = false;
    }
  }
  auto kf = RecordFile::Open(keyPath, RecordFile::Access::Write);
  if (!kf) return Fail(CERTMNG_ERR_KEYDB_FILE_OPEN, keyPath, code, text);
  if (!Counted(*kf, keyPath, kKeyRecordSize, nk, code, text)) return -1;
  Record stored = key;
  if (flags & ZRQV30_PAIR_OVER_KEY_READ) {
    // A password change checked the old password against the key it read,
    // outside these locks: another change that came first makes it stale.
    Record cur(kKeyRecordSize, 0);
    const int at = Scan(*kf, nk, cur, [&](const Record& r) { return SameId(ParseKeyRecord(r).id, k.id.data()); });
    if (at == -2) return Fail(CERTMNG_ERR_KEYDB_FILE_EMPTY, keyPath, code, text);
    if (at < 0 || !SameText(ParseKeyRecord(cur).pem, std::span(key).subspan(kKeyIdSize, kKeyIdSize)))
      return Fail(CERTMNG_ERR_WRONG_PASSWORD, {}, code, text);
    std::fill(stored.begin() + kKeyIdSize, stored.begin() + kKeyNickAt, 0);
  }

  if (cert && !Place(*cf, nc, *cert, [&](const Record& r) { return ParseCertRecord(r).nick == nick; }, EmptyCert))
    return Fail(CERTMNG_ERR_KEYDB_FILE_EMPTY, certPath, code, text);
  if (dropOthers) {
    // Keys an earlier request left under this nick name: the entry's own key replaces them.
    Record cur(kKeyRecordSize, 0);
    for (int32_t i = 0; i < nk;) {
      if (!kf->ReadSlot(i, cur)) return Fail(CERTMNG_ERR_KEYDB_FILE_EMPTY, keyPath, code, text);
      const KeyFields other = ParseKeyRecord(cur);
      if (other.nick == nick && !SameId(other.id, k.id.data())) {
        if (!RemoveSlot(*kf, i, nk, kKeyRecordSize)) return Fail(CERTMNG_ERR_KEYDB_FILE_IO, keyPath, code, text);
        --nk;
      } else {
        ++i;
      }
    }
  }
  if (!Place(*kf, nk, stored, [&](const Record& r) { return SameId(ParseKeyRecord(r).id, k.id.data()); }, EmptyKey))
    return Fail(CERTMNG_ERR_KEYDB_FILE_EMPTY, keyPath, code, text);
  if (!(cert ? RecordFile::CommitTogether(*cf, *kf) : kf->Commit()))
    return Fail(CERTMNG_ERR_KEYDB_FILE_IO, keyPath, code, text);
  return 0;
}

}  // namespace certmng::keydb

using namespace certmng::keydb;

CERTMNG_API int ZRQV30_Write_Pair_Block(const KeyDBCertRecord* cert, const KeyDBKeyRecord* key, int flags, int bank,
                                        int* code, char* text) {
  return plat::Guarded(-1, [&] {
    if (!key) return Fail(CERTMNG_ERR_INVALID_ARGUMENT, {}, code, text);
    const auto* k = reinterpret_cast<const uint8_t*>(key);
    const Record keyRec(k, k + kKeyRecordSize);
    if (!cert) return WritePair(nullptr, keyRec, flags, bank, code, text);
    const auto* c = reinterpret_cast<const uint8_t*>(cert);
    const Record certRec(c, c + kCertRecordSize);
    return WritePair(&certRec, keyRec, flags, bank, code, text);
  });
}
