// The vendor IC card driver: found through the registry, loaded by path and
// called by function name at every call (a driver may lack any of them).
#include <plat/late_call.h>
#include <plat/guard.h>
#include <plat/module.h>
#include <plat/registry.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <cstring>
#include <string>

#include "NimbraCertMng_QM.h"
#include "iccard/driver_shim.h"

namespace {

constexpr char kCardsKey[] = "Software\\Brenmoor\\SmartCards\\";
constexpr size_t kPathSize = 256;
constexpr size_t kDefaultDataSize = 100;

template <class Fn>
Fn Lookup(HMODULE h, const char* name) {
  return plat::ExportOf<std::remove_pointer_t<Fn>>(h, name);
}

using ConnectFn = int (*)();
using PutFn = int (*)(const char*, const unsigned char*, int, const unsigned char*, int);
using Put9Fn = int (*)(const char*, const unsigned char*, int, const unsigned char*, int, const unsigned char*, int,
                       const unsigned char*, int);
using IndexFn = int (*)(int);
using DnFn = int (*)(const char*);
using CountFn = int (*)(int*);
using GetDnFn = int (*)(int, char**);
using GetByIndexFn = int (*)(int, unsigned char**, int*, unsigned char**, int*);
using Get9ByIndexFn = int (*)(int, unsigned char**, int*, unsigned char**, int*, unsigned char**, int*,
                              unsigned char**, int*);
using GetByDnFn = int (*)(const char*, unsigned char**, int*, unsigned char**, int*);
using Get9ByDnFn = int (*)(const char*, unsigned char**, int*, unsigned char**, int*, unsigned char**, int*,
                           unsigned char**, int*);
using ErrorMsgFn = int (*)(int, char**);
using FreeFn = void (*)(void*);

// Calls the driver's function by name: -1 without a driver, `missing` when it
// lacks the function.
template <class Fn, class... A>
int Forward(HMODULE h, const char* name, int missing, A... args) {
  // The name is looked up again at each call, so no function pointer is kept past the unloading of
  // its module. Nothing checks the signature: Fn must match what the driver exports, or the
  // arguments arrive wrong. The driver's own result is passed on unchanged.
  return plat::Guarded(-1, [&] {
    if (!h) return -1;
    Fn fn = Lookup<Fn>(h, name);
    return fn ? fn(args...) : missing;
  });
}

// The driver at the full path the registry names ("X:\\..."): a name alone or a
// relative path would be searched for, and the search reaches the current
// folder, which a page or a download can fill with a library of that name.
HMODULE LoadRegistered(const char* path) {
  // "C:\drv\card.dll" passes; "card.dll", "..\card.dll" and "C:card.dll" do not, the last because
  // it is relative to that drive's current folder. The tests stop at the first mismatch, so a
  // short text is not read past its terminator.
  const bool full = std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
                    (path[2] == '\\' || path[2] == '/');
  if (!full) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  return LoadLibraryA(path);
}

// The registry value as a terminated text, or false (absent, not a text, too long).
bool ReadPath(HKEY key, std::array<char, kPathSize>& out) {
  // The value is read into a local array, so out keeps its earlier text when the entry is refused.
  std::array<char, kPathSize> value{};
  // One byte less than the array is offered, which keeps room for the terminator; a longer value
  // fails the query instead of being cut.
  DWORD type = 0, size = kPathSize - 1;
  if (RegQueryValueExA(key, "DLLPath", nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size) != ERROR_SUCCESS)
    return false;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  // Registry texts may be stored without a terminator. A size of 100 puts the zero at index 100, a
  // full 255 at index 255, the last one.
  value[std::min<size_t>(size, kPathSize - 1)] = 0;
  out = value;
  return true;
}

// Makes the path the Default entry: 100 bytes (text, terminator, zero filler),
// or the whole text and terminator when longer, so no path is cut.
bool WriteDefault(const char* path) {
  HKEY key = 0;
  std::string key_name = std::string(kCardsKey) + "Default";
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key_name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return false;
  std::string data(path);
  // A 30-character path is filled up to 100 bytes; one of 120 characters takes 121, its text and
  // terminator.
  data.resize(std::max(kDefaultDataSize, data.size() + 1), '\0');
  LONG rc = RegSetValueExA(key, "DLLPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(data.data()),
                           static_cast<DWORD>(data.size()));
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

// An existing Default entry decides alone, without its driver being tried; otherwise the subkeys
// are walked and the first driver that connects is chosen. out is both input and output and is
// copied as 256 whole bytes each way, so it must be that large and filled before the call. 0 means
// that neither key could be opened.
int SearchRegistry(char* out) {
  std::array<char, kPathSize> path{};
  std::memcpy(path.data(), out, kPathSize);
  path[kPathSize - 1] = 0;
  auto give = [&] {
    std::memcpy(out, path.data(), kPathSize);
    return 1;
  };
  HKEY key = 0;
  std::string default_name = std::string(kCardsKey) + "Default";
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, default_name.c_str(), 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
    // The result is ignored: when the value cannot be read, path still holds what the caller
    // passed in, which is an empty text for ZRSCLoadLibrary.
    ReadPath(key, path);
    RegCloseKey(key);
    return give();
  }
  HKEY cards = 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kCardsKey, 0, KEY_ALL_ACCESS, &cards) != ERROR_SUCCESS) return 0;
  // The first driver that reaches a card is the one given, even where Default
  // cannot be written (the machine's keys are read-only below high integrity).
  for (DWORD i = 0;; ++i) {
    char name[261] = {0};
    // RegEnumKeyExA overwrites the size with the length of the name it found, so it is set afresh
    // for each index.
    DWORD name_size = sizeof name;
    LONG rc = RegEnumKeyExA(cards, i, name, &name_size, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) continue;
    HKEY sub = 0;
    std::string sub_name = std::string(kCardsKey) + name;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, sub_name.c_str(), 0, KEY_ALL_ACCESS, &sub) != ERROR_SUCCESS) continue;
    bool read = ReadPath(sub, path);
    RegCloseKey(sub);
    if (!read) continue;
    HMODULE h = LoadRegistered(path.data());
    if (!h) continue;
    bool answers = ZR_ConnectCard(h) == 0;
    FreeLibrary(h);
    if (!answers) continue;
    // Once this entry exists, later searches stop at it and load no drivers to try them. A failed
    // write changes nothing for this call, as path is already set.
    WriteDefault(path.data());
    break;
  }
  RegCloseKey(cards);
  return give();
}

}  // namespace

