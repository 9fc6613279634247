// Providers, key containers and random numbers through CryptoAPI.
#include <plat/guard.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "csp/csp_internal.h"
#include "frame/frame.h"

using namespace oskel::csp;

namespace {

using AcquireFn = BOOL(HCRYPTPROV*, LPCSTR, LPCSTR, DWORD, DWORD);
using ReleaseFn = BOOL(HCRYPTPROV, DWORD);

constexpr DWORD kEnumBuffer = 1024, kRandom = 20;

// The name of a container as the enumeration hands it out (up to its zero).
std::string NameOf(const std::vector<BYTE>& value) {
  // The reported length may reach past the terminator, so the name ends at the first zero, or at
  // the end of the value when there is none.
  const auto* p = reinterpret_cast<const char*>(value.data());
  return std::string(p, strnlen(p, value.size()));
}

}  // namespace

namespace oskel::csp {

// Reads one provider parameter into out, trimmed to the length reported. On false the last error
// is still that of the failing call, which CSP_DeleteAllKeyNCert relies on to tell the end of a
// list from a real failure.
bool ReadProvParam(GetProvParamFn* get, HCRYPTPROV provider, DWORD param, DWORD flags, DWORD room,
                   std::vector<BYTE>& out) {
  out.assign(room, 0);
  DWORD n = room;
  if (!get(provider, param, out.data(), &n, flags)) {
    // The enumeration stays at a name its buffer could not take.
    if (GetLastError() != ERROR_MORE_DATA || n <= out.size()) return false;
    // The retry uses the same flags and the size just reported: with room for 1,000 bytes and a
    // value of 1,200, out grows to 1,200 and the same item is read again.
    out.assign(n, 0);
    if (!get(provider, param, out.data(), &n, flags)) return false;
  }
  out.resize(std::min<size_t>(n, out.size()));
  return true;
}

}  // namespace oskel::csp

// The mode indexes kFlags: 0 opens an existing container, 1 opens without private keys, 2 creates
// a key set and 3 deletes one. Note that the provider name comes first here, while
// CryptAcquireContextA wants the container first.
OSKEL_API HCRYPTPROV CSP_AcquireCSP(const char* provider, const char* container, int mode) {
  return plat::Guarded<HCRYPTPROV>(0, [&]() -> HCRYPTPROV {
    static const DWORD kFlags[] = {0, CRYPT_VERIFYCONTEXT, CRYPT_NEWKEYSET, CRYPT_DELETEKEYSET};
    if (mode < 0 || mode > 3) return 0;
    Lib lib("advapi32");
    auto acquire = lib.Fn<AcquireFn>("CryptAcquireContextA");
    if (!acquire) return 0;
    HCRYPTPROV prov = 0;
    BOOL ok = acquire(&prov, container, provider, PROV_RSA_FULL, kFlags[mode]);
    // Saved at once, since the trace that follows could change the last error.
    const DWORD why = ok ? 0 : GetLastError();
    OSKEL_TRACE(2, "[CSP_AcquireCSP] mode %d: %d", mode, ok);
    // Deleting answers 1 whatever happened: no handle is 1, and callers only test for 0.
    if (mode == 3) return 1;
    // The caller reads why a failure failed (a key set that exists answers NTE_EXISTS).
    if (!ok) SetLastError(why);
    return ok ? prov : 0;
  });
}

OSKEL_API HCRYPTPROV CSP_SelCSP(const char* provider, const char* container, int mode) {
  return CSP_AcquireCSP(provider, container, mode);
}

OSKEL_API BOOL CSP_ReleaseCSP(HCRYPTPROV provider) {
  return plat::Guarded<BOOL>(FALSE, [&]() -> BOOL {
    Lib lib("advapi32");
    auto release = lib.Fn<ReleaseFn>("CryptReleaseContext");
    return release ? release(provider, 0) : FALSE;
  });
}

// The value is copied into a buffer the caller owns, and both outputs stay unwritten on failure. A
// value longer than kParamBuffer is still read whole, through the retry in ReadProvParam.
OSKEL_API int CSPCryptGetProvParam(HCRYPTPROV provider, int param, void** out, int* outLength, int flags) {
  return plat::Guarded<int>(-1, [&]() -> int {
    if (!out || !outLength) return -1;
    Lib lib("advapi32");
    auto get = lib.Fn<GetProvParamFn>("CryptGetProvParam");
    if (!get) return -1;
    std::vector<BYTE> buf;
    if (!ReadProvParam(get, provider, DWORD(param), DWORD(flags), kParamBuffer, buf)) return -1;
    unsigned char* copy = MallocCopy(buf.data(), buf.size());
    if (!copy) return -1;
    *out = copy;
    *outLength = int(buf.size());
    return 0;
  });
}

