// Keystroke protection of the dialogs' password controls through the vendor
// product the web page selected. The vendor libraries are outside the
// package: whatever cannot be loaded leaves the controls read directly.
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/late_call.h>
#include <plat/fs.h>
#include <plat/module.h>
#include <plat/registry.h>
#include <plat/secure.h>
#include <plat/text.h>
#include <plat/user.h>
#include <program_files.h>
#include <strings.h>
#include <zrsc/keystroke_vendors.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "lang_texts.h"

namespace {

constexpr int kRows = 9, kNullRow = 6, kMaxControls = 256;
// The position is the row number that the switches, kLibraries and the public index all use, so a
// new option takes the same place in both tables. Row 6 has no library, and callers return before
// a name for it is needed.
constexpr const char* kOptionNames[kRows] = {"QV_SKS_SOFTCAMP_KEYPAD", "QV_SKS_SOFTCAMP_DRIVER", "QV_SKS_KINGS_DRIVER",
                                             "QV_SKS_INCA_DRIVER",     "QV_SKS_JRSOFT_DRIVER",   "QV_SKS_AHNLAB_DRIVER",
                                             "QV_SKS_ZRVIRTUAL_DRIVER", "QV_SKS_AHNLAB_AOS",     "QV_SKS_INCA_V6_DRIVER"};
constexpr const char* kLibraries[kRows] = {"SCSKSCKeyLink.dll", "SCSKAppLink.dll", "kdfapi.dll",   "npkcrypt.dll", "jrsoftcp.dll",
                                           "Mkd20Sdk.dll",      nullptr,           "mkd25sdk.dll", "npkfxsdk.dll"};
constexpr char kAhnlab20[] = "SOFTWARE\\Ahnlab\\ASP\\MyKeyDefense 2.0";
constexpr char kAhnlab25[] = "SOFTWARE\\Ahnlab\\ASP\\MyKeyDefense 2.5";

// The vendors' entry points and row 4's record as the IC card library binds
// them: one declaration for both libraries.
using namespace zrsc::vendor;
using ScskCreateFn = SCSKCreateFn;
using LoadScskFn = LoadSCSKFn;
using ScskEditFn = InitEditSCSKFn;
using ScskTextFn = GetEditTextSCSKFn;
using KdfDialogFn = KdfInitializeFn;
using KdfAddFn = KdfAddEditCtrlFn;
using KdfActivateFn = KdfNCActivateFn;
using KdfTextFn = KdfGetPasswordFn;
using NpkOpenFn = NpkOpenDriverFn;
using NpkCloseFn = NpkCloseDriverFn;
using NpkRegFn = NpkRegCryptMsgFn;
using NpkTextFn = NpkGetWindowTextFn;
using NpkSetOptFn = NpkSetSecOptFn;
using Registration = zrsc::SksRegistration;
using RegisterFn = RegisterProtectorFn;
using GetObjectFn = MkdGetObjectFn;
using Mkd20InitFn = Mkd20StartFn;
using Mkd25InitFn = Mkd25StartFn;
using ObjStopFn = MkdStopFn;
using ObjProtectFn = MkdProtectFn;
using ObjReadFn = MkdReadFn;

constexpr size_t kCaptureText = 1024;
struct Capture {
  // Typed passwords: wiped before they reach the heap's free list.
  std::array<plat::SecretBuffer<kCaptureText>, kMaxControls> texts;
  // windows[i] is the control that texts[i] came from; only the first count entries are filled.
  std::array<HWND, kMaxControls> windows{};
  int count = 0;
};

// Process-wide and unguarded: one dialog at a time.
struct State {
  // -1 means no vendor. Release picks its teardown by this value, so it must still hold the active
  // row when ReleaseSecKeyStroke runs.
  int option = -1;
  bool available = false;
  bool null_key = false;
  HMODULE library = 0;
  HWND dialog = 0;
  int count = 0;
  std::array<int, kMaxControls> ids{};
  int driver = -1;
  // Procedures that KeypadProc replaced; a null entry marks a control that was not subclassed.
  std::array<WNDPROC, kMaxControls> control_procs{};
  // The caller's pointers, not copies: the strings must still exist whenever a keypad opens.
  std::array<const char*, kMaxControls> titles{};
  // False while a keypad is open, which keeps messages arriving meanwhile from opening another.
  bool keypad_ready = false;
  WNDPROC dialog_proc = nullptr;
  int scsk_loaded = 0;
  void* object = nullptr;
  // Points into record_windows and is handed to the vendor again when captured text is fetched, so
  // both have to last until release.
  Registration record{};
  std::unique_ptr<HWND[]> record_windows;
  bool registered = false;
  std::unique_ptr<Capture> capture;
};
State g;

std::string ActiveXFolder() {
  char pf[MAX_PATH] = {};
  GetProgramFilesDir(pf);
  return zrqv::ProductDir(pf);
}

std::string SystemFolder() {
  char sys[MAX_PATH] = {};
  // A result of sizeof sys or more is the size needed, not a path written, so it counts as a
  // failure.
  UINT n = GetSystemDirectoryA(sys, sizeof sys);
  return n == 0 || n >= sizeof sys ? std::string() : std::string(sys) + "\\";
}

std::string VendorInstallPath(const char* key_name) {
  HKEY key = 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_name, 0, KEY_READ, &key) != 0) return {};
  char value[260] = {};
  // The size of 259 keeps the last byte of value zero, and a longer path makes the query fail.
  // Callers append file names directly, hence the closing backslash added below: C:\Ven becomes
  // C:\Ven\.
  DWORD type = 0, size = 259;
  LONG rc = RegQueryValueExA(key, "InstallPath", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  if (rc != 0 || type != REG_SZ) return {};
  std::string path(value, strnlen(value, 259));
  if (!path.empty() && path.back() != '\\') path += '\\';
  return path;
}

