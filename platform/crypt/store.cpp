// The user's system stores ("MY" and the like): one owner-only file per
// store holding its certificates in order with their key-provider links;
// certificate contexts, and the way from a certificate to its private key.
#include <fcntl.h>
#include <openssl/x509.h>
#include <plat/guard.h>
#include <plat/text.h>
#include <plat/handles.h>
#include <plat/hostio.h>
#include <plat/machine.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "crypt_internal.h"

namespace fs = std::filesystem;
using namespace plat;
using namespace plat::crypt;

namespace {

constexpr char kStoreMagic[4] = {'N', 'M', 'S', '1'};
// Counted in UTF-16 units. It must stay below 65536, because the store file keeps a name's length
// in 16 bits.
constexpr size_t kMaxName = 4096;

struct ProvLink {
  std::u16string container, provider;
  DWORD type = 0, flags = 0, spec = 0;
};
// An entry has no identifier of its own: the exact DER bytes serve to find the same certificate in
// the file, in an open store and in a context.
struct Entry {
  std::vector<uint8_t> der;
  std::optional<ProvLink> link;
  // The entry is marked and not erased because contexts remember their place by index; erasing
  // would shift the ones behind it. The mark exists in memory only and is not written to the file.
  bool deleted = false;  // removed while the store was open
};

// The entries are a private copy. What other processes or other open handles change in the file
// shows up only when the store is opened again.
struct StoreObject : KernelObject {
  fs::path file;
  std::vector<Entry> entries;  // as the store was when opened, with the changes made through it
  const char* kind() const override { return "crypt.store"; }
};

// The public structure handed to callers points into the vectors of this same object. It must
// therefore stay where it is on the heap, and the vectors must not be resized once those pointers
// are set.
struct CertCtx {
  CERT_CONTEXT pub{};
  CERT_INFO info{};
  std::vector<uint8_t> der, issuer, subject, serial;
  std::optional<ProvLink> link;
  // Starts at 1 for the caller who receives the context; duplicating adds one and freeing takes
  // one away.
  int refs = 1;
  fs::path file;                     // the store file it belongs to, if any
  // The weak pointer lets a store go away while its contexts live on. The file path is kept
  // separately, so a property set later still reaches the disk.
  std::weak_ptr<StoreObject> store;  // the open store it came from
  size_t index = 0;                  // its place in that store's entries
};

// Guards the map, the contexts in it and the entries of open stores. Ctx, NewCtx and Release do
// not lock, so their callers must hold it; the mutex is not recursive, so they must not take it
// again.
std::mutex g_mu;
std::map<const CERT_CONTEXT*, std::unique_ptr<CertCtx>> g_ctx;

// Looks the pointer up by its address without reading through it, so null or a pointer that is not
// in the map gives null.
CertCtx* Ctx(PCCERT_CONTEXT c) {
  auto it = g_ctx.find(c);
  return it == g_ctx.end() ? nullptr : it->second.get();
}

// ---- the store file ----
bool ReadU16Text(ByteReader& r, std::u16string& out) {
  // A name is stored as a 16-bit count of units followed by the units, without a terminator: "MY"
  // takes 6 bytes.
  uint16_t n = 0;
  if (!r.U16LE(n)) return false;
  out.clear();
  for (uint16_t i = 0; i < n; ++i) {
    uint16_t c = 0;
    if (!r.U16LE(c)) return false;
    out.push_back(char16_t(c));
  }
  return true;
}

// The store's entries, or nullopt for a file that is not a store we wrote:
// nothing is read from it, and nothing is written over it.
std::optional<std::vector<Entry>> ParseStore(ByteView bytes) {
  ByteReader r(bytes);
  std::vector<Entry> out;
  ByteView magic;
  uint32_t count = 0;
  if (!r.Bytes(4, magic) || !std::equal(magic.begin(), magic.end(), kStoreMagic) || !r.U32LE(count))
    return std::nullopt;
  // The count is not used to reserve memory. If it promises more entries than the file holds,
  // reading fails at the first one missing.
  for (uint32_t i = 0; i < count; ++i) {
    Entry e;
    uint32_t n = 0;
    ByteView der;
    uint8_t has = 0;
    // The size is checked against the limit before the bytes are taken. One bad entry rejects the
    // whole store, since the start of the next entry depends on this one's length.
    if (!r.U32LE(n) || n > kMaxCert || !r.Bytes(n, der) || !r.U8(has)) return std::nullopt;
    e.der.assign(der.begin(), der.end());
    if (has) {
      ProvLink l;
      if (!ReadU16Text(r, l.container) || !ReadU16Text(r, l.provider) || !r.U32LE(l.type) || !r.U32LE(l.flags) ||
          !r.U32LE(l.spec))
        return std::nullopt;
      e.link = std::move(l);
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Must write exactly the fields ParseStore reads, in the same order. One certificate of 500 bytes
// without a link gives 4 + 4 + 4 + 500 + 1 = 513 bytes.
std::vector<uint8_t> SerializeStore(const std::vector<Entry>& entries) {
  std::vector<uint8_t> out;
  ByteWriter w(out);
  w.Bytes(kStoreMagic, 4);
  w.U32LE(uint32_t(entries.size()));
  auto text = [&](const std::u16string& s) {
    // The cast loses nothing: names were either checked against kMaxName or read from a file with
    // a 16-bit count.
    w.U16LE(uint16_t(s.size()));
    for (char16_t c : s) w.U16LE(uint16_t(c));
  };
  for (const auto& e : entries) {
    w.U32LE(uint32_t(e.der.size()));
    w.Bytes(e.der);
    w.U8(e.link ? 1 : 0);
    if (!e.link) continue;
    text(e.link->container);
    text(e.link->provider);
    w.U32LE(e.link->type);
    w.U32LE(e.link->flags);
    w.U32LE(e.link->spec);
  }
  return out;
}

// The store's entries: none when it has no file yet; nullopt when its file is
// there but cannot be read or is not a store.
std::optional<std::vector<Entry>> LoadStore(const fs::path& file) {
  int e = 0;
  auto bytes = ReadHostFileChecked(file, &e);
  // Only ENOENT counts as an empty store. That lets EditStore create the file on the first
  // addition, while a file that failed to load is not overwritten.
  if (!bytes) return e == ENOENT ? std::optional<std::vector<Entry>>(std::vector<Entry>{}) : std::nullopt;
  return ParseStore(AsBytes(*bytes));
}

// How a change of the store file ended: done, refused by the change, or
// failed with the Windows code of what happened (a full disk is a full disk).
struct Edit {
  // A refusal carries no code, because its meaning depends on the caller: adding turns it into
  // CRYPT_E_EXISTS, deleting into CRYPT_E_NOT_FOUND.
  enum Kind { kDone, kRefused, kFailed } kind;
  DWORD error = 0;
  // TRUE when done; else the call fails with refused, or with the failure.
  BOOL Result(DWORD refused) const {
    if (kind == kDone) return TRUE;
    return Fail(kind == kRefused ? refused : error);
  }
};

// Changes the store file under an exclusive lock, so that two processes
// changing one store do not lose each other's work. A store that cannot be
// read, or could not be locked, is left as it is.
template <class F>
Edit EditStore(const fs::path& file, F&& change) {
  // The lock is a file beside the store, so it can be taken before the store exists. It is held
  // until return and spans the load, the change and the write; the change thus works on the
  // current file and not on an open store's older copy.
  HostFileLock lock(file.string() + ".lock");
  if (!lock.held()) return {Edit::kFailed, ERROR_ACCESS_DENIED};
  auto entries = LoadStore(file);
  if (!entries) return {Edit::kFailed, ERROR_ACCESS_DENIED};
  // When the change returns false nothing is written, even if it has already altered the entries.
  if (!change(*entries)) return {Edit::kRefused};
  // errno is read directly after the failed write, before another call can replace it.
  if (!WriteSecretFile(file, SerializeStore(*entries))) return {Edit::kFailed, ErrnoToWin(errno, IoStep::kWrite)};
  return {Edit::kDone};
}

// With a null buffer OpenSSL allocates the output itself, so it has to be released with
// OPENSSL_free. A name that cannot be encoded gives an empty vector.
std::vector<uint8_t> NameDer(const X509_NAME* n) {
  unsigned char* buf = nullptr;
  int len = i2d_X509_NAME(n, &buf);
  std::vector<uint8_t> out;
  if (len > 0) out.assign(buf, buf + len);
  OPENSSL_free(buf);
  return out;
}

// A new context over a certificate's DER, or null when it does not decode.
PCCERT_CONTEXT NewCtx(ByteView der, std::optional<ProvLink> link, const std::shared_ptr<StoreObject>& store,
                      size_t index) {
  if (der.empty() || der.size() > kMaxCert) return nullptr;
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, long(der.size()));
  // Decoding moves p past the bytes it used, so the comparison demands that the certificate fills
  // the input exactly: 500 bytes of certificate followed by 3 others are refused. X509_free
  // accepts the null of a failed decode.
  if (!x || size_t(p - der.data()) != der.size()) {
    X509_free(x);
    return nullptr;
  }
  auto c = std::make_unique<CertCtx>();
  c->der.assign(der.begin(), der.end());
  c->issuer = NameDer(X509_get_issuer_name(x));
  c->subject = NameDer(X509_get_subject_name(x));
  // The serial number is stored with its lowest byte first, as Windows integer blobs are: 0x0102
  // becomes 02 01. CertCompareCertificate compares these bytes directly.
  BIGNUM* sn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  if (sn) {
    c->serial.resize(size_t(BN_num_bytes(sn)));
    BN_bn2lebinpad(sn, c->serial.data(), int(c->serial.size()));
    BN_free(sn);
  }
  c->info.dwVersion = DWORD(X509_get_version(x));
  X509_free(x);
  // The pointers are set once the vectors have their final content. Moving the unique_ptr into the
  // map later does not move the object, so they stay valid.
  c->info.SerialNumber = {DWORD(c->serial.size()), c->serial.data()};
  c->info.Issuer = {DWORD(c->issuer.size()), c->issuer.data()};
  c->info.Subject = {DWORD(c->subject.size()), c->subject.data()};
  c->pub.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  c->pub.pbCertEncoded = c->der.data();
  c->pub.cbCertEncoded = DWORD(c->der.size());
  c->pub.pCertInfo = &c->info;
  c->link = std::move(link);
  // A context made from bare DER skips this and keeps an empty file path, which is how setting a
  // property and deleting tell that it belongs to no store.
  if (store) {
    c->store = store;
    c->file = store->file;
    c->index = index;
  }
  PCCERT_CONTEXT pub = &c->pub;
  g_ctx.emplace(pub, std::move(c));
  return pub;
}

// A store handle is an ordinary handle number carried in a pointer type; casting it back lets the
// common lookup check that it really names a store.
std::shared_ptr<StoreObject> StoreOf(HCERTSTORE s) {
  auto h = HANDLE(reinterpret_cast<uintptr_t>(s));
  return Lookup<StoreObject>(h, ERROR_INVALID_HANDLE);
}

// Drops one reference, and the last one destroys the context along with all the memory its public
// structure points to. An unknown or null pointer is ignored.
void Release(PCCERT_CONTEXT c) {
  auto it = g_ctx.find(c);
  if (it != g_ctx.end() && --it->second->refs <= 0) g_ctx.erase(it);
}

}  // namespace

CRYPT_API HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV, LPCSTR name) {
  return Guarded<HCERTSTORE>(nullptr, [&]() -> HCERTSTORE {
    std::string n = name ? name : "";
    // The name becomes part of a file name, so only 1 to 32 ASCII letters are allowed, which
    // excludes separators and dots. Upper-casing follows, so "My" and "MY" both open MY.sto.
    bool letters = !n.empty() && n.size() <= 32 &&
                   std::all_of(n.begin(), n.end(), [](char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'); });
    if (!letters) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    for (auto& ch : n) ch = char(toupper((unsigned char)ch));
    auto s = std::make_shared<StoreObject>();
    fs::path dir = MachineRoot() / "crypt" / "stores";
    std::error_code ec;
    fs::create_directories(dir, ec);
    s->file = dir / (n + ".sto");
    // A store file that cannot be read opens as an empty store. Changes made through it do not
    // overwrite that file, because EditStore loads it again and stops with ERROR_ACCESS_DENIED.
    s->entries = LoadStore(s->file).value_or(std::vector<Entry>{});
    PLAT_TRACE("crypt", "CertOpenSystemStore \"%s\": %zu certificates", n.c_str(), s->entries.size());
    return reinterpret_cast<HCERTSTORE>(uintptr_t(AllocHandle(s)));
  });
}

CRYPT_API BOOL CertCloseStore(HCERTSTORE store, DWORD) {
  return Guarded<BOOL>(FALSE, [&]() -> BOOL {
    if (!store) return TRUE;
    // Contexts obtained from the store are not freed here; the map owns them until each is
    // released.
    if (!StoreOf(store)) return FALSE;
    ReleaseHandle(HANDLE(reinterpret_cast<uintptr_t>(store)));
    return TRUE;
  });
}

CRYPT_API PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT prev) {
  return Guarded<PCCERT_CONTEXT>(nullptr, [&]() -> PCCERT_CONTEXT {
    auto s = StoreOf(store);
    std::lock_guard<std::mutex> lock(g_mu);
    size_t i = 0;
    if (prev) {
      CertCtx* c = Ctx(prev);
      // The previous context must come from this very store; otherwise the call fails and that
      // context is not released. If the handle is dead and the context's store is gone too, both
      // sides are null, and the context is still released before null is returned.
      if (!c || c->store.lock() != s) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
      }
      // The index is taken before the release, which may destroy the context. The caller hands
      // each result back in and must not use it afterwards.
      i = c->index + 1;
      Release(prev);
    }
    if (!s) return nullptr;
    for (; i < s->entries.size(); ++i) {
      const Entry& e = s->entries[i];
      if (e.deleted) continue;
      // An entry that does not decode is passed over like a deleted one, so it does not end the
      // enumeration.
      if (PCCERT_CONTEXT c = NewCtx(e.der, e.link, s, i)) {
        const_cast<CERT_CONTEXT*>(c)->hCertStore = store;
        return c;
      }
    }
    SetLastError(CRYPT_E_NOT_FOUND);
    return nullptr;
  });
}

CRYPT_API PCCERT_CONTEXT CertCreateCertificateContext(DWORD, const BYTE* der, DWORD length) {
  return Guarded<PCCERT_CONTEXT>(nullptr, [&]() -> PCCERT_CONTEXT {
    if (!der) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    // NewCtx adds to the shared map, so the lock is needed even though no store is involved.
    std::lock_guard<std::mutex> lock(g_mu);
    PCCERT_CONTEXT c = NewCtx(ByteView(der, length), std::nullopt, nullptr, 0);
    if (!c) SetLastError(CRYPT_E_ASN1_BADTAG);
    return c;
  });
}

CRYPT_API PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT ctx) {
  return Guarded<PCCERT_CONTEXT>(nullptr, [&]() -> PCCERT_CONTEXT {
    std::lock_guard<std::mutex> lock(g_mu);
    CertCtx* c = Ctx(ctx);
    if (!c) return nullptr;
    // The same pointer is returned with one more reference, so each duplicate needs its own call
    // to free it.
    ++c->refs;
    return ctx;
  });
}

