// What the library knows of the card: applets, directories, record files.
#pragma once
#include <cstdint>

namespace zrsc {

// Applets (7-byte AIDs), as upper-case hexadecimal text.
inline constexpr const char kAidNpki[] = "D4106509900030";    // NPKI signing; court files; identify record
inline constexpr const char kAidGpki[] = "D4107600000070";    // GPKI signing
inline constexpr const char kAidNpkiKm[] = "D4106509900040";  // NPKI key management
inline constexpr const char kAidGpkiKm[] = "D4107600000080";  // GPKI key management
inline constexpr const char kAidCsp[] = "D4106509900050";     // CSP information

// Directories and record files, as upper-case hexadecimal text.
inline constexpr const char kDirSign[] = "F300";
inline constexpr const char kDirKm[] = "F400";
inline constexpr const char kDirGpkiKmRead[] = "E400";
inline constexpr const char kDirCourt[] = "FA00";
inline constexpr const char kDirIdentify[] = "F306";

inline constexpr const char kFileSignKey[] = "F303";
inline constexpr const char kFileSignCert[] = "F304";
inline constexpr const char kFileSignRandom[] = "F305";
inline constexpr const char kFileIdentify[] = "F306";
inline constexpr const char kFileKmKey[] = "F403";
inline constexpr const char kFileKmCert[] = "F404";
inline constexpr const char kFileCourtKey[] = "FA03";
inline constexpr const char kFileCourtCert[] = "FA04";
inline constexpr const char kFileCourtRandom[] = "FA05";

}  // namespace zrsc
