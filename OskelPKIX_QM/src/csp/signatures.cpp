// Hashing and signing with the container's signature key; signatures cross
// this interface big-endian and CryptoAPI's little-endian order is reversed
// both ways.
#include <plat/guard.h>

#include <algorithm>
#include <vector>

#include "csp/csp_internal.h"
#include "frame/frame.h"

using namespace oskel::csp;

namespace {

constexpr int kBlock = 8192;
constexpr int kProgressFlags = 128;

// The hash and signature functions of one call.
struct HashApi {
  // A function that is not found leaves a null pointer, so whoever uses one tests it first. The
  // pointers belong to the library behind lib, which must therefore outlive this object; callers
  // declare lib first.
  explicit HashApi(const Lib& lib)
      : create(lib.Fn<BOOL(HCRYPTPROV, ALG_ID, HCRYPTKEY, DWORD, HCRYPTHASH*)>("CryptCreateHash")),
        data(lib.Fn<BOOL(HCRYPTHASH, const BYTE*, DWORD, DWORD)>("CryptHashData")),
        destroy(lib.Fn<BOOL(HCRYPTHASH)>("CryptDestroyHash")),
        sign(lib.Fn<BOOL(HCRYPTHASH, DWORD, LPCSTR, DWORD, BYTE*, DWORD*)>("CryptSignHashA")),
        verify(lib.Fn<BOOL(HCRYPTHASH, const BYTE*, DWORD, HCRYPTKEY, LPCSTR, DWORD)>("CryptVerifySignatureA")),
        setParam(lib.Fn<BOOL(HCRYPTHASH, DWORD, const BYTE*, DWORD)>("CryptSetHashParam")) {}
  BOOL (*create)(HCRYPTPROV, ALG_ID, HCRYPTKEY, DWORD, HCRYPTHASH*);
  BOOL (*data)(HCRYPTHASH, const BYTE*, DWORD, DWORD);
  BOOL (*destroy)(HCRYPTHASH);
  BOOL (*sign)(HCRYPTHASH, DWORD, LPCSTR, DWORD, BYTE*, DWORD*);
  BOOL (*verify)(HCRYPTHASH, const BYTE*, DWORD, HCRYPTKEY, LPCSTR, DWORD);
  BOOL (*setParam)(HCRYPTHASH, DWORD, const BYTE*, DWORD);
};

// A hash object destroyed on every way out.
class Hash {
 public:
  // No hash is created unless it can also be destroyed. Failure shows only as get() returning 0,
  // which every user tests. The object keeps a reference to api, so api must be declared before
  // it.
  Hash(const HashApi& api, HCRYPTPROV prov, ALG_ID alg) : api_(api) {
    if (api.create && api.destroy && !api.create(prov, alg, 0, 0, &h_)) h_ = 0;
  }
  ~Hash() {
    if (h_) api_.destroy(h_);
  }
  HCRYPTHASH get() const { return h_; }

 private:
  const HashApi& api_;
  HCRYPTHASH h_ = 0;
};

// The signature of the hash, big-endian; empty on failure.
std::vector<uint8_t> SignHash(const HashApi& api, HCRYPTHASH h) {
  DWORD n = 0;
  if (!api.sign || !api.sign(h, AT_SIGNATURE, nullptr, 0, nullptr, &n) || n == 0) return {};
  std::vector<uint8_t> sig(n, 0);
  if (!api.sign(h, AT_SIGNATURE, nullptr, 0, sig.data(), &n)) return {};
  sig.resize(n);
  std::reverse(sig.begin(), sig.end());
  return sig;
}

int Verify(const HashApi& api, HCRYPTHASH h, const KTO_BIN* signature, HCRYPTKEY pub) {
  if (!api.verify || !signature || !signature->data || !signature->length) return -1;
  // The signature is const and belongs to the caller, so a copy is turned to little-endian. A
  // signature that does not match and a call that fails both answer -1.
  std::vector<uint8_t> le(signature->data, signature->data + signature->length);
  std::reverse(le.begin(), le.end());
  return api.verify(h, le.data(), DWORD(le.size()), pub, nullptr, 0) ? 0 : -1;
}

// Feeds the whole file to the hash in blocks, reporting progress: 0, or the
// file layer's code, or -1.
int HashFile(const HashApi& api, HCRYPTHASH h, const char* path, KTO_CSP_PROGRESS progress) {
  uint32_t size[2] = {};
  int rc = KTO_GetFileSize(path, size);
  if (rc != 0) return rc;
  // The size arrives as low word, then high word: {5, 1} is 4,294,967,296 + 5 = 4,294,967,301
  // bytes.
  const int64_t total = int64_t(size[1]) << 32 | size[0];
  if (progress) progress(nullptr, path, total, 0, kProgressFlags);
  int fd = KTO_File_Open(path, KTO_O_BINARY);
  if (fd < 0) return -1;
  std::vector<uint8_t> buf(kBlock);
  int64_t done = 0;
  while (done < total) {
    // The last block is cut to what remains: 20,000 bytes are read as 8,192, 8,192 and 3,616. An
    // empty file skips the loop and leaves the hash of no data.
    int n = int(std::min<int64_t>(kBlock, total - done));
    rc = KTO_File_Read(fd, buf.data(), n);
    if (rc != 0) {
      KTO_File_Close(fd);
      return rc;
    }
    if (!api.data(h, buf.data(), DWORD(n), 0)) {
      KTO_File_Close(fd);
      return -1;
    }
    done += n;
    if (progress) progress(nullptr, path, total, done, kProgressFlags);
  }
  KTO_File_Close(fd);
  return 0;
}

bool HashData(const HashApi& api, HCRYPTHASH h, const KTO_BIN* data) {
  // Empty data may come with a null pointer; a length without a pointer is refused.
  if (!api.data || !data || (data->length && !data->data)) return false;
  return api.data(h, data->data, data->length, 0);
}

}  // namespace