CRYPT_API BOOL CertFreeCertificateContext(PCCERT_CONTEXT ctx) {
  return Guarded<BOOL>(FALSE, [&]() -> BOOL {
    std::lock_guard<std::mutex> lock(g_mu);
    // Unknown and null pointers are ignored by Release, so the call reports TRUE for them too.
    Release(ctx);
    return TRUE;
  });
}

CRYPT_API BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT ctx, DWORD prop, DWORD, const void* data) {
  return Guarded<BOOL>(FALSE, [&]() -> BOOL {
    std::lock_guard<std::mutex> lock(g_mu);
    CertCtx* c = Ctx(ctx);
    if (!c) return Fail(ERROR_INVALID_PARAMETER);
    if (prop != CERT_KEY_PROV_INFO_PROP_ID) return Fail(ERROR_NOT_SUPPORTED);
    std::optional<ProvLink> link;
    // Null data removes the link: the empty optional is then what gets stored everywhere below.
    if (data) {
      auto* info = static_cast<const CRYPT_KEY_PROV_INFO*>(data);
      // A null name becomes an empty one. For the provider, that later selects the default
      // provider in CryptAcquireCertificatePrivateKey.
      auto text = [](LPCWSTR w) {
        std::u16string s = w ? std::u16string(w) : std::u16string();
        return s;
      };
      ProvLink l{text(info->pwszContainerName), text(info->pwszProvName), info->dwProvType, info->dwFlags, info->dwKeySpec};
      if (l.container.size() > kMaxName || l.provider.size() > kMaxName) return Fail(ERROR_INVALID_PARAMETER);
      link = std::move(l);
    }
    // The link is held in up to three places: this context, the entry of the open store and the
    // file. Other contexts on the same certificate keep the copy they were made with.
    c->link = link;
    if (c->file.empty()) return TRUE;
    // A context of a store keeps its properties in the store.
    auto s = c->store.lock();
    if (s && c->index < s->entries.size()) s->entries[c->index].link = link;
    // All entries with the same bytes are updated, since CERT_STORE_ADD_ALWAYS can leave several.
    // The change always returns true, so the error passed to Result is not used and a failure
    // reports its own code.
    return EditStore(c->file, [&](std::vector<Entry>& entries) {
      for (auto& e : entries)
        if (e.der == c->der) e.link = link;
      return true;
    }).Result(ERROR_ACCESS_DENIED);
  });
}

