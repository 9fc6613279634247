// Providers of npki_pkcs11.cnf and the session context: list, choose, open
// on the first slot with a readable token, close, and read a token's serial.
#include <plat/late_call.h>
#include <plat/fs.h>
#include <plat/guard.h>
#include <plat/module.h>
#include <plat/system.h>
#include <plat/text.h>
#include <tarvok/mem.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "pkcs11/p11.h"

namespace oskel::p11 {
namespace {

// Turns the driver configuration file into provider records and takes a context from chosen
// provider to open session and back. EnumProviders builds the records, KTO_PKCS11_SetProvider
// copies one into the context, and LoadModule loads the library it names. Open and ReadSerial both
// start from LoadModule and store the module, function list and session in the context as they
// obtain them, so that Finalize can undo whatever was reached. Inner steps return 0 or a code,
// which KTO_PKCS11_Initialize and KTO_PKCS11_GetSerial store in the context before giving -1.
constexpr const char* kDriverSection = "PKCS#11.Driver";
// Names beyond this count are left out of the list without an error.
constexpr size_t kMaxProviders = 256;

// Gives at most size characters; the extra byte holds the terminator. A missing section or key
// yields an empty string, so callers can't tell it from an empty value.
std::string ReadValue(const std::string& file, const char* section, const char* key, DWORD size) {
  std::vector<char> buf(size + 1, 0);
  GetPrivateProfileStringA(section, key, "", buf.data(), size + 1, file.c_str());
  return std::string(buf.data());
}

// The configuration file's path, or the code that says why there is none.
long ConfigPath(std::string& out) {
  char dir[1024] = {};
  DWORD n = GetEnvironmentVariableA("WINDOWS\\system32", dir, sizeof dir);
  // The call returns 0 when the variable is unset and the needed size when dir is too small, so
  // both cases fall through to the system directory.
  if (n > 0 && n < sizeof dir) {
    out = std::string(dir) + "\\npki_pkcs11.cnf";
  } else {
    UINT m = GetSystemDirectoryA(dir, 1023);
    if (m == 0 || m >= 1023) return KTO_PKCS11_ERR_NO_SYSTEM_DIR;
    out = std::string(dir) + "\\npki_pkcs11.cnf";
  }
  if (GetFileAttributesA(out.c_str()) == INVALID_FILE_ATTRIBUTES) return KTO_PKCS11_ERR_NO_CONFIG;
  return 0;
}

// Each node owns its info record, so pointers to either die here. The next pointer is read before
// its node is freed, and a null list is a no-op.
void FreeList(KTO_PKCS11_PROVIDER* p) {
  while (p) {
    KTO_PKCS11_PROVIDER* next = p->next;
    KTO_free(p->info);
    KTO_free(p);
    p = next;
  }
}

long EnumProviders(KTO_PKCS11_PROVIDER** out) {
  if (!out) return KTO_PKCS11_ERR_INVALID_INPUT;
  *out = nullptr;
  // From here *out is null unless the whole list was built, so a caller may pass it to FreeList
  // after a failure, as KTO_PKCS11_IsAvailable does.
  std::string file;
  if (long rc = ConfigPath(file)) return rc;
  std::string driver = ReadValue(file, kDriverSection, "Driver", 1023);
  if (driver.empty()) return KTO_PKCS11_ERR_NO_PROVIDER;
  std::vector<std::string> names;
  size_t i = 0;
  // Splits at single spaces and skips empty pieces: "A  B" gives A at i=0, nothing at i=2, B at
  // i=3, then i=5 passes the size 4 and ends the loop.
  while (i <= driver.size() && names.size() < kMaxProviders) {
    size_t j = driver.find(' ', i);
    if (j == std::string::npos) j = driver.size();
    if (j > i) names.push_back(driver.substr(i, j - i));
    i = j + 1;
  }
  if (names.empty()) return KTO_PKCS11_ERR_NO_PROVIDER;
  // The list under construction is released on every early way out.
  std::unique_ptr<KTO_PKCS11_PROVIDER, void (*)(KTO_PKCS11_PROVIDER*)> built(nullptr, FreeList);
  // Points at the next field of the last node, and is null until the first node has gone into
  // built.
  KTO_PKCS11_PROVIDER** tail = nullptr;
  for (const std::string& name : names) {
    auto* node = static_cast<KTO_PKCS11_PROVIDER*>(KTO_calloc(1, sizeof(KTO_PKCS11_PROVIDER)));
    auto* info = static_cast<KTO_PKCS11_PROVIDER_INFO*>(KTO_calloc(1, sizeof(KTO_PKCS11_PROVIDER_INFO)));
    if (!node || !info) {
      KTO_free(node);
      KTO_free(info);
      return KTO_PKCS11_ERR_MEMORY;
    }
    // The info is attached and the node linked before any field is read, so that built also frees
    // this node if a later string allocation throws. KTO_calloc's zeroed next keeps the list
    // terminated throughout.
    node->info = info;
    if (!tail) {
      built.reset(node);
    } else {
      *tail = node;
    }
    tail = &node->next;
    plat::FillField(info->szSection, name);
    plat::FillField(info->szInfo, ReadValue(file, name.c_str(), "Info", 255));
    plat::FillField(info->szName, ReadValue(file, name.c_str(), "Name", 255));
    plat::FillField(info->szPrograms, ReadValue(file, name.c_str(), "Programs", 255));
    plat::FillField(info->szSignatureToken, ReadValue(file, name.c_str(), "SignatureToken", 255));
  }
  *out = built.release();
  return 0;
}

// Texts handed to the cloud-signing module's C_Initialize and C_Finalize:
// they must outlive the calls, so they are kept per function list until the
// module is finalised.
struct CloudTexts {
  // Passed through pReserved of the C_Initialize arguments.
  std::string init;
  std::string fin;
};
// Guards the map only, not the texts inside it.
std::mutex g_cloud_mu;
std::map<CK_FUNCTION_LIST*, std::unique_ptr<CloudTexts>> g_cloud;

// The reference stays valid after the lock is dropped, because entries of other function lists
// don't move this one. It ends with DropCloudTexts for the same f.
CloudTexts& CloudTextsFor(CK_FUNCTION_LIST* f) {
  std::lock_guard<std::mutex> lock(g_cloud_mu);
  auto& slot = g_cloud[f];
  if (!slot) slot = std::make_unique<CloudTexts>();
  return *slot;
}

void DropCloudTexts(CK_FUNCTION_LIST* f) {
  std::lock_guard<std::mutex> lock(g_cloud_mu);
  g_cloud.erase(f);
}

// A module already initialised elsewhere in the process is as usable as one initialised here.
bool InitAccepted(CK_RV rv) { return rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED; }

// Loads the module and takes its function list (steps shared by opening and
// the serial read). 0 or the code to store.
long LoadModule(KTO_PKCS11_CTX* ctx) {
  if (!ctx->szName[0]) return KTO_PKCS11_ERR_LOAD;
  // With a full path, the altered search makes Windows look for the module's own dependent
  // libraries in the module's directory. The handle is stored at once, so an error further down
  // still leaves Finalize something to free.
  ctx->hModule = LoadLibraryExA(ctx->szName, 0, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!ctx->hModule) return KTO_PKCS11_ERR_LOAD;
  auto get = plat::ExportOf<std::remove_pointer_t<CK_C_GetFunctionList>>(ctx->hModule, "C_GetFunctionList");
  if (!get) return KTO_PKCS11_ERR_LOAD;
  CK_FUNCTION_LIST* list = nullptr;
  CK_RV rv = get(&list);
  if (rv != CKR_OK) return static_cast<long>(rv);
  if (!list) return CKR_GENERAL_ERROR;
  ctx->pFunctionList = list;
  return 0;
}

// Goes in reverse order of opening: log out, close the session, finalise the module, drop its
// texts, unload the library. Unloading earlier would leave f pointing at unmapped code. Module
// errors are ignored so that the later steps still run, and the cleared fields make a second call
// harmless.
void Finalize(KTO_PKCS11_CTX* ctx) {
  CK_FUNCTION_LIST* f = ctx->pFunctionList;
  if (f) {
    if (ctx->hSession) {
      Call(f->C_Logout, ctx->hSession);
      Call(f->C_CloseSession, ctx->hSession);
      ctx->hSession = 0;
    }
    if (IsCloud(*ctx)) {
      CloudTexts& texts = CloudTextsFor(f);
      // The final text is the part before the first bar: "abc|xyz" gives "abc", and a text without
      // a bar gives an empty string. The length is bounded because the field may lack a
      // terminator.
      std::string_view init(ctx->szInitData, strnlen(ctx->szInitData, sizeof ctx->szInitData));
      size_t bar = init.find('|');
      texts.fin.assign(bar == std::string_view::npos ? std::string_view() : init.substr(0, bar));
      Call(f->C_Finalize, static_cast<void*>(texts.fin.data()));
    } else {
      Call(f->C_Finalize, static_cast<void*>(nullptr));
    }
    DropCloudTexts(f);
  }
  ctx->pFunctionList = nullptr;
  if (ctx->hModule) FreeLibrary(ctx->hModule);
  ctx->hModule = 0;
}

// Does not clean up after itself on failure; KTO_PKCS11_Initialize calls Finalize for that.
long Open(KTO_PKCS11_CTX* ctx) {
  if (long rc = LoadModule(ctx)) return rc;
  CK_FUNCTION_LIST* f = ctx->pFunctionList;
  CK_RV rv;
  if (IsCloud(*ctx)) {
    if (!ctx->szInitData[0]) return KTO_PKCS11_ERR_NO_CONFIG;
    CloudTexts& texts = CloudTextsFor(f);
    // Init data "abc|xyz" is sent as "1|abc|xyz". The args record may be local, but the text it
    // points to stays in g_cloud.
    texts.init = "1|";
    texts.init.append(ctx->szInitData, strnlen(ctx->szInitData, sizeof ctx->szInitData));
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    args.pReserved = texts.init.data();
    rv = Call(f->C_Initialize, static_cast<void*>(&args));
  } else {
    rv = Call(f->C_Initialize, static_cast<void*>(nullptr));
  }
  if (!InitAccepted(rv)) return static_cast<long>(rv);
  CK_SLOT_ID slots[128] = {};
  CK_ULONG count = 128;
  rv = Call(f->C_GetSlotList, CK_BBOOL{CK_TRUE}, slots, &count);
  if (rv != CKR_OK) return static_cast<long>(rv);
  if (count > 128) count = 128;  // never read past what we gave
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_TOKEN_INFO info{};
    // A slot whose token can't be read is passed over, whereas a failed C_OpenSession below ends
    // the search with the module's code.
    if (Call(f->C_GetTokenInfo, slots[i], &info) != CKR_OK) continue;
    // A write-protected token refuses read-write sessions, so it gets a read-only one.
    CK_FLAGS flags = (info.flags & CKF_WRITE_PROTECTED) ? CKF_SERIAL_SESSION : (CKF_SERIAL_SESSION | CKF_RW_SESSION);
    CK_SESSION_HANDLE session = 0;
    rv = Call(f->C_OpenSession, slots[i], flags, static_cast<void*>(nullptr), CK_NOTIFY{nullptr}, &session);
    if (rv != CKR_OK) return static_cast<long>(rv);
    ctx->hSession = session;
    ctx->slotID = slots[i];
    return 0;
  }
  return KTO_PKCS11_ERR_NO_TOKEN;
}

// Expects a context with nothing loaded, since LoadModule overwrites its handles. The session
// stays open in the context on success too, until KTO_PKCS11_Finalize.
long ReadSerial(KTO_PKCS11_CTX* ctx, unsigned char** serial, int* length) {
  if (long rc = LoadModule(ctx)) return rc;
  CK_FUNCTION_LIST* f = ctx->pFunctionList;
  CK_RV rv = Call(f->C_Initialize, static_cast<void*>(nullptr));
  if (!InitAccepted(rv)) return static_cast<long>(rv);
  CK_SLOT_ID slots[20] = {};
  CK_ULONG count = 20;
  rv = Call(f->C_GetSlotList, CK_BBOOL{CK_FALSE}, slots, &count);
  if (rv != CKR_OK) return static_cast<long>(rv);
  // The call above replaced count with the number of slots found, so the array's capacity has to
  // be given again.
  count = 20;
  rv = Call(f->C_GetSlotList, CK_BBOOL{CK_TRUE}, slots, &count);
  if (rv != CKR_OK) return static_cast<long>(rv);
  if (count == 0) return CKR_TOKEN_NOT_PRESENT;
  CK_SLOT_ID slot = slots[0];
  // Closes every session this application holds on the token, including those opened through other
  // contexts.
  if ((rv = Call(f->C_CloseAllSessions, slot)) != CKR_OK) return static_cast<long>(rv);
  CK_SESSION_HANDLE session = 0;
  rv = Call(f->C_OpenSession, slot, CK_FLAGS{CKF_SERIAL_SESSION | CKF_RW_SESSION}, static_cast<void*>(nullptr),
            CK_NOTIFY{nullptr}, &session);
  if (rv != CKR_OK) return static_cast<long>(rv);
  ctx->hSession = session;
  CK_INFO info{};
  if ((rv = Call(f->C_GetInfo, &info)) != CKR_OK) return static_cast<long>(rv);
  CK_TOKEN_INFO token{};
  if ((rv = Call(f->C_GetTokenInfo, slot, &token)) != CKR_OK) return static_cast<long>(rv);
  // The token's serial field is blank-padded and has no terminator, so the first 8 bytes are taken
  // by length. The caller owns the copy and releases it with KTO_PKCS11_Free.
  unsigned char* out = ToolkitCopy(std::span<const uint8_t>(token.serialNumber, 8));
  if (!out) return KTO_PKCS11_ERR_MEMORY;
  *serial = out;
  *length = 8;
  return 0;
}

}  // namespace
}  // namespace oskel::p11

