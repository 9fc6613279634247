/*
 * Attaches one of several vendors' keystroke protection libraries to a dialog's edit controls and
 * reads the passwords back through it. Init loads the library for the chosen option, resolves its
 * entries into the shared vendor table and registers the controls; GetPassword then reads by the
 * same option, and Release undoes the registration and unloads. Window procedures and the password
 * callback find their object through g_current, so only the object initialised last receives them.
 * A step that fails after loading has begun goes through Fail, which releases what was set up so
 * far.
 */
#include "seckey.h"

#include <plat/late_call.h>
#include <plat/base.h>
#include <plat/fs.h>
#include <plat/module.h>
#include <plat/registry.h>
#include <plat/text.h>

#include <algorithm>
#include <cstring>

#include "product_paths.h"
#include "vendor_entries.h"

namespace zrsc {
namespace {

// Not owned: Init points it at its object and the destructor clears it if it is still that one.
CSecKeyStroke* g_current = nullptr;

LRESULT KeypadWindowProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  return g_current ? g_current->KeypadProc(h, msg, wp, lp) : 0;
}
LRESULT ActivationWindowProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  return g_current ? g_current->ActivationProc(h, msg, wp, lp) : DefDlgProcA(h, msg, wp, lp);
}
void PasswordCallback(HWND h, const WCHAR* text, void*) {
  if (g_current) g_current->ReceivePassword(h, text);
}

// A vendor library by its full path; nothing for a folder that is not known.
HMODULE LoadFull(const std::string& folder, const char* file) {
  // Without a folder the bare file name would start a search by name, which must not happen here.
  if (folder.empty()) return 0;
  // With a full path this flag makes Windows look for the library's own dependencies in the
  // library's folder first.
  return LoadLibraryExA((folder + file).c_str(), 0, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// Code is trusted by where it was installed, never found by a search by name
// (which reaches the current folder and PATH) nor matched by name to a module
// already loaded from elsewhere: the install folder, else the system folder.
HMODULE LoadInstalled(const char* name) {
  if (HMODULE h = LoadFull(ActiveXFolder(), name)) return h;
  return LoadFull(SystemFolder(), name);
}

// "InstallPath" of the vendor's key, with a closing backslash; empty when absent.
std::string VendorInstallPath(const char* key_name) {
  HKEY key = 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_name, 0, KEY_READ, &key) != 0) return {};
  char value[260] = {};
  // The last byte of value is held back, so the text stays terminated even if the registry holds
  // it without a zero.
  DWORD type = 0, size = sizeof value - 1;
  LONG rc = RegQueryValueExA(key, "InstallPath", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  if (rc != 0 || type != REG_SZ) return {};
  std::string path(value, strnlen(value, sizeof value - 1));
  if (path.empty() || path.back() != '\\') path += '\\';
  return path;
}

constexpr char kAhnlab20[] = "SOFTWARE\\Ahnlab\\ASP\\MyKeyDefense 2.0";
constexpr char kAhnlab25[] = "SOFTWARE\\Ahnlab\\ASP\\MyKeyDefense 2.5";

}  // namespace

CSecKeyStroke::CSecKeyStroke() : received_(std::make_unique<std::array<ReceivedText, kMaxControls>>()) {}

// Wipes received passwords and stops callbacks from reaching a dead object; detaching controls and
// unloading the library are left to Release.
CSecKeyStroke::~CSecKeyStroke() {
  ClearReceived();
  if (g_current == this) g_current = nullptr;
}

CSecKeyStroke* CSecKeyStroke::Current() { return g_current; }

// Sets library_ by option. Some libraries are accepted from one folder only, the Ahnlab ones from
// the path in their registry key. QV_SKS_ZRVIRTUAL_DRIVER has no library and Init finishes before
// coming here.
bool CSecKeyStroke::LoadVendorLibrary(int option) {
  switch (option) {
    case QV_SKS_SOFTCAMP_KEYPAD: library_ = LoadInstalled("SCSKSCKeyLink.dll"); break;
    case QV_SKS_SOFTCAMP_DRIVER: library_ = LoadInstalled("SCSKAppLink.dll"); break;
    case QV_SKS_KINGS_DRIVER: library_ = LoadFull(ActiveXFolder(), "kdfapi.dll"); break;
    case QV_SKS_INCA_DRIVER: library_ = LoadInstalled("npkcrypt.dll"); break;
    case QV_SKS_JRSOFT_DRIVER: library_ = LoadInstalled("jrsoftcp.dll"); break;
    case QV_SKS_AHNLAB_DRIVER: library_ = LoadFull(VendorInstallPath(kAhnlab20), "mkd20sdk.dll"); break;
    case QV_SKS_AHNLAB_AOS: library_ = LoadFull(VendorInstallPath(kAhnlab25), "mkd25sdk.dll"); break;
    case QV_SKS_INCA_V6_DRIVER: library_ = LoadFull(SystemFolder(), "npkfxsdk.dll"); break;
    default: return false;
  }
  return library_ != 0;
}

