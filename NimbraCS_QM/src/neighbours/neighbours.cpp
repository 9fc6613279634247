#include "neighbours/neighbours.h"

#include "signing/dialogs.h"

#include <NimbraSSL_QM.h>
#include <NimbraUI_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/late_call.h>
#include <plat/module.h>
#include <program_files.h>

#include <cstdint>
#include <string>
#include <type_traits>


namespace qvcs::sign {
namespace {

constexpr const char* kDialogs = "NimbraUI_QM.dll";
constexpr int kNoDialog = -7;

HMODULE LoadDialogs(const char* file) { return zrqv::LoadProductLibrary(file); }

// The export of the product folder's dialogs library, reached by that
// library's path: the copy the browser loaded from there when it holds one
// (the load only counts a reference then), never another library of that name
// the process happens to hold. Freed again after the call.
template <class Fn, class R, class... A>
R Call(const char* name, R fallback, A... args) {
  HMODULE mod = LoadDialogs(kDialogs);
  if (!mod) return fallback;
  R result = fallback;
  if (auto fn = reinterpret_cast<Fn*>(GetProcAddress(mod, name))) result = fn(args...);
  FreeLibrary(mod);
  return result;
}
// The dialogs library's export fn, typed and named by its declaration in that library's header.
#define CALL_DIALOGS(fn, fallback, ...) Call<std::remove_pointer_t<decltype(&fn)>>(#fn, fallback __VA_OPT__(, ) __VA_ARGS__)

void* AsOption(int v) { return reinterpret_cast<void*>(static_cast<intptr_t>(v)); }

// The two court forms share one signature.
using CourtFn = std::remove_pointer_t<decltype(&ZRGUI_Select_Cert_SignEx4Court)>;
static_assert(std::is_same_v<CourtFn, std::remove_pointer_t<decltype(&ZRGUI_Select_Cert_SignExAuto4Court)>>);

int Court(const char* name, const SelectArgs& a, int court) {
  return Call<CourtFn>(name, kNoDialog, ZRQV_GetLanguage(), a.owner, a.caList, static_cast<const char*>(a.subject),
                       static_cast<const char*>(a.issuer), a.serialFilter, a.selectionMode, a.wantRandom,
                       a.passwordTries, a.defaultCsp, static_cast<const char*>(nullptr), a.bannerPath, a.scratch, a.out, a.filePath,
                       a.location, 0, a.password, a.availableStorage, static_cast<const char*>(a.icCardPin),
                       a.secDesc, a.gateAddress, a.pkcs11, a.securityBlock, a.providers2, a.providers1, court,
                       a.plain);
}

}  // namespace

int SelectCertSignEx(const SelectArgs& a) {
  return CALL_DIALOGS(ZRGUI_Select_Cert_SignEx, kNoDialog, ZRQV_GetLanguage(), a.owner, a.caList,
                        static_cast<const char*>(a.subject), static_cast<const char*>(a.issuer), a.serialFilter,
                        a.selectionMode, a.wantRandom, a.passwordTries, a.pinTries, AsOption(a.defaultCsp),
                        static_cast<const char*>(nullptr), a.bannerPath, a.scratch, a.out, a.filePath, a.location,
                        a.dialogKind, a.password, a.availableStorage, a.icCardPin, a.secDesc, a.gateAddress,
                        a.pkcs11, a.securityBlock, a.providers2, a.providers1, a.pidFlag, a.plain, a.plainFlag,
                        a.optionA, a.optionB);
}

int SelectCertSignExHTML(const SelectArgs& a, const char* html) {
  return CALL_DIALOGS(ZRGUI_Select_Cert_SignExHTML, kNoDialog, ZRQV_GetLanguage(), a.owner, a.caList,
                            static_cast<const char*>(a.subject), static_cast<const char*>(a.issuer), a.serialFilter,
                            a.selectionMode, a.wantRandom, a.passwordTries, a.pinTries, AsOption(a.defaultCsp),
                            static_cast<const char*>(nullptr), a.bannerPath, a.scratch, a.out, a.filePath,
                            a.location, 0, a.password, a.availableStorage, a.icCardPin, a.secDesc, a.gateAddress,
                            a.pkcs11, a.securityBlock, a.providers2, a.providers1, html, a.pidFlag, a.plain,
                            a.plainFlag, a.optionA, a.optionB);
}

int SelectCertSignEx4Court(const SelectArgs& a, int court) {
  return Court("ZRGUI_Select_Cert_SignEx4Court", a, court);
}

int SelectCertSignExAuto4Court(const SelectArgs& a, int court) {
  return Court("ZRGUI_Select_Cert_SignExAuto4Court", a, court);
}

int SelectCertIdentifyEx(const IdentifyArgs& a) {
  return CALL_DIALOGS(ZRGUI_Select_Cert_IdentifyEx, kNoDialog, ZRQV_GetLanguage(), a.owner, a.caList, a.passwordOut,
                  a.idNumber, a.subject, a.issuer, a.listMode, a.passwordTries, a.pinTries, a.skipIdNumber,
                  AsOption(a.defaultCsp), static_cast<const char*>(nullptr), a.bannerPath, a.scratch, a.out, a.random,
                  a.randomLength, a.filePath, a.location, 0, a.availableStorage, a.gateAddress, a.pkcs11,
                  a.providers2, a.providers1, a.phoneMenuOrder);
}

int SignInfo(HWND owner, const char* title, const char* text) {
  return CALL_DIALOGS(ZRGUI_Sign_Info, 0, ZRQV_GetLanguage(), owner, title, text);
}

int SignAddInfo(HWND owner, const char* title, int count, KTO_Certificate** certs, const char* content,
                int defaultCsp) {
  // The viewer address argument carries the configuration's default CSP value, as the sign dialog's does.
  return CALL_DIALOGS(ZRGUI_SignAdd_Info, 0, ZRQV_GetLanguage(), owner, title, count, certs, content,
                  static_cast<const char*>(AsOption(defaultCsp)), 0);
}

int GetIDNum(HWND owner, char* out, int size) {
  return CALL_DIALOGS(ZRGUI_Get_IDNum, 0, ZRQV_GetLanguage(), owner, out, size);
}

int GetPWD(HWND owner, int kind, char* out, int size) {
  return CALL_DIALOGS(ZRGUI_Get_PWD, 0, ZRQV_GetLanguage(), owner, kind, out, size);
}

int GetPWDSingle(HWND owner, int kind, const char* prompt, char* out, int size) {
  return CALL_DIALOGS(ZRGUI_Get_PWD_Single, 0, ZRQV_GetLanguage(), owner, kind, prompt, out, size);
}

int Location(HWND owner, int mode, int* location) {
  return CALL_DIALOGS(ZRGUI_Location, -1, ZRQV_GetLanguage(), owner, mode, location);
}

int LocationEx(HWND owner, int mode, int* location, int mask, const char* providers2, const char* providers1) {
  return CALL_DIALOGS(ZRGUI_LocationEx, -1, ZRQV_GetLanguage(), owner, mode, location, mask, providers2, providers1);
}

int LocationEx2(HWND owner, int mode, int* location, int mask, const char* providers2, const char* providers1,
                int hardDiskExcluded) {
  return CALL_DIALOGS(ZRGUI_LocationEx2, -1, ZRQV_GetLanguage(), owner, mode, location, mask, providers2, providers1,
                  hardDiskExcluded);
}

int InstallCert(HWND owner, int kind, const char* name, const KTO_BIN* cert, int viewerOption) {
  return CALL_DIALOGS(ZRGUI_Install_Cert, 0, ZRQV_GetLanguage(), owner, kind, name, cert, viewerOption, 0);
}

int GetPWD4Court(HWND owner, int kind, char* out, int size) {
  return CALL_DIALOGS(ZRGUI_Get_PWD4Court, 0, ZRQV_GetLanguage(), owner, kind, out, size);
}

int SetEnvNum(const char* name, int value) {
  return CALL_DIALOGS(set_ENVNUM, 0, name, value);
}

int GetEnvNum(const char* name, int* value) {
  return CALL_DIALOGS(get_ENVNUM, 0, name, value);
}

int VerifyRootCA(HWND owner, const unsigned char* cert, int length, int type, int* code, char* text) {
  return CALL_DIALOGS(ZRGUI_Verify_RootCA, -1, ZRQV_GetLanguage(), owner, cert, length, type, code, text);
}

int SelectCertRenewEx(const RenewArgs& a) {
  return CALL_DIALOGS(ZRGUI_Select_Cert_RenewEx, kNoDialog, ZRQV_GetLanguage(), a.owner, a.caList, a.subject, a.issuer,
                  a.serial, a.mode, a.limitPassword, a.limitPin, AsOption(a.chkMode), 0, a.bannerPath, a.out,
                  a.location, a.caType, a.card, a.cspName, a.drive, a.availableStorage, a.pkcs11, a.providers2,
                  a.providers1, a.lastOption);
}

int SelectCertRenewEx4Court(const RenewArgs& a) {
  // The card, CSP name and drive buffers of the 32-bit form do not fit the
  // dialog's number arguments here; the court form reads the card itself.
  return CALL_DIALOGS(ZRGUI_Select_Cert_RenewEx4Court, kNoDialog, ZRQV_GetLanguage(), a.owner, a.caList,
                  a.limitPassword, a.chkMode, static_cast<const char*>(nullptr), a.bannerPath, a.out, a.location,
                  a.caType, 0, 0, 0, a.availableStorage, a.pkcs11, a.providers2, a.providers1);
}

int SelectCertRevokeEx(const RenewArgs& a) {
  return CALL_DIALOGS(ZRGUI_Select_Cert_RevokeEx, kNoDialog, ZRQV_GetLanguage(), a.owner, a.caList, a.subject,
                  a.issuer, a.serial, a.mode, a.limitPassword, a.limitPin, AsOption(a.chkMode), 0, a.bannerPath,
                  a.out, a.location, a.caType, a.card, a.cspName, a.drive, a.availableStorage, a.pkcs11, a.providers2,
                  a.providers1);
}

int SelectCertRecover(HWND owner, int passwordTries, int* target, int availableStorage, const char* banner,
                      RecoveredCertNode* list, KTO_BIN* cert, KTO_BIN* key, char* password, char* drive, char* cardPin) {
  return CALL_DIALOGS(ZRGUI_Select_Cert_Recover, kNoDialog, ZRQV_GetLanguage(), owner, passwordTries, target,
                  static_cast<unsigned>(availableStorage), banner, list, cert, key, password, drive, cardPin);
}

// The wait window outlives the call: its window procedure lives in the
// dialogs library, so the reference taken here is kept for the process.
HWND ShowInfo(HWND owner, const char* text) {
  HMODULE mod = LoadDialogs(kDialogs);
  if (!mod) return 0;
  auto fn = reinterpret_cast<decltype(&ZRGUI_Show_Info)>(GetProcAddress(mod, "ZRGUI_Show_Info"));
  return fn ? fn(ZRQV_GetLanguage(), owner, text) : 0;
}

#undef CALL_DIALOGS

}  // namespace qvcs::sign

