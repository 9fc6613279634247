// Providers and key containers: CryptEnumProviders, CryptAcquireContext,
// provider parameters and random bytes.
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <plat/guard.h>
#include <plat/registry.h>
#include <plat/text.h>
#include <plat/handles.h>
#include <plat/machine.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "crypt_internal.h"

namespace fs = std::filesystem;

namespace plat::crypt {
namespace {

// The software stand-ins for the providers the system names; the card
// providers keep their keys in files like the others.
const ProviderInfo kBuiltIn[] = {
    {MS_DEF_PROV_A, false},
    {MS_ENHANCED_PROV_A, true},
    {"Shinhwa Smart Card CSP v2.5", false},
    {"Keycorp CSP", false},
};
constexpr char kProviderKey[] = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider";
constexpr size_t kMaxContainerName = 4096;

// Writes two lowercase digits per byte, high half first: 0x0a becomes "0a", and 16 bytes become 32
// characters.
std::string Hex(const uint8_t* p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// The size passed in limits the read to the four bytes of v, and the type test drops values of
// another kind. A missing value gives nullopt, which callers can tell from a stored 0.
std::optional<DWORD> RegDword(HKEY key, const char* name) {
  DWORD type = 0, v = 0, n = sizeof v;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &n) != ERROR_SUCCESS || type != REG_DWORD)
    return std::nullopt;
  return v;
}

}  // namespace

// Built-in providers come first, followed by the registry's in enumeration order. The list is
// built anew on each call, so a registry change shows at once and can shift the indexes
// CryptEnumProvidersA uses.
std::vector<ProviderInfo> Providers() {
  std::vector<ProviderInfo> all(std::begin(kBuiltIn), std::end(kBuiltIn));
  HKEY root = 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProviderKey, 0, KEY_READ, &root) == ERROR_SUCCESS) {
    char name[256];
    for (DWORD i = 0;; ++i) {
      // RegEnumKeyExA replaces n with the length of the name it found, so the full buffer size
      // must be set again each round.
      DWORD n = sizeof name;
      if (RegEnumKeyExA(root, i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      HKEY sub = 0;
      if (RegOpenKeyExA(root, name, 0, KEY_READ, &sub) != ERROR_SUCCESS) continue;
      auto type = RegDword(sub, "Type");
      auto sha2 = RegDword(sub, "SHA2");
      RegCloseKey(sub);
      // A missing Type is nullopt and compares unequal, so such a key is skipped like one of
      // another type.
      if (type != DWORD{PROV_RSA_FULL}) continue;
      bool known = false;
      // Names are compared without regard to case against all entries gathered so far. The earlier
      // one stays, so a registry key named like a built-in provider does not change that
      // provider's flag.
      for (const auto& p : all) known = known || CompareNoCase(p.name, name) == 0;
      if (!known) all.push_back({name, sha2.value_or(0) != 0});
    }
    RegCloseKey(root);
  }
  return all;
}

// Returns a copy, because the list it searches lives only for the duration of the loop.
std::optional<ProviderInfo> FindProvider(std::string_view name) {
  for (auto& p : Providers())
    if (CompareNoCase(p.name, name) == 0) return p;
  return std::nullopt;
}

// The name is case-folded before hashing, so spellings that differ only in case share one folder.
// Changing the folding or the digest would leave existing containers in a folder that is no longer
// looked at. The folder is created as a side effect.
fs::path KeyFolder(const ProviderInfo& p) {
  // The provider's name chooses its folder through a digest: never a path.
  std::string folded = FoldCase(p.name);
  uint8_t md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(folded.data()), folded.size(), md);
  // The first 16 of the 32 digest bytes are used, which gives a folder name of 32 hex digits.
  fs::path dir = MachineRoot() / "crypt" / "keys" / Hex(md, 16);
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Walks upwards and closes the digest folder, then "keys", then "crypt" to other users, stopping
  // before the machine root itself. New directories get their mode from the process umask, so it
  // is set explicitly.
  for (fs::path d = dir; d != MachineRoot() && !d.empty(); d = d.parent_path()) chmod(d.c_str(), 0700);
  return dir;
}

// Tells whether the machine's settings list this call as one that must fail. The match is exact,
// so the string must be spelled as in the list.
bool FailsHere(const char* call) {
  const auto& failing = Machine().failing_exports;
  return std::find(failing.begin(), failing.end(), call) != failing.end();
}

