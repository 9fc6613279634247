#include "neighbours.h"

#include <NimbraCertMng_QM.h>
#include <NimbraUtil_QM.h>
#include <plat/fs.h>
#include <plat/late_call.h>
#include <plat/module_beside.h>
#include <plat/system.h>
#include <program_files.h>

namespace qvuac::neighbours {

int IsAcceptableCert(int mode, CANameNode* names, const char* issuerText, const uint8_t* der, int length) {
  return PLAT_CALL_LATE("NimbraUtil_QM.dll", zrqv::LoadProductLibrary, ZRQV_IsAcceptableCert, 1, mode, names, issuerText,
                        der, length);
}

std::string KeyDbDirectory() {
  // The certificate manager installed beside this library, and only when the
  // process runs it: a module of its name loaded from elsewhere names no folder.
  HMODULE certmng =
      PlatModuleBeside(PlatModuleFromAddress(reinterpret_cast<const void*>(&KeyDbDirectory)), "NimbraCertMng_QM.dll");
  auto get = certmng ? PLAT_LATE_EXPORT(certmng, ZRQV30_Get_Key_DB_Directory) : nullptr;
  const char* dir = get ? get() : nullptr;
  return dir ? dir : "";
}

namespace {

// Bound once while the library's statics initialise, as the library loads.
VersionCalls BindVersionCalls() {
  VersionCalls c;
  if (HMODULE k = GetModuleHandleA("kernel32.dll")) {
    c.verify = PLAT_LATE_EXPORT(k, VerifyVersionInfoA);
    c.mask = PLAT_LATE_EXPORT(k, VerSetConditionMask);
  }
  return c;
}
const VersionCalls g_kernel = BindVersionCalls();

// The shell library stays loaded from the first folder query until the library unloads.
struct ShellLibrary {
  HMODULE module = 0;
  decltype(&SHGetFolderPathA) get_folder_path = nullptr;
  ~ShellLibrary() {
    if (module && FreeLibrary(module)) {
      module = 0;
      get_folder_path = nullptr;
    }
  }
};
ShellLibrary g_shell;
}  // namespace

const VersionCalls& KernelVersionCalls() { return g_kernel; }

int ShellFolderPath(HWND owner, int folder, HANDLE token, DWORD flags, char* path) {
  if (!g_shell.get_folder_path) {
    if (g_shell.module) {
      FreeLibrary(g_shell.module);
      g_shell.module = 0;
    }
    g_shell.module = LoadLibraryA("shell32.dll");
    if (!g_shell.module) return 0;
    g_shell.get_folder_path = PLAT_LATE_EXPORT(g_shell.module, SHGetFolderPathA);
    if (!g_shell.get_folder_path) return 0;
  }
  return SUCCEEDED(g_shell.get_folder_path(owner, folder, token, flags, path)) ? 1 : 0;
}

}  // namespace qvuac::neighbours