using namespace oskel::p11;

// There is no context here, so the code itself is the return value.
OSKEL_API int KTO_PKCS11_EnumProvider(KTO_PKCS11_PROVIDER** out) {
  return plat::Guarded(KTO_PKCS11_ERR_MEMORY, [&] { return static_cast<int>(EnumProviders(out)); });
}

OSKEL_API int KTO_PKCS11_FreeProvider(KTO_PKCS11_PROVIDER* list) {
  FreeList(list);
  return 0;
}

OSKEL_API int KTO_PKCS11_Free(void* buffer) {
  KTO_free(buffer);
  return 0;
}

OSKEL_API int KTO_PKCS11_IsAvailable(void) {
  return plat::Guarded(-1, [] {
    KTO_PKCS11_PROVIDER* list = nullptr;
    long rc = EnumProviders(&list);
    FreeList(list);
    return rc == 0 ? 0 : -1;
  });
}

OSKEL_API int KTO_PKCS11_SetProvider(KTO_PKCS11_CTX* ctx, const KTO_PKCS11_PROVIDER_INFO* info) {
  if (!ctx) return -1;
  if (!info || !info->szName[0]) return Fail(ctx, KTO_PKCS11_ERR_INVALID_INPUT);
  // Records come from callers: never read past a field's width.
  auto copy = [](auto& dst, const auto& src, bool always) {
    std::string_view text = plat::FieldText(src);
    if (!text.empty() || always) plat::FillField(dst, text);
  };
  // The name is always replaced because LoadModule needs it; an empty optional field leaves the
  // context's earlier value in place.
  copy(ctx->szName, info->szName, true);
  copy(ctx->szInfo, info->szInfo, false);
  copy(ctx->szSection, info->szSection, false);
  copy(ctx->szSignatureToken, info->szSignatureToken, false);
  copy(ctx->szPrograms, info->szPrograms, false);
  return 0;
}

