/*
 * Finds, reads and writes the fixed-size files that hold a certificate record followed by its key
 * record, and judges whether an issuer passes a CA filter. FindPairs yields paths, ReadPair loads
 * one and ParsePair splits it into fields; the issuer field then goes to PassesCaFilter, which
 * rebuilds its DER header and decodes it to DN text. The parsed issuer and key id are views, so
 * they last only as long as the bytes they were parsed from. WritePairFile must keep the record
 * order that ParsePair reads.
 */
#include "keydb/keypair_file.h"

#include <NimbraCertMng_QM.h>
#include <plat/bytes.h>
#include <plat/fs.h>
#include <plat/secure.h>
#include <tarvok/asn1.h>
#include <tarvok/certinfo.h>
#include <tarvok/mem.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "helpers/helpers.h"
#include "keydb/db.h"
#include "keydb/records.h"
#include "npki/core.h"

namespace certmng::keydb {

namespace {

// At most 512 tokens of a CA text are used, each cut to 255 characters.
constexpr size_t kMaxTokens = 512, kTokenMax = 255;

// Closes its handle on leaving scope, so it must not be copied: both copies would close the same
// handle.
struct Handle {
  HANDLE h;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE && h != 0) CloseHandle(h);
  }
  bool ok() const { return h != INVALID_HANDLE_VALUE && h != 0; }
};

bool IsDots(const char* name) { return !std::strcmp(name, ".") || !std::strcmp(name, ".."); }

// The DN text of a DER Name; none when it does not decode.
std::optional<std::string> DnText(std::span<const uint8_t> der) {
  tarvok::OwnedPdu<KTO_Name> name;
  if (tarvok::DecodePdu(der, KTO_PDU_NAME, name) != 0) return std::nullopt;
  char* text = nullptr;
  if (KTO_ExtractRDN(0, name.get(), &text) != 0 || !text) return std::nullopt;
  std::string out = text;
  KTO_free(text);
  return out;
}

// The tokens of a CA text, empty ones kept: a text of only policies or commas
// names CAs no issuer equals, so it passes no record (as the key database's
// own listing judges it); only an empty text names none and passes all.
std::vector<std::string> BoundedCaTokens(const char* caText) {
  std::vector<std::string> out;
  std::string_view all = caText ? std::string_view(caText, strnlen(caText, kCaTextMax)) : std::string_view();
  // "Root CA:1.2,,Test CA" gives "Root CA", "" and "Test CA"; the part from the colon on is
  // dropped. A comma at the very end adds no further empty token, but "," alone still gives one.
  while (!all.empty() && out.size() < kMaxTokens) {
    size_t comma = all.find(',');
    std::string_view t = all.substr(0, comma);
    all = comma == std::string_view::npos ? std::string_view() : all.substr(comma + 1);
    out.emplace_back(t.substr(0, t.find(':')).substr(0, kTokenMax));
  }
  return out;
}

}  // namespace

std::optional<PairFields> ParsePair(std::span<const uint8_t> bytes) {
  plat::ByteReader r(bytes.data(), bytes.size());
  plat::ByteView nick, issuer, certPem, keyId, keyPem;
  uint16_t len = 0;
  r.Bytes(kNickField, nick), r.U16LE(len), r.Bytes(kIssuerField, issuer), r.Bytes(kCertPemField, certPem);
  // The skip steps over what lies between the key id and the PEM in the key record; the nick name
  // returned is the certificate record's.
  r.Bytes(kKeyIdSize, keyId), r.Skip(kKeyPemAt - kKeyIdSize), r.Bytes(kKeyPemField, keyPem);
  // A stored length above the field's width would make first(len) run past the field.
  if (!r.ok() || len > kIssuerField) return std::nullopt;
  return PairFields{FieldText(nick), FieldText(certPem), FieldText(keyPem), issuer.first(len), keyId};
}

std::optional<Pair> ReadPair(const std::string& path) {
  Handle f{CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, 0)};
  if (!f.ok()) return std::nullopt;
  Pair p{Record(kPairFileSize, 0), {}};
  DWORD got = 0;
  // A shorter file is refused; of a longer one only the first kPairFileSize bytes count.
  if (!ReadFile(f.h, p.bytes.data(), DWORD(kPairFileSize), &got, nullptr) || got != kPairFileSize)
    return std::nullopt;
  auto fields = ParsePair(p.bytes);
  if (!fields) return std::nullopt;
  p.f = *fields;
  return p;
}

