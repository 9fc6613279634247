// Shared by the CSP wrappers: each call loads the system library it needs,
// takes its functions by name and unloads the library on every way out.
#pragma once
#include <OskelPKIX_QM.h>
#include <plat/late_call.h>
#include <plat/bytes.h>
#include <plat/module.h>
#include <tarvok/mem.h>

#include <cstring>
#include <span>
#include <vector>

namespace oskel::csp {

using GetKeyParamFn = BOOL(HCRYPTKEY, DWORD, BYTE*, DWORD*, DWORD);
using GetProvParamFn = BOOL(HCRYPTPROV, DWORD, BYTE*, DWORD*, DWORD);
// The buffer a key or provider parameter is read into.
constexpr DWORD kParamBuffer = 1000;

// A system library loaded for one call, always by its full path in the system
// folder (a plain name would be searched for, current folder included),
// unloaded with the object.
class Lib {
 public:
  explicit Lib(const char* name) : h_(CSP_LoadLibrary(name)) {}
  ~Lib() {
    if (h_) CSP_UnloadLibrary(h_);
  }
  Lib(const Lib&) = delete;
  Lib& operator=(const Lib&) = delete;
  explicit operator bool() const { return h_ != 0; }
  // The function of that name, or null (also when the library is missing).
  template <class F>
  F* Fn(const char* name) const {
    return plat::ExportOf<F>(h_, name);
  }

 private:
  HMODULE h_;
};

// A provider parameter read whole: into `room` bytes first and, when the
// value is longer, once more at the length the provider asks for, so that no
// value it hands out (a container name longer than the buffers CryptoAPI
// callers keep) ends a walk of the containers. True with the value, as long
// as the provider says, in out; false with GetLastError as the provider set it.
bool ReadProvParam(GetProvParamFn* get, HCRYPTPROV provider, DWORD param, DWORD flags, DWORD room,
                   std::vector<BYTE>& out);

// The CryptoAPI hash algorithm of a crypto-layer digest id (SHA-1 for any other).
inline ALG_ID HashAlgOf(int digestId) {
  switch (digestId) {
    case 2: return CALG_MD5;
    case 6: return CALG_SHA_256;
    case 7: return CALG_SHA_384;
    case 8: return CALG_SHA_512;
    default: return CALG_SHA1;
  }
}

// A toolkit-allocated copy (KTO_malloc), or null.
inline unsigned char* MallocCopy(const void* p, size_t n) {
  auto* out = static_cast<unsigned char*>(KTO_malloc(n ? n : 1));
  if (out && n) std::memcpy(out, p, n);
  return out;
}

// Puts bytes into a caller's KTO_BIN as a KTO_calloc buffer of exactly their length.
inline bool PutBin(KTO_BIN* bin, std::span<const uint8_t> v) {
  auto* p = static_cast<unsigned char*>(KTO_calloc(v.size() ? v.size() : 1, 1));
  if (!p) return false;
  if (!v.empty()) std::memcpy(p, v.data(), v.size());
  bin->data = p;
  bin->length = uint32_t(v.size());
  return true;
}

}  // namespace oskel::csp
