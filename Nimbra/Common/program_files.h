// The program-files folder as both log variants and the viewer find it, and the
// product's folders under it: every library builds them and loads the web
// product's libraries here, so the folder names live in one place.
#pragma once
#include <plat/base.h>

#include <string>
#include <string_view>

namespace zrqv {
// The program-files folder, the one rule every caller keeps: the environment's
// "ProgramFiles" when set and shorter than limit, else the system folder's drive
// followed by "\Program Files"; empty when neither gives one.
std::string ProgramFilesPath(size_t limit);
// Its two halves, for a caller that judges the environment's folder first:
// "ProgramFiles" when set and shorter than limit (else empty), and the system
// folder's drive ("C:"; empty when it names none).
std::string ProgramFilesFromEnvironment(size_t limit);
std::string SystemFolderDrive(size_t limit = MAX_PATH);

// ProgramFilesPath(1024).
std::string ProgramFilesDir();

// ProgramFilesPath for a caller's MAX_PATH buffer; "\Program Files" alone when
// no drive is known.
void ProgramFilesPath(char* out);

// The maker's folder under base (a program-files or per-user folder): base + "\Brenmoor".
std::string MakerDir(std::string_view base);
// The web product's folder under base, with its trailing separator:
// base + "\Brenmoor\TarvokWeb\ActiveX\".
std::string ProductDir(std::string_view base);
// ProductDir(ProgramFilesDir()); empty when no program-files folder is known.
std::string ProductDir();
// The shared certificate storage under base: base + "\Brenmoor\CertStorage".
std::string CertStorageDir(std::string_view base);
// Makes ProductDir(base) + sub one step at a time (each step may exist already;
// failures are ignored and show when the folder is used); returns that path.
std::string MakeProductSubDir(std::string_view base, std::string_view sub);
// The viewer's folder under base, without a trailing separator: base + "\Brenmoor\QMJ".
std::string ViewerDir(std::string_view base);
// The viewer product's program folder under base: base + "\Brenmoor\TarvokVelmora".
std::string ViewerProgramDir(std::string_view base);

// The largest certificate file the stores read: what the lists' and records'
// certificate fields hold (the drive fillers refuse a larger one). A file
// past it is no certificate of the stores and is not held.
constexpr size_t kCertFileMax = 4096;

// The library of that file name in ProductDir(), loaded by its full path
// (never a bare name searched in the library path); 0 when no program-files
// folder is known, file is null or empty, or the load fails.
HMODULE LoadProductLibrary(const char* file);
}  // namespace zrqv
