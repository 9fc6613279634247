// The on-screen keyboards a page may ask for in place of a secure-keystroke
// driver: the option it selects, loading the vendor's module, starting it on
// a password control, reading the typed password, and offering the install
// page of a keyboard that is missing or too old.
#include "virtual_keyboard.h"

#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/late_call.h>
#include <plat/fs.h>
#include <plat/guard.h>
#include <plat/module.h>
#include <plat/secure.h>
#include <plat/text.h>
#include <plat/user.h>
#include <program_files.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "helpers/helpers.h"
#include "neighbours/platform.h"
#include "paths.h"
#include "lang_texts.h"

namespace util {
namespace {

constexpr size_t kUrlMax = 255, kVersionMax = 31, kImagePathMax = 511;
constexpr int kDefaultSize = 450;
constexpr int kPwdMax = 256;

bool SameName(std::string_view a, const char* b) { return plat::AsciiLower(a) == plat::AsciiLower(b); }

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (size_t at = 0;;) {
    size_t next = text.find(sep, at);
    out.push_back(text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) return out;
    at = next + 1;
  }
}

using TetGetData = int (*)(HWND, char*);
using TetGetInputCount = int (*)(HWND);
using TetStartKeyboard = int (*)(HWND, int, const char*, const char*, int);
using SafeOnSetText = void (*)(HWND, const char*);
using SafeOnGetDecryptString = int (*)(char*, int);
using SafeOnStartActiveX = int (*)(SafeOnSetText, HWND);
using SafeOnVoid = int (*)();

// Process-wide, one dialog at a time: the option stays until the next one,
// the module from the start until the final call.
struct Keyboard {
  VKeyOption option;
  HMODULE module = 0;
  bool loaded_here = false;
  TetGetData tet_get_data = nullptr;
  TetGetInputCount tet_get_input_count = nullptr;
  TetStartKeyboard tet_start = nullptr;
  SafeOnGetDecryptString safeon_get = nullptr;
  SafeOnStartActiveX safeon_start = nullptr;
  SafeOnVoid safeon_show = nullptr, safeon_hide = nullptr, safeon_close = nullptr;

  void Unload() {
    if (module && loaded_here) FreeLibrary(module);
    *this = Keyboard{option};
  }
};

Keyboard g_keyboard;

std::string ModulePath(int vendor) {
  if (vendor == kVKeySafeOn) {
    char sys[MAX_PATH] = {0};
    GetSystemDirectoryA(sys, sizeof sys);
    return std::string(sys) + "\\LaunchSafeOn.dll";
  }
  char pf[MAX_PATH] = {0};
  GetProgramFilesDir(pf);
  return zrqv::ProductDir(pf) + "TransKeyCS.dll";
}

template <typename F>
bool Resolve(HMODULE m, const char* name, F& out) {
  out = plat::ExportOf<std::remove_pointer_t<F>>(m, name);
  return out != nullptr;
}

bool LoadModule(Keyboard& k) {
  int vendor = k.option.vendor;
  if (vendor != kVKeyTransKey && vendor != kVKeySafeOn) return false;
  if (k.module) return true;
  // Loaded by its full path every time, which answers with the module of that
  // very file when the process holds it already: a module of the same name
  // loaded from elsewhere is never taken for it.
  std::string path = ModulePath(vendor);
  HMODULE m = LoadLibraryExA(path.c_str(), 0, LOAD_WITH_ALTERED_SEARCH_PATH);
  bool here = m != 0;
  if (!m) return false;
  bool all = vendor == kVKeyTransKey
                 ? Resolve(m, "TET_GetData", k.tet_get_data) && Resolve(m, "TET_GetInputCount", k.tet_get_input_count) &&
                       Resolve(m, "TET_StartKeyboard", k.tet_start)
                 : Resolve(m, "SafeOnGetDecryptString", k.safeon_get) &&
                       Resolve(m, "SafeOnStartActiveX", k.safeon_start) && Resolve(m, "SafeOnShow", k.safeon_show) &&
                       Resolve(m, "SafeOnHide", k.safeon_hide) && Resolve(m, "SafeOnClose", k.safeon_close);
  k.module = m;
  k.loaded_here = here;
  if (!all) k.Unload();
  return all;
}

// 0 with "a.b.c.d" of the module file's fixed version, else -103 to -106.
int ModuleVersion(const std::string& path, std::string& out) {
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeA(path.c_str(), &handle);
  if (!size) return -103;
  std::vector<unsigned char> block;
  try {
    block.resize(size);
  } catch (const std::bad_alloc&) {
    return -104;
  }
  if (!GetFileVersionInfoA(path.c_str(), handle, size, block.data())) return -105;
  VS_FIXEDFILEINFO* info = nullptr;
  UINT len = 0;
  if (!VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&info), &len) || !info) return -106;
  char text[64];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", unsigned(HIWORD(info->dwFileVersionMS)),
                unsigned(LOWORD(info->dwFileVersionMS)), unsigned(HIWORD(info->dwFileVersionLS)),
                unsigned(LOWORD(info->dwFileVersionLS)));
  out = text;
  return out.empty() ? -105 : 0;
}