std::vector<std::string> FindPairs(const std::string& root) {
  std::vector<std::string> out;
  std::string zrca = root + "zrca";
  WIN32_FIND_DATAA d{};
  HANDLE h = FindFirstFileA((zrca + "\\*").c_str(), &d);
  if (h == INVALID_HANDLE_VALUE) return out;
  do {
    if (!(d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || IsDots(d.cFileName)) continue;
    std::string file = zrca + "\\" + d.cFileName + "\\" + kPairFileName;
    // Only the file's existence is tested here; ReadPair judges its content.
    DWORD a = GetFileAttributesA(file.c_str());
    if (a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY)) out.push_back(file);
  } while (FindNextFileA(h, &d));
  FindClose(h);
  return out;
}

// The field lost the Name's tag, its length octets and (short form) the first
// octet of its content, so the header is rebuilt from what L says was there.
std::optional<std::vector<uint8_t>> RebuildIssuer(std::span<const uint8_t> field) {
  size_t l = field.size();
  std::vector<uint8_t> der;
  // Each header restores three octets. A field of 60 gets 30 3D 31, one of 200 gets 30 81 C8. One
  // of 300 had 299 (0x012B) content octets: 30 82 01 is added and the field itself starts with 2B.
  // Lengths 0, 127 and 256 fit no DER form and give none.
  if (l >= 1 && l <= 126)
    der = {0x30, uint8_t(l + 1), 0x31};
  else if (l >= 128 && l <= 255)
    der = {0x30, 0x81, uint8_t(l)};
  else if (l >= 257)
    der = {0x30, 0x82, uint8_t((l - 1) >> 8)};
  else
    return std::nullopt;
  der.insert(der.end(), field.begin(), field.end());
  return der;
}

bool PassesCaFilter(int mode, const CANameNode* names, const char* caText, std::span<const uint8_t> issuerField) {
  auto der = RebuildIssuer(issuerField);
  if (!der) return false;
  auto dn = DnText(*der);
  if (!dn) return false;
  // Mode 0 compares whole DNs with ASCII case folded, and an empty name list passes nothing. Mode
  // 1 compares the common name, or else the ou value, exactly, and an empty CA text passes every
  // issuer that has such a value.
  if (mode == 0) {
    std::string want = npki::FoldAscii(*dn);
    for (const CANameNode* n = names; n; n = n->next) {
      if (!n->name || !n->name->data) continue;
      auto other = DnText({n->name->data, n->name->length});
      if (other && npki::FoldAscii(*other) == want) return true;
    }
    return false;
  }
  if (mode != 1) return false;
  std::string value = TakeAllocatedText(qvCertMng_GetDNValue(dn->c_str(), "cn", 1));
  if (value.empty()) value = TakeAllocatedText(qvCertMng_GetDNValue(dn->c_str(), "ou", 1));
  if (value.empty()) return false;
  auto tokens = BoundedCaTokens(caText);
  if (tokens.empty()) return true;
  for (const auto& t : tokens)
    if (t == value) return true;
  return false;
}

WriteResult WritePairFile(const std::string& folder, std::span<const uint8_t> cert, std::span<const uint8_t> key) {
  plat::SecureBytes content(cert.begin(), cert.end());
  content.insert(content.end(), key.begin(), key.end());
  const std::string target = folder + "\\" + kPairFileName;
  // The file holds the key record: a new one is the user's alone.
  const PLAT_WHOLE_FILE file{target.c_str(), content.data(), DWORD(content.size()), PLAT_WHOLE_FILE_SECRET};
  if (PlatWriteFilesWholeA(&file, 1, nullptr)) return WriteResult::Ok;
  // The error code is read straight away, before another call can replace it; PutFile turns the
  // two results into different error codes.
  const DWORD error = GetLastError();
  return error == ERROR_DISK_FULL || error == ERROR_WRITE_FAULT ? WriteResult::WriteFailed : WriteResult::CreateFailed;
}

}  // namespace certmng::keydb