CRYPT_API BOOL CertAddCertificateContextToStore(HCERTSTORE store, PCCERT_CONTEXT ctx, DWORD disposition,
                                                PCCERT_CONTEXT* added) {
  return Guarded<BOOL>(FALSE, [&]() -> BOOL {
    if (added) *added = nullptr;
    auto s = StoreOf(store);
    if (!s) return FALSE;
    std::lock_guard<std::mutex> lock(g_mu);
    CertCtx* c = Ctx(ctx);
    if (!c) return Fail(ERROR_INVALID_PARAMETER);
    if (disposition < CERT_STORE_ADD_NEW || disposition > CERT_STORE_ADD_ALWAYS) return Fail(ERROR_INVALID_PARAMETER);
    bool exists = false, use_existing = false;
    // This is the link that the open store and the new context receive: the context's own, or the
    // stored entry's when the existing certificate is to be used.
    std::optional<ProvLink> link = c->link;
    Edit done = EditStore(s->file, [&](std::vector<Entry>& entries) {
      auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.der == c->der; });
      exists = it != entries.end();
      // The only refusal in this change, which is why Result below is given CRYPT_E_EXISTS.
      if (exists && disposition == CERT_STORE_ADD_NEW) return false;
      if (exists && disposition == CERT_STORE_ADD_USE_EXISTING) {
        use_existing = true;
        link = it->link;
        return true;
      }
      // The certificate bytes are equal already, so replacing means exchanging the link.
      // Everything else that gets here, a new certificate or CERT_STORE_ADD_ALWAYS, is appended.
      if (exists && disposition == CERT_STORE_ADD_REPLACE_EXISTING) it->link = c->link;
      else entries.push_back({c->der, c->link, false});
      return true;
    });
    if (done.kind != Edit::kDone) return done.Result(CRYPT_E_EXISTS);
    // The open store sees its own change.
    size_t index = s->entries.size();
    for (size_t i = 0; i < s->entries.size(); ++i)
      if (!s->entries[i].deleted && s->entries[i].der == c->der && disposition != CERT_STORE_ADD_ALWAYS) index = i;
    if (index == s->entries.size()) s->entries.push_back({c->der, link, false});
    else s->entries[index].link = link;
    (void)use_existing;
    if (added) {
      *added = NewCtx(c->der, link, s, index);
      if (*added) const_cast<CERT_CONTEXT*>(*added)->hCertStore = store;
    }
    return TRUE;
  });
}

