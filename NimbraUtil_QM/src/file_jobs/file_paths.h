// The file jobs' session folders and the open/save dialog's joined list:
// the name rules on their own for the tests and the fuzz target.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace util {

// The session folder MakeFileTempPath makes: the text (its first 1,023
// characters) with ':' and ',' turned into '_'. A text holding "\", "/" or
// ".." names no folder: nullopt.
std::optional<std::string> FileSessionFolder(std::string_view session);
// The folder ClearNimbraTempFile removes: the one MakeFileTempPath made for
// the same text, whatever its form; nullopt where the make refuses it.
std::optional<std::string> ClearSessionFolder(std::string_view session);
// The explorer list "dir\0a\0b\0\0" of a multiple selection as
// "dir\a|dir\b"; a single string stands as it is.
std::string JoinSelection(std::string_view buffer);

}  // namespace util
