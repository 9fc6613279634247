// The store functions behind the validator's store callbacks: certificates
// and revocation lists found in (and added to) the certificate store layout
// below each store root.
#include <tarvok/asn1.h>
#include <tarvok/bin.h>
#include <tarvok/certinfo.h>
#include <tarvok/constants.h>
#include <tarvok/errors.h>
#include <tarvok/io.h>
#include <tarvok/pvd.h>

#include <plat/fs.h>
#include <plat/guard.h>
#include <plat/registry.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "store/store_layout.h"

namespace tarvok::pvd {
namespace {

// Splits the root list at each bar and drops empty parts: "C:\a||D:\b" gives two roots, and null
// gives none. The order is kept and matters: Find searches in it, and Add writes to the first root
// only.
std::vector<std::string> Roots(const char* text) {
  std::vector<std::string> out;
  std::string_view s = text ? text : "";
  while (!s.empty()) {
    size_t bar = s.find('|');
    std::string_view part = s.substr(0, bar);
    if (!part.empty()) out.emplace_back(part);
    if (bar == std::string_view::npos) break;
    s.remove_prefix(bar + 1);
  }
  return out;
}

// The folders searched for a type, in order. An empty result marks a type the store does not keep,
// which Find turns into an argument error.
std::vector<std::string_view> Folders(int type) {
  switch (type) {
    case KTO_PVD_OBJ_CA_CERT: return {"ca", "root"};
    case KTO_PVD_OBJ_ROOT_CERT: return {"root"};
    case KTO_PVD_OBJ_CRL: case KTO_PVD_OBJ_ARL: return {"crl"};
    default: return {};
  }
}

bool IsList(int type) { return type == KTO_PVD_OBJ_CRL || type == KTO_PVD_OBJ_ARL; }

// The names of the files of a DN folder that may hold the object, cert.der first.
std::vector<std::string> Candidates(const std::string& folder, bool list) {
  // A DN folder holds one list under a fixed name, shared by CRLs and ARLs, so further copies can
  // come only from other roots.
  if (list) return {folder + "\\cert.crl"};
  // The same certificate may turn up twice, since Add writes it as cert.der and again under its
  // serial; the validator drops repeats by comparing bytes.
  std::vector<std::string> out{folder + "\\cert.der"};
  WIN32_FIND_DATAA data;
  HANDLE h = FindFirstFileA((folder + "\\cert_*.der").c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) return out;
  do out.push_back(folder + "\\" + data.cFileName);
  while (FindNextFileA(h, &data));
  FindClose(h);
  return out;
}

// A stored object is read within its own record: the DER header names the
// length, which must fit the bound of its kind (a certificate's, or the
// machine's setting for lists: HKLM\SOFTWARE\Brenmoor\Tarvok, MaxStoreListMB,
// a REG_DWORD, absent or 0: 64). A file that is no DER sequence, or claims
// more, costs its first bytes only.
constexpr size_t kStoredCertMax = size_t(64) << 10;

// The size limit in bytes. With the setting absent it is 64 << 20, or 67108864.
size_t StoredListMax() {
  HKEY key = 0;
  DWORD type = 0, value = 0, size = sizeof value;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenmoor\\Tarvok", 0, KEY_READ, &key) == ERROR_SUCCESS) {
    // The query may fail or find another type, so value is put back to 0, which selects the
    // default below.
    if (RegQueryValueExA(key, "MaxStoreListMB", nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof value)
      value = 0;
    RegCloseKey(key);
  }
  return size_t(value ? value : 64) << 20;
}

// ReadFile may return fewer bytes than asked, so the loop goes on until all have come. Reaching
// the end of the file early is a failure. Pieces of at most 1 MiB keep each request within a
// DWORD: 2.5 MiB takes at least three reads.
bool ReadExactly(HANDLE f, uint8_t* p, size_t n) {
  while (n > 0) {
    DWORD got = 0;
    const DWORD want = DWORD(std::min<size_t>(n, size_t(1) << 20));
    if (!ReadFile(f, p, want, &got, nullptr) || got == 0) return false;
    p += got;
    n -= got;
  }
  return true;
}

bool ReadStoredRecord(const std::string& path, size_t bound, OwnedBin& out) {
  // Sharing for reading only makes the open fail while another handle has the file open for
  // writing; Find then passes over the file.
  HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, 0);
  if (f == INVALID_HANDLE_VALUE) return false;
  // Closes the handle on every return below.
  struct Close {
    HANDLE h;
    ~Close() { CloseHandle(h); }
  } close{f};
  // Room for the tag, the first length byte and up to four more length bytes.
  uint8_t head[6];
  if (!ReadExactly(f, head, 2) || head[0] != 0x30) return false;
  size_t length = head[1], headLength = 2;
  // The high bit marks the long form, whose low seven bits count the length bytes. For 30 82 04
  // 10, n is 2, length becomes 0x0410 = 1040 and headLength 4, so the record is 1044 bytes.
  if (head[1] & 0x80) {
    const size_t n = head[1] & 0x7f;
    // Zero length bytes is BER's indefinite form, which DER does not allow.
    if (n == 0 || n > 4 || !ReadExactly(f, head + 2, n)) return false;
    length = 0;
    for (size_t i = 0; i < n; ++i) length = length << 8 | head[2 + i];
    headLength += n;
  }
  // length is tested alone first, so that the sum in the second test cannot wrap where size_t has
  // 32 bits. Both tests come before the allocation, so a header's claim cannot make it exceed the
  // bound.
  if (length > bound || headLength + length > bound) return false;
  std::vector<uint8_t> bytes(headLength + length);
  std::memcpy(bytes.data(), head, headLength);
  // Bytes after the record are never read, so a file with something appended still gives its first
  // record.
  if (!ReadExactly(f, bytes.data() + headLength, length)) return false;
  return out.Set(bytes) == 0;
}

// Without a key identifier every certificate matches; with one, a certificate that cannot be
// decoded does not. The comparison is exact text, so the caller must spell the identifier as
// KTO_ExtractCertInfo does.
bool KeyIdMatches(const OwnedBin& der, const char* keyId) {
  if (!keyId || !*keyId) return true;
  auto info = std::make_unique<KTO_CERT_INFO>();
  auto v = der.view();
  return KTO_ExtractCertInfo(0, nullptr, v.data(), int(v.size()), 1, info.get()) == 0 &&
         std::string_view(info->subjectKeyId) == keyId;
}

// Returns the index-th object that fits, counting across roots, then folders, then files. Callers
// step index up from 0 until the result is not 0. out is left alone unless an object is found.
// keyId has no effect on lists.
int Find(KTO_PVD_STORE_CTX* ctx, const char* name, int type, KTO_BIN* out, const char* keyId, int index) {
  if (!ctx || !name || !out || index < 0) return KTO_PVD_ERR_ARGUMENT;
  const int notFound = IsList(type) ? KTO_PVD_ERR_NO_CRL : KTO_PVD_ERR_NO_ISSUER;
  auto folders = Folders(type);
  if (folders.empty()) return KTO_PVD_ERR_ARGUMENT;
  auto hash = store::DnHash(name);
  if (!hash) return notFound;
  const size_t bound = IsList(type) ? StoredListMax() : kStoredCertMax;
  for (const auto& root : Roots(ctx->storeRoot)) {
    for (auto folder : folders) {
      for (const auto& file : Candidates(*store::Join({root, folder, *hash}, SIZE_MAX), IsList(type))) {
        OwnedBin bytes;
        // An unreadable file is skipped without using up an index, so it does not end a caller's
        // enumeration early.
        if (!ReadStoredRecord(file, bound, bytes) || bytes.view().empty()) continue;
        if (!IsList(type) && !KeyIdMatches(bytes, keyId)) continue;
        // Counts down over the matches: with index 1 the first match is passed over and the second
        // is returned.
        if (index-- > 0) continue;
        // Drops what out held before the new bytes are handed over to it.
        KTO_BIN_Reset(out);
        bytes.Release(out);
        return 0;
      }
    }
  }
  return notFound;
}

// Creates only the last part of the path, so the parent must already exist. A plain file of that
// name makes it fail.
bool EnsureDirectory(const std::string& path) {
  DWORD a = GetFileAttributesA(path.c_str());
  if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) return true;
  return CreateDirectoryA(path.c_str(), nullptr) != 0;
}