OSKEL_API int CSP_GetCertListNum(HCRYPTPROV provider, int* count) {
  return plat::Guarded<int>(-1, [&]() -> int {
    if (!count) return -1;
    Lib lib("advapi32");
    auto get = lib.Fn<GetProvParamFn>("CryptGetProvParam");
    if (!get) return -1;
    int found = 0;
    std::vector<BYTE> buf;
    // CRYPT_FIRST starts the enumeration and 0 moves it on; keeping CRYPT_FIRST would return the
    // first name forever. Any failed read ends the count, so the names found up to then are
    // reported with 0.
    for (DWORD flags = CRYPT_FIRST;; flags = 0) {
      if (!ReadProvParam(get, provider, PP_ENUMCONTAINERS, flags, kEnumBuffer, buf) || buf.empty()) break;
      ++found;
    }
    *count = found;
    return 0;
  });
}

// Returns the first container, in the provider's order, whose name begins with prefix. The
// comparison is case-sensitive, an empty prefix matches the first name, and null means no match or
// a failure. The caller owns the result.
OSKEL_API char* CSP_FindKeyContainer(HCRYPTPROV provider, const char* prefix) {
  return plat::Guarded<char*>(nullptr, [&]() -> char* {
    if (!prefix) return nullptr;
    Lib lib("advapi32");
    auto get = lib.Fn<GetProvParamFn>("CryptGetProvParam");
    if (!get) return nullptr;
    std::vector<BYTE> buf;
    const std::string_view want(prefix);
    for (DWORD flags = CRYPT_FIRST;; flags = 0) {
      if (!ReadProvParam(get, provider, PP_ENUMCONTAINERS, flags, kEnumBuffer, buf) || buf.empty()) return nullptr;
      const std::string name = NameOf(buf);
      if (name.starts_with(want)) {
        // The name in a buffer of its usual size, or of its own when longer.
        auto* out = static_cast<char*>(KTO_calloc(std::max<size_t>(kEnumBuffer, name.size() + 1), 1));
        if (out) std::memcpy(out, name.c_str(), name.size() + 1);
        return out;
      }
    }
  });
}

// Only tests whether the provider opens with its default container: the handle is released again
// at once, and *out is set to 0 rather than to a count.
OSKEL_API int CSP_GetKeyContainerNameNHandles(void*, const char* provider, void*, void*, void*, int* out) {
  return plat::Guarded<int>(-1, [&]() -> int {
    Lib lib("advapi32");
    if (!lib) return -1;
    if (out) *out = 0;
    HCRYPTPROV prov = CSP_AcquireCSP(provider, nullptr, 0);
    if (!prov) return -1;
    CSP_ReleaseCSP(prov);
    return 0;
  });
}

OSKEL_API BOOL CSP_CryptGenRandom(HCRYPTPROV provider, int length, unsigned char** out) {
  return plat::Guarded<BOOL>(FALSE, [&]() -> BOOL {
    // The working buffer holds 20 bytes: a longer request would run past it.
    if (length < 0 || length > int(kRandom) || !out) return FALSE;
    Lib lib("advapi32");
    auto gen = lib.Fn<BOOL(HCRYPTPROV, DWORD, BYTE*)>("CryptGenRandom");
    if (!gen) return FALSE;
    BYTE buf[kRandom] = {};
    if (!gen(provider, DWORD(length), buf)) return FALSE;
    // The caller's buffer is 20 bytes whatever length was asked for: a request for 8 gives 8
    // random bytes followed by 12 zeros.
    auto* copy = static_cast<unsigned char*>(KTO_calloc(kRandom, 1));
    if (!copy) return FALSE;
    std::memcpy(copy, buf, kRandom);
    *out = copy;
    return TRUE;
  });
}

// Hands out the KP_VID_RANDOM value kept with the key, not fresh random bytes. It must fit in 20
// bytes, and outLength receives its real size.
OSKEL_API int CSP_GetRandomNum(HCRYPTKEY key, unsigned char** out, int* outLength) {
  return plat::Guarded<int>(-1, [&]() -> int {
    if (!out || !outLength) return -1;
    Lib lib("advapi32");
    auto get = lib.Fn<GetKeyParamFn>("CryptGetKeyParam");
    if (!get) return -1;
    BYTE buf[kRandom] = {};
    DWORD n = kRandom;
    if (!get(key, KP_VID_RANDOM, buf, &n, 0)) return -1;
    unsigned char* copy = MallocCopy(buf, n);
    if (!copy) return -1;
    *out = copy;
    *outLength = int(n);
    return 0;
  });
}
