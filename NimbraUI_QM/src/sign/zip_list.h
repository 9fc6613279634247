// The content list of a zip archive: its rows, built from what the unzip
// library reports, and the dialog that opens or saves one entry.
#pragma once
#include <plat/base.h>

#include <optional>
#include <string>
#include <string_view>

namespace nimui {

struct ZipRow {
  std::string name;        // the text after the last '\' of path
  std::string date;        // "YYYY-MM-DD hh:mm"
  std::string size, ratio, compressed;
  std::string path;        // the entry's path with '\' separators
};

// "%04u-%02u-%02u %02u:%02u" of a two-digit year: 1900 + yy from 50 on,
// else 2000 + yy.
std::string ZipEntryDate(unsigned yy, unsigned month, unsigned day, unsigned hour, unsigned minute);
// The row of one listed entry; none for a folder (empty name).
std::optional<ZipRow> MakeZipRow(unsigned long size, unsigned long compressed, unsigned factor, unsigned month,
                                 unsigned day, unsigned yy, unsigned hour, unsigned minute, std::string_view name);
// Whether an entry path may be joined to a folder to extract or open it:
// relative, no drive prefix, no ".." component.
bool ZipEntryPathAllowed(std::string_view path);

// Opens a local file as the file dialogs do: the shell's "open" verb, else,
// when no program is associated, the shell's choice of program for that one
// file (never a command line). False when neither started.
bool OpenWithShell(HWND owner, const std::string& file);

// The modal content list of the archive (template 3149). 0.
int ShowZipContents(HWND parent, const char* archive);

}  // namespace nimui