// Writes the object below the first root. Arguments and the object's encoding are checked before
// any directory or file is made.
int Add(KTO_PVD_STORE_CTX* ctx, int type, const char* name, const KTO_BIN* object, const char* serial) {
  if (!ctx || !name || !object || !object->data || !object->length) return KTO_PVD_ERR_ARGUMENT;
  // The serial becomes part of a file name below, so it must pass SafeName.
  if (serial && *serial && !store::SafeName(serial)) return KTO_PVD_ERR_ARGUMENT;
  auto roots = Roots(ctx->storeRoot);
  std::string_view typeDir = type == KTO_PVD_OBJ_ROOT_CERT ? "root" : type == KTO_PVD_OBJ_CA_CERT ? "ca"
                             : IsList(type)                 ? "crl"
                                                            : "";
  if (roots.empty() || typeDir.empty()) return KTO_PVD_ERR_ARGUMENT;
  void* pdu = nullptr;
  int pduType = IsList(type) ? KTO_PDU_CERTIFICATE_LIST : KTO_PDU_CERTIFICATE;
  // Decoded only to prove that the object is of the kind its folder holds; the result is freed at
  // once and the original bytes are what is stored.
  if (KTO_ASN_DecodePDU(&pdu, object, pduType) != 0) return KTO_PVD_ERR_DECODE;
  KTO_ASN_FreePDU(pdu, pduType);
  auto hash = store::DnHash(name);
  auto typeFolder = store::Join({roots[0], typeDir});
  auto folder = hash && typeFolder ? store::Join({*typeFolder, *hash}) : std::nullopt;
  if (!folder) return KTO_PVD_ERR_ARGUMENT;
  // Parents first, since EnsureDirectory makes one level at a time. The first root's own parent is
  // not created.
  if (!EnsureDirectory(*store::Join({roots[0]})) || !EnsureDirectory(*typeFolder) || !EnsureDirectory(*folder))
    return KTO_ERR_IO_WRITE;
  std::vector<std::string> files{IsList(type) ? "cert.crl" : "cert.der"};
  // cert.der is a single name per DN folder; the serial gives a certificate a file of its own
  // beside it, which Candidates finds by its cert_ prefix.
  if (!IsList(type) && serial && *serial) files.push_back("cert_" + std::string(serial) + ".der");
  for (const auto& f : files) {
    auto path = store::Join({*folder, f});
    if (!path) return KTO_PVD_ERR_ARGUMENT;
    if (int rc = KTO_File_WriteBin(path->c_str(), object)) return rc;
  }
  return 0;
}

}  // namespace
}  // namespace tarvok::pvd