namespace qvcs::neighbours {

int SetUpdateInfo(const std::string& folder, const char* a, const char* b, const char* value, int fallback) {
  const std::string path = folder + "NimbraUpdate.dll";
  // Loaded from the product folder for this call alone.
  auto load = [&path](const char*) { return LoadLibraryExA(path.c_str(), 0, LOAD_WITH_ALTERED_SEARCH_PATH); };
  using SetUpdateInfoFn = int(const char*, const char*, const char*);
  return plat::CallLateBound<SetUpdateInfoFn>(path.c_str(), load, "SetUpdateInfo", fallback, a, b, value);
}

namespace {
// The very library this one was linked with, taken by an address inside it:
// a module matched by name could be one of that name loaded from any folder,
// and the forwarders keep what they find for the process. The function named
// is one this library does not forward, so its address lies in the target.
HMODULE Linked(const void* inside) { return PlatModuleFromAddress(inside); }
}  // namespace

// "OskelPKIX_QM.dll", by its language export.
void* CoreExport(const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(Linked(reinterpret_cast<const void*>(&ZRQV_GetLanguage)), name));
}
// "NimbraSSL_QM.dll", by its data constructor.
void* ChannelExport(const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(Linked(reinterpret_cast<const void*>(&ZRSSL_New_Data)), name));
}

}  // namespace qvcs::neighbours