CERTMNG_API int GetSmartCardDllFromRegistry(char* path) {
  return plat::Guarded(0, [&] { return path ? SearchRegistry(path) : 0; });
}

CERTMNG_API HMODULE ZRSCLoadLibrary(char* message) {
  return plat::Guarded<HMODULE>(HMODULE(0), [&]() -> HMODULE {
    std::array<char, kPathSize> path{};
    // The search result is not needed: path starts out zeroed, so an empty text covers both a
    // missing key and an unreadable value.
    GetSmartCardDllFromRegistry(path.data());
    auto say = [&](const char* text) {
      if (message) std::strcpy(message, text);
    };
    if (!path[0]) {
      say("GetSmartCardDllFromRegistry fail");
      return 0;
    }
    HMODULE h = LoadRegistered(path.data());
    if (!h) say("load library fail!");
    return h;
  });
}

CERTMNG_API int ZRSCUnloadLibrary(HMODULE h) {
  // A null handle counts as unloaded and gives 0; -1 means that FreeLibrary refused.
  return plat::Guarded(-1, [&] { return !h || FreeLibrary(h) ? 0 : -1; });
}

// The code for a missing function tells the kind of call: -10 here, -11 for writes, -12 and -13
// for deletes, -16 and -17 for key reads.
CERTMNG_API int ZR_ConnectCard(HMODULE h) { return Forward<ConnectFn>(h, "ZRSC_ConnectCard", -10); }

CERTMNG_API int ZR_PutCertKey(HMODULE h, const char* dn, const unsigned char* cert, int certLen,
                              const unsigned char* key, int keyLen) {
  return Forward<PutFn>(h, "ZRSC_PutCertKey", -11, dn, cert, certLen, key, keyLen);
}

