// The bank token's PKCS#11 module, bound by name: the 68 functions of the
// v2.11 list looked up into one process-wide table; each call goes through a
// stub that answers CKR_FUNCTION_NOT_SUPPORTED when the module lacks it.
#pragma once
#include <p11-kit-1/p11-kit/pkcs11.h>
#include <plat/base.h>

namespace certmng::p11mod {

constexpr int kFunctionCount = 68;
extern const char* const kFunctionNames[kFunctionCount];

// The module of that file name in "<program files>\Brenmoor\KIUPUSB\", or 0.
HMODULE LoadFromKiupFolder(const char* file);
// Looks every function up in the module; a name it does not export stays null.
void Bind(HMODULE module);
// Frees the module (when given) and clears the table.
void Release(HMODULE module);
// The entry of a name in the bound table (null when absent or unbound).
void* Entry(const char* name);

CK_RV Initialize();
CK_RV Finalize();
CK_RV GetSlotList(CK_SLOT_ID* slots, CK_ULONG* count);
CK_RV InitPIN(CK_SESSION_HANDLE s, const char* pin, CK_ULONG length);
CK_RV OpenSession(CK_SLOT_ID slot, CK_SESSION_HANDLE* s);
CK_RV CloseSession(CK_SESSION_HANDLE s);
CK_RV Login(CK_SESSION_HANDLE s, const char* pin, CK_ULONG length);
CK_RV Logout(CK_SESSION_HANDLE s);
CK_RV CreateObject(CK_SESSION_HANDLE s, CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* out);
CK_RV DestroyObject(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o);
CK_RV GetAttributeValue(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE* tmpl, CK_ULONG count);
CK_RV FindObjectsInit(CK_SESSION_HANDLE s, CK_ATTRIBUTE* tmpl, CK_ULONG count);
CK_RV FindObjects(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE* out, CK_ULONG max, CK_ULONG* found);
CK_RV FindObjectsFinal(CK_SESSION_HANDLE s);

}  // namespace certmng::p11mod