CRYPT_API BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT ctx) {
  return Guarded<BOOL>(FALSE, [&]() -> BOOL {
    std::lock_guard<std::mutex> lock(g_mu);
    CertCtx* c = Ctx(ctx);
    if (!c) return Fail(ERROR_INVALID_PARAMETER);
    // Path and bytes are copied because the release below may destroy the context they belong to,
    // and the file is edited after that.
    fs::path file = c->file;
    std::vector<uint8_t> der = c->der;
    if (auto s = c->store.lock())
      if (c->index < s->entries.size()) s->entries[c->index].deleted = true;
    Release(ctx);  // freed whatever the outcome
    if (file.empty()) return Fail(ERROR_INVALID_PARAMETER);
    Edit done = EditStore(file, [&](std::vector<Entry>& entries) {
      // Removes the first entry with these bytes, so further copies of the same certificate stay
      // in the file. If another process has removed it already, the result is CRYPT_E_NOT_FOUND.
      auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.der == der; });
      if (it == entries.end()) return false;
      entries.erase(it);
      return true;
    });
    return done.Result(CRYPT_E_NOT_FOUND);
  });
}

// Two certificates count as the same when issuer and serial number match; the rest is not looked
// at. It works on the caller's structures alone and so takes no lock.
CRYPT_API BOOL CertCompareCertificate(DWORD, PCERT_INFO a, PCERT_INFO b) {
  if (!a || !b) return FALSE;
  auto same = [](const CRYPT_INTEGER_BLOB& x, const CRYPT_INTEGER_BLOB& y) {
    // Equal zero lengths match without calling memcmp, whose pointers must not be null even for no
    // bytes.
    return x.cbData == y.cbData && (x.cbData == 0 || std::memcmp(x.pbData, y.pbData, x.cbData) == 0);
  };
  return same(a->Issuer, b->Issuer) && same(a->SerialNumber, b->SerialNumber);
}

