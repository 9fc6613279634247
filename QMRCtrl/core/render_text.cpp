/*
 * Prepares mail for display: it converts HTML to UTF-8, escapes plain text, points image
 * references at local files and turns part names into usable file names. For a charset, control
 * runs from the label found in the HTML, through the first matching table row, to a code page and
 * then the conversion, with the ANSI code page as the way out at every failure. Reference
 * rewriting builds on one replace routine, which also shapes the file URL. Nothing is remembered
 * between calls: the charset table is constant, and the list of names already given out belongs to
 * the caller.
 */
#include "render_text.h"

#include <plat/codepage.h>
#include <plat/text.h>

#include <algorithm>
#include <climits>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace qmrctrl {

std::string ReplaceAll(std::string_view text, std::string_view pattern, std::string_view replacement) {
  std::string out(text);
  // An empty pattern is found at every position, so the loop below would never run out of matches.
  if (pattern.empty()) return out;
  // A replacement holding the pattern would be matched again inside its own output without end, so
  // the search then resumes behind it: "a" to "aa" turns "aa" into "aaaa" and stops. Otherwise the
  // search steps back, so that joined remains count too: "aa" to "a" takes "aaaa" through "aaa"
  // and "aa" down to "a".
  const bool once = replacement.find(pattern) != std::string_view::npos;
  size_t from = 0;
  for (;;) {
    size_t at = out.find(pattern, from);
    if (at == std::string::npos) return out;
    out.replace(at, pattern.size(), replacement);
    // Searching again from the start finds nothing before a new occurrence
    // could begin: it may overlap the replacement's start at the earliest.
    from = once ? at + replacement.size() : (at >= pattern.size() - 1 ? at - (pattern.size() - 1) : 0);
  }
}

std::string FileUrl(std::string_view path) {
  std::string p = ReplaceAll(ReplaceAll(path, " ", "%20"), "\\", "/");
  if (p.empty()) return "file:///";
  std::string url = "file:///";
  url += p[0];
  url += '|';
  if (p.size() > 2) url.append(p, 2, std::string::npos);
  return url;
}

std::string RewriteCidReference(std::string_view html, std::string_view content_id, std::string_view path) {
  // A reference names the Content-ID without its angle brackets (RFC 2392).
  if (!content_id.empty() && content_id.front() == '<') content_id.remove_prefix(1);
  if (!content_id.empty() && content_id.back() == '>') content_id.remove_suffix(1);
  // Without an id the pattern would be a bare "cid:", and every reference in the mail would be
  // pointed at this one file.
  if (content_id.empty()) return std::string(html);
  const std::string pattern = "cid:" + std::string(content_id);
  return ReplaceAll(html, pattern, FileUrl(path));
}

