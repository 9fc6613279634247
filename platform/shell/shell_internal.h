// What the dialogs share: the machine's language, folder listings and
// wildcard matching over the machine root.
#pragma once
#include <plat/shell.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat::shell {

// Korean machines get Korean texts, every other machine English ones.
bool Korean();
// A UTF-8 text of ours in the machine's code page, chosen by language.
std::string Say(const char* english, const char* korean);
void SetItemText(HWND dlg, int id, const char* english, const char* korean);

// "C:\dir" for any existing folder path of the machine root, else nothing.
std::optional<std::string> ExistingFolder(std::string_view winpath);
bool ExistingFile(std::string_view winpath);
// name resolved in folder (absolute names stand alone).
std::optional<std::string> Resolve(const std::string& folder, std::string_view name);
// Entries of a folder, code-page names, sorted without case.
std::vector<std::string> Subfolders(const std::string& folder);
std::vector<std::string> Files(const std::string& folder);
// "*.cer;*.der" against a name, without regard to case.
bool MatchesPattern(std::string_view patterns, std::string_view name);
// A plain name that stays in its folder: no separators, drive or dots-only.
bool PlainName(std::string_view name);

}  // namespace plat::shell