// Gives the first match only; GetTrustObject reaches the later ones.
KTO_API int KTO_PVD_CertStore_GetObject(KTO_PVD_STORE_CTX* ctx, const char* name, int objectType, KTO_BIN* out,
                                        const char* keyId) {
  return plat::Guarded(KTO_PVD_ERR_MEMORY, [&] { return tarvok::pvd::Find(ctx, name, objectType, out, keyId, 0); });
}

KTO_API int KTO_PVD_CertStore_GetTrustObject(KTO_PVD_STORE_CTX* ctx, const char* name, int objectType, KTO_BIN* out,
                                             const char* keyId, int index) {
  return plat::Guarded(KTO_PVD_ERR_MEMORY, [&] {
    // Every copy is offered by index: a CA renewed under its name and key
    // sits beside its expired copy, and only the path builder can tell which holds.
    const bool several = objectType == KTO_PVD_OBJ_ROOT_CERT || objectType == KTO_PVD_OBJ_CA_CERT ||
                         tarvok::pvd::IsList(objectType);
    return tarvok::pvd::Find(ctx, name, objectType, out, keyId, several ? index : 0);
  });
}

// Takes the type before the name, the reverse of the two lookups above. An empty or null serial
// stores a certificate as cert.der alone.
KTO_API int KTO_PVD_CertStore_AddObject(KTO_PVD_STORE_CTX* ctx, int objectType, const char* name,
                                        const KTO_BIN* object, const char* serial) {
  return plat::Guarded(KTO_PVD_ERR_MEMORY, [&] { return tarvok::pvd::Add(ctx, objectType, name, object, serial); });
}
