/* Modules: X.dll stands for libX.so. Handles are 32-bit; GetModuleHandle takes
 * no reference, LoadLibrary and FreeLibrary count. System DLL names
 * (kernel32, advapi32, shell32, user32, gdi32, ...) answer from the platform
 * services themselves. */
#pragma once
#include <plat/base.h>

#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008
#define LOAD_LIBRARY_AS_DATAFILE 0x00000002
#define DONT_RESOLVE_DLL_REFERENCES 0x00000001

/* Version resource of a module: a library declares it once with
 * PLAT_MODULE_VERSION; GetFileVersionInfo reads it from the file. */
typedef struct tagVS_FIXEDFILEINFO {
  DWORD dwSignature;  /* 0xFEEF04BD */
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;
  DWORD dwFileVersionLS;
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
} VS_FIXEDFILEINFO;

/* Plain arrays only: the block is read from the file without loading it. */
typedef struct PlatModuleVersion {
  DWORD magic;               /* PLAT_VERSION_MAGIC */
  WORD v[4];                 /* major, minor, build, revision */
  WORD language, codepage;   /* the block's translation, e.g. 0x0412, 949 */
  char company[64];          /* StringFileInfo values, ANSI code page */
  char description[128];
  char product[64];
  char internal_name[64];     /* empty when the module declares none */
  char original_filename[64];
  /* A browser plug-in's StringFileInfo values (empty for other modules): the
   * MIME types it handles, "|"-separated, and their file extensions and
   * open-dialog names in the same order. */
  char mime_type[128];
  char file_extents[64];
  char file_open_name[64];
} PlatModuleVersion;
#define PLAT_VERSION_MAGIC 0x4E564552u

#define PLAT_MODULE_VERSION(a, b, c, d, company, desc, product)                                       \
  PLAT_EXTERN_C __attribute__((visibility("default"))) const PlatModuleVersion plat_module_version = { \
      PLAT_VERSION_MAGIC, {a, b, c, d}, 0x0412, 949, company, desc, product, "", "", "", "", ""}
/* The same with InternalName and OriginalFilename. */
#define PLAT_MODULE_VERSION_EX(a, b, c, d, company, desc, product, internal, original)                   \
  PLAT_EXTERN_C __attribute__((visibility("default"))) const PlatModuleVersion plat_module_version = { \
      PLAT_VERSION_MAGIC, {a, b, c, d}, 0x0412, 949, company, desc, product, internal, original, "", "", ""}

/* The same for a browser plug-in, with MIMEType, FileExtents and FileOpenName. */
#define PLAT_PLUGIN_VERSION(a, b, c, d, company, desc, product, internal, original, mime, extents, open_name) \
  PLAT_EXTERN_C __attribute__((visibility("default"))) const PlatModuleVersion plat_module_version = {       \
      PLAT_VERSION_MAGIC, {a, b, c, d}, 0x0412, 949, company, desc, product, internal, original, mime, extents, open_name}

PLAT_API HMODULE LoadLibraryA(LPCSTR name);
PLAT_API HMODULE LoadLibraryW(LPCWSTR name);
PLAT_API HMODULE LoadLibraryExA(LPCSTR name, HANDLE reserved, DWORD flags);
PLAT_API BOOL FreeLibrary(HMODULE mod);
PLAT_API HMODULE GetModuleHandleA(LPCSTR name);
PLAT_API FARPROC GetProcAddress(HMODULE mod, LPCSTR name);
/* Finds a module file by name ("X.dll") in the folder `path` or, when path is
 * NULL, in the folders LoadLibraryA searches; out receives its Windows path.
 * The length written, the size needed when it does not fit, 0 when not found.
 * `ext` is not used and *filepart is set to NULL. */
PLAT_API DWORD SearchPathA(LPCSTR path, LPCSTR file, LPCSTR ext, DWORD size, LPSTR out, LPSTR* filepart);
PLAT_API DWORD GetModuleFileNameA(HMODULE mod, LPSTR out, DWORD size);
PLAT_API DWORD GetModuleFileNameW(HMODULE mod, LPWSTR out, DWORD size);
/* The module whose code contains this address (for a library asking its own handle). */
PLAT_API HMODULE PlatModuleFromAddress(const void* addr);

PLAT_API DWORD GetFileVersionInfoSizeA(LPCSTR file, LPDWORD handle);
PLAT_API BOOL GetFileVersionInfoA(LPCSTR file, DWORD handle, DWORD size, LPVOID data);
PLAT_API BOOL VerQueryValueA(LPCVOID block, LPCSTR sub, LPVOID* out, UINT* len);

#ifdef __cplusplus
#include <filesystem>
#include <optional>
namespace plat {
/* The host file behind a module handle (tests, the window system's resources). */
PLAT_CXX std::optional<std::filesystem::path> ModuleHostPath(HMODULE mod);
/* The handle of a module by its base name ("X.dll" or "X"), no reference taken. */
PLAT_CXX HMODULE ModuleHandleOfHostFile(const std::filesystem::path& host);
}  // namespace plat
#endif