// Stores each entry under the name by which vendor::Fn fetches it later. It stops at the first
// missing name; entries stored before that go when Release clears the table.
bool CSecKeyStroke::Resolve(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    void* p = reinterpret_cast<void*>(plat::ExportOf<void()>(library_, name));
    if (!p) return false;
    vendor::Set(name, p);
  }
  return true;
}

int CSecKeyStroke::Fail() {
  Release();
  return -1;
}

// The position found here also indexes saved_control_procs_ and titles_, so the order of ids_ must
// not change after Init. -1 means the window is none of the registered controls.
int CSecKeyStroke::IndexOf(HWND ctl) const {
  for (int i = 0; i < count_; ++i)
    if (GetDlgItem(dialog_, ids_[i]) == ctl) return i;
  return -1;
}

bool CSecKeyStroke::HasPasswordStyle(int index) const {
  HWND ctl = GetDlgItem(dialog_, ids_[index]);
  return ctl && (GetWindowLongA(ctl, GWL_STYLE) & ES_PASSWORD) != 0;
}

int CSecKeyStroke::WindowText(HWND edit, char* out, int size) const { return GetWindowTextA(edit, out, size); }

// Resetting the count makes ReceivePassword start again at the first slot.
void CSecKeyStroke::ClearReceived() {
  for (auto& r : *received_) plat::Wipe(&r, sizeof r);
  received_count_ = 0;
}