// The size protocol shared by the calls that return data. A null buffer asks for the size and
// succeeds; a short one gets ERROR_MORE_DATA and the size needed, with nothing copied. For a
// 5-byte value and *length 3, *length becomes 5 and the buffer stays as it was.
BOOL PutBytes(ByteView v, BYTE* out, DWORD* length) {
  if (!length) return Fail(ERROR_INVALID_PARAMETER);
  if (!out) {
    *length = DWORD(v.size());
    return TRUE;
  }
  if (*length < v.size()) {
    *length = DWORD(v.size());
    return Fail(ERROR_MORE_DATA);
  }
  if (!v.empty()) std::memcpy(out, v.data(), v.size());
  *length = DWORD(v.size());
  return TRUE;
}

}  // namespace plat::crypt

using namespace plat;
using namespace plat::crypt;

CRYPT_API BOOL CryptEnumProvidersA(DWORD index, DWORD* reserved, DWORD flags, DWORD* provType, LPSTR name,
                                   DWORD* nameLength) {
  return Guarded<BOOL>(FALSE, [&]() -> BOOL {
    if (reserved || flags) return Fail(ERROR_INVALID_PARAMETER);
    auto all = Providers();
    // Callers count up from 0 until this error, which marks the end of the list.
    if (index >= all.size()) return Fail(ERROR_NO_MORE_ITEMS);
    if (provType) *provType = PROV_RSA_FULL;
    const std::string& n = all[index].name;
    // The length includes the terminating zero, so a size query returns what the caller has to
    // allocate for the string.
    return PutBytes(ByteView(reinterpret_cast<const uint8_t*>(n.c_str()), n.size() + 1), reinterpret_cast<BYTE*>(name),
                    nameLength);
  });
}

CRYPT_API BOOL CryptAcquireContextA(HCRYPTPROV* out, LPCSTR container, LPCSTR provider, DWORD provType, DWORD flags) {
  return Guarded<BOOL>(FALSE, [&]() -> BOOL {
    if (!out) return Fail(ERROR_INVALID_PARAMETER);
    *out = 0;
    constexpr DWORD kKnown = CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET | CRYPT_MACHINE_KEYSET | CRYPT_SILENT;
    if (flags & ~kKnown) return Fail(NTE_BAD_FLAGS);
    if (provType != PROV_RSA_FULL) return Fail(NTE_BAD_PROV_TYPE);
    // A null provider selects the default one. An empty string is not replaced and is looked up as
    // it stands.
    auto info = FindProvider(provider ? provider : MS_DEF_PROV_A);
    if (!info) return Fail(NTE_KEYSET_NOT_DEF);
    auto obj = std::make_shared<ProvObject>();
    obj->info = *info;
    obj->folder = KeyFolder(*info);
    // These three bits exclude each other. CRYPT_VERIFYCONTEXT alone is handled first and ignores
    // the container name; two together, such as CRYPT_VERIFYCONTEXT with CRYPT_NEWKEYSET, match no
    // single mode and end in NTE_BAD_FLAGS. The other two known flags are accepted without effect
    // here.
    const DWORD mode = flags & (CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET);
    PLAT_TRACE("crypt", "CryptAcquireContext \"%s\" flags %#x", info->name.c_str(), flags);
    if (mode == CRYPT_VERIFYCONTEXT) {
      obj->ephemeral = true;
      *out = AllocHandle(obj);
      return TRUE;
    }
    if (mode != 0 && mode != CRYPT_NEWKEYSET && mode != CRYPT_DELETEKEYSET) return Fail(NTE_BAD_FLAGS);
    // The empty name opens the provider without a container (enumeration);
    // no name at all is the user's default container.
    if (container && !*container) {
      if (mode != 0) return Fail(NTE_BAD_KEYSET_PARAM);
      *out = AllocHandle(obj);
      return TRUE;
    }
    std::string name = container ? container : Machine().user;
    if (name.size() > kMaxContainerName) return Fail(NTE_BAD_KEYSET_PARAM);
    // Looking for the key set and making or deleting it is one step for every
    // process of the machine: a key set another process makes meanwhile is
    // never replaced by an empty one.
    std::optional<HostFileLock> lock;
    // Plain opening takes no lock. For making and deleting, the lock variable lives until the
    // function returns, so it covers the load below as well as the save or delete.
    if (mode != 0 && !lock.emplace(ContainersLockFile()).held()) return Fail(NTE_FAIL);
    ContainerRead read;
    // Besides the result, the load fills in read, which tells an absent container from one that is
    // there but unusable. Creation depends on that state, and opening and deleting take their
    // error code from it.
    const bool opened = LoadContainer(obj->folder, name, &read).has_value();
    if (mode == CRYPT_NEWKEYSET) {
      // Any file under the name is a key set, also one that cannot be read or
      // parsed: as on Windows it answers NTE_EXISTS and is never replaced.
      if (read.state != ContainerRead::kNone) return Fail(NTE_EXISTS);
      // A new key set is saved at once with only its name filled in, so it exists on disk before
      // the caller generates a key.
      Container c;
      c.name = name;
      if (!SaveContainer(obj->folder, c)) return Fail(NTE_FAIL);
    } else if (!opened) {
      return Fail(read.Error());
    } else if (mode == CRYPT_DELETEKEYSET) {
      if (!DeleteContainer(obj->folder, name)) return Fail(NTE_BAD_KEYSET);
      // Deletion succeeds without a handle: *out stays 0 and there is nothing to release.
      return TRUE;
    }
    // Only a handle opened on a named or default container gets this field. For the others it
    // stays unset, and PP_CONTAINER answers NTE_BAD_KEYSET.
    obj->container = name;
    *out = AllocHandle(obj);
    return TRUE;
  });
}

