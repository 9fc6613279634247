// The text work of the mail rendering, free of the page: reference
// rewriting, part names, the default pages' images and the charset table.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qmrctrl {

// Every occurrence replaced, searching again from where a new one could
// begin after each replacement; a plain copy when there is none. A
// replacement that contains the pattern is applied once, left to right.
std::string ReplaceAll(std::string_view text, std::string_view pattern, std::string_view replacement);

// "file:///C|/dir/a%20b.gif" for C:\dir\a b.gif (blanks %20, backslashes /).
std::string FileUrl(std::string_view path);

// The "cid:" references of a content id replaced by the file's URL; the
// content id as the part list gives it, its angle brackets dropped from the
// pattern as a reference omits them.
std::string RewriteCidReference(std::string_view html, std::string_view content_id, std::string_view path);

// A part's name as a file name of the temporary folder: its last component;
// empty, ".", "..", a drive, a device name or a name with characters no file
// name holds gives "" (the caller generates a name).
std::string ReducePartName(std::string_view name);

// A part's file name not taken yet by another part of this rendering of the
// mail: the name itself, else "stem (n).ext" with the first n from 2 that is
// free (names compare without case, as the file system does); the name
// returned is added to used. Two parts of one name then keep a file each.
std::string DistinctPartName(std::vector<std::string>& used, const std::string& name);

// "<img src=\"img/" becomes "<img src=\"<imgdir>" at most 99 times.
std::string RewriteDefaultImages(std::string_view page, std::string_view img_dir);

// The charset a mail's HTML declares in a <meta> element (charset="x" or
// content="text/html; charset=x"), or "" when it declares none.
std::string DeclaredHtmlCharset(std::string_view html);

// Mail HTML as UTF-8: read in the charset its <meta> declares (the code page
// the charset table gives), else in `undeclared` (0: the ANSI code page), or,
// when that code page cannot be read, in the ANSI code page.
std::string MailHtmlToUtf8(std::string_view html, unsigned undeclared = 0);

// A body part as the HTML the viewer shows: a plain-text part (its type
// text/plain) is its text up to its first NUL, escaped, in a block that keeps
// its line ends and spaces; any other body is the HTML its data holds (none
// for no data).
std::string BodyHtml(const char* content_type, const char* data, int length);

// The extension a generated part name gets, so the page shows it by type.
const char* ExtensionOf(const char* content_type);
// The four image types an inline part without content id is shown as.
bool ShownImageType(const char* content_type);

// One row of the charset table.
struct CharsetRow {
  const char* name;
  const char* min_browser;  // "4" or "5"
  const char* min_os;       // "Win95" or "Win2000"
  unsigned code_page, fallback;
};
const CharsetRow* CharsetTable(size_t* count);

// The first row whose name matches the start of the charset (without regard
// to case, over the row name's length) and whose minimums are met; -1 when
// none applies.
int MatchCharsetRow(std::string_view charset, const std::function<bool(const char*)>& browser_ok,
                    const std::function<bool(const char*)>& os_ok);

// The code page to convert the mail for the page's charset: 0 (the system
// ANSI code page) when no row applies, -1 when the chosen row's code pages
// are unusable. cp_info: the system gives code-page information; valid: the
// system counts it valid.
int CodePageForCharset(std::string_view charset, const std::function<bool(const char*)>& browser_ok,
                       const std::function<bool(const char*)>& os_ok, const std::function<bool(unsigned)>& cp_info,
                       const std::function<bool(unsigned)>& valid);

}  // namespace qmrctrl
