// The issuer and policy display tables: friendly texts for issuer names and
// policy OIDs, loaded from the web product's conf folder or from the copy a
// web page wrote.
#pragma once
#include <plat/bytes.h>

#include <span>
#include <string_view>

namespace nimui {

struct ConvertEntry {
  char key[128];
  char display[128];
  char extra[128];
};

struct ConvertTable {
  static constexpr int kMax = 100;
  ConvertEntry entries[kMax];
  int count;
};

// Pieces of at most this many bytes are read as lines (a longer line is read
// in several pieces, each a line of its own).
constexpr size_t kTableLinePiece = 1023;

// Zeroes the table and stores each "key:display[:extra]" line of the file's
// bytes in order; malformed lines are skipped, lines after the 100th entry
// ignored.
void ParseConvertTable(plat::ByteView bytes, ConvertTable& table);

// Adds or updates one entry; -1 when the key is new and the table is full.
// An update stores display only up to its first colon.
int SetConversion(ConvertTable& table, std::string_view key, std::string_view display, const char* extra);

// The entry of key (case ignored), or null.
const ConvertEntry* FindConversion(const ConvertTable& table, std::string_view key);

}  // namespace nimui