OSKEL_API int KTO_PKCS11_SetPin(KTO_PKCS11_CTX* ctx, const char* pin) {
  if (!ctx) return -1;
  if (!pin || !pin[0]) return Fail(ctx, KTO_PKCS11_ERR_INVALID_INPUT);
  size_t n = strnlen(pin, sizeof ctx->szPin);
  // A PIN that does not fit is refused rather than cut.
  if (n >= sizeof ctx->szPin) return Fail(ctx, KTO_PKCS11_ERR_INVALID_INPUT);
  // Clearing first keeps the tail of a longer old PIN from surviving: "99" over "123456" would
  // otherwise read "993456". The copy below brings no terminator of its own.
  plat::Wipe(ctx->szPin, sizeof ctx->szPin);
  memcpy(ctx->szPin, pin, n);
  return 0;
}

OSKEL_API int KTO_PKCS11_Initialize(KTO_PKCS11_CTX* ctx) {
  if (!ctx) return -1;
  return plat::Guarded(-1, [&] {
    OSKEL_TRACE(2, "KTO_PKCS11_Initialize start");
    long rc = Open(ctx);
    if (rc == 0) return 0;
    // Only the return value tells success, since an earlier error code is not reset. This Finalize
    // leaves the PIN in the context, unlike the exported one.
    ctx->nLastError = static_cast<int32_t>(rc);
    Finalize(ctx);
    OSKEL_TRACE(0, "KTO_PKCS11_Initialize failed %ld", rc);
    return -1;
  });
}

OSKEL_API int KTO_PKCS11_Finalize(KTO_PKCS11_CTX* ctx) {
  if (!ctx) return 0;
  plat::GuardedVoid([&] { Finalize(ctx); });
  // The session is over: the PIN does not outlive it in the caller's record.
  plat::Wipe(ctx->szPin, sizeof ctx->szPin);
  return 0;
}

OSKEL_API int KTO_PKCS11_GetSerial(KTO_PKCS11_CTX* ctx, unsigned char** serial, int* length) {
  if (!ctx) return -1;
  if (!serial || !length) return Fail(ctx, KTO_PKCS11_ERR_INVALID_INPUT);
  return plat::Guarded(-1, [&] {
    long rc = ReadSerial(ctx, serial, length);
    return rc == 0 ? 0 : Fail(ctx, rc);
  });
}
