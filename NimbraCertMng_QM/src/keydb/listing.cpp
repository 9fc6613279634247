// Listings of the key database by nick name: certificates that have a key
// record carrying their nick name, all of them or those of acceptable issuers.
#include <NimbraCertMng_QM.h>
#include <plat/bytes.h>
#include <plat/guard.h>
#include <plat/text.h>
#include <tarvok/certinfo.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "binding/binding.h"
#include "helpers/helpers.h"
#include "keydb/db.h"
#include "keydb/protect.h"
#include "keydb/record_file.h"
#include "keydb/records.h"

namespace certmng::keydb {

namespace {

// Matches by nick name alone; the key id plays no part. The key file is opened and scanned from
// its first slot on each call, and a missing file, an unreadable count or a short read before a
// match all answer false, so the certificate is left out of the listing.
bool HasKey(std::string_view nick, int bank) {
  Record rec(kKeyRecordSize, 0);
  std::string path = KeyFilePath(bank);
  auto f = RecordFile::Open(path, RecordFile::Access::Read);
  int32_t n = 0;
  if (!f || !f->ReadCount(n)) return false;
  for (int32_t i = 0; i < n && f->ReadSlot(i, rec); ++i) {
    std::string_view name = FieldText(std::span<const uint8_t>(rec).subspan(kKeyNickAt, kNickField));
    if (name == nick) return true;
  }
  return false;
}

// Writes one row across the parallel arrays at index nCount and raises the count last. It checks
// no bound itself: List sizes the arrays for the records it may read, and each record adds at most
// one row.
void Fill(HardCertNickNameList* list, const CertFields& c, int dbType, const std::string& label) {
  int i = list->nCount;
  plat::FillField({list->ppSubject[i], kNarrow}, NickPart(0, c.nick));
  if (dbType != 1) plat::FillField({list->ppIssuer[i], kNarrow}, NickPart(1, c.nick));
  plat::FillField({list->ppLabelArr[i], kWide}, label);
  // An encrypted certificate cannot be decoded without its password, so the date gets a
  // placeholder, the serial an empty text, and the CN column is not written.
  if (c.pem.starts_with(kEncryptedCertBegin)) {
    plat::FillField({list->ppExpireDateArr[i], kWide}, "****-**-**");
    plat::FillField({list->ppSerial[i], kNarrow}, "");
  } else {
    auto info = std::make_unique<KTO_CERT_INFO>();
    // A certificate that fails to decode keeps its row, with just the name columns and the label
    // filled.
    if (qvCertMng_GetCertInfoFromPEM(std::string(c.pem).c_str(), info.get()) == 0) {
      std::string_view dn(info->subjectDN, strnlen(info->subjectDN, sizeof info->subjectDN));
      // Drops a three-character prefix and cuts at the first comma: "cn=Kim,ou=Dev" gives "Kim". A
      // subject of three characters or fewer gives an empty name.
      std::string_view cn = dn.size() > 3 ? dn.substr(3) : std::string_view();
      plat::FillField({list->ppCNArr[i], kWide}, cn.substr(0, cn.find(',')));
      std::string_view after(info->notAfter, strnlen(info->notAfter, sizeof info->notAfter));
      plat::FillField({list->ppExpireDateArr[i], kWide}, after.substr(0, after.find(' ')));
      plat::FillField({list->ppSerial[i], kNarrow}, plat::FieldText(info->serial));
    }
  }
  ++list->nCount;
}

// Splits at commas, trims blanks, then cuts at the colon: " Foo:1 , Bar" gives "Foo" and "Bar".
// Null or empty text gives no tokens.
std::vector<std::string> TrimmedCaTokens(const char* caText) {
  std::vector<std::string> out;
  std::string all = caText ? std::string(caText, strnlen(caText, kCaTextMax)) : std::string();
  size_t at = 0;
  // With <=, a trailing comma still yields a last, empty token: for "A," the second round starts
  // at 2, the text's size.
  while (at <= all.size() && !all.empty()) {
    size_t comma = all.find(',', at);
    std::string t = all.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    size_t b = t.find_first_not_of(" \t\r\n"), e = t.find_last_not_of(" \t\r\n");
    t = b == std::string::npos ? std::string() : t.substr(b, e - b + 1);
    out.push_back(t.substr(0, t.find(':')));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

bool Acceptable(int mode, const CertFields& c, const CANameNode* names, const std::vector<std::string>& tokens,
                bool emptyCaText) {
  if (mode == 1) {
    // Empty text means no restriction; without this test its empty token list would reject every
    // record.
    if (emptyCaText) return true;
    std::string issuer = NickPart(1, c.nick);
    for (const auto& t : tokens)
      if (t == issuer) return true;
    return false;
  }
  if (mode != 0) return false;
  for (const CANameNode* n = names; n; n = n->next) {
    if (!n->name || !n->name->data || n->name->length > kIssuerField) continue;
    // The stored issuer lacks the first kIssuerCut bytes of the DER Name, so both length and start
    // are shifted by that much. Comparing lengths first keeps memcmp inside the name's data.
    if (n->name->length == c.issuer.size() + kIssuerCut &&
        std::memcmp(n->name->data + kIssuerCut, c.issuer.data(), c.issuer.size()) == 0)
      return true;
  }
  return false;
}

// The listing over one certificate file; keep decides which records are candidates.
template <class Keep>
int List(const std::string& path, int dbType, int bank, HardCertNickNameList** out, Keep keep) {
  auto f = RecordFile::Open(path, RecordFile::Access::Read);
  int32_t n = 0;
  // Having nothing to list is no error: 0 is returned and *out stays untouched, so a caller must
  // set it to null beforehand to tell this from a listing.
  if (!f || !f->ReadCount(n) || n < 1) return 0;
  HardCertNickNameList* list = nullptr;
  // The capacity is what the file holds, not what its count claims (a short read ends the listing).
  int32_t cap = std::min(n, f->Records(kCertRecordSize));
  if (cap < 1) return 0;
  if (ZRQV30_InitHardCertNickNameList(cap, &list) != 0 || !list) return 0;
  std::string label = nimbra::texts::Load(kMediumLabel);
  Record rec(kCertRecordSize, 0);
  for (int32_t i = 0; i < cap && f->ReadSlot(i, rec); ++i) {
    CertFields c = ParseCertRecord(rec);
    // The filter runs first because HasKey reopens and scans the key file for each record that
    // passes.
    if (!keep(c) || !HasKey(c.nick, bank)) continue;
    Fill(list, c, dbType, label);
  }
  *out = list;
  return 0;
}

}  // namespace

}  // namespace certmng::keydb

using namespace certmng::keydb;

CERTMNG_API int ZRQV30_Read_NickNames(int dbType, int bank, HardCertNickNameList** out, int* code, char* text) {
  return plat::Guarded(-1, [&] {
    if (!out) return -1;
    // Type 5 is refused here, although CertFilePath maps it to the same file as type 2.
    auto path = dbType >= 1 && dbType <= 4 ? CertFilePath(dbType, bank) : std::nullopt;
    if (!path) return Fail(CERTMNG_ERR_KEYDB_INVALID, {}, code, text);
    return List(*path, dbType, bank, out, [](const CertFields&) { return true; });
  });
}

CERTMNG_API int ZRQV30_Read_AcceptableNickNames(int dbType, int mode, CANameNode* names, const char* caText,
                                                HardCertNickNameList** out, int bank, int*, char*) {
  return plat::Guarded(-1, [&] {
    if (!out) return -1;
    auto tokens = TrimmedCaTokens(caText);
    bool emptyCaText = !caText || !*caText;
    // The user file is read whatever dbType says; dbType only decides in Fill whether the issuer
    // column is written.
    return List(*CertFilePath(2, bank), dbType, bank, out,
                [&](const CertFields& c) { return Acceptable(mode, c, names, tokens, emptyCaText); });
  });
}