CERTMNG_API int ZR_KISAPutCertKey(HMODULE h, const char* dn, const unsigned char* a, int aLen,
                                  const unsigned char* b, int bLen, const unsigned char* c, int cLen,
                                  const unsigned char* d, int dLen) {
  return Forward<Put9Fn>(h, "ZRSC_KISAPutCertKey", -11, dn, a, aLen, b, bLen, c, cLen, d, dLen);
}

CERTMNG_API int ZR_KISAPutCertKeyKm(HMODULE h, const char* dn, const unsigned char* a, int aLen,
                                    const unsigned char* b, int bLen, const unsigned char* c, int cLen,
                                    const unsigned char* d, int dLen) {
  return Forward<Put9Fn>(h, "ZRSC_KISAPutCertKeyKm", -11, dn, a, aLen, b, bLen, c, cLen, d, dLen);
}

// The signing pair is written first and the key-management pair second, under the same DN. When
// the second write fails, the first is taken back by DN and the second write's code is returned.
CERTMNG_API int ZR_PutCertKey2(HMODULE h, const char* dn, const unsigned char* cert, int certLen,
                               const unsigned char* key, int keyLen, const unsigned char* random, int randomLen,
                               const unsigned char* kmCert, int kmCertLen, const unsigned char* kmKey,
                               int kmKeyLen) {
  return plat::Guarded(-1, [&] {
    if (!h) return -1;
    auto put = Lookup<Put9Fn>(h, "ZRSC_KISAPutCertKey");
    if (!put) return -11;
    // All four values must be there; a certificate without its key is treated as no pair, and only
    // the signing pair is written.
    bool with_km = kmCert && kmCertLen && kmKey && kmKeyLen;
    // Everything the call may need is looked up before anything is written:
    // a missing function then means the card is as it was.
    auto put_km = Lookup<Put9Fn>(h, "ZRSC_KISAPutCertKeyKm");
    auto undo = Lookup<DnFn>(h, "ZRSC_DeleteCertKeyByDN");
    if (with_km && !put_km) return -11;
    if (with_km && !undo) return -13;
    int r = put(dn, cert, certLen, key, keyLen, random, randomLen, nullptr, 0);
    if (r != 0 || !with_km) return r;
    int k = put_km(dn, kmCert, kmCertLen, kmKey, kmKeyLen, nullptr, 0, nullptr, 0);
    if (k == 0) return 0;
    // The delete's own result is dropped, since k tells why the write failed. With put answering 0
    // and put_km 5, the caller gets 5.
    undo(dn);
    return k;
  });
}

CERTMNG_API int ZR_DeleteCertKeyByIndex(HMODULE h, int index) {
  return Forward<IndexFn>(h, "ZRSC_DeleteCertKeyByIndex", -12, index);
}

CERTMNG_API int ZR_DeleteCertKeyByDN(HMODULE h, const char* dn) {
  return Forward<DnFn>(h, "ZRSC_DeleteCertKeyByDN", -13, dn);
}

CERTMNG_API int ZR_GetCertListNumber(HMODULE h, int* count) {
  return Forward<CountFn>(h, "ZRSC_GetCertListNumber", -14, count);
}

CERTMNG_API int ZR_GetCertDN(HMODULE h, int index, char** dn) {
  return Forward<GetDnFn>(h, "ZRSC_GetCertDN", -15, index, dn);
}

CERTMNG_API int ZR_GetCertKeyByIndex(HMODULE h, int index, unsigned char** cert, int* certLen, unsigned char** key,
                                     int* keyLen) {
  return Forward<GetByIndexFn>(h, "ZRSC_GetCertKeyByIndex", -16, index, cert, certLen, key, keyLen);
}

int ZR_KISAGetCertKeyByIndex(HMODULE h, int index, unsigned char** a, int* aLen, unsigned char** b, int* bLen,
                             unsigned char** c, int* cLen, unsigned char** d, int* dLen) {
  return Forward<Get9ByIndexFn>(h, "ZRSC_KISAGetCertKeyByIndex", -16, index, a, aLen, b, bLen, c, cLen, d, dLen);
}

