// The two hard-disk store roots and the scan for drives that may hold a store.
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/fs.h>
#include <plat/guard.h>
#include <plat/text.h>
#include <program_files.h>
#include <qvUACWrapper_QM.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "dialogs.h"
#include "paths.h"

namespace util {
namespace {

constexpr size_t kRootSize = 1024;
// The scan's out buffer holds at least 128 bytes; a full list of 26 roots fits.
constexpr size_t kDriveOutSize = 128;
// Mode 6 is mode 2's drives as a list: the certificate dialogs offer in
// their drive menu the drives their search would find, so that one rule says
// what counts as a removable disk whichever way a dialog reaches it.
enum { kAnyMedia = 1, kStoreFolder = 2, kEveryDrive = 4, kStoreFolderList = kStoreFolder | kEveryDrive };

// A new zeroed 1,024-byte buffer holding text, or null.
char* NewRoot(const std::string& text) {
  if (text.size() >= kRootSize) return nullptr;
  char* out = static_cast<char*>(std::calloc(kRootSize, 1));
  if (out) std::memcpy(out, text.data(), text.size());
  return out;
}

bool HasFolder(const char* root, std::initializer_list<const char*> folders) {
  for (const char* f : folders)
    if (GetFileAttributesA((std::string(root) + f).c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  return false;
}

int ScanDrives(HWND owner, int mode, char* out, std::initializer_list<const char*> folders) {
  if (!out) return 0;
  out[0] = 0;
  char system[MAX_PATH] = {0};
  GetSystemDirectoryA(system, MAX_PATH);
  int system_letter = std::toupper(static_cast<unsigned char>(system[0]));
  const bool needsFolder = mode == kStoreFolder || mode == kStoreFolderList;
  const bool asList = mode == kEveryDrive || mode == kStoreFolderList;
  int count = 0;
  std::string list = DriveRootList(
      [&](const char* root) {
        UINT type = GetDriveTypeA(root);
        if (type < DRIVE_REMOVABLE || type > DRIVE_CDROM) return false;
        if (root[0] == system_letter) return false;
        if (mode != kEveryDrive && !GetVolumeInformationA(root, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0))
          return false;
        return !needsFolder || HasFolder(root, folders);
      },
      count);
  if (count == 0) return 0;
  if (count == 1 || asList) {
    std::memcpy(out, list.c_str(), list.size() + 1);
    return count == 1 ? 1 : count;
  }
  char* chosen = qvUtil_Select_RemovableDrv(ZRQV_GetLanguage(), owner, count, list.c_str());
  if (!chosen) return 0;
  plat::FillField({out, kDriveOutSize}, plat::FieldText(chosen, kDriveOutSize));
  ZRQV_Free(chosen);
  return out[0] ? 1 : 0;
}

}  // namespace
}  // namespace util

using namespace util;

UTIL_API char* ZRQV_Get_CertStorage_Root(void) {
  return plat::Guarded<char*>(nullptr, [] {
    char pf[MAX_PATH] = {0};
    GetProgramFilesDir(pf);
    return NewRoot(zrqv::CertStorageDir(pf));
  });
}

UTIL_API char* ZRQV_Get_NPKI_Root(void) {
  return plat::Guarded<char*>(nullptr, [] {
    char base[MAX_PATH] = {0};
    std::string root;
    if (CheckVista(0) == 1) {
      qvSHGetFolderPath(0, CSIDL_PROFILE, 0, 0, base);  // a failed lookup leaves the profile part empty
      root = std::string(base) + "\\AppData\\LocalLow";
    } else {
      GetSystemDriveProgramFilesDir(base);
      root = base;
    }
    return NewRoot(root + "\\NPKI");
  });
}

UTIL_API int ZRQV_Get_RemovableDrive(HWND owner, int mode, char* out) {
  return plat::Guarded(0, [&] {
    return ScanDrives(owner, mode, out, {"yessign", "SignGate", "pkiclient", "NPKI", "GPKI", "MPKI"});
  });
}

UTIL_API int ZRQV_Get_RemovableDrive_PRI(int mode, char* out) {
  return plat::Guarded(0, [&] { return ScanDrives(0, mode, out, {"tarvokca", "zrca"}); });
}