bool IsWebAddress(std::string_view url) {
  std::string lower = plat::AsciiLower(url.substr(0, 8));
  return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
}

// The install page in a bar-less browser window on top at (10, 10). Only web
// addresses are opened: the page's option must not name a file or a program.
void OpenInstallPage(const VKeyOption& o) {
  if (!IsWebAddress(o.url)) return;
  neighbours::OpenBrowser(o.url.c_str(), 10, 10, o.width > 0 ? o.width : kDefaultSize,
                         o.height > 0 ? o.height : kDefaultSize);
}

// 0 on No; on Yes the module is unloaded, the install page opened, -107.
int InstallPrompt(HWND control) {
  const std::string caption = nimbra::texts::Load(1278, 256);
  // The text's two placeholders both name the keyboard.
  const std::string text = nimbra::texts::LoadFilled(10267, {"UsafeOn", "UsafeOn"});
  HWND owner = control ? GetParent(control) : 0;
  if (MessageBoxA(owner ? owner : control, text.c_str(), caption.c_str(), MB_YESNO) != IDYES) return 0;
  FinalVirKeyBrd();
  OpenInstallPage(g_keyboard.option);
  return -107;
}

void SetTextCallback(HWND window, const char* text) { SetWindowTextA(window, text ? text : ""); }

std::string ExistingOrEmpty(const std::string& path) {
  if (path.empty() || GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) return "";
  return path;
}

}  // namespace

std::optional<std::string> VKeyImageFolder(std::string_view address) {
  auto parts = Split(address, ':');
  std::string name(parts[0]);
  if (parts.size() > 1 && !parts[1].empty()) name += "_" + std::string(parts[1]);
  if (parts.size() > 2) {
    std::string_view rest = address.substr(parts[0].size() + parts[1].size() + 2);
    for (auto piece : Split(rest, ','))
      if (!piece.empty()) name += "_" + std::string(piece);
  }
  if (name.find_first_of("\\/") != std::string::npos || name.find("..") != std::string::npos) return std::nullopt;
  return name;
}

