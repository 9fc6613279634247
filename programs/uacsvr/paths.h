// Where the elevated broker may touch files: the product folders and the
// stores, nothing else. Callers name the paths, so each one is checked before
// any work: a drive path, no "." or ".." (nor names Windows would read as
// such), no stream or wildcard characters, and inside one of the roots.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace uac {

// The error text of a method whose path the broker refuses.
inline constexpr char kRefusedPath[] = "The path lies outside the product folders and stores.";

// The roots on this machine, as Windows paths. Under the program-files folders
// only the product's data folders are roots: no folder an elevated process
// loads a library from is one, nor lies inside one.
std::vector<std::string> AllowedRoots();
// The data folders of the product under one program-files folder: the
// certificate storage, and the web product's downloads and configuration.
std::vector<std::string> ProductDataFolders(std::string_view programFiles);
// The program-files folders the roots are taken under ("<system drive>\Program
// Files", and the ProgramFiles setting when it differs).
std::vector<std::string> ProgramFilesFolders();
// The private-CA store folder of every drive a drive write may choose: "<X>:\tarvokca"
// on each removable, fixed, remote or CD-ROM drive but the system drive.
std::vector<std::string> DriveStoreFolders();
// The path when the broker may act on it, else nullopt. A path on which an
// existing component is a symbolic link is refused too; the work itself goes
// through confined.h, which holds against links made after this check.
std::optional<std::string> ConfinePath(std::string_view path);
// The path when the caller, below high integrity, could write it itself: a
// path as ConfinePath takes it, no link on the way, and no protected place
// (judged on the folder it leads to). The key database's methods write only
// there: the broker does for a caller what it may do itself, never more.
std::optional<std::string> CallersOwnPath(std::string_view path);
// As ConfinePath, for a folder the broker is asked to make: also the maker's
// folders on the way down to a data folder, which hold no file of the broker's.
std::optional<std::string> ConfineFolderToMake(std::string_view path);

}  // namespace uac