bool FileExists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// A vendor library is present in the Windows sense: "X.dll" is a module file.
bool ModulePresent(const std::string& folder, const char* name) {
  char found[MAX_PATH] = {};
  return SearchPathA(folder.empty() ? nullptr : folder.c_str(), name, nullptr, sizeof found, found, nullptr) != 0;
}

// Rows 5 and 7 pass on the registry path alone; whether the DLL is there shows only when
// LoadVendor runs. Row 6 must not be passed, as its library name is null.
bool Installed(int row) {
  switch (row) {
    case 5: return !VendorInstallPath(kAhnlab20).empty();
    case 7: return !VendorInstallPath(kAhnlab25).empty();
    case 8: {
      std::string sys = SystemFolder();
      return !sys.empty() && (FileExists(sys + kLibraries[8]) || ModulePresent(sys, kLibraries[8]));
    }
    // Only where the vendor installs: a search by name would reach the
    // current folder and PATH, which any page or user can fill.
    default: {
      std::string sys = SystemFolder();
      return ModulePresent(ActiveXFolder(), kLibraries[row]) || (!sys.empty() && ModulePresent(sys, kLibraries[row]));
    }
  }
}

// A vendor library by its full path; nothing for a folder that is not known.
HMODULE LoadFull(const std::string& folder, const char* file) {
  if (folder.empty()) return 0;
  // The flag has the library's own dependencies looked for in its folder first; Windows defines it
  // only for a full path.
  return LoadLibraryExA((folder + file).c_str(), 0, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// Code is trusted by where it was installed: the product's install folder,
// the system folder or the vendor's registered folder, always by full path,
// so that neither the search order nor a module of the same name already
// loaded from elsewhere decides what runs.
HMODULE LoadVendor(int row) {
  switch (row) {
    case 5: return LoadFull(VendorInstallPath(kAhnlab20), kLibraries[5]);
    case 7: return LoadFull(VendorInstallPath(kAhnlab25), kLibraries[7]);
    case 8: return LoadFull(SystemFolder(), kLibraries[8]);
    default:
      if (HMODULE h = LoadFull(ActiveXFolder(), kLibraries[row])) return h;
      return LoadFull(SystemFolder(), kLibraries[row]);
  }
}

template <class F>
F Entry(const char* name) {
  return plat::ExportOf<std::remove_pointer_t<F>>(g.library, name);
}

HWND Control(int i) { return GetDlgItem(g.dialog, g.ids[size_t(i)]); }

bool HasPasswordStyle(HWND ctl) { return ctl && (GetWindowLongA(ctl, GWL_STYLE) & ES_PASSWORD) != 0; }

void Disable() {
  g.available = false;
  g.option = -1;
}

// Release comes first because it needs the option to choose the teardown, and Disable resets that
// to -1.
int Fail() {
  ReleaseSecKeyStroke();
  Disable();
  return -1;
}

// Rows 3 and 8: the two driver generations answer registration success the
// opposite way round.
int InitDriver(int row) {
  // The exports are checked before the driver is opened, so a missing one returns with no driver
  // to close; the library stays in g.library for a later release.
  auto open = Entry<NpkOpenFn>("NPKOpenDriver");
  auto reg = Entry<NpkRegFn>("NPKRegCryptMsg");
  auto set = Entry<NpkSetOptFn>("NPKSetSecOpt");
  if (!open || !reg || !set || !Entry<NpkCloseFn>("NPKCloseDriver") || !Entry<NpkTextFn>("NPKGetWindowText") ||
      !Entry<void*>("NPKGetSecOpt"))
    return -1;
  g.driver = open();
  if (g.driver <= 0) return Fail();
  for (int i = 0; i < g.count; ++i) {
    HWND ctl = Control(i);
    int r = reg(g.driver, ctl, kNpkCryptMessage);
    // Row 3 reports a refusal as 0, row 8 as anything else: r = 1 continues on row 3 and fails on
    // row 8.
    if (row == 3 ? r == 0 : r != 0) return Fail();
    set(g.driver, ctl, HasPasswordStyle(ctl) ? 2 : 0);
  }
  return 0;
}

// Driver text read failed: nothing typed survives, in the buffer or the control.
void DropText(HWND control, char* buffer, int size) {
  plat::Wipe(buffer, size_t(size));
  SetWindowTextA(control, "");
}

// Row 8 on a Unicode control: the driver filled the buffer with UTF-16 text,
// which becomes UTF-8 in place (whole characters, as many as fit) through a
// copy that wipes itself. Text that does not convert (a lone surrogate)
// leaves the buffer empty.
void Row8TextToUtf8(char* buffer, int size) {
  // size counts bytes, so an odd last byte is ignored: 9 gives 4 units. Reserving them all up
  // front keeps the text from moving to new storage as it grows.
  const size_t units = size_t(size) / 2;
  plat::SecureU16String wide;
  wide.reserve(units);
  for (size_t i = 0; i < units; ++i) {
    // Low byte first; the uint8_t casts stop a negative char from setting the high bits. Bytes 00
    // AC give 0xAC00.
    char16_t c = char16_t(uint8_t(buffer[2 * i]) | uint8_t(buffer[2 * i + 1]) << 8);
    if (c == 0) break;
    wide.push_back(c);
  }
  // Done before the surrogate check, so the early return there already leaves an empty buffer.
  plat::Wipe(buffer, size_t(size));
  for (size_t i = 0; i < wide.size(); ++i) {
    const bool high = wide[i] >= 0xD800 && wide[i] < 0xDC00, low = wide[i] >= 0xDC00 && wide[i] < 0xE000;
    if (low || (high && (i + 1 == wide.size() || wide[i + 1] < 0xDC00 || wide[i + 1] >= 0xE000))) return;
    if (high) ++i;
  }
  std::string utf8 = plat::Utf16ToUtf8(std::u16string_view(wide.data(), wide.size()));
  // One byte is kept for the terminator, then n backs up to the start of a character. With size 5
  // and two 3-byte characters, n starts at 4, byte 4 is a continuation byte, and n stops at 3, so
  // one whole character is kept.
  size_t n = std::min(utf8.size(), size_t(size) - 1);
  while (n > 0 && n < utf8.size() && (uint8_t(utf8[n]) & 0xC0) == 0x80) --n;
  std::memcpy(buffer, utf8.data(), n);
  buffer[n] = 0;
  // A std::string does not clear its memory when it is destroyed.
  plat::Wipe(utf8.data(), utf8.size());
}

void ClearCapture() {
  if (!g.capture) g.capture = std::make_unique<Capture>();
  plat::Wipe(g.capture.get(), sizeof(Capture));
}

// Row 4: the vendor hands each control's typed text back as UTF-16.
void CaptureText(HWND control, const WCHAR* text, void*) {
  if (!g.capture || !text || g.capture->count >= kMaxControls) return;
  char* converted = xWideCharToMultiByte(text);
  if (!converted) return;
  auto& slot = g.capture->texts[size_t(g.capture->count)];
  size_t n = strnlen(converted, kCaptureText - 1);
  std::memcpy(slot.data(), converted, n);
  slot.data()[n] = 0;
  plat::Wipe(converted, std::strlen(converted));
  ZRQV_Free(converted);
  g.capture->windows[size_t(g.capture->count++)] = control;
}

int IndexOf(HWND ctl) {
  for (int i = 0; i < g.count; ++i)
    if (Control(i) == ctl) return i;
  return -1;
}

// Row 0: the vendor's keypad takes the typing in place of the control.
int ShowKeyPad(HWND ctl) {
  // Cleared before create and set again after the text is written back, so focus or key messages
  // in between get -1 and reach the control's own procedure.
  if (!g.keypad_ready) return -1;
  g.keypad_ready = false;
  auto create = Entry<ScskCreateFn>("SCSK_Create");
  if (!create) {
    g.keypad_ready = true;
    return -1;
  }
  int index = IndexOf(ctl);
  const char* title = index >= 0 ? g.titles[size_t(index)] : nullptr;
  std::string fallback;
  if (!title || !*title) {
    fallback = nimbra::texts::Load(10171, 256);
    title = fallback.c_str();
  }
  plat::SecureBytes text(256, 0);
  char* buf = reinterpret_cast<char*>(text.data());
  GetWindowTextA(ctl, buf, 256);
  create(g.dialog, buf, title, -1, 0, 0, 0, 0, 1);
  buf[255] = 0;
  SetWindowTextA(ctl, buf);
  g.keypad_ready = true;
  return 0;
}

LRESULT KeypadProc(HWND ctl, UINT msg, WPARAM wp, LPARAM lp) {
  int index = IndexOf(ctl);
  if (index < 0 || !g.control_procs[size_t(index)]) return DefWindowProcA(ctl, msg, wp, lp);
  bool opens = msg == WM_SETFOCUS || msg == WM_KEYDOWN || msg == WM_LBUTTONDOWN || msg == WM_RBUTTONDOWN;
  // A message that opened the keypad ends here with 1. When ShowKeyPad gives -1, the message goes
  // on to the control's own procedure, so ordinary typing still works.
  if (opens && ShowKeyPad(ctl) == 0) return 1;
  return CallWindowProcA(g.control_procs[size_t(index)], ctl, msg, wp, lp);
}

// Tells the vendor of activation changes, then passes every message on to the dialog's former
// procedure.
LRESULT ActivationProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCACTIVATE)
    if (auto f = Entry<KdfActivateFn>("kdfNCActivate")) f(dlg, BOOL(wp));
  return g.dialog_proc ? CallWindowProcA(g.dialog_proc, dlg, msg, wp, lp) : DefDlgProcA(dlg, msg, wp, lp);
}

}  // namespace