// Hashes data and signs the hash with the provider's signature key; the signature is stored
// big-endian. The hash is destroyed before api and lib go, as they are declared in that order.
OSKEL_API int CSP_HashNSign(HCRYPTPROV provider, int digestId, KTO_BIN* signature, const KTO_BIN* data) {
  return plat::Guarded<int>(-1, [&]() -> int {
    if (!signature) return -1;
    Lib lib("advapi32");
    HashApi api(lib);
    Hash h(api, provider, HashAlgOf(digestId));
    if (!h.get() || !HashData(api, h.get(), data)) return -1;
    auto sig = SignHash(api, h.get());
    if (sig.empty() || !PutBin(signature, sig)) return -1;
    OSKEL_TRACE(2, "[CSP_HashNSign] digest %d: %zu bytes", digestId, sig.size());
    return 0;
  });
}

OSKEL_API int CSP_FileHashNSign(HCRYPTPROV provider, int digestId, KTO_BIN* signature, const char* path,
                                KTO_CSP_PROGRESS progress) {
  return plat::Guarded<int>(-1, [&]() -> int {
    // The inner function gathers every result, early failures included, so that the closing
    // progress call is made once for all of them.
    int rc = [&]() -> int {
      if (!signature || !path) return -1;
      Lib lib("advapi32");
      HashApi api(lib);
      Hash h(api, provider, HashAlgOf(digestId));
      if (!h.get() || !api.data) return -1;
      int r = HashFile(api, h.get(), path, progress);
      if (r != 0) return r;
      auto sig = SignHash(api, h.get());
      if (sig.empty() || !PutBin(signature, sig)) return -1;
      return 0;
    }();
    // The closing report differs from the running ones: the total is 0 and the result code stands
    // where the bytes done were. It can carry a null path when that was the reason for the
    // failure.
    if (progress) progress(nullptr, path, 0, rc, kProgressFlags);
    return rc;
  });
}

OSKEL_API int CSP_HashNVerify(HCRYPTPROV provider, int digestId, const KTO_BIN* data, const KTO_BIN* signature,
                              HCRYPTKEY publicKey) {
  return plat::Guarded<int>(-1, [&]() -> int {
    Lib lib("advapi32");
    HashApi api(lib);
    Hash h(api, provider, HashAlgOf(digestId));
    if (!h.get() || !HashData(api, h.get(), data)) return -1;
    return Verify(api, h.get(), signature, publicKey);
  });
}

// The signature is looked at only after the whole file has been hashed, so a missing one still
// costs a full read and its progress reports. File errors come back with the file layer's own
// code, other failures as -1.
OSKEL_API int CSP_FileHashNVerify(HCRYPTPROV provider, int digestId, const char* path, const KTO_BIN* signature,
                                  HCRYPTKEY publicKey, KTO_CSP_PROGRESS progress) {
  return plat::Guarded<int>(-1, [&]() -> int {
    int rc = [&]() -> int {
      if (!path) return -1;
      Lib lib("advapi32");
      HashApi api(lib);
      Hash h(api, provider, HashAlgOf(digestId));
      if (!h.get() || !api.data) return -1;
      int r = HashFile(api, h.get(), path, progress);
      if (r != 0) return r;
      return Verify(api, h.get(), signature, publicKey);
    }();
    if (progress) progress(nullptr, path, 0, rc, kProgressFlags);
    return rc;
  });
}

// Despite its name this signs: a ready SSL 3 hash value goes in and its signature comes out
// big-endian. Nothing is hashed here.
OSKEL_API int CSP_SignCertificateVerify(HCRYPTPROV provider, HCRYPTKEY, const unsigned char* hashValue,
                                        unsigned char* out, int* outLength) {
  return plat::Guarded<int>(-1, [&]() -> int {
    if (!hashValue || !out || !outLength) return -1;
    Lib lib("advapi32");
    HashApi api(lib);
    if (!api.setParam) return -1;
    Hash h(api, provider, CALG_SSL3_SHAMD5);
    // HP_HASHVAL carries no length: the algorithm fixes it at 36 bytes, 16 of MD5 and 20 of SHA-1,
    // and hashValue must hold them all.
    if (!h.get() || !api.setParam(h.get(), HP_HASHVAL, hashValue, 0)) return -1;
    auto sig = SignHash(api, h.get());
    if (sig.empty()) return -1;
    std::memset(out, 0, sig.size());
    std::memcpy(out, sig.data(), sig.size());
    *outLength = int(sig.size());
    return 0;
  });
}