CERTMNG_API int ZR_KISAGetCertKeyByIndexKm(HMODULE h, int index, unsigned char** a, int* aLen, unsigned char** b,
                                           int* bLen, unsigned char** c, int* cLen, unsigned char** d, int* dLen) {
  return Forward<Get9ByIndexFn>(h, "ZRSC_KISAGetCertKeyByIndexKm", -16, index, a, aLen, b, bLen, c, cLen, d, dLen);
}

// Two driver reads make up one answer, and the result is that of the signing read alone. A failed
// key-management read shows only in its buffers, so the caller must set those pointers to null and
// the lengths to 0 beforehand. Buffers may be handed out even when the result is not 0, and the
// caller has to free them.
CERTMNG_API int ZR_GetCertKeyByIndex2(HMODULE h, int index, unsigned char** cert, int* certLen, unsigned char** key,
                                      int* keyLen, unsigned char** random, int* randomLen, unsigned char** kmCert,
                                      int* kmCertLen, unsigned char** kmKey, int* kmKeyLen) {
  return plat::Guarded(-1, [&] {
    if (!h) return -1;
    auto get = Lookup<Get9ByIndexFn>(h, "ZRSC_KISAGetCertKeyByIndex");
    auto get_km = Lookup<Get9ByIndexFn>(h, "ZRSC_KISAGetCertKeyByIndexKm");
    auto release = Lookup<FreeFn>(h, "ZRSC_Free");
    // The release function is demanded up front too, because the reads below hand out buffers this
    // function has to free itself. ListVendor answers the -16 with the plain read.
    if (!get || !get_km || !release) return -16;
    unsigned char* further = nullptr;
    int further_len = 0;
    int r = get(index, cert, certLen, key, keyLen, random, randomLen, &further, &further_len);
    // The parameters have no place for the driver's fourth pair, so its buffer is freed here and
    // not leaked.
    if (further) release(further);
    unsigned char* more1 = nullptr;
    unsigned char* more2 = nullptr;
    int more1_len = 0, more2_len = 0;
    get_km(index, kmCert, kmCertLen, kmKey, kmKeyLen, &more1, &more1_len, &more2, &more2_len);
    if (more1) release(more1);
    if (more2) release(more2);
    return r;
  });
}

CERTMNG_API int ZR_GetCertKeyByDN(HMODULE h, const char* dn, unsigned char** cert, int* certLen, unsigned char** key,
                                  int* keyLen) {
  return Forward<GetByDnFn>(h, "ZRSC_GetCertKeyByDN", -17, dn, cert, certLen, key, keyLen);
}

CERTMNG_API int ZR_KISAGetCertKeyByDN(HMODULE h, const char* dn, unsigned char** a, int* aLen, unsigned char** b,
                                      int* bLen, unsigned char** c, int* cLen, unsigned char** d, int* dLen) {
  return Forward<Get9ByDnFn>(h, "ZRSC_KISAGetCertKeyByDN", -17, dn, a, aLen, b, bLen, c, cLen, d, dLen);
}

CERTMNG_API int ZR_KISAGetCertKeyByDNKm(HMODULE h, const char* dn, unsigned char** a, int* aLen, unsigned char** b,
                                        int* bLen, unsigned char** c, int* cLen, unsigned char** d, int* dLen) {
  return Forward<Get9ByDnFn>(h, "ZRSC_KISAGetCertKeyByDNKm", -17, dn, a, aLen, b, bLen, c, cLen, d, dLen);
}

CERTMNG_API int ZR_GetErrorMsg(HMODULE h, int code, char** text) {
  return Forward<ErrorMsgFn>(h, "ZRSC_GetErrorMsg", -18, code, text);
}

// Does nothing without a driver or its release function.
CERTMNG_API void ZRC_Free(HMODULE h, void* buffer) {
  plat::GuardedVoid([&] {
    if (!h) return;
    // The memory belongs to the driver's own allocator, so h must be the module that handed it out
    // and must still be loaded.
    if (auto release = Lookup<FreeFn>(h, "ZRSC_Free")) release(buffer);
  });
}