extern "C" {

// A non-empty name decides alone: an unknown one gives -1 even beside a valid index, which counts
// only without a name. Nothing is loaded yet; the choice takes effect in InitSecKeyStroke.
UTIL_API int EnableSecKeyStroke(const char* optionName, int index) {
  int row = -1;
  if (optionName && *optionName) {
    for (int i = 0; i < kRows; ++i)
      if (strcasecmp(optionName, kOptionNames[i]) == 0) row = i;
  } else if (index >= 0 && index < kRows) {
    row = index;
  }
  if (row == kNullRow) {
    g.available = g.null_key = true;
    g.option = kNullRow;
    return kNullRow;
  }
  g.null_key = false;
  if (row < 0 || !Installed(row)) {
    Disable();
    return -1;
  }
  g.available = true;
  g.option = row;
  return row;
}

UTIL_API int GetSecKeyStrokeOpt(void) { return g.option; }
UTIL_API int IsSecKeyAvailable(void) { return g.available ? 1 : 0; }
UTIL_API int IsZRNullKey(void) { return g.null_key && g.option == kNullRow ? 1 : 0; }
// Tests the number only, not whether the vendor is installed; -1 becomes a huge unsigned value and
// gives 0.
UTIL_API int IsKeyStrokeAvailable(unsigned index) { return index < unsigned(kRows) && index != unsigned(kNullRow) ? 1 : 0; }

// Expects count control IDs as int. An earlier dialog has to be released first, because its saved
// procedures, driver and library handle are overwritten here without being restored or freed.
UTIL_API int InitSecKeyStroke(HWND dialog, int count, ...) {
  // The count bounds every read of the variable part: refuse it first.
  if (count < 0 || count > kMaxControls) return -1;
  g.ids.fill(0);
  g.control_procs.fill(nullptr);
  g.dialog_proc = nullptr;
  g.object = nullptr;
  g.registered = false;
  g.keypad_ready = true;
  g.dialog = dialog;
  g.count = count;
  g.driver = -1;
  if (g.option == kNullRow) return 0;
  if (g.option < 0) return -1;
  va_list ap;
  va_start(ap, count);
  for (int i = 0; i < count; ++i) g.ids[size_t(i)] = va_arg(ap, int);
  va_end(ap);
  g.library = LoadVendor(g.option);
  if (!g.library) return Fail();
  switch (g.option) {
    case 0:
      g.keypad_ready = true;
      for (int i = 0; i < count; ++i)
        if (HWND ctl = Control(i))
          g.control_procs[size_t(i)] = reinterpret_cast<WNDPROC>(SetWindowLongPtrA(ctl, GWLP_WNDPROC, LONG_PTR(&KeypadProc)));
      return 0;
    case 1: {
      auto load = Entry<LoadScskFn>("LoadSCSK");
      auto init = Entry<ScskEditFn>("InitEditSCSK");
      if (!load || !init || !Entry<ScskTextFn>("GetEditTextSCSK") || !Entry<ScskEditFn>("UnloadEditSCSK")) return -1;
      g.scsk_loaded = load();
      if (g.scsk_loaded == 0) return Fail();
      for (int i = 0; i < count; ++i) init(Control(i));
      return 0;
    }
    case 2: {
      auto init = Entry<KdfDialogFn>("kdfInitialize");
      auto add = Entry<KdfAddFn>("kdfAddEditCtrl");
      if (!init || !add || !Entry<KdfDialogFn>("kdfFree") || !Entry<void*>("kdfDelEditCtrl") ||
          !Entry<KdfActivateFn>("kdfNCActivate") || !Entry<KdfTextFn>("kdfGetPassword"))
        return -1;
      if (init(dialog) == 0) return Fail();
      for (int i = 0; i < count; ++i) add(Control(i), dialog);
      // Hooked only after kdfInitialize succeeded; the former procedure is kept both for
      // forwarding and for release to put back.
      g.dialog_proc = reinterpret_cast<WNDPROC>(SetWindowLongPtrA(dialog, GWLP_WNDPROC, LONG_PTR(&ActivationProc)));
      return 0;
    }
    case 3:
    case 8: return InitDriver(g.option);
    case 4: {
      auto reg = Entry<RegisterFn>("RegisterWithCertClientProtector");
      if (!reg || !Entry<RegisterFn>("GetClientCertPassword")) return -1;
      // Emptied before registering, because the vendor's callback appends to it and text from an
      // earlier dialog must not be matched.
      ClearCapture();
      // The extra entry stays null and keeps the array non-empty for a count of 0.
      g.record_windows = std::make_unique<HWND[]>(size_t(count) + 1);
      for (int i = 0; i < count; ++i) g.record_windows[size_t(i)] = Control(i);
      g.record = Registration{sizeof(Registration), {0, 0, 0}, uint32_t(count), g.record_windows.get(), &CaptureText};
      if (reg(&g.record) == 0) return Fail();
      g.registered = true;
      return 0;
    }
    case 5:
    case 7: {
      // The operation numbers for start, stop and protect depend on the row: 1, 2 and 3 in row 5,
      // but 0, 1 and 2 in row 7.
      auto get = Entry<GetObjectFn>(g.option == 5 ? "Mkd20Sdk_GetObject" : "Mkd25Sdk_GetObjectA");
      if (!get) return -1;
      g.object = get();
      if (!g.object) return Fail();
      if (g.option == 5) {
        uint32_t out[3] = {0, 0, 0};  // room for what the vendor may write back
        std::string path = VendorInstallPath(kAhnlab20);
        if (Op<Mkd20InitFn>(g.object, 1)(g.object, path.c_str(), 0, 1, out) != 0) return Fail();
      } else if (Op<Mkd25InitFn>(g.object, 0)(g.object, 1, 1) != 0) {
        return Fail();
      }
      // Only password controls are handed over. GetSecPassword applies the same style test, so a
      // control's style should not change in between.
      auto protect = Op<ObjProtectFn>(g.object, g.option == 5 ? 3 : 2);
      for (int i = 0; i < count; ++i)
        if (HasPasswordStyle(Control(i))) protect(g.object, Control(i));
      return 0;
    }
    default: return 0;
  }
}

// The text is in buffer, and the return value is not its length on the vendor paths: those give 0,
// while the plain read at the end returns the character count. Row 6 returns with the buffer
// untouched.
UTIL_API int GetSecPassword(HWND control, char* buffer, int size) {
  if (g.option == kNullRow) return 0;
  if (!buffer || size <= 0) return 0;
  buffer[0] = 0;
  if (g.option == 3 || g.option == 8) {
    auto read = Entry<NpkTextFn>("NPKGetWindowText");
    if (read) {
      if (read(control, buffer, size) != 0) {
        // UTF-16 text may fill the buffer to its last byte, which is part of
        // its last character: the conversion ends the text itself.
        if (g.option == 8 && IsWindowUnicode(control)) Row8TextToUtf8(buffer, size);
        else buffer[size - 1] = 0;
        return 0;
      }
      // Read first, since the SetWindowTextA call in DropText can change the last error.
      DWORD err = GetLastError();
      DropText(control, buffer, size);
      // A lapse on row 3 sets this control to 0, the value InitDriver gives controls without the
      // password style, and keeps the driver for the others. Another error on row 3 ends
      // protection for the whole dialog; row 8 only loses the text.
      if (g.option == 3 && err == kNpkProtectionLapsed) {
        if (auto set = Entry<NpkSetOptFn>("NPKSetSecOpt")) set(g.driver, control, 0);
      } else if (g.option == 3) {
        ReleaseSecKeyStroke();
        Disable();
      }
      return 0;
    }
  }
  switch (g.option) {
    case 1:
      if (auto read = Entry<ScskTextFn>("GetEditTextSCSK")) {
        read(control, buffer, size);
        buffer[size - 1] = 0;
        return 0;
      }
      break;
    case 2:
      if (auto read = Entry<KdfTextFn>("kdfGetPassword"))
        if (read(control, buffer, size) >= 0) {
          buffer[size - 1] = 0;
          return 0;
        }
      break;
    case 4:
      if (g.registered && g.capture) {
        // The vendor is asked only while nothing is captured. Its callback fills the capture
        // during the call, and later reads of other controls are answered from the same entries.
        if (g.capture->count == 0)
          if (auto fetch = Entry<RegisterFn>("GetClientCertPassword")) fetch(&g.record);
        for (int i = 0; i < g.capture->count; ++i)
          if (g.capture->windows[size_t(i)] == control) {
            plat::FillField(std::span(buffer, size_t(size)), plat::FieldText(g.capture->texts[size_t(i)].data(), kCaptureText));
            return 0;
          }
      }
      break;
    case 5:
    case 7:
      if (!g.object) break;
      if (HasPasswordStyle(control)) {
        int n = size;
        Op<ObjReadFn>(g.object, 4)(g.object, control, buffer, &n);
        buffer[size - 1] = 0;
        return 0;
      }
      GetWindowTextA(control, buffer, size);
      return 0;
    default: break;
  }
  return GetWindowTextA(control, buffer, size);
}

// Has to run while the dialog's controls still exist, since they are found by ID to be unhooked or
// unloaded. A second call finds no saved procedures and no library, and does nothing.
UTIL_API void ReleaseSecKeyStroke(void) {
  if (g.option == kNullRow) return;
  for (int i = 0; i < g.count; ++i)
    if (g.control_procs[size_t(i)]) {
      if (HWND ctl = Control(i)) SetWindowLongPtrA(ctl, GWLP_WNDPROC, LONG_PTR(g.control_procs[size_t(i)]));
      g.control_procs[size_t(i)] = nullptr;
    }
  if (!g.library) return;
  switch (g.option) {
    case 1:
      if (g.scsk_loaded != 0)
        if (auto unload = Entry<ScskEditFn>("UnloadEditSCSK"))
          for (int i = 0; i < g.count; ++i) unload(Control(i));
      g.scsk_loaded = 0;
      break;
    case 2:
      // Put back before the library goes, because ActivationProc looks up an export in it.
      if (g.dialog_proc) SetWindowLongPtrA(g.dialog, GWLP_WNDPROC, LONG_PTR(g.dialog_proc));
      g.dialog_proc = nullptr;
      if (auto free_fn = Entry<KdfDialogFn>("kdfFree")) free_fn(g.dialog);
      break;
    case 3:
    case 8:
      if (g.driver > 0)
        if (auto close = Entry<NpkCloseFn>("NPKCloseDriver")) close(g.driver);
      g.driver = -1;
      break;
    case 4:
      // The vendor reads the record's windows while it hands over what it
      // captured: they go only after that.
      if (g.registered && g.capture && g.capture->count == 0)
        if (auto fetch = Entry<RegisterFn>("GetClientCertPassword")) fetch(&g.record);
      g.record = Registration{};
      g.record_windows.reset();
      g.registered = false;
      // Wipes what the fetch above has just delivered too, so passwords have to be read through
      // GetSecPassword before release.
      ClearCapture();
      break;
    case 5:
    case 7:
      if (g.object) Op<ObjStopFn>(g.object, g.option == 5 ? 2 : 1)(g.object);
      g.object = nullptr;
      break;
    default: break;
  }
  // Last, because the unload, close and stop calls above run code inside the library.
  FreeLibrary(g.library);
  g.library = 0;
}

// Titles go by position, matching the order of the IDs given to InitSecKeyStroke. Controls beyond
// count, or with an empty title, get the default text in ShowKeyPad.
UTIL_API int SetKeyPadTitles(int count, ...) {
  if (count < 0 || count > kMaxControls) return -1;
  g.titles.fill(nullptr);
  va_list ap;
  va_start(ap, count);
  for (int i = 0; i < count; ++i) g.titles[size_t(i)] = va_arg(ap, const char*);
  va_end(ap);
  return 0;
}

}  // extern "C"