int CSecKeyStroke::Init(int option, HWND dialog, std::initializer_list<int> control_ids) {
  vendor::ClearAll();
  dialog_ = dialog;
  // Ids beyond kMaxControls are dropped, because the per-control arrays have no room for them.
  count_ = int(std::min<size_t>(control_ids.size(), kMaxControls));
  keypad_ready_ = true;
  g_current = this;
  // Returns without Fail, since nothing has been loaded yet.
  if (option < 0 || option > QV_SKS_INCA_V6_DRIVER) return -1;
  option_ = option;
  // Needs no library or registration; GetPassword then simply reads the window's text.
  if (option == QV_SKS_ZRVIRTUAL_DRIVER) {
    active_ = true;
    return 0;
  }
  if (!LoadVendorLibrary(option)) return Fail();
  std::copy_n(control_ids.begin(), count_, ids_.begin());
  auto each = [&](auto fn) {
    for (int i = 0; i < count_; ++i) fn(i, GetDlgItem(dialog_, ids_[i]));
  };
  using namespace vendor;
  switch (option) {
    case QV_SKS_SOFTCAMP_KEYPAD:
      each([&](int i, HWND ctl) {
        // The former procedure is kept for KeypadProc to pass messages on and for Release to put
        // back. A control missing from the dialog leaves its entry null.
        if (ctl) saved_control_procs_[i] = reinterpret_cast<WNDPROC>(SetWindowLongPtrA(ctl, GWLP_WNDPROC, LONG_PTR(&KeypadWindowProc)));
      });
      break;
    case QV_SKS_SOFTCAMP_DRIVER:
      if (!Resolve({"LoadSCSK", "InitEditSCSK", "GetEditTextSCSK", "UnloadEditSCSK"})) return Fail();
      // Kept because Release detaches the edits only after a start that succeeded.
      start_result_ = Fn<LoadSCSKFn>("LoadSCSK")();
      if (start_result_ == 0) return Fail();
      each([&](int, HWND ctl) { Fn<InitEditSCSKFn>("InitEditSCSK")(ctl); });
      break;
    case QV_SKS_KINGS_DRIVER:
      if (!Resolve({"kdfInitialize", "kdfFree", "kdfAddEditCtrl", "kdfDelEditCtrl", "kdfNCActivate", "kdfGetPassword"}))
        return Fail();
      if (Fn<KdfInitializeFn>("kdfInitialize")(dialog_) == 0) return Fail();
      each([&](int, HWND ctl) { Fn<KdfAddEditCtrlFn>("kdfAddEditCtrl")(ctl, dialog_); });
      // Hooked last, so activation messages reach the vendor only once it is initialised and knows
      // the edits.
      saved_dialog_proc_ = reinterpret_cast<WNDPROC>(SetWindowLongPtrA(dialog_, GWLP_WNDPROC, LONG_PTR(&ActivationWindowProc)));
      break;
    case QV_SKS_INCA_DRIVER:
    case QV_SKS_INCA_V6_DRIVER: {
      if (!Resolve({"NPKOpenDriver", "NPKCloseDriver", "NPKRegCryptMsg", "NPKGetWindowText", "NPKSetSecOpt", "NPKGetSecOpt"}))
        return Fail();
      driver_ = Fn<NpkOpenDriverFn>("NPKOpenDriver")();
      // Only a positive value is an open driver, and Release closes it under the same test.
      if (driver_ <= 0) return Fail();
      for (int i = 0; i < count_; ++i) {
        HWND ctl = GetDlgItem(dialog_, ids_[i]);
        int r = Fn<NpkRegCryptMsgFn>("NPKRegCryptMsg")(driver_, ctl, kNpkCryptMessage);
        // The two driver generations answer success the opposite way round.
        if (option == QV_SKS_INCA_DRIVER ? r == 0 : r != 0) return Fail();
        // Edits with the password style get option 2, the others 0.
        Fn<NpkSetSecOptFn>("NPKSetSecOpt")(driver_, ctl, HasPasswordStyle(i) ? 2 : 0);
      }
      break;
    }
    case QV_SKS_JRSOFT_DRIVER: {
      if (!Resolve({"RegisterWithCertClientProtector", "GetClientCertPassword"})) return Fail();
      ClearReceived();
      int passwords = 0;
      for (int i = 0; i < count_; ++i) passwords += HasPasswordStyle(i);
      // With no password edit there is nothing to register: Init still succeeds, and GetPassword
      // falls back to the window's text because block_in_use_ stays false.
      if (passwords == 0) break;
      block_windows_ = std::make_unique<HWND[]>(passwords);
      for (int i = 0, k = 0; i < count_; ++i)
        if (HasPasswordStyle(i)) block_windows_[k++] = GetDlgItem(dialog_, ids_[i]);
      // The block carries a bare pointer to the window list and is itself passed by address, so
      // both are members rather than locals of Init.
      block_ = SksRegistration{sizeof(SksRegistration), {0, 0, 0}, uint32_t(passwords), block_windows_.get(), &PasswordCallback};
      block_in_use_ = true;
      if (Fn<RegisterProtectorFn>("RegisterWithCertClientProtector")(&block_) == 0) return Fail();
      // Set only after success; a refused registration leaves it false, and Release then does not
      // ask for the password.
      registered_ = true;
      break;
    }
    case QV_SKS_AHNLAB_DRIVER: {
      if (!Resolve({"Mkd20Sdk_GetObject"})) return Fail();
      object_ = Fn<MkdGetObjectFn>("Mkd20Sdk_GetObject")();
      if (!object_) return Fail();
      uint32_t reserved[3] = {0, 0, 0};
      std::string path = VendorInstallPath(kAhnlab20);
      // The number given to Op differs between the two Ahnlab libraries: start, stop and protect
      // are 1, 2 and 3 here but 0, 1 and 2 for the other, while reading is 4 for both. Start
      // answers 0 for success, unlike kdfInitialize.
      if (Op<Mkd20StartFn>(object_, 1)(object_, path.c_str(), 0, 1, reserved) != 0) return Fail();
      for (int i = 0; i < count_; ++i)
        if (HasPasswordStyle(i)) Op<MkdProtectFn>(object_, 3)(object_, GetDlgItem(dialog_, ids_[i]));
      break;
    }
    case QV_SKS_AHNLAB_AOS: {
      if (!Resolve({"Mkd25Sdk_GetObjectA"})) return Fail();
      object_ = Fn<MkdGetObjectFn>("Mkd25Sdk_GetObjectA")();
      if (!object_) return Fail();
      if (Op<Mkd25StartFn>(object_, 0)(object_, 1, 1) != 0) return Fail();
      for (int i = 0; i < count_; ++i)
        if (HasPasswordStyle(i)) Op<MkdProtectFn>(object_, 2)(object_, GetDlgItem(dialog_, ids_[i]));
      break;
    }
  }
  // Reached only when the chosen vendor's setup is complete.
  active_ = true;
  return 0;
}

