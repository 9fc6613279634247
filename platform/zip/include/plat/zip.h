// The zip libraries the utility library loads ("Zip32.dll", "Unzip32.dll"):
// our shims over libzip with the records and entry points the callers pass,
// and the entry-name rule both sides apply.
#pragma once
#include <plat/base.h>

#include <stdint.h>

#ifdef __cplusplus
#include <span>
#include <string>
#include <string_view>
#include <vector>
namespace plat {
// True when an entry name stays inside the folder it is extracted to: not
// empty, no leading separator, no drive prefix, no ".." component (either
// separator).
PLAT_CXX bool ZipEntryNameSafe(std::string_view name);
// One entry to add: its name inside the archive and its bytes (borrowed).
struct ZipNewEntry {
  std::string name;
  std::span<const uint8_t> bytes;
};
// Adds the entries to the archive at a Windows path, replacing entries of the
// same name; the archive is created when missing and written whole only when
// every entry went in. level: deflate level 1-9, -1 the library's default.
// 0 done, else ZIP_SHIM_BADARCHIVE (also an archive that is there but cannot
// be read: it is left as it is) or ZIP_SHIM_WRITE.
PLAT_CXX int ZipUpdateArchive(const std::string& winpath, std::span<const ZipNewEntry> entries, int level);

// How far an extraction may expand: REG_DWORD values MaxEntryMB, MaxTotalMB
// and MaxRatio under HKLM\SOFTWARE\Brenmoor\Unzip32 (absent or 0: the default).
constexpr uint32_t kZipDefaultMaxEntryMB = 512, kZipDefaultMaxTotalMB = 1024, kZipDefaultMaxRatio = 200;
struct ZipExtractLimits {
  uint64_t max_entry_bytes = uint64_t(kZipDefaultMaxEntryMB) << 20;
  uint64_t max_total_bytes = uint64_t(kZipDefaultMaxTotalMB) << 20;
  uint32_t max_ratio = kZipDefaultMaxRatio;
};
PLAT_CXX ZipExtractLimits ZipReadExtractLimits();
// Counts one extraction against its limits: an entry may expand to its
// compressed size times the ratio (at least 1 MiB) and no further than the
// entry bound, all entries together no further than the total.
class PLAT_CXX ZipExtractMeter {
 public:
  explicit ZipExtractMeter(const ZipExtractLimits& limits) : limits_(limits) {}
  // Before anything is written: false when an entry's declared size, or the
  // declared sizes so far, pass the limits.
  bool Admit(uint64_t declared, uint64_t compressed);
  // While an entry's bytes are written: false once they pass the limits,
  // whatever the archive declared.
  void BeginEntry(uint64_t compressed);
  bool Add(uint64_t bytes);

 private:
  uint64_t EntryBound(uint64_t compressed) const;
  ZipExtractLimits limits_;
  uint64_t declared_ = 0, entry_ = 0, entry_bound_ = 0, total_ = 0;
};
}  // namespace plat
extern "C" {
#endif

/* ---- Zip32 ---- */
typedef int(WINAPI* ZIP_PRINT)(char* text, unsigned long length);
typedef int(WINAPI* ZIP_COMMENT)(char* comment);
typedef int(WINAPI* ZIP_PASSWORD)(char* buffer, int size, const char* prompt, const char* name);
/* The callbacks ZpInit takes: five slots, the last two unused. */
typedef struct ZIPUSERFUNCTIONS {
  ZIP_PRINT print;
  ZIP_COMMENT comment;
  ZIP_PASSWORD password;
  void* reserved1;
  void* reserved2;
} ZIPUSERFUNCTIONS;
/* The options ZpSetOptions takes: 32-bit words; the seventeenth is the
 * junk-directory flag (entries stored without their folders). */
typedef struct ZPOPT {
  int32_t reserved[16];
  int32_t fJunkDir;
  int32_t more[15];
} ZPOPT;
/* The command ZpArchive takes: the name count, the archive, the names. */
typedef struct ZCL {
  int argc;
  char* lpszZipFN;
  char** FNV;
} ZCL;

/* ---- Unzip32 ---- */
/* One listed entry: sizes, ratio factor (percent), date and time, the
 * encryption flag character, the name, method, CRC and the encrypted flag. */
typedef void(WINAPI* UNZIP_ENTRY)(unsigned long size, unsigned long compressed, unsigned factor, unsigned month,
                                  unsigned day, unsigned year, unsigned hour, unsigned minute, char flag,
                                  const char* name, const char* method, unsigned long crc, char encrypted);
typedef int(WINAPI* UNZIP_REPLACE)(char* name);
typedef void(WINAPI* UNZIP_SOUND)(void);
/* Eleven slots: print, sound, replace query, password, entry message, then
 * the service callback and totals (unused here). */
typedef struct USERFUNCTIONS {
  ZIP_PRINT print;
  UNZIP_SOUND sound;
  UNZIP_REPLACE replace;
  ZIP_PASSWORD password;
  UNZIP_ENTRY entry;
  void* service;
  uint32_t totalSizeComp, totalSize, compFactor, numMembers, cchComment;
} USERFUNCTIONS;
/* The unzip options: 15 words, then the archive and the target folder. */
typedef struct DCL {
  int32_t extractOnlyNewer;
  int32_t promptToOverwrite;
  int32_t quiet;
  int32_t toStdout;
  int32_t test;
  int32_t verbose;       /* 2: list the entries through the entry callback, extract nothing */
  int32_t freshen;
  int32_t showComment;
  int32_t directories;   /* 1: keep the entries' folders */
  int32_t overwriteAll;
  int32_t eolTranslation;
  int32_t reserved[4];
  char* lpszZipFN;
  char* lpszExtractDir;
} DCL;

/* Results: 0 done; 3 the archive cannot be read, holds an entry that would
 * leave its folder, or expands past the extraction limits (no entry file is
 * left then); 9 a named file is missing;
 * 11 no entry matched the names; 16 two files would take one entry name;
 * 50 a file cannot be written. */
#define ZIP_SHIM_BADARCHIVE 3
#define ZIP_SHIM_NOFILE 9
#define ZIP_SHIM_NOMATCH 11
#define ZIP_SHIM_PARMS 16
#define ZIP_SHIM_WRITE 50

#ifdef __cplusplus
}
#endif