// Returns either a name usable as it stands or "", never a repaired one, apart from the trailing
// dots and blanks it cuts. The checks run on the last component after that cut, so "dir/nul. " is
// judged as "nul".
std::string ReducePartName(std::string_view name) {
  size_t cut = name.find_last_of("\\/");
  std::string last(cut == std::string_view::npos ? name : name.substr(cut + 1));
  // Trailing dots and blanks are dropped by the file system: judge without them.
  while (!last.empty() && (last.back() == '.' || last.back() == ' ')) last.pop_back();
  // Names made only of dots and blanks end here, as does a path that ends in a separator.
  if (last.empty()) return {};
  for (unsigned char c : last)
    if (c < 0x20 || std::strchr(":*?\"<>|", c)) return {};
  // A device name stays reserved whatever extension follows, so the stem ends at the first dot,
  // not the last: "nul.tar.gz" is judged as "nul". Blanks before that dot are cut as well, which
  // catches "con .txt".
  std::string stem = plat::AsciiLower(last.substr(0, last.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  static const char* const kDevices[] = {"con", "prn", "aux", "nul", "clock$", "conin$", "conout$"};
  for (const char* d : kDevices)
    if (stem == d) return {};
  // Covers com0 to com9 and lpt0 to lpt9 by exact length: "com1.gif" is refused, while "com10" has
  // five characters and passes.
  if (stem.size() == 4 && (stem.rfind("com", 0) == 0 || stem.rfind("lpt", 0) == 0) && stem[3] >= '0' && stem[3] <= '9')
    return {};
  return last;
}

std::string DistinctPartName(std::vector<std::string>& used, const std::string& name) {
  auto taken = [&](const std::string& n) {
    return std::any_of(used.begin(), used.end(), [&](const std::string& u) { return plat::CompareNoCase(u, n) == 0; });
  };
  std::string out = name;
  // The number goes before the last extension so that the file keeps its type: a second "a.gif"
  // becomes "a (2).gif". A name whose only dot comes first counts as all stem, so ".gif" becomes
  // ".gif (2)".
  const size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
  for (int n = 2; taken(out); ++n) out = stem + " (" + std::to_string(n) + ")" + ext;
  // The name given out is recorded, not the one asked for. A later part really called "a (2).gif"
  // therefore finds it taken and becomes "a (2) (2).gif".
  used.push_back(out);
  return out;
}

std::string RewriteDefaultImages(std::string_view page, std::string_view img_dir) {
  const std::string pattern = "<img src=\"img/";
  // The pattern swallows the slash after "img", so img_dir must bring its own closing separator:
  // with "C:/x/", the source "img/a.gif" becomes "C:/x/a.gif".
  const std::string replacement = "<img src=\"" + std::string(img_dir);
  std::string out(page);
  size_t from = 0;
  for (int n = 0; n < 99; ++n) {
    size_t at = out.find(pattern, from);
    if (at == std::string::npos) break;
    out.replace(at, pattern.size(), replacement);
    // Continuing behind the inserted text keeps a directory that itself contains the pattern from
    // being rewritten again.
    from = at + replacement.size();
  }
  return out;
}

namespace {

// {name, browser minimum, Windows minimum, code page, fallback}.
#define R5(n, cp, fb) {n, "5", "Win2000", cp, fb}
#define R5_95(n, cp, fb) {n, "5", "Win95", cp, fb}
#define R4_95(n, cp, fb) {n, "4", "Win95", cp, fb}
// Row order matters: the lookup stops at the first row whose name begins the charset, so a shorter
// name placed earlier wins over a longer one that starts with it. Row positions are also what
// MatchCharsetRow returns, so an inserted row shifts the results for those after it.
const CharsetRow kRows[] = {
    R5("ebcdic-cp-us", 37, 1252), R5("IBM437", 437, 1252), R5_95("ASMO-708", 708, 1256), R5_95("DOS-720", 720, 1256),
    R5("ibm737", 737, 1253), R5("ibm775", 775, 1257), R5("ibm850", 850, 1252), R4_95("ibm852", 852, 1250),
    R5("ibm857", 857, 1254), R5("ibm861", 861, 1252), R5_95("DOS-862", 862, 1255), R4_95("cp866", 866, 1251),
    R5("ibm869", 869, 1253), R5("CP870", 870, 1250), R4_95("windows-874", 874, 874),
    R5("x-EBCDIC-GreekModern", 875, 1253), R4_95("shift_jis", 932, 932), R4_95("gb2312", 936, 936),
    R5_95("ks_c_5601", 949, 949), R4_95("big5", 950, 950), R5("CP1026", 1026, 1254),
    R5("x-ebcdic-cp-us-euro", 1140, 1252), R5("x-ebcdic-germany-euro", 1141, 1252),
    R5("x-ebcdic-denmarknorway-euro", 1142, 1252), R5("x-ebcdic-finlandsweden-euro", 1143, 1252),
    R5("x-ebcdic-finlandsweden-euro", 1143, 1252), R5("x-ebcdic-italy-euro", 1144, 1252),
    R5("x-ebcdic-spain-euro", 1145, 1252), R5("x-ebcdic-uk-euro", 1146, 1252), R5("x-ebcdic-france-euro", 1147, 1252),
    R5("x-ebcdic-international-euro", 1148, 1252), R5("x-ebcdic-icelandic-euro", 1149, 1252),
    R4_95("unicode", 1200, 1200), R4_95("unicodeFFFE", 1201, 1200), R5_95("windows-1250", 1250, 1250),
    R5_95("windows-1251", 1251, 1251), R5_95("Windows-1252", 1252, 1252), R5_95("windows-1253", 1253, 1253),
    R5_95("windows-1254", 1254, 1254), R5_95("windows-1255", 1255, 1255), R5_95("windows-1256", 1256, 1256),
    R5_95("windows-1257", 1257, 1257), R4_95("windows-1258", 1258, 1258), R5("Johab", 1361, 1361),
    R5("macintosh", 10000, 1252), R5("x-mac-japanese", 10001, 932), R5("x-mac-chinesetrad", 10002, 950),
    R5("x-mac-korean", 10003, 949), R5("x-mac-arabic", 10004, 1256), R5("x-mac-hebrew", 10005, 1255),
    R5("x-mac-greek", 10006, 1253), R5("x-mac-cyrillic", 10007, 1251), R5("x-mac-chinesesimp", 10008, 936),
    R5("x-mac-ce", 10029, 1250), R5("x-mac-icelandic", 10079, 1252), R5("x-mac-turkish", 10081, 1254),
    R5("x-Chinese-CNS", 20000, 950), R5("x-Chinese-Eten", 20002, 950), R5("x-IA5", 20105, 1252),
    R5("x-IA5-German", 20106, 1252), R5("x-IA5-Swedish", 20107, 1252), R5("x-IA5-Norwegian", 20108, 1252),
    R5_95("us-ascii", 20127, 1252), R5("x-EBCDIC-Germany", 20273, 1252), R5("x-EBCDIC-DenmarkNorway", 20277, 1252),
    R5("x-EBCDIC-FinlandSweden", 20278, 1252), R5("x-EBCDIC-Italy", 20280, 1252), R5("X-EBCDIC-Spain", 20284, 1252),
    R5("x-EBCDIC-UK", 20285, 1252), R5("x-EBCDIC-JapaneseKatakana", 20290, 932), R5("x-EBCDIC-Arabic", 20420, 1256),
    R5("x-EBCDIC-Greek", 20423, 1253), R5("x-EBCDIC-Hebrew", 20424, 1255), R5("x-EBCDIC-KoreanExtended", 20833, 949),
    R5("x-EBCDIC-Thai", 20838, 874), R4_95("koi8-r", 20866, 1251), R5("x-EBCDIC-Icelandic", 20871, 1252),
    R5("x-EBCDIC-CyrillicRussian", 20880, 1251), R5("x-EBCDIC-Turkish", 20905, 1254),
    R5("x-EBCDIC-CyrillicSerbianBulgarian", 21025, 1251), R5_95("koi8-u", 21866, 1251),
    R5_95("iso-8859-1", 28591, 1252), R4_95("iso-8859-2", 28592, 1250), R4_95("iso-8859-3", 28593, 1254),
    R5_95("iso-8859-4", 28594, 1257), R4_95("iso-8859-5", 28595, 1251), R4_95("iso-8859-6", 28596, 1256),
    R4_95("iso-8859-7", 28597, 1253), R4_95("iso-8859-8", 28598, 1255), R5_95("iso-8859-9", 28599, 1254),
    R5_95("iso-8859-15", 28605, 1252), R4_95("iso-8859-8-i", 38598, 1255), R4_95("iso-2022-jp", 50220, 932),
    R5_95("csISO2022JP", 50221, 932), R5_95("iso-2022-jp", 50222, 932), R5_95("iso-2022-kr", 50225, 949),
    R5("x-EBCDIC-JapaneseAndKana", 50930, 932), R5("x-EBCDIC-JapaneseAndUSCanada", 50931, 932),
    R5("x-EBCDIC-KoreanAndKoreanExtended", 50933, 949), R5("x-EBCDIC-SimplifiedChinese", 50935, 936),
    R5("x-EBCDIC-TraditionalChinese", 50937, 950), R5("x-EBCDIC-JapaneseAndJapaneseLatin", 50939, 932),
    R4_95("euc-jp", 51932, 932), R5("EUC-CN", 51936, 936), R5_95("euc-kr", 51949, 949),
    R4_95("hz-gb-2312", 52936, 936), R5("x-iscii-de", 57002, 57002), R5("x-iscii-be", 57003, 57003),
    R5("x-iscii-ta", 57004, 57004), R5("x-iscii-te", 57005, 57005), R5("x-iscii-as", 57006, 57006),
    R5("x-iscii-or", 57007, 57007), R5("x-iscii-ka", 57008, 57008), R5("x-iscii-ma", 57009, 57009),
    R5("x-iscii-gu", 57010, 57010), R5("x-iscii-pa", 57011, 57011), R4_95("utf-7", 65000, 1200),
    R4_95("utf-8", 65001, 1200),
};
#undef R5
#undef R5_95
#undef R4_95
// Stops the build when a row is lost or added unnoticed. The repeated x-ebcdic-finlandsweden-euro
// row is part of the count, so the number has to change with any deliberate edit.
static_assert(sizeof kRows / sizeof kRows[0] == 118, "the charset table has 118 rows");

// Text after the prefix is ignored, which lets a label such as "ks_c_5601-1987" find the row
// "ks_c_5601".
bool StartsNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && plat::CompareNoCase(s.substr(0, prefix.size()), prefix) == 0;
}

}  // namespace

const CharsetRow* CharsetTable(size_t* count) {
  // count may be null; the rows are static, so the caller must not free them.
  if (count) *count = sizeof kRows / sizeof kRows[0];
  return kRows;
}

int MatchCharsetRow(std::string_view charset, const std::function<bool(const char*)>& browser_ok,
                    const std::function<bool(const char*)>& os_ok) {
  // The predicates are asked only once the name fits, the browser before the system. A row that
  // fails a minimum does not end the search, so a later row with a fitting name can still be
  // taken. An empty charset matches nothing, since each row has a name.
  for (size_t i = 0; i < sizeof kRows / sizeof kRows[0]; ++i)
    if (StartsNoCase(charset, kRows[i].name) && browser_ok(kRows[i].min_browser) && os_ok(kRows[i].min_os)) return int(i);
  return -1;
}

int CodePageForCharset(std::string_view charset, const std::function<bool(const char*)>& browser_ok,
                       const std::function<bool(const char*)>& os_ok, const std::function<bool(unsigned)>& cp_info,
                       const std::function<bool(unsigned)>& valid) {
  int row = MatchCharsetRow(charset, browser_ok, os_ok);
  if (row < 0) return 0;
  const CharsetRow& r = kRows[row];
  // The row's own page is preferred and the fallback is a near relative: "x-mac-korean" gives
  // 10003, or 949 when the system has no information on 10003.
  if (cp_info(r.code_page)) return int(r.code_page);
  if (cp_info(r.fallback)) return int(r.fallback);
  // Only a charset that is exactly "utf-8", in any case, gets this second chance, in which a page
  // merely counted valid is accepted. For other charsets two failed cp_info calls mean -1.
  if (plat::CompareNoCase(charset, "utf-8") == 0) {
    if (valid(r.code_page)) return int(r.code_page);
    if (valid(r.fallback)) return int(r.fallback);
  }
  return -1;
}

std::string DeclaredHtmlCharset(std::string_view html) {
  // Searched in a copy with ASCII letters lowered; the value is read from the
  // same places of the mail.
  const std::string lower = plat::AsciiLower(html);
  for (size_t tag = lower.find("<meta"); tag != std::string::npos; tag = lower.find("<meta", tag + 5)) {
    // A tag that is never closed reaches to the end of the text: find gives npos, and min brings
    // it down to the size.
    const size_t end = std::min(lower.find('>', tag), lower.size());
    const size_t name = lower.find("charset", tag);
    // The search for "charset" is not bounded by the tag, so a hit at or behind its '>' belongs to
    // later text and must not be credited to this element.
    if (name == std::string::npos || name >= end) continue;
    // 7 is the length of "charset". Blanks, the equals sign and an opening quote are then stepped
    // over, so charset="euc-kr" and content="text/html; charset=euc-kr" both yield euc-kr.
    size_t at = name + 7;
    while (at < end && (lower[at] == ' ' || lower[at] == '\t')) ++at;
    if (at >= end || lower[at] != '=') continue;
    ++at;
    while (at < end && (lower[at] == ' ' || lower[at] == '\t' || lower[at] == '"' || lower[at] == '\'')) ++at;
    // strchr also finds the terminator of its list, so a NUL in the mail ends the value like a
    // blank or a quote does.
    size_t stop = at;
    while (stop < end && !std::strchr(" \t\r\n\"';/>", lower[stop])) ++stop;
    // An empty value does not settle the matter: the loop goes on to the next <meta>.
    if (stop > at) return std::string(html.substr(at, stop - at));
  }
  return {};
}

std::string MailHtmlToUtf8(std::string_view html, unsigned undeclared) {
  const std::string charset = DeclaredHtmlCharset(html);
  // Accepts each row's browser and system minimums, so here the name alone picks the row.
  const auto any = [](const char*) { return true; };
  const int cp = charset.empty() ? int(undeclared)
                                 : CodePageForCharset(
                                       charset, any, any,
                                       [](unsigned c) {
                                         // The structure is required by the call but its content
                                         // is not used; only success counts.
                                         CPINFO info;
                                         return GetCPInfo(c, &info) != FALSE;
                                       },
                                       [](unsigned c) { return IsValidCodePage(c) != FALSE; });
  // Both results without a usable page, 0 and -1, end here, as does an undeclared page of 0.
  // MultiByteToWideChar takes its length as an int and fails on a length of 0, hence the other two
  // conditions.
  if (cp <= 0 || html.empty() || html.size() > size_t(INT_MAX)) return plat::AnsiToUtf8(html);
  // The first call, without a buffer, only measures; the second must then write exactly that many
  // units, or the ANSI reading is used instead. As the length is passed explicitly, NULs inside
  // the mail are converted and no terminator is added.
  const int n = MultiByteToWideChar(UINT(cp), 0, html.data(), int(html.size()), nullptr, 0);
  std::u16string wide(size_t(std::max(n, 0)), u'\0');
  if (n <= 0 || MultiByteToWideChar(UINT(cp), 0, html.data(), int(html.size()), wide.data(), n) != n)
    return plat::AnsiToUtf8(html);
  return plat::Utf16ToUtf8(wide);
}

// The extension a generated name gets, so the page shows the part by type.
const char* ExtensionOf(const char* content_type) {
  // A null type is treated as empty and so ends as ".bin", like any type not listed.
  std::string t = plat::AsciiLower(content_type ? content_type : "");
  if (t == "image/gif") return ".gif";
  if (t == "image/png") return ".png";
  if (t == "image/bmp") return ".bmp";
  if (t == "image/jpg" || t == "image/jpeg") return ".jpg";
  return ".bin";
}

std::string BodyHtml(const char* content_type, const char* bytes, int length) {
  // A null pointer or a negative length counts as no data; without the max, a negative length
  // would become a huge size_t.
  std::string_view data = bytes ? std::string_view(bytes, size_t(std::max(0, length))) : std::string_view();
  std::string_view type = content_type ? content_type : "";
  while (!type.empty() && type.front() == ' ') type.remove_prefix(1);
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  // Any other type returns its bytes untouched, including whatever follows a NUL.
  if (plat::CompareNoCase(type, "text/plain") != 0) return std::string(data);
  // Text is shown as written: its markup is text, its line ends and runs of
  // blanks stay (a long line still wraps at the page's edge).
  data = data.substr(0, data.find('\0'));
  std::string out = "<div style=\"white-space: pre-wrap\">";
  // Room for both tags (6 is the length of "</div>") and an eighth more for entities; text with
  // more markup than that only makes the string grow.
  out.reserve(out.size() + data.size() + data.size() / 8 + 6);
  for (char c : data) {
    switch (c) {
      // Each source character is looked at once, so the '&' of an entity just written is not
      // escaped again: "a<b" becomes "a&lt;b". Quotes can stay, as the text stands between tags
      // and not in an attribute.
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out + "</div>";
}

bool ShownImageType(const char* content_type) {
  if (!content_type) return false;
  // The comparison is exact, case included, unlike that of ExtensionOf: "image/jpeg" gets the
  // extension ".jpg" there but is false here.
  for (const char* t : {"image/gif", "image/png", "image/bmp", "image/jpg"})
    if (std::strcmp(content_type, t) == 0) return true;
  return false;
}


}  // namespace qmrctrl
