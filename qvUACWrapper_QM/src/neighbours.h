// The wrapper's calls into its neighbour libraries, bound late: the utility
// library, which sits above this one, is reached by name at run time; the
// kernel's version calls and the shell's folder query, which old systems lack.
#pragma once
#include <plat/system.h>

#include <cstdint>
#include <string>

struct CANameNode;

namespace qvuac::neighbours {

// ZRQV_IsAcceptableCert of the utility library: the web product folder's file
// by its full path for the call, else the one loaded from beside this library.
// A missing library or export counts as acceptable (1).
int IsAcceptableCert(int mode, CANameNode* names, const char* issuerText, const uint8_t* der, int length);

// The key-database folder of the certificate manager this process holds
// (ZRQV30_Get_Key_DB_Directory); empty when none is loaded, whose folder is the
// default. The module is only looked up, never loaded for this.
std::string KeyDbDirectory();

// The kernel's VerifyVersionInfoA and VerSetConditionMask, each null when absent.
struct VersionCalls {
  decltype(&VerifyVersionInfoA) verify = nullptr;
  decltype(&VerSetConditionMask) mask = nullptr;
};
const VersionCalls& KernelVersionCalls();
// SHGetFolderPathA of the shell, loaded at the first query and kept until the
// library unloads: 1 when it succeeded, 0 when it failed or the shell is missing.
int ShellFolderPath(HWND owner, int folder, HANDLE token, DWORD flags, char* path);

}  // namespace qvuac::neighbours
