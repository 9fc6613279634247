#include "certs.h"

#include <QVSmartCard_QM.h>

#include "commands.h"
#include "files.h"
#include "heap.h"
#include "pcsc.h"
#include "pin.h"
#include "queries.h"
#include "records.h"
#include "zrqv_log.h"

namespace zrsc {
namespace {

using plat::SecureBytes;

struct Layout {
  const char* dir_kind1;
  const char* aid_kind1;
  const char* dir;         // other kinds
  const char* aid;
  const char* read_dir;    // other kinds, when reading
  const char* key;
  const char* cert;
  const char* random;      // null: the set has none
  const char* aid_kind6;   // the applet named when kind 6 selects a file
  bool gpki;
  bool court;
};

const Layout& LayoutOf(Set s) {
  static const Layout kNpkiSign{kDirSign, kAidNpki, kDirSign, kAidNpki, kDirSign, kFileSignKey, kFileSignCert,
                                kFileSignRandom, kAidNpki, false, false};
  static const Layout kGpkiSign{kDirSign, kAidNpki, kDirSign, kAidGpki, kDirSign, kFileSignKey, kFileSignCert,
                                kFileSignRandom, kAidNpki, true, false};
  static const Layout kNpkiKm{kDirKm, kAidNpkiKm, kDirKm, kAidNpkiKm, kDirKm, kFileKmKey, kFileKmCert, nullptr,
                              kAidNpkiKm, false, false};
  static const Layout kGpkiKm{kDirKm, kAidNpkiKm, kDirKm, kAidGpkiKm, kDirGpkiKmRead, kFileKmKey, kFileKmCert,
                              nullptr, kAidNpkiKm, true, false};
  static const Layout kCourt{kDirCourt, kAidNpki, kDirCourt, kAidNpki, kDirCourt, kFileCourtKey, kFileCourtCert,
                             kFileCourtRandom, nullptr, false, true};
  switch (s) {
    case Set::NpkiSign: return kNpkiSign;
    case Set::GpkiSign: return kGpkiSign;
    case Set::NpkiKm: return kNpkiKm;
    case Set::GpkiKm: return kGpkiKm;
    case Set::Court: return kCourt;
  }
  return kNpkiSign;
}

int Kind() { return Info().kind; }
bool LengthDrivenKind(int k) { return k == 1 || k == 2 || k == 4; }
enum class Role { Key, Cert, Random };
const char* FileOf(const Layout& l, Role p) { return p == Role::Key ? l.key : p == Role::Cert ? l.cert : l.random; }

// Verify the current PIN and select the set's directory, in the order the card kind wants.
// With tries set, the tries-reporting VERIFY runs and its count lands there on a refusal.
int Access(Set s, bool reading, int* tries) {
  const Layout& l = LayoutOf(s);
  Channel& ch = pcsc::Card();
  if (l.court) {
    // The selection falls back to the applet, which lands in its first
    // directory: on a card without FA00 that is the signing directory, whose
    // files answer to the same SFIs. The court files are worked on in FA00
    // itself or not at all.
    if (!cmd::SelectFile(ch, l.dir, l.aid) || !cmd::SelectById(ch, l.dir)) return ZRSC_ERR_CARD_READ_ERROR;
    return 0;
  }
  auto verify = [&]() {
    if (!tries) return cmd::VerifyPin(ch, CurrentPin());
    int left = -1;
    bool ok = cmd::VerifyPinWithRC(ch, CurrentPin(), left);
    if (!ok) *tries = left;
    return ok;
  };
  if (Kind() == 1) {
    if (!verify()) return ZRSC_ERR_CARD_ACCESS_DENIED;
    if (!cmd::SelectFile(ch, l.dir_kind1, l.aid_kind1)) return ZRSC_ERR_CARD_READ_ERROR;
    return 0;
  }
  if (!cmd::SelectFile(ch, reading ? l.read_dir : l.dir, l.aid)) return ZRSC_ERR_CARD_READ_ERROR;
  if (!verify()) return ZRSC_ERR_CARD_ACCESS_DENIED;
  return 0;
}

// Records read for a key or certificate on kinds 0, 3 and 5 (by SFI, counted).
int CountedRecords(Set s, Role p) {
  bool npki = s == Set::NpkiSign || s == Set::NpkiKm;
  if (p == Role::Key) return npki ? 30 : 16;
  return npki ? 40 : 29;
}

// Reads one file of the set as the card kind wants. Returns 0, or -1005 for a
// kind-6 file that cannot be selected or a failed read.
int ReadFileOf(Set s, Role p, SecureBytes& out, bool for_count = false) {
  const Layout& l = LayoutOf(s);
  Channel& ch = pcsc::Card();
  const char* file = FileOf(l, p);
  const int base = p == Role::Key ? 14 : p == Role::Cert ? 28 : 1;
  if (l.court) return cmd::ReadFile2(ch, file, base, out) ? 0 : ZRSC_ERR_CARD_READ_ERROR;
  const int k = Kind();
  if (k == 6) {
    if (!cmd::SelectFile2(ch, file, l.aid_kind6)) return ZRSC_ERR_CARD_READ_ERROR;
    return cmd::ReadFile3(ch, file, base, out) ? 0 : ZRSC_ERR_CARD_READ_ERROR;
  }
  // The length-driven reads take as many records as the writers may fill,
  // so a key or certificate written past 14/28 records reads back. A deleted
  // file's length field then finds the zeroed records beyond 14/28: a key or
  // certificate that starts with a zero byte is erased, as the counted reads
  // judge it, and no set.
  if (LengthDrivenKind(k)) {
    if (p == Role::Random) return cmd::ReadFile(ch, file, 1, out) ? 0 : ZRSC_ERR_CARD_READ_ERROR;
    if (!cmd::ReadFile(ch, file, CountedRecords(s, p), out) || out.empty() || out[0] == 0)
      return ZRSC_ERR_CARD_READ_ERROR;
    return 0;
  }
  if (p == Role::Random) return cmd::ReadFile2(ch, file, 1, out) ? 0 : ZRSC_ERR_CARD_READ_ERROR;
  if (for_count) return cmd::ReadFile2(ch, file, l.gpki ? 14 : 30, out) ? 0 : ZRSC_ERR_CARD_READ_ERROR;
  const int records = CountedRecords(s, p);
  if (cmd::ReadFile2(ch, file, records, out)) return 0;
  if (s == Set::GpkiSign && p == Role::Cert && cmd::ReadFile2(ch, file, 28, out)) return 0;
  return ZRSC_ERR_CARD_READ_ERROR;
}

// The writer of one file: record counts (minimum and maximum) by set and kind.
struct Writer {
  enum { BySfi, Current, BySfiWithMinimum } how;
  int min_records;
  int records;
};

Writer WriterOf(Set s, Role p) {
  const Layout& l = LayoutOf(s);
  const int base = p == Role::Key ? 14 : p == Role::Cert ? 28 : 1;
  if (l.court) return {Writer::BySfi, 0, base};
  if (Kind() == 6) return {Writer::Current, 0, base};
  if (p == Role::Random) return {Writer::BySfi, 0, 1};
  return {Writer::BySfiWithMinimum, base, CountedRecords(s, p)};
}

int WriteFileOf(Set s, Role p, plat::ByteView data) {
  const Layout& l = LayoutOf(s);
  Channel& ch = pcsc::Card();
  const char* file = FileOf(l, p);
  Writer w = WriterOf(s, p);
  bool ok = false;
  switch (w.how) {
    case Writer::BySfi: ok = cmd::UpdateFile(ch, file, w.records, data); break;
    case Writer::Current:
      if (!cmd::SelectFile2(ch, file, l.aid_kind6)) return ZRSC_ERR_CARD_READ_ERROR;
      ok = cmd::UpdateFile2(ch, file, w.records, data);
      break;
    case Writer::BySfiWithMinimum:
      ok = cmd::UpdateFile3(ch, file, w.min_records, w.records, data, cmd::EarlyEnd::WholePayload);
      break;
  }
  return ok ? 0 : ZRSC_ERR_CARD_WRITE_ERROR;
}

bool HasNonZero(const SecureBytes& b) {
  for (uint8_t x : b)
    if (x) return true;
  return false;
}

// The writers of kinds 0 to 5 fill up to 30/40 (NPKI) or 16/29 (GPKI)
// records, the zero payloads only the first 14/28 (or 16/29): the records
// beyond are overwritten with zeros too, so no key bytes stay behind. A
// record the card refuses ends this (the file holds no more).
void ZeroTail(Set s, Role p) {
  const Layout& l = LayoutOf(s);
  if (l.court || Kind() == 6) return;
  const int first = (p == Role::Key ? 14 : 28) + 1;
  const int last = CountedRecords(s, p);
  const uint8_t p2 = uint8_t(SfiOf(FileOf(l, p)) * 8 + 4);
  for (int k = first; k <= last; ++k) {
    SecureBytes c{0x00, 0xDC, uint8_t(k), p2, 0x34, 0x70, 0x32}, answer;
    c.resize(c.size() + kRecordData, 0);
    if (!pcsc::Card().Transmit(c, answer) || !FirstOk(answer)) break;
  }
}

// Overwrites the set's files with zero payloads (700, 1,400 and 40 bytes):
// the length fields then promise more than the zero bytes hold, so later
// reads fail or find nothing, and the count reads 0.
int ZeroFiles(Set s) {
  const Layout& l = LayoutOf(s);
  Channel& ch = pcsc::Card();
  static const SecureBytes kZeroKey(700, 0), kZeroCert(1400, 0), kZeroRandom(40, 0);
  const bool current_file = Kind() == 6 && !l.court;
  // The deletes' own writers: by SFI for NPKI and court sets, with the
  // minimum record count for GPKI sets, the current file on kind 6.
  auto zero = [&](Role p, const SecureBytes& data) -> int {
    const char* file = FileOf(l, p);
    const int records = p == Role::Key ? 14 : 28;
    bool ok = false;
    if (current_file) {
      if (!cmd::SelectFile2(ch, file, l.aid_kind6)) return ZRSC_ERR_CARD_READ_ERROR;
      ok = cmd::UpdateFile2(ch, file, records, data);
    } else if (l.gpki) {
      ok = cmd::UpdateFile3(ch, file, records, CountedRecords(s, p), data, cmd::EarlyEnd::AsDeletes);
    } else {
      ok = cmd::UpdateFile(ch, file, records, data);
    }
    return ok ? 0 : ZRSC_ERR_CARD_WRITE_ERROR;
  };
  if (int rc = zero(Role::Key, kZeroKey)) return rc;
  ZeroTail(s, Role::Key);
  if (int rc = zero(Role::Cert, kZeroCert)) return rc;
  ZeroTail(s, Role::Cert);
  bool signing = s == Set::NpkiSign || s == Set::GpkiSign || s == Set::Court;
  if (signing && l.random) {  // its result does not count
    if (!current_file) cmd::UpdateFile(ch, l.random, 1, kZeroRandom);
    else if (cmd::SelectFile2(ch, l.random, l.aid_kind6)) cmd::UpdateFile2(ch, l.random, 1, kZeroRandom);
  }
  return 0;
}

bool Fits(Set s, Role p, int len) {
  Writer w = WriterOf(s, p);
  return size_t(len) <= PayloadCapacity(w.records);
}

}  // namespace

int CountSets(Set s, int* count) {
  if (!count) return -1;
  if (!pcsc::CheckCard()) return ZRSC_ERR_NO_CARD;
  if (int rc = Access(s, true, count)) return rc;
  SecureBytes key;
  bool ok = ReadFileOf(s, Role::Key, key, true) == 0;
  *count = ok && HasNonZero(key) ? 1 : 0;
  return 0;
}

int HoldsSet(Set s, int* held) {
  if (!held) return -1;
  *held = 0;
  if (!pcsc::CheckCard()) return ZRSC_ERR_NO_CARD;
  const Layout& l = LayoutOf(s);
  Channel& ch = pcsc::Card();
  auto sw = [](const SecureBytes& a) { return a.size() >= 2 ? (a[a.size() - 2] << 8 | a[a.size() - 1]) : 0; };
  auto notFound = [&](const SecureBytes& a) { return sw(a) == 0x6A82 || sw(a) == 0x6A83; };
  if (int rc = Access(s, true, nullptr)) {
    // A card without the set's applet holds no such set; any other refusal
    // is a set that may be there.
    SecureBytes aid, answer;
    if (rc != ZRSC_ERR_CARD_READ_ERROR || !HexToBytes(Kind() == 1 ? l.aid_kind1 : l.aid, aid)) return rc;
    SecureBytes c{0x00, 0xA4, 0x04, 0x00, uint8_t(aid.size())};
    c.insert(c.end(), aid.begin(), aid.end());
    return ch.Transmit(c, answer) && notFound(answer) ? 0 : rc;
  }
  uint8_t p2 = uint8_t(SfiOf(l.key) * 8 + 4);
  if (Kind() == 6 && !l.court) {
    if (!cmd::SelectFile2(ch, l.key, l.aid_kind6)) return ZRSC_ERR_CARD_READ_ERROR;
    p2 = 0x04;
  }
  SecureBytes c{0x00, 0xB2, 0x01, p2, 52}, answer;
  if (!ch.Transmit(c, answer)) return ZRSC_ERR_CARD_READ_ERROR;
  if (notFound(answer)) return 0;  // no key file, or one never written
  if (!StatusOk(answer)) return ZRSC_ERR_CARD_READ_ERROR;
  // The first record carries the length field, then the key's first bytes:
  // a deleted set has only zeros there.
  auto rec = SplitRecordAnswer(answer);
  if (!rec) return ZRSC_ERR_CARD_READ_ERROR;
  for (size_t i = 2; i < rec->data.size(); ++i)
    if (rec->data[i]) *held = 1;
  return 0;
}

int ReadSet(Set s, const SetOutputs& out) {
  if (!out.cert || !out.cert_len || !out.key || !out.key_len) return -1;
  const Layout& l = LayoutOf(s);
  if (!pcsc::CheckCard()) return ZRSC_ERR_NO_CARD;
  bool identify = s == Set::NpkiSign && CheckIdentifyInfo() == 0;
  if (int rc = Access(s, true, nullptr)) return rc;
  SecureBytes key, cert;
  if (int rc = ReadFileOf(s, Role::Key, key)) return rc;
  unsigned char* key_buf = AllocateCopy(key);
  if (!key_buf) return -1;
  *out.key = key_buf;
  *out.key_len = int(key.size());
  if (int rc = ReadFileOf(s, Role::Cert, cert)) return rc;
  unsigned char* cert_buf = AllocateCopy(cert);
  if (!cert_buf) return -1;
  *out.cert = cert_buf;
  *out.cert_len = int(cert.size());
  if (!out.random || !out.random_len || !l.random) return 0;
  bool want = l.court || s == Set::GpkiSign || (s == Set::NpkiSign && (Kind() == 6 || !identify));
  if (!want) return 0;
  SecureBytes random;
  if (ReadFileOf(s, Role::Random, random) == 0) {  // a failed random read is ignored
    if (unsigned char* r = AllocateCopy(random)) {
      *out.random = r;
      *out.random_len = int(random.size());
    }
  }
  return 0;
}

int WriteSet(Set s, const SetInputs& in) {
  if (!in.cert || !in.key || in.cert_len <= 0 || in.key_len <= 0 || in.random_len < 0) return -1;
  const Layout& l = LayoutOf(s);
  bool random_given = in.random && in.random_len != 0 && l.random;
  // Data longer than its file is refused before anything is written.
  if (!Fits(s, Role::Key, in.key_len) || !Fits(s, Role::Cert, in.cert_len) ||
      (random_given && !Fits(s, Role::Random, in.random_len)))
    return ZRSC_ERR_CARD_FULL;
  if (!pcsc::CheckCard()) return ZRSC_ERR_NO_CARD;
  bool identify = s == Set::NpkiSign && CheckIdentifyInfo() == 0;
  bool write_random = random_given && (l.court || s == Set::GpkiSign || (s == Set::NpkiSign && !identify));
  if (int rc = Access(s, false, nullptr)) return rc;
  int rc = WriteFileOf(s, Role::Key, plat::ByteView(in.key, size_t(in.key_len)));
  if (!rc) rc = WriteFileOf(s, Role::Cert, plat::ByteView(in.cert, size_t(in.cert_len)));
  if (!rc && write_random) rc = WriteFileOf(s, Role::Random, plat::ByteView(in.random, size_t(in.random_len)));
  if (rc) {
    // A set written in part would pair a new key with an old certificate (or
    // an old random value): leave no set rather than a mismatched one.
    ZRQV_LOG(ZRQV_WARN, "[WriteSet] write failed (%d); the set is cleared", rc);
    ZeroFiles(s);
    return rc == ZRSC_ERR_CARD_READ_ERROR ? rc : ZRSC_ERR_CARD_WRITE_ERROR;
  }
  return 0;
}

int DeleteSet(Set s) {
  if (!pcsc::CheckCard()) return ZRSC_ERR_NO_CARD;
  if (int rc = Access(s, false, nullptr)) return rc;
  return ZeroFiles(s);
}

int GetCertDN(char*) { return pcsc::CheckCard() ? 0 : ZRSC_ERR_NO_CARD; }

}  // namespace zrsc