CRYPT_API BOOL CryptReleaseContext(HCRYPTPROV prov, DWORD flags) {
  return Guarded<BOOL>(FALSE, [&]() -> BOOL {
    // Looking the handle up as a provider first keeps a handle of another kind from being released
    // here. With nonzero flags the provider stays open.
    if (!Lookup<ProvObject>(prov, ERROR_INVALID_HANDLE)) return FALSE;
    if (flags) return Fail(NTE_BAD_FLAGS);
    ReleaseHandle(prov);
    return TRUE;
  });
}

CRYPT_API BOOL CryptGetProvParam(HCRYPTPROV prov, DWORD param, BYTE* data, DWORD* length, DWORD flags) {
  return Guarded<BOOL>(FALSE, [&]() -> BOOL {
    auto p = Lookup<ProvObject>(prov, ERROR_INVALID_HANDLE);
    if (!p) return FALSE;
    auto text = [&](const std::string& s) {
      return PutBytes(ByteView(reinterpret_cast<const uint8_t*>(s.c_str()), s.size() + 1), data, length);
    };
    switch (param) {
      case PP_NAME:
        return text(p->info.name);
      case PP_PROVTYPE: {
        DWORD t = PROV_RSA_FULL;
        return PutBytes(ByteView(reinterpret_cast<const uint8_t*>(&t), sizeof t), data, length);
      }
      case PP_CONTAINER:
        if (!p->container) return Fail(NTE_BAD_KEYSET);
        return text(*p->container);
      case PP_ENUMCONTAINERS: {
        // CRYPT_FIRST takes a snapshot of the names and rewinds. The position is kept in the
        // provider object, so everyone using this handle shares one enumeration, and without a
        // first CRYPT_FIRST the list is empty.
        if (flags & CRYPT_FIRST) {
          p->listing = ListContainers(p->folder);
          p->next = 0;
        }
        if (p->next >= p->listing.size()) return Fail(ERROR_NO_MORE_ITEMS);
        BOOL ok = text(p->listing[p->next]);
        // The position moves on only when a name was really copied. A size query or a buffer that
        // is too small therefore meets the same name again on the next call.
        if (ok && data) ++p->next;
        return ok;
      }
      default:
        return Fail(NTE_BAD_TYPE);
    }
  });
}

CRYPT_API BOOL CryptGenRandom(HCRYPTPROV prov, DWORD length, BYTE* buffer) {
  return Guarded<BOOL>(FALSE, [&]() -> BOOL {
    if (!Lookup<ProvObject>(prov, ERROR_INVALID_HANDLE)) return FALSE;
    if (FailsHere("CryptGenRandom")) return Fail(NTE_FAIL);
    if (length && !buffer) return Fail(ERROR_INVALID_PARAMETER);
    // A length of 0 succeeds without touching the buffer, which may then be null.
    if (length && RAND_bytes(buffer, int(length)) != 1) return Fail(NTE_FAIL);
    return TRUE;
  });
}