// The text is in out; the result is no reliable length. It is 0 when a vendor library supplied the
// text and the character count when the window's own text was read. A null out or a size below 1
// also gives 0.
int CSecKeyStroke::GetPassword(HWND edit, char* out, int size) {
  if (!out || size <= 0) return 0;
  out[0] = 0;
  using namespace vendor;
  int index = IndexOf(edit);
  // Forces an end into the last byte in case a library filled the whole buffer.
  auto terminate = [&] { out[size - 1] = 0; };
  switch (option_) {
    case QV_SKS_KINGS_DRIVER:
      // A negative result falls back to the window's text.
      if (library_ && Fn<KdfGetPasswordFn>("kdfGetPassword")(edit, out, size) >= 0) {
        terminate();
        return 0;
      }
      return WindowText(edit, out, size);
    case QV_SKS_INCA_DRIVER:
    case QV_SKS_INCA_V6_DRIVER: {
      if (!library_) break;
      if (Fn<NpkGetWindowTextFn>("NPKGetWindowText")(edit, out, size) != 0) {
        terminate();
        return 0;
      }
      // Read before any other call, since the wiping and window calls below could change the error
      // code.
      DWORD err = GetLastError();
      plat::Wipe(out, size_t(size));
      SetWindowTextA(edit, "");
      // For a lapse only this edit's protection option is turned off and the driver stays open.
      // After any other error the library goes, and later reads take the window's text. Either way
      // this read ends empty and the user has to type again.
      if (err == kNpkProtectionLapsed) {
        Fn<NpkSetSecOptFn>("NPKSetSecOpt")(driver_, edit, 0);
      } else {
        Release();
        active_ = false;
      }
      return 0;
    }
    case QV_SKS_SOFTCAMP_DRIVER:
      if (!library_) break;
      Fn<GetEditTextSCSKFn>("GetEditTextSCSK")(edit, out, size);
      terminate();
      return 0;
    case QV_SKS_JRSOFT_DRIVER:
      if (!block_in_use_) break;
      // Passwords arrive through ReceivePassword, so the library is asked only while no slot is
      // filled. With two password edits, the second read finds its slot from the first request.
      if (received_count_ == 0) {
        Fn<GetClientCertPasswordFn>("GetClientCertPassword")(&block_);
        fetched_ = true;
      }
      for (int i = 0; i < received_count_; ++i)
        if ((*received_)[i].hwnd == edit) {
          plat::FillField(std::span(out, size_t(size)), plat::FieldText((*received_)[i].text));
          return 0;
        }
      break;
    case QV_SKS_AHNLAB_DRIVER:
    case QV_SKS_AHNLAB_AOS:
      // Init protected only edits with the password style, so the others are read as plain window
      // text.
      if (!object_ || index < 0 || !HasPasswordStyle(index)) break;
      {
        // The library gets a copy it may change, because terminate still needs the original size.
        int n = size;
        Op<MkdReadFn>(object_, 4)(object_, edit, out, &n);
        terminate();
      }
      return 0;
    default: break;
  }
  return WindowText(edit, out, size);
}

// Undoes Init in reverse spirit: window procedures first, then the vendor's own shutdown, then the
// table and the library. Each step tests and resets its own state, so a partly finished Init or a
// second call does no step twice.
void CSecKeyStroke::Release() {
  if (option_ == QV_SKS_ZRVIRTUAL_DRIVER) return;
  for (int i = 0; i < count_; ++i)
    if (saved_control_procs_[i]) {
      // A control that no longer exists is skipped, but its saved procedure is forgotten all the
      // same.
      if (HWND ctl = GetDlgItem(dialog_, ids_[i])) SetWindowLongPtrA(ctl, GWLP_WNDPROC, LONG_PTR(saved_control_procs_[i]));
      saved_control_procs_[i] = nullptr;
    }
  if (!library_) return;
  using namespace vendor;
  switch (option_) {
    case QV_SKS_KINGS_DRIVER:
      // Unhooked before kdfFree, so no activation message is passed to a library that has shut
      // down.
      if (saved_dialog_proc_) {
        SetWindowLongPtrA(dialog_, GWLP_WNDPROC, LONG_PTR(saved_dialog_proc_));
        saved_dialog_proc_ = nullptr;
      }
      if (auto f = Fn<KdfFreeFn>("kdfFree")) f(dialog_);
      break;
    case QV_SKS_INCA_DRIVER:
    case QV_SKS_INCA_V6_DRIVER:
      if (driver_ > 0)
        if (auto f = Fn<NpkCloseDriverFn>("NPKCloseDriver")) f(driver_);
      driver_ = -1;
      break;
    case QV_SKS_SOFTCAMP_DRIVER:
      if (start_result_ != 0)
        if (auto f = Fn<UnloadEditSCSKFn>("UnloadEditSCSK"))
          for (int i = 0; i < count_; ++i) f(GetDlgItem(dialog_, ids_[i]));
      start_result_ = 0;
      break;
    case QV_SKS_JRSOFT_DRIVER:
      block_windows_.reset();
      if (registered_ && !fetched_)
        if (auto f = Fn<GetClientCertPasswordFn>("GetClientCertPassword")) f(&block_);
      block_ = SksRegistration{};
      block_in_use_ = registered_ = fetched_ = false;
      ClearReceived();
      break;
    case QV_SKS_AHNLAB_DRIVER:
      if (object_) Op<MkdStopFn>(object_, 2)(object_);
      object_ = nullptr;
      break;
    case QV_SKS_AHNLAB_AOS:
      if (object_) Op<MkdStopFn>(object_, 1)(object_);
      object_ = nullptr;
      break;
    default: break;
  }
  // The table's pointers lead into the library, so they are cleared before it is unloaded.
  vendor::ClearAll();
  FreeLibrary(library_);
  library_ = 0;
  active_ = false;
}

}  // namespace zrsc
