// The product folders, banner folders and system locations: helpers the
// exports share, and the address parsers on their own for the fuzz target.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace util {

// Product paths are built in 1,024-byte buffers; banner and site paths in 260.
constexpr size_t kProductPathSize = 1024, kSitePathSize = 260;

// "<profile>\AppData\LocalLow" on NT 6.0 and later, else the program-files folder.
std::string ProductBase();
// ProductBase() and "\Brenmoor\TarvokWeb\ActiveX\".
std::string ProductDir();
// PRODUCT + sub ("temp", "conf", "Download"); on NT 6.0 and later the missing
// folders on the way are made first (failures ignored).
std::string ProductFolder(const char* sub);

// 1; out (1,024 bytes) receives the product's Download folder.
int GetDownloadDir(char* out);
// 0; out (260 bytes) receives the site folder name of a server address.
int MakeBannerSessionName(const char* xaddr, char* out);
// out (260 bytes) receives the system drive and "\Program Files"; untouched
// when the system folder has no drive.
void GetSystemDriveProgramFilesDir(char* out);
// Deletes every file and folder below dir; dir itself stays.
void DeleteDirectoryContents(const char* dir);
// The roots ("C:\\") of the present drives keep accepts, in letter order and
// joined by ","; count receives how many.
std::string DriveRootList(const std::function<bool(const char* root)>& keep, int& count);

// The parsers. An address that holds "\" or "/" names no folder: nullopt.
// The site folder name of MakeBannerSessionName (the first 259 characters read).
std::optional<std::string> BannerSessionName(std::string_view xaddr);
// The site folder DeleteCustomBtnImage deletes from: first, second and third
// part and every further ","-part; an address of fewer parts names the folder
// BannerSessionName gives it.
std::optional<std::string> CustomImageFolderName(std::string_view xaddr);
// True when path is prefix + "<site>\<name>.<bmp|png|sig>" with no "." or ".."
// step anywhere and no "/" after the prefix (prefix compared with case).
bool IsValidDownloadPath(std::string_view path, std::string_view prefix);
// The lines of a banner URL list without those that begin, ignoring case, with
// url; lines are trimmed at their end and empty ones dropped.
std::string FilterUrlList(std::string_view text, std::string_view url);

}  // namespace util
