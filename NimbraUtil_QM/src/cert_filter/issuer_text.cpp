// The acceptable issuer text: entries "NAME[:policy[|date]]..." separated by
// ",", and the checks of one entry's pairs against a certificate.
#include <cstring>
#include <string>
#include <string_view>

#include "util_internal.h"

namespace util {
namespace {

// Splits s at sep (every occurrence; an empty text gives one empty part).
std::vector<std::string_view> Split(std::string_view s, char sep) {
  // The parts are views into s, so its text must outlive them. At least one part always comes
  // back, which lets callers read parts[0] unchecked.
  std::vector<std::string_view> parts;
  size_t pos = 0;
  for (;;) {
    size_t at = s.find(sep, pos);
    parts.push_back(s.substr(pos, at == s.npos ? s.npos : at - pos));
    if (at == s.npos) return parts;
    pos = at + 1;
  }
}

std::vector<std::string_view> Pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (std::string_view p : Split(text, ',')) {
    // Empty pieces count toward the limit too; entries beyond it are dropped silently.
    if (pieces.size() == kMaxEntries) break;
    pieces.push_back(TrimBlanks(p));
  }
  return pieces;
}

// The policies and dates grow together, so index i names one pair in both, as MatchPolicyPairs
// relies on. A pair without a bar gets an empty date, which _CompareIssueDate takes as no date
// condition.
void AddPair(IssuerEntry& e, std::string_view pair, size_t limit) {
  size_t bar = pair.find('|');
  std::string_view policy = pair.substr(0, bar);
  std::string_view date = bar == pair.npos ? std::string_view() : pair.substr(bar + 1);
  e.policies.emplace_back(policy.substr(0, limit));
  e.dates.emplace_back(date.substr(0, limit));
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long DaysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  long long era = (y >= 0 ? y : y - 399) / 400;
  long long yoe = y - era * 400;
  long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 2000-03-01, era is 5 and doe is 0, so 5 * 146097 - 719468 gives 11017.
  return era * 146097 + doe - 719468;
}

}  // namespace

std::vector<IssuerEntry> ParseIssuerText(std::string_view text) {
  std::vector<IssuerEntry> entries;
  bool split = true;
  for (std::string_view piece : Pieces(text)) {
    IssuerEntry e;
    if (!split) {
      // The whole piece becomes the name, colons included, and no policies are stored.
      e.name = piece;  // past an overflowing entry nothing is split any more
      entries.push_back(std::move(e));
      continue;
    }
    std::vector<std::string_view> parts = Split(piece, ':');
    e.name = parts[0];
    // The first part is the name, hence the minus one.
    if (parts.size() - 1 > kMaxPairs) {
      split = false;  // the 513th pair ends the parsing; this entry accepts by name
    } else {
      for (size_t i = 1; i < parts.size(); ++i) AddPair(e, parts[i], std::string_view::npos);
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

// Unlike in ParseIssuerText, an entry with too many pairs keeps its first kMaxPairs, and later
// entries are still split. Policies and dates are cut to kMaxPiece characters; names are not.
std::vector<IssuerEntry> MakeCaList(std::string_view text) {
  std::vector<IssuerEntry> entries;
  for (std::string_view piece : Pieces(text)) {
    std::vector<std::string_view> parts = Split(piece, ':');
    IssuerEntry e;
    e.name = parts[0];
    for (size_t i = 1; i < parts.size() && i <= kMaxPairs; ++i) AddPair(e, parts[i], kMaxPiece);
    entries.push_back(std::move(e));
  }
  return entries;
}

// Identifiers match whole, so 1.2 does not match 1.2.3. In the list "1.2.3, 1.2.4" the second part
// loses its leading blank first, while a text without a comma is compared as it stands.
int MatchPolicyList(const char* certPolicies, const char* policy) {
  if (!certPolicies || !policy) return 0;
  std::string_view text(certPolicies), want(policy);
  if (text.find(',') == text.npos) return text == want ? 1 : 0;
  // The toolkit joins several policies with ", ": blanks after a comma are not part of an identifier.
  for (std::string_view p : Split(text, ',')) {
    size_t b = p.find_first_not_of(' ');
    if ((b == p.npos ? std::string_view() : p.substr(b)) == want) return 1;
  }
  return 0;
}

bool IsValidCalendarDate(int year, int month, int day) {
  if (year < 1900 || month < 1 || month > 12 || day < 1 || day > 31) return false;
  if ((month == 4 || month == 6 || month == 9 || month == 11) && day > 30) return false;
  if (month == 2) {
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day > (leap ? 29 : 28)) return false;
  }
  return true;
}

// Fields are parted by blanks, dashes, dots, tabs or line breaks, in the order year, month, day.
// 2024-3-1 is read, while 20240301 is a single field and gives -1.
long long ParseFilterDate(const char* text) {
  if (!text) return -1;
  std::string_view t(text, strnlen(text, 20));
  int v[3] = {0, 0, 0};
  int part = 0;
  size_t pos = 0;
  while (part < 3) {
    size_t b = t.find_first_not_of(" -.\n\t", pos);
    if (b == t.npos) break;
    size_t e = t.find_first_of(" -.\n\t", b);
    std::string_view field = t.substr(b, e == t.npos ? t.npos : e - b);
    long val = 0;
    for (char c : field) {
      // Stopping above 100000 keeps val at 1000009 or less, so it fits an int.
      if (c < '0' || c > '9' || val > 100000) break;  // the field's leading digits
      val = val * 10 + (c - '0');
    }
    v[part++] = static_cast<int>(val);
    if (e == t.npos) break;
    pos = e;
  }
  if (part < 3 || !IsValidCalendarDate(v[0], v[1], v[2])) return -1;
  return DaysFromCivil(v[0], v[1], v[2]);
}

int _CompareIssueDate(const char* validityStart, const char* pairDate) {
  if (!pairDate || !*pairDate) return 1;
  if (!validityStart) return 0;
  std::string_view start(validityStart, strnlen(validityStart, 50));
  size_t blank = start.find(' ');
  // Only the text before the first blank is taken as the date, so a start without a blank is
  // refused.
  if (blank == start.npos) return 0;
  std::string cert(start.substr(0, blank < 23 ? blank : 23));
  long long c = ParseFilterDate(cert.c_str()), p = ParseFilterDate(pairDate);
  if (c < 0 || p < 0) return 0;
  // The pair's date is inclusive: a start of 2024-03-01 09:00:00 passes for 2024-03-01.
  return c >= p ? 1 : 0;
}

}  // namespace util