// The encoded names are compared byte for byte, so two names that differ only in letter case or
// string type are unequal.
CRYPT_API BOOL CertCompareCertificateName(DWORD, CERT_NAME_BLOB* a, CERT_NAME_BLOB* b) {
  if (!a || !b) return FALSE;
  return a->cbData == b->cbData && (a->cbData == 0 || std::memcmp(a->pbData, b->pbData, a->cbData) == 0);
}

CRYPT_API DWORD CertGetNameStringA(PCCERT_CONTEXT ctx, DWORD type, DWORD, void*, LPSTR out, DWORD outLength) {
  return Guarded<DWORD>(0, [&]() -> DWORD {
    std::string name;
    {
      std::lock_guard<std::mutex> lock(g_mu);
      CertCtx* c = Ctx(ctx);
      // An unknown context or another name type leaves the name empty, and the call then returns
      // 1, the length of the terminating zero alone.
      if (c && type == CERT_NAME_SIMPLE_DISPLAY_TYPE) {
        const unsigned char* p = c->der.data();
        X509* x = d2i_X509(nullptr, &p, long(c->der.size()));
        X509_NAME* subject = x ? X509_get_subject_name(x) : nullptr;
        // The attributes are tried in this order and the first one present ends the search, even
        // if its text cannot be converted. A certificate with both a common name and an
        // organization thus shows the common name.
        for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
          int at = subject ? X509_NAME_get_index_by_NID(subject, nid, -1) : -1;
          if (at < 0) continue;
          unsigned char* utf8 = nullptr;
          int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
          if (n >= 0) name = Utf8ToAnsi(std::string_view(reinterpret_cast<char*>(utf8), size_t(n)));
          OPENSSL_free(utf8);
          break;
        }
        X509_free(x);
      }
    }
    // Without a buffer the full size is returned, terminator included: 4 for "Kim".
    if (!out || outLength == 0) return DWORD(name.size() + 1);
    // A longer name is cut to fit and still terminated: "Alice" with room for 4 gives "Ali" and
    // the return value 4.
    size_t n = std::min<size_t>(name.size(), outLength - 1);
    std::memcpy(out, name.data(), n);
    out[n] = 0;
    return DWORD(n + 1);
  });
}

