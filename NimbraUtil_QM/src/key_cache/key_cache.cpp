// The session cache: session names, the hidden cache folders and files, the
// per-address key seeds and the sealed session record.
#include "key_cache.h"

#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <SelectUserCertState.h>
#include <oskel/crypto.h>
#include <plat/fs.h>
#include <plat/guard.h>
#include <plat/secure.h>
#include <plat/text.h>
#include <tarvok/bin.h>
#include <tarvok/certinfo.h>
#include <tarvok/constants.h>
#include <tarvok/io.h>
#include <tarvok/rand.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "paths.h"
#include "sysinfo.h"
#include "util_internal.h"

namespace util::kcache {
namespace {

// Keeps small files of a session in a hidden, owner-only folder named after its address, and seals
// one of them, the session record, under a key derived from a seed. SessionName turns the address
// into the folder name, and the save, load and delete functions refuse an address it refuses. The
// seed comes from g_cacheKeyInfo, shared by the whole process, or from the caller. SealKey mixes
// it with the MAC address, session address and DNs, so loading must supply the values used in
// saving. The key files must be saved before the record, which holds their digest;
// verifySecInfoData later compares it.
struct CacheKeyInfo {
  char xaddr[kAddrField];
  char key[kKeyField];
};
// Process-wide and unguarded, as the dialogs use it one at a time.
std::array<CacheKeyInfo, kCacheKeyEntries> g_cacheKeyInfo{};

bool Given(const char* s) { return s && s[0]; }

// Also used for the DNs in verifySecInfoData, so their case is ignored there too.
bool SameAddress(std::string_view a, std::string_view b) { return plat::CompareNoCase(a, b) == 0; }

// Free entries, whose address begins with 0, are skipped, so an empty address finds nothing.
CacheKeyInfo* FindEntry(const char* xaddr) {
  for (auto& e : g_cacheKeyInfo)
    if (e.xaddr[0] && SameAddress(plat::FieldText(e.xaddr), xaddr)) return &e;
  return nullptr;
}

// Null once all 32 entries are taken; no entry is evicted to make room.
CacheKeyInfo* FreeEntry() {
  for (auto& e : g_cacheKeyInfo)
    if (!e.xaddr[0]) return &e;
  return nullptr;
}

// A name that would leave its folder or hold a drive colon names none.
bool SafeName(std::string_view name) {
  return !name.empty() && name.size() < kSessionNameSize && name.find_first_of("\\/:") == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

std::string DataDir() {
  char temp[kProductPathSize] = {0};
  GetNimbraTempPath(temp, sizeof temp);
  return std::string(temp) + "\\data";
}

// The cache folders hold keys and passwords: their owner's alone (0700).
bool MakeHidden(const std::string& dir) {
  // CreateDirectoryA makes one level only, so saveCacheDataPID calls this for the data folder
  // first and the session folder second.
  if (GetFileAttributesA(dir.c_str()) == INVALID_FILE_ATTRIBUTES && !CreateDirectoryA(dir.c_str(), nullptr))
    return false;
  // Applied on every save, to existing folders as well; a folder that cannot be restricted stops
  // the save, while failing to hide it does not.
  if (!PlatSetOwnerOnly(dir.c_str())) return false;
  SetFileAttributesA(dir.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY);
  return true;
}

// Builds the path without creating a folder, so a load or delete for an unknown session leaves
// nothing behind on disk.
std::optional<std::string> FilePath(const char* xaddr, const char* name, int pidFlag) {
  auto dir = SessionDir(xaddr, pidFlag);
  if (!dir) return std::nullopt;
  return *dir + "\\" + name;
}

// A cache file written whole, its owner's alone (0600) when new: through the
// whole-file writer, so a save that fails midway leaves the file saved before
// (deleted first, a failing save left the session with none).
int WriteWhole(const std::string& path, const unsigned char* data, int len) {
  PLAT_WHOLE_FILE f{path.c_str(), data, DWORD(len), PLAT_WHOLE_FILE_SECRET};
  return PlatWriteFilesWholeA(&f, 1, nullptr) ? 0 : -1;
}

// A failed lookup gives an empty text rather than an error. SealKey then seals with an empty MAC
// part, and a record sealed that way opens only while the lookup fails as well.
std::string MacText() {
  std::array<char, 256> mac{};
  if (GetMacAddress(mac.data(), static_cast<int>(mac.size())) != 0) mac[0] = 0;
  std::string out(plat::FieldText(mac.data(), mac.size()));
  plat::Wipe(mac.data(), mac.size());
  return out;
}

// "<16 hex-digit bytes of the seed>..." from the random generator.
constexpr char kBuiltInSeed[] = "6e696d6272612d63616368652d736565";

// Exactly 32 characters, 0-9 or a-f; upper-case digits are refused, which sends FixedSeed to its
// built-in value.
bool LowerHex32(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

// Joins the address fields with '_'. "host:443:a,b" gives "host_443_a_b", and with pidFlag and pid
// 77 "host_443_a_b_77". With exactly four fields and pidFlag the third field takes the place of
// the pid: "host:443:1234:a,b" gives "host_443_1234_a_b". Changing this format cuts existing
// sessions off from their folders.
std::optional<std::string> SessionName(std::string_view xaddr, int pidFlag, unsigned long pid) {
  std::string_view a = xaddr.substr(0, 260);
  struct Field {
    size_t begin, end;
  };
  std::vector<Field> fields;
  for (size_t i = 0; i < a.size();) {
    // Runs of colons count as one separator, so "host::443" has two fields, the same as
    // "host:443".
    if (a[i] == ':') {
      ++i;
      continue;
    }
    size_t j = a.find(':', i);
    if (j == std::string_view::npos) j = a.size();
    fields.push_back({i, j});
    i = j;
  }
  const bool four = fields.size() == 4;
  // A missing field reads as empty but its '_' is still written: "host" alone gives "host__".
  auto field = [&](size_t n) { return n < fields.size() ? a.substr(fields[n].begin, fields[n].end - fields[n].begin) : ""; };
  std::string name(field(0));
  name += '_';
  name += field(1);
  size_t used = std::min<size_t>(fields.size(), 2);
  if (pidFlag && four) {
    name += '_';
    name += field(2);
    used = 3;
  }
  name += '_';
  // What follows the last field used is taken from the address itself, colons included; only the
  // leading ones are dropped. A colon left inside makes SafeName refuse the whole name.
  std::string_view rest = used ? a.substr(fields[used - 1].end) : a;
  while (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
  bool first = true;
  for (size_t at = 0; at < rest.size();) {
    size_t comma = rest.find(',', at);
    if (comma == std::string_view::npos) comma = rest.size();
    // Empty pieces between commas are skipped, so "a,,b" becomes "a_b".
    if (comma > at) {
      if (!first) name += '_';
      name += rest.substr(at, comma - at);
      first = false;
    }
    at = comma + 1;
  }
  if (!four && pidFlag) {
    name += '_';
    name += std::to_string(pid);
  }
  if (!SafeName(name)) return std::nullopt;
  return name;
}

std::optional<std::string> SessionDir(const char* xaddr, int pidFlag) {
  if (!xaddr) return std::nullopt;
  // The pid is part of the folder name for addresses without four fields, so with pidFlag another
  // process gets another folder for the same address.
  auto name = SessionName(xaddr, pidFlag, pidFlag ? ZRQV_GetCurrentProcessId() : 0);
  if (!name) return std::nullopt;
  return DataDir() + "\\" + *name;
}

// Creates both folders on demand, then writes the file. Empty data is refused, so this function
// cannot store an empty file. Failing to set the hidden attribute at the end does not fail the
// save.
int saveCacheDataPID(const char* xaddr, const char* name, const unsigned char* data, int len, int pidFlag) {
  if (!xaddr || !name || !data || len <= 0) return -1;
  auto dir = SessionDir(xaddr, pidFlag);
  if (!dir) return -1;
  if (!MakeHidden(DataDir()) || !MakeHidden(*dir)) return -1;
  std::string path = *dir + "\\" + name;
  if (WriteWhole(path, data, len) != 0) return -1;
  SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_HIDDEN);
  return 0;
}

int loadCacheDataPID(const char* xaddr, const char* name, KTO_BIN* out, int pidFlag) {
  if (!xaddr || !name || !out) return -1;
  auto path = FilePath(xaddr, name, pidFlag);
  if (!path) return -1;
  tarvok::OwnedBin bin;
  if (KTO_File_ReadBin(bin.get(), path->c_str()) != 0) return -1;
  // out is reset only after the read has succeeded, so a failed load leaves the caller's earlier
  // buffer as it was.
  KTO_BIN_Reset(out);
  bin.Release(out);
  return 0;
}

int deleteCacheDataPID(const char* xaddr, const char* name, int pidFlag) {
  if (!xaddr || !name) return -1;
  auto path = FilePath(xaddr, name, pidFlag);
  if (!path) return -1;
  // The result is ignored: a file that was not there counts as deleted, which SetCertLocation
  // needs on its first call.
  DeleteFileA(path->c_str());
  return 0;
}

// Writes 16 random bytes as 32 hex digits, cut to size. The terminator is added only when there is
// room: size 39 ends the text at index 32, while size 32 leaves it unterminated, so such a caller
// must provide a zeroed 33rd byte.
int setRandom(char* dst, int size) {
  if (!dst || size <= 0) return -1;
  tarvok::OwnedBin bytes;
  if (KTO_CSP_GenerateRandom(bytes.get(), 16) != 0 || bytes.get()->length != 16) return -1;
  char* hex = nullptr;
  bin2strl(bytes.get()->data, 16, &hex, nullptr);
  if (!hex) return -1;
  size_t n = std::min<size_t>(std::strlen(hex), static_cast<size_t>(size));
  std::memcpy(dst, hex, n);
  if (n < static_cast<size_t>(size)) dst[n] = 0;
  // The hex text is the seed itself, so it is wiped before its memory goes back to the toolkit.
  plat::WipeText(hex);
  KTO_MemFree(hex);
  return 0;
}

// Sets or replaces the seed of an address; without a given seed a random one is made. A given seed
// is cut to 39 characters. Replacing a seed means that a record sealed under the former one no
// longer opens through the table.
int genCacheKeyEx(const char* xaddr, const char* seed) {
  // An address of 256 or more characters would be cut in the entry and then never be found again.
  if (!xaddr || std::strlen(xaddr) >= kAddrField) return -1;
  CacheKeyInfo* e = FindEntry(xaddr);
  bool fresh = false;
  if (!e) {
    e = FreeEntry();
    if (!e) return -1;  // g_cacheKeyInfo is full
    fresh = true;
  }
  std::array<char, kKeyField> key{};
  if (seed) {
    plat::FillField(key, seed, plat::Overflow::Cut, plat::Tail::Zero);
  } else if (setRandom(key.data(), static_cast<int>(kKeyField - 1)) != 0) {
    return -1;
  }
  // A new entry gets its address only once the key is ready; were it written earlier, a failing
  // generator would leave an entry taken without a seed.
  if (fresh) plat::FillField(e->xaddr, xaddr, plat::Overflow::Cut, plat::Tail::Zero);
  std::memcpy(e->key, key.data(), kKeyField);
  plat::Wipe(key.data(), key.size());
  return 0;
}

int genCacheKey(const char* xaddr) { return genCacheKeyEx(xaddr, nullptr); }

// The pointer leads into the table and is not the caller's to free. genCacheKeyEx and
// clearCacheKey change the text under it, so copy it, as the callers here do.
const char* getCacheKey(const char* xaddr) {
  if (!xaddr) return nullptr;
  CacheKeyInfo* e = FindEntry(xaddr);
  return e ? e->key : nullptr;
}

// A null or empty address clears the whole table. The address is wiped along with the key, which
// frees the entry for another session.
void clearCacheKey(const char* xaddr) {
  if (!Given(xaddr)) {
    for (auto& e : g_cacheKeyInfo) plat::Wipe(&e, sizeof e);
    return;
  }
  if (CacheKeyInfo* e = FindEntry(xaddr)) plat::Wipe(e, sizeof *e);
}

plat::SecureString FixedSeed() {
  auto value = RegString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenmoor\\NimbraUtil", "CacheSeed", 64);
  // The setting is copied into the seed before its own text is wiped on the next line; the order
  // matters.
  plat::SecureString seed(value && LowerHex32(*value) ? value->c_str() : kBuiltInSeed);
  if (value) plat::Wipe(value->data(), value->size());
  return seed;
}

// Both outputs stay untouched on failure.
bool CertDNs(const unsigned char* der, int len, std::string& subject, std::string& issuer) {
  if (!der || len <= 0) return false;
  auto info = std::make_unique<KTO_CERT_INFO>();
  if (KTO_ExtractCertInfo(0, nullptr, der, len, 1, info.get()) != 0) return false;
  subject = std::string(plat::FieldText(info->subjectDN));
  issuer = std::string(plat::FieldText(info->issuerDN));
  return true;
}

// The text is "seed;mac;xaddr;subject;issuer", cut to 1023 bytes, and the key is the first 16 of
// its SHA-1's 20 bytes. A null part counts as empty but keeps its ';'. Nothing is folded here:
// unlike the table lookup, a different case in the address or a DN gives a different key.
int SealKey(const char* seed, const char* xaddr, const char* subject, const char* issuer, KTO_BIN* key) {
  std::string mac = MacText();
  plat::SecureString text(seed ? seed : "");
  for (const char* part : {mac.c_str(), xaddr, subject, issuer}) {
    text += ';';
    text += part ? part : "";
  }
  plat::Wipe(mac.data(), mac.size());
  if (text.size() > 1023) text.resize(1023);
  KTO_BIN in = BorrowedBin(text.data(), text.size());
  tarvok::OwnedBin digest;
  if (KTO_Hash(digest.get(), &in, KTO_DIGEST_SHA1) != 0 || digest.get()->length < 16) return -1;
  // SEED takes 16-byte keys: the first 16 bytes of the digest.
  return KTO_BIN_Set(key, digest.get()->data, 16) == 0 ? 0 : -1;
}

// The DNs passed in are ignored; both come from the chosen certificate, as GetCacheInfoPID derives
// them from the cached one when it opens the record.
int saveSecInfoDataPID(SelectUserCertState* state, const char* /*subject*/, const char* /*issuer*/,
                       const unsigned char* keyData, int keyLen, int pidFlag) {
  if (!state || !state->xaddr || !state->ppCertKeyDerData || !*state->ppCertKeyDerData) return -1;
  const CertKeyDerData* chosen = *state->ppCertKeyDerData;
  std::string subjectDN, issuerDN;
  if (!CertDNs(chosen->pCert, chosen->nCertLen, subjectDN, issuerDN)) return -1;

  plat::SecretRecord<SecInfoData> record;
  if (!record) return -1;
  record->location = state->certLocation;
  plat::FillField(record->subject, subjectDN, plat::Overflow::Cut, plat::Tail::Zero);
  plat::FillField(record->issuer, issuerDN, plat::Overflow::Cut, plat::Tail::Zero);
  plat::FillField(record->password, plat::FieldText(chosen->szPassword), plat::Overflow::Cut, plat::Tail::Zero);
  // The PIN's source depends on the medium: 2 the card, 7 the USB token, 8 PKCS#11. Other
  // locations store no PIN.
  if (state->certLocation == 2 && state->item.sccl) {
    plat::FillField(record->pin, plat::FieldText(state->item.sccl->szCardPIN), plat::Overflow::Cut,
                    plat::Tail::Zero);
  } else if (state->certLocation == 7) {
    // The dialog fills the embedded list for the token it selected: its entry 0.
    plat::FillField(record->pin, plat::FieldText(state->usbTokenList.szTokenPIN[0]), plat::Overflow::Cut,
                    plat::Tail::Zero);
  } else if (state->certLocation == 8 && state->pkcs11Ctx) {
    plat::FillField(record->pin, plat::FieldText(state->pkcs11Ctx->szPin), plat::Overflow::Cut, plat::Tail::Zero);
    // Saved as "name|info". GetPKCS11CertKeyFromCacheImpl takes this text apart again, so both
    // sides must keep the '|'.
    std::string provider(plat::FieldText(state->pkcs11Ctx->szName));
    provider += '|';
    provider += plat::FieldText(state->pkcs11Ctx->szInfo);
    plat::FillField(record->provider, provider, plat::Overflow::Cut, plat::Tail::Zero);
  }
  if (keyData && keyLen > 0) {
    // The key-management key the session holds, saved before the record.
    tarvok::OwnedBin kmKey;
    // A session without this file is normal: the empty view then makes KeyFilesDigest cover the
    // signing key alone.
    if (loadCacheDataPID(state->xaddr, kKmKeyFile, kmKey.get(), pidFlag) != 0) kmKey.Reset();
    if (KeyFilesDigest({keyData, size_t(keyLen)}, kmKey.view(), record->keyDigest) != 0)
      return -1;
  }

  plat::SecureString seed;
  // Without this option the seed does not enter the table: it goes back through cacheKeyOut, which
  // must hold 1024 characters, and the caller must hand it to loadSecInfoDataPID. If the generator
  // fails, the text already in cacheKeyOut is used.
  if (!(state->opOption & SECOPT_SIGN_CACHE_CERT)) {
    std::array<char, 33> fresh{};
    if (setRandom(fresh.data(), 32) == 0) {
      if (state->cacheKeyOut) plat::FillField(std::span<char>(state->cacheKeyOut, 1024), fresh.data());
      seed.assign(fresh.data());
    } else if (state->cacheKeyOut) {
      seed.assign(plat::FieldText(state->cacheKeyOut, 1024));
    }
    plat::Wipe(fresh.data(), fresh.size());
  } else {
    // The temporary from FixedSeed() lives until the call has returned, so its c_str() stays valid
    // while genCacheKeyEx copies it.
    int rc = (state->opOption & 0x1000) ? genCacheKeyEx(state->xaddr, FixedSeed().c_str()) : genCacheKey(state->xaddr);
    if (rc != 0) return -1;
    const char* k = getCacheKey(state->xaddr);
    if (!k) return -1;
    seed.assign(plat::FieldText(k, kKeyField));
  }

  tarvok::OwnedBin key, sealed;
  // Sealed with the DNs as stored in the record, so the DNs passed for opening must match those
  // fields byte for byte.
  if (SealKey(seed.c_str(), state->xaddr, record->subject, record->issuer, key.get()) != 0) return -1;
  KTO_BIN plain = BorrowedBin(record.get(), sizeof(SecInfoData));
  KTO_CIPHER_PARAM param{};
  if (KTO_Encryption(sealed.get(), &plain, key.get(), &param, nullptr, KTO_CIPHER_SEED, KTO_MODE_CBC) != 0) return -1;
  return saveCacheDataPID(state->xaddr, kSecInfoFile, sealed.get()->data, static_cast<int>(sealed.get()->length),
                          pidFlag);
}

// A null seed means the table's, which lives only in this process's memory: after a restart or
// clearCacheKey the load fails unless the caller has the seed.
int loadSecInfoDataPID(const char* xaddr, const char* subject, const char* issuer, const char* seed, KTO_BIN* out,
                       int pidFlag) {
  if (!xaddr || !out) return -1;
  tarvok::OwnedBin sealed, key, plain;
  if (loadCacheDataPID(xaddr, kSecInfoFile, sealed.get(), pidFlag) != 0) return -1;
  plat::SecureString s;
  if (seed) {
    s.assign(seed);
  } else {
    const char* k = getCacheKey(xaddr);
    if (!k) return -1;
    s.assign(plat::FieldText(k, kKeyField));
  }
  if (SealKey(s.c_str(), xaddr, subject, issuer, key.get()) != 0) return -1;
  KTO_CIPHER_PARAM param{};
  if (KTO_Decryption(plain.get(), sealed.get(), key.get(), &param, nullptr, KTO_CIPHER_SEED, KTO_MODE_CBC) != 0)
    return -1;
  // Callers copy sizeof(SecInfoData) bytes from the result without checking again, so anything but
  // exactly 2588 bytes must stop here.
  if (plain.get()->length != sizeof(SecInfoData)) return -1;
  KTO_BIN_Reset(out);
  plain.Release(out);
  return 0;
}

int KeyFilesDigest(std::span<const uint8_t> key, std::span<const uint8_t> kmKey, uint8_t out[20]) {
  auto sha1 = [](std::span<const uint8_t> bytes, uint8_t* to) {
    KTO_BIN in = BorrowedBin(bytes.data(), bytes.size());
    tarvok::OwnedBin digest;
    if (KTO_Hash(digest.get(), &in, KTO_DIGEST_SHA1) != 0 || digest.get()->length != 20) return false;
    std::memcpy(to, digest.get()->data, 20);
    return true;
  };
  if (kmKey.empty()) return sha1(key, out) ? 0 : -1;
  uint8_t both[40];
  // Each SHA-1 is 20 bytes, so the signing key's fills bytes 0-19 and the key-management key's
  // 20-39. Swapping them would invalidate every record saved with both.
  if (!sha1(key, both) || !sha1(kmKey, both + 20)) return -1;
  return sha1(both, out) ? 0 : -1;
}

// For sessions without a key-management key; a record saved with one fails here, since its digest
// covers both keys.
int verifySecInfoData(const unsigned char* record, int len, const unsigned char* keyData, int keyLen,
                      const char* subject, const char* issuer) {
  return verifySecInfoData(record, len, keyData, keyLen, {}, subject, issuer);
}

// Needs the same key bytes as at saving, still encrypted as in the cache files, and the same DNs
// apart from case. A longer buffer is accepted; only its first 2588 bytes are read.
int verifySecInfoData(const unsigned char* record, int len, const unsigned char* keyData, int keyLen,
                      std::span<const uint8_t> kmKey, const char* subject, const char* issuer) {
  if (!record || len < static_cast<int>(sizeof(SecInfoData))) return -1;
  plat::SecretRecord<SecInfoData> held;
  if (!held) return -1;
  SecInfoData& r = *held;
  std::memcpy(&r, record, sizeof r);
  uint8_t digest[20];
  std::span<const uint8_t> key(keyData, keyData && keyLen > 0 ? size_t(keyLen) : 0);
  if (KeyFilesDigest(key, kmKey, digest) != 0) return -1;
  if (std::memcmp(digest, r.keyDigest, 20) != 0) return -1;  // compromised private key
  if (!subject || !issuer || !SameAddress(plat::FieldText(r.subject), subject) ||
      !SameAddress(plat::FieldText(r.issuer), issuer))
    return -1;  // no matched cert
  return 0;
}

int LocationFromText(std::span<const uint8_t> bytes) {
  // 11 is the length of "-2147483648", the longest text SetCertLocation writes.
  if (bytes.size() > 11) return 0;
  std::string text(bytes.begin(), bytes.end());
  return static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
}

// An empty address clears every session's seed and the contents of the data folder; any other
// removes one session. A non-zero option, or an address over 240 characters, does nothing.
void DeleteCacheFilePID(const char* xaddr, int option, int pidFlag) {
  if (!xaddr || option != 0 || std::strlen(xaddr) > 240) return;
  if (!xaddr[0]) {
    clearCacheKey(nullptr);
    DeleteDirectoryContents(DataDir().c_str());
    return;
  }
  auto dir = SessionDir(xaddr, pidFlag);
  if (!dir) return;  // a refused name touches nothing
  clearCacheKey(xaddr);
  // The contents go first, since RemoveDirectoryA removes only an empty folder.
  DeleteDirectoryContents(dir->c_str());
  RemoveDirectoryA(dir->c_str());
}

}  // namespace util::kcache

using namespace util::kcache;

// Returns 0 even for a null or refused address, so the caller must look at out[0] to learn whether
// there is a name. out must hold 260 characters.
UTIL_API int MakeSessionInfoEx(const char* xaddr, char* out, int pidFlag) {
  return plat::Guarded(0, [&] {
    if (!out) return 0;
    out[0] = 0;
    if (!xaddr) return 0;
    auto name = SessionName(xaddr, pidFlag, pidFlag ? ZRQV_GetCurrentProcessId() : 0);
    if (name) plat::FillField(std::span<char>(out, kSessionNameSize), *name);
    return 0;
  });
}

UTIL_API int MakeSessionInfo(const char* xaddr, char* out) { return MakeSessionInfoEx(xaddr, out, 1); }

UTIL_API void DeleteCacheFile(const char* xaddr, int option) {
  plat::GuardedVoid([&] { DeleteCacheFilePID(xaddr, option, 1); });
}

UTIL_API int SetCertLocation(const char* xaddr, int location) {
  return plat::Guarded(-1, [&] {
    char digits[16];
    int n = std::snprintf(digits, sizeof digits, "%d", location);
    // Deleted first, so that once the old file is gone a failing save makes GetCertLocation return
    // -1 instead of the former location.
    if (deleteCacheDataPID(xaddr, kLocationFile, 1) != 0) return -1;
    return saveCacheDataPID(xaddr, kLocationFile, reinterpret_cast<const unsigned char*>(digits), n, 1);
  });
}

UTIL_API int GetCertLocation(const char* xaddr, int* location) {
  return plat::Guarded(-1, [&] {
    tarvok::OwnedBin bin;
    if (!location || loadCacheDataPID(xaddr, kLocationFile, bin.get(), 1) != 0) return -1;
    *location = LocationFromText(bin.view());
    return 0;
  });
}

// The buffer passes to the caller, as bin has no owner here; it is toolkit memory and must be
// released as such. Both outputs stay unset on failure.
UTIL_API int loadCacheData(const char* xaddr, const char* name, unsigned char** data, unsigned* len) {
  return plat::Guarded(-1, [&] {
    if (!data || !len) return -1;
    KTO_BIN bin{};
    if (loadCacheDataPID(xaddr, name, &bin, 1) != 0) return -1;
    *data = bin.data;
    *len = bin.length;
    return 0;
  });
}
