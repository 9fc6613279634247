/*
 * Routes PKCS#11 calls to a DLL picked at run time. A caller loads the library and hands it to
 * Bind, which fills one table of addresses; each typed wrapper then passes its function's name to
 * the shared stub, which fetches the address through Entry and calls it. The table is process-wide
 * and has no lock, so Bind and Release must not overlap with calls. After Release the wrappers
 * fail cleanly until the next Bind.
 */
#include "usb/kiupusb_module.h"

#include <plat/late_call.h>
#include <plat/module.h>
#include <program_files.h>

#include <cstdio>
#include <cstring>

#include "helpers/helpers.h"

namespace certmng::p11mod {

// A name's position here is also its slot in g_table, so the two stay in step through the index
// alone. Spelling must match the export exactly, and a shortened list would leave null pointers
// that IndexOf passes to strcmp.
const char* const kFunctionNames[kFunctionCount] = {
    "C_Initialize",        "C_Finalize",          "C_GetInfo",           "C_GetFunctionList",
    "C_GetSlotList",       "C_GetSlotInfo",       "C_GetTokenInfo",      "C_GetMechanismList",
    "C_GetMechanismInfo",  "C_InitToken",         "C_InitPIN",           "C_SetPIN",
    "C_OpenSession",       "C_CloseSession",      "C_CloseAllSessions",  "C_GetSessionInfo",
    "C_GetOperationState", "C_SetOperationState", "C_Login",             "C_Logout",
    "C_CreateObject",      "C_CopyObject",        "C_DestroyObject",     "C_GetObjectSize",
    "C_GetAttributeValue", "C_SetAttributeValue", "C_FindObjectsInit",   "C_FindObjects",
    "C_FindObjectsFinal",  "C_EncryptInit",       "C_Encrypt",           "C_EncryptUpdate",
    "C_EncryptFinal",      "C_DecryptInit",       "C_Decrypt",           "C_DecryptUpdate",
    "C_DecryptFinal",      "C_DigestInit",        "C_Digest",            "C_DigestUpdate",
    "C_DigestKey",         "C_DigestFinal",       "C_SignInit",          "C_Sign",
    "C_SignUpdate",        "C_SignFinal",         "C_SignRecoverInit",   "C_SignRecover",
    "C_VerifyInit",        "C_Verify",            "C_VerifyUpdate",      "C_VerifyFinal",
    "C_VerifyRecoverInit", "C_VerifyRecover",     "C_DigestEncryptUpdate", "C_DecryptDigestUpdate",
    "C_SignEncryptUpdate", "C_DecryptVerifyUpdate", "C_GenerateKey",     "C_GenerateKeyPair",
    "C_WrapKey",           "C_UnwrapKey",         "C_DeriveKey",         "C_SeedRandom",
    "C_GenerateRandom",    "C_GetFunctionStatus", "C_CancelFunction",    "C_WaitForSlotEvent",
};

namespace {

void* g_table[kFunctionCount];

int IndexOf(const char* name) {
  for (int i = 0; i < kFunctionCount; ++i)
    if (std::strcmp(kFunctionNames[i], name) == 0) return i;
  return -1;
}

// The stub: calls the bound entry, else answers "not supported".
template <class Fn, class... A>
CK_RV Call(const char* name, A... args) {
  // The address is fetched anew on each call, so a Bind or Release takes effect at once. The cast
  // is unchecked: Fn must be the true signature of the named function.
  auto fn = reinterpret_cast<Fn>(Entry(name));
  return fn ? fn(args...) : CKR_FUNCTION_NOT_SUPPORTED;
}

}  // namespace

HMODULE LoadFromKiupFolder(const char* file) {
  char pf[MAX_PATH] = {0};
  zrqv::ProgramFilesPath(pf);
  char path[1024];
  int n = std::snprintf(path, sizeof path, "%s\\KIUPUSB\\%s", zrqv::MakerDir(pf).c_str(), file);
  // snprintf returns the length it wanted to write, so 1023 characters still fit with the NUL,
  // while 1024 or more means a cut path, which is refused.
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return 0;
  // With this flag Windows looks for the DLL's own dependencies in the DLL's folder instead of the
  // program's; it needs the full path built above.
  return LoadLibraryExA(path, 0, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// Overwrites every slot, so no address of an earlier module survives a new binding.
void Bind(HMODULE module) {
  for (int i = 0; i < kFunctionCount; ++i)
    g_table[i] = reinterpret_cast<void*>(plat::ExportOf<void()>(module, kFunctionNames[i]));
}

void Release(HMODULE module) {
  if (module) FreeLibrary(module);
  Bind(0);
}

// An unknown name and a function the module lacks both give null, which the stub treats alike.
void* Entry(const char* name) {
  int i = IndexOf(name);
  return i < 0 ? nullptr : g_table[i];
}

CK_RV Initialize() { return Call<CK_C_Initialize>("C_Initialize", static_cast<void*>(nullptr)); }
CK_RV Finalize() { return Call<CK_C_Finalize>("C_Finalize", static_cast<void*>(nullptr)); }
CK_RV GetSlotList(CK_SLOT_ID* slots, CK_ULONG* count) {
  // CK_FALSE asks for all slots, also those without a token. By the standard, null slots returns
  // just the number in count.
  return Call<CK_C_GetSlotList>("C_GetSlotList", CK_BBOOL(CK_FALSE), slots, count);
}
CK_RV InitPIN(CK_SESSION_HANDLE s, const char* pin, CK_ULONG length) {
  return Call<CK_C_InitPIN>("C_InitPIN", s, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin)), length);
}
CK_RV OpenSession(CK_SLOT_ID slot, CK_SESSION_HANDLE* s) {
  // PKCS#11 requires the serial flag on every session; the read-write flag is needed to create or
  // destroy token objects. No notification callback is registered.
  return Call<CK_C_OpenSession>("C_OpenSession", slot, CK_FLAGS(CKF_RW_SESSION | CKF_SERIAL_SESSION),
                                static_cast<void*>(nullptr), CK_NOTIFY(nullptr), s);
}
CK_RV CloseSession(CK_SESSION_HANDLE s) { return Call<CK_C_CloseSession>("C_CloseSession", s); }
CK_RV Login(CK_SESSION_HANDLE s, const char* pin, CK_ULONG length) {
  return Call<CK_C_Login>("C_Login", s, CK_USER_TYPE(CKU_USER), reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin)),
                          length);
}
CK_RV Logout(CK_SESSION_HANDLE s) { return Call<CK_C_Logout>("C_Logout", s); }
CK_RV CreateObject(CK_SESSION_HANDLE s, CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* out) {
  return Call<CK_C_CreateObject>("C_CreateObject", s, tmpl, count, out);
}
CK_RV DestroyObject(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o) { return Call<CK_C_DestroyObject>("C_DestroyObject", s, o); }
CK_RV GetAttributeValue(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  return Call<CK_C_GetAttributeValue>("C_GetAttributeValue", s, o, tmpl, count);
}
// A null template with count 0 matches every object. A started search stays active on the session
// until FindObjectsFinal.
CK_RV FindObjectsInit(CK_SESSION_HANDLE s, CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  return Call<CK_C_FindObjectsInit>("C_FindObjectsInit", s, tmpl, count);
}
CK_RV FindObjects(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE* out, CK_ULONG max, CK_ULONG* found) {
  return Call<CK_C_FindObjects>("C_FindObjects", s, out, max, found);
}
CK_RV FindObjectsFinal(CK_SESSION_HANDLE s) { return Call<CK_C_FindObjectsFinal>("C_FindObjectsFinal", s); }

}  // namespace certmng::p11mod
