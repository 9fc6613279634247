/*
 * Reads colon-separated text into a fixed table of entries and finds or changes an entry by its
 * key. ParseConvertTable cuts the bytes into pieces and hands them to ParseLine, which appends in
 * file order without looking for duplicates. FindConversion and SetConversion scan from the first
 * entry, so of two entries with one key the earlier wins.
 */
#include "convert_table.h"

#include <NimbraUtil_QM.h>
#include <plat/text.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace nimui {
namespace {

void Store(char (&field)[128], std::string_view text) {
  // Clears the whole field first, so that nothing of a longer earlier text is left behind a
  // shorter new one.
  std::memset(field, 0, sizeof field);
  plat::FillField(field, text);
}

// trim, then trim_leading, as the utility library does them.
std::string Trimmed(std::string_view text) {
  std::string s(text);
  trim(s.data());
  trim_leading(s.data());
  return std::string(s.c_str());
}

void ParseLine(std::string_view line, ConvertTable& table) {
  if (table.count >= ConvertTable::kMax) return;
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  // A piece may hold a zero byte; text ends there, as it would in a C buffer.
  line = line.substr(0, line.find('\0'));
  // A run of colons counts as one separator before the key and before the display text: "::a::b:c"
  // gives key "a", display "b" and extra "c". The extra is all that follows the next colon,
  // further colons included, and is not trimmed.
  size_t start = line.find_first_not_of(':');
  if (start == std::string_view::npos) return;
  size_t colon = line.find(':', start);
  if (colon == std::string_view::npos) return;
  std::string_view key = line.substr(start, colon - start);
  size_t dstart = line.find_first_not_of(':', colon);
  if (dstart == std::string_view::npos) return;
  size_t dend = line.find(':', dstart);
  std::string_view display = line.substr(dstart, dend == std::string_view::npos ? std::string_view::npos : dend - dstart);
  std::string_view extra = dend == std::string_view::npos ? std::string_view() : line.substr(dend + 1);
  std::string k = Trimmed(key), d = Trimmed(display);
  // Tested after trimming, so a key or display of blanks takes no slot.
  if (k.empty() || d.empty()) return;
  ConvertEntry& e = table.entries[table.count++];
  Store(e.key, k);
  Store(e.display, d);
  Store(e.extra, extra);
}

}  // namespace

void ParseConvertTable(plat::ByteView bytes, ConvertTable& table) {
  std::memset(&table, 0, sizeof table);
  plat::ByteReader in(bytes);
  while (!in.empty()) {
    plat::ByteView window = in.rest().first(std::min(in.remaining(), kTableLinePiece));
    auto nl = std::find(window.begin(), window.end(), uint8_t('\n'));
    // The newline belongs to the piece, so n is at least 1 and the loop moves on even at an empty
    // line.
    size_t n = nl == window.end() ? window.size() : size_t(nl - window.begin()) + 1;
    plat::ByteView piece;
    if (!in.Bytes(n, piece)) break;
    ParseLine(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()), table);
  }
}

const ConvertEntry* FindConversion(const ConvertTable& table, std::string_view key) {
  for (int i = 0; i < table.count && i < ConvertTable::kMax; ++i) {
    if (plat::CompareNoCase(plat::FieldText(table.entries[i].key), key) == 0) return &table.entries[i];
  }
  return nullptr;
}

int SetConversion(ConvertTable& table, std::string_view key, std::string_view display, const char* extra) {
  bool has_extra = extra && *extra;
  for (int i = 0; i < table.count && i < ConvertTable::kMax; ++i) {
    ConvertEntry& e = table.entries[i];
    if (plat::CompareNoCase(plat::FieldText(e.key), key) != 0) continue;
    Store(e.display, display.substr(0, display.find(':')));
    // Without a new extra an update keeps the stored one, while a new entry gets an empty one.
    if (has_extra) Store(e.extra, extra);
    return 0;
  }
  if (table.count >= ConvertTable::kMax) return -1;
  ConvertEntry& e = table.entries[table.count++];
  Store(e.key, key);
  Store(e.display, display);
  Store(e.extra, has_extra ? std::string_view(extra) : std::string_view());
  return 0;
}

}  // namespace nimui