CRYPT_API BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT ctx, DWORD, void*, HCRYPTPROV* prov, DWORD* keySpec,
                                                 BOOL* callerFree) {
  return Guarded<BOOL>(FALSE, [&]() -> BOOL {
    if (!prov) return Fail(ERROR_INVALID_PARAMETER);
    *prov = 0;
    std::optional<ProvLink> link;
    {
      // The link is copied under the lock and used after it is released, so the file work of
      // opening the container does not hold up other certificate calls, and the context may be
      // freed meanwhile.
      std::lock_guard<std::mutex> lock(g_mu);
      CertCtx* c = Ctx(ctx);
      if (!c) return Fail(ERROR_INVALID_PARAMETER);
      link = c->link;
    }
    if (!link) return Fail(CRYPT_E_NO_KEY_PROPERTY);
    std::string container = Utf16ToAnsi(link->container), provider = Utf16ToAnsi(link->provider);
    // The flags passed are 0, so an existing key set is opened and a missing one is not created.
    // The error set by CryptAcquireContextA is left for the caller.
    if (!CryptAcquireContextA(prov, container.c_str(), provider.empty() ? nullptr : provider.c_str(), link->type, 0))
      return FALSE;
    if (keySpec) *keySpec = link->spec;
    // Each call opens a new provider handle and keeps no copy of it, so the caller has to release
    // it.
    if (callerFree) *callerFree = TRUE;
    return TRUE;
  });
}