VKeyOption ParseVKeyOption(std::string_view option, const VKeyOption& before) {
  option = option.substr(0, kVKeyOptionMax);
  auto fields = Split(option, '&');
  VKeyOption next;
  next.url = before.url;
  next.width = before.width;
  next.height = before.height;
  if (SameName(fields[0], "QV_VKEY_TRANSKEY")) {
    next.vendor = kVKeyTransKey;
    if (fields.size() > 1) {
      next.multi_input = SameName(fields[1], "SINGLE") ? 0 : 1;
      if (fields.size() > 2 && !fields[2].empty()) next.image_folder = VKeyImageFolder(fields[2]).value_or("");
    }
  } else if (SameName(fields[0], "QV_VKEY_USAFEON")) {
    next.vendor = kVKeySafeOn;
    if (fields.size() > 1) {
      auto page = Split(fields[1], '|');
      if (!page[0].empty()) {
        next.url = std::string(page[0].substr(0, kUrlMax));
        if (page.size() > 1) {
          auto size = Split(page[1], ',');
          next.width = std::atoi(std::string(size[0]).c_str());
          if (size.size() > 1) next.height = std::atoi(std::string(size[1]).c_str());
        }
      }
    }
    if (fields.size() > 2 && !fields[2].empty()) next.version = std::string(fields[2].substr(0, kVersionMax));
  }
  return next;
}

}  // namespace util

using namespace util;

UTIL_API void SetVKeyOpt(const char* option) {
  plat::GuardedVoid([&] {
    if (!option) return;
    g_keyboard.option = ParseVKeyOption(option, g_keyboard.option);
  });
}

UTIL_API int GetAvailableVKey(void) {
  return plat::Guarded(0, [] { return g_keyboard.option.vendor; });
}

UTIL_API int StartVirKeyBrd(VirKeyBrdRequest* request) {
  return plat::Guarded(-101, [&]() -> int {
    if (!request) return -101;
    Keyboard& k = g_keyboard;
    HWND control = request->control;
    if (!LoadModule(k)) return k.option.vendor == kVKeySafeOn ? InstallPrompt(control) : -101;
    if (k.option.vendor == kVKeyTransKey) {
      std::string folder;
      if (!k.option.image_folder.empty()) folder = ProductDir() + "Download\\" + k.option.image_folder + "\\";
      std::string bg = folder.empty() ? "" : ExistingOrEmpty(folder + "nimbra_vkey_bg.png");
      std::string dummy = folder.empty() ? "" : ExistingOrEmpty(folder + "nimbra_vkey_dummy.png");
      if (bg.size() > kImagePathMax) bg.clear();
      if (dummy.size() > kImagePathMax) dummy.clear();
      return k.tet_start(control, request->option, bg.c_str(), dummy.c_str(), k.option.multi_input);
    }
    SetWindowTextA(control, "");
    std::string installed;
    if (ModuleVersion(ModulePath(kVKeySafeOn), installed) == 0) {
      int diff = 0;
      if (!certmng::CompareVersionString(k.option.version.c_str(), installed.c_str(), &diff) || diff > 0)
        return InstallPrompt(control);
    }
    int rv = k.safeon_start(SetTextCallback, control);
    if (rv != -1) return rv;
    InstallPrompt(control);
    return -107;
  });
}

UTIL_API int GetPwdFromVirKey(HWND control, char* buffer, int size) {
  return plat::Guarded(-101, [&]() -> int {
    if (size < 0 || size >= kPwdMax) return -102;
    Keyboard& k = g_keyboard;
    if (k.option.vendor == kVKeyTransKey && k.tet_get_data) {
      // TransKey is not told a size: it fills a buffer of its own size here
      // (with room to spare), and the password reaches the caller only when
      // it fits there whole with its terminator.
      plat::SecretBuffer<kPwdMax * 4> typed;
      int rv = k.tet_get_data(control, typed.data());
      typed.Terminate();
      if (!buffer) return -102;
      if (size > 0) buffer[0] = 0;
      const size_t n = strnlen(typed.data(), typed.size());
      if (n >= static_cast<size_t>(size)) return -102;
      memcpy(buffer, typed.data(), n + 1);
      return rv;
    }
    if (k.option.vendor == kVKeySafeOn && k.safeon_get) return k.safeon_get(buffer, size);
    return -101;
  });
}

UTIL_API void FinalVirKeyBrd(void) {
  plat::GuardedVoid([] { g_keyboard.Unload(); });
}
