// Shared inside the crypt service: providers, key containers on disk, the
// objects behind provider, key and hash handles.
#pragma once
#include <openssl/evp.h>
#include <plat/bytes.h>
#include <plat/crypt.h>
#include <plat/secure.h>
#include <plat/trace.h>
#include <plat/handles.h>
#include <plat/hostio.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#define CRYPT_API extern "C" __attribute__((visibility("default")))

namespace plat::crypt {

// ---- providers ----
struct ProviderInfo {
  std::string name;
  bool sha2 = false;  // an enhanced provider: SHA-2 hashes too
};
// Every provider of the machine: the built-in ones and those its registry adds.
std::vector<ProviderInfo> Providers();
std::optional<ProviderInfo> FindProvider(std::string_view name);
// The folder of a provider's key containers (created on demand, 0700).
std::filesystem::path KeyFolder(const ProviderInfo& p);

// ---- key containers ----
struct KeySlot {
  bool present = false;
  bool exportable = false;
  SecureBytes key;           // the key as a PRIVATEKEYBLOB
  std::vector<uint8_t> cert; // KP_CERTIFICATE
  std::vector<uint8_t> vid;  // KP_VID_RANDOM, at most 20 bytes
};
struct Container {
  std::string name;      // as the caller gave it (code-page text)
  uint64_t created = 0;  // enumeration order
  KeySlot slots[2];      // [0] AT_KEYEXCHANGE, [1] AT_SIGNATURE
  KeySlot& slot(DWORD spec) { return slots[spec == AT_SIGNATURE ? 1 : 0]; }
};
constexpr size_t kMaxVid = 20;
// The largest certificate a key or the store holds.
constexpr size_t kMaxCert = 64 * 1024;

// What opening a container found besides the container itself: no file under
// that name; or a file there that cannot be read (error: its errno) or is not
// that container. Only kNone is a container that does not exist.
struct ContainerRead {
  enum State { kFound, kNone, kUnreadable, kUnparsable } state = kFound;
  int error = 0;
  // Why the container cannot be opened, as CryptoAPI reports it: a missing key
  // set, access denied, or a key set that is there but damaged.
  DWORD Error() const {
    if (state == kNone) return NTE_BAD_KEYSET;
    if (state == kUnreadable && ErrnoToWin(error, IoStep::kRead) == ERROR_ACCESS_DENIED) return ERROR_ACCESS_DENIED;
    return NTE_KEYSET_ENTRY_BAD;
  }
};
// The container stored under that name, or nullopt with *read telling why.
std::optional<Container> LoadContainer(const std::filesystem::path& folder, std::string_view name,
                                       ContainerRead* read = nullptr);
// Writes the container whole (owner-only file, atomic replace).
bool SaveContainer(const std::filesystem::path& folder, const Container& c);
bool DeleteContainer(const std::filesystem::path& folder, std::string_view name);
// The lock file (for HostFileLock) of the machine root's key containers, held
// around every read-modify-write of one (a key put into a slot, a key
// parameter set, a key set made or deleted after looking for it): two
// processes that change one container at once would otherwise each write back
// what they read, and the later write would lose the other's key.
std::filesystem::path ContainersLockFile();
// Changes the named container under that lock: read, change, written whole.
// 0, or the failure: NTE_BAD_KEYSET when it cannot be read (or change refuses
// it, with change's own code), NTE_FAIL when the lock cannot be taken or the
// container cannot be written.
DWORD EditContainer(const std::filesystem::path& folder, std::string_view name,
                    const std::function<DWORD(Container&)>& change);
// Names of the containers in the order they were made.
std::vector<std::string> ListContainers(const std::filesystem::path& folder);
// Parses and builds the file; the container's own name never reaches a path.
std::optional<Container> ParseContainer(ByteView bytes);
SecureBytes SerializeContainer(const Container& c);
// Writes bytes to p with mode 0600 through a temporary file and a rename;
// false with errno set when it could not.
bool WriteSecretFile(const std::filesystem::path& p, ByteView bytes);

// ---- handle objects ----
struct EvpKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using EvpKey = std::unique_ptr<EVP_PKEY, EvpKeyFree>;

struct ProvObject : KernelObject {
  ProviderInfo info;
  std::filesystem::path folder;
  std::optional<std::string> container;  // none: a verify context or the bare provider
  bool ephemeral = false;                // CRYPT_VERIFYCONTEXT: keys live in memory only
  std::vector<std::string> listing;      // PP_ENUMCONTAINERS in progress
  size_t next = 0;
  const char* kind() const override { return "crypt.provider"; }
};

struct KeyObject : KernelObject {
  std::shared_ptr<ProvObject> prov;
  DWORD spec = 0;           // AT_KEYEXCHANGE or AT_SIGNATURE; 0 for an imported public key
  bool persisted = false;   // lives in the provider's container
  bool exportable = false;
  bool has_private = false;
  EvpKey pkey;
  std::vector<uint8_t> cert, vid;  // of keys that live in memory only
  const char* kind() const override { return "crypt.key"; }
};

struct HashObject : KernelObject {
  std::shared_ptr<ProvObject> prov;
  ALG_ID alg = 0;
  EVP_MD_CTX* md = nullptr;
  bool done = false;           // value taken or set: no more data
  std::vector<uint8_t> value;  // once done
  ~HashObject() override { EVP_MD_CTX_free(md); }
  const char* kind() const override { return "crypt.hash"; }
};

template <class T>
std::shared_ptr<T> Lookup(HANDLE h, DWORD error) {
  auto p = h ? HandleAs<T>(h) : nullptr;
  if (!p) SetLastError(error);
  return p;
}

// Fails the call with an error code (FALSE).
inline BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}
// Whether this machine's provider fails the call (machine.ini [exports]
// failing), as a real provider's generation, export or random source can.
bool FailsHere(const char* call);
// Copies bytes to a caller's buffer with CryptoAPI's size rules: a null
// buffer asks the size, a short one gets ERROR_MORE_DATA.
BOOL PutBytes(ByteView v, BYTE* out, DWORD* length);

// Key material. Private keys are kept as CryptoAPI's PRIVATEKEYBLOB, written
// and read number by number: OpenSSL's DER encoders leave copies in memory they
// free without wiping.
EvpKey PrivateKeyFromBlob(ByteView blob);
SecureBytes PrivateBlobOf(EVP_PKEY* k, DWORD spec);
size_t ModulusBytes(EVP_PKEY* k);
std::vector<uint8_t> ReverseBytes(ByteView v);

}  // namespace plat::crypt
