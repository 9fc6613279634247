// The cards the emulator plays: applets with directories of linear record
// files, a PIN with a tries counter, GET DATA and GET RESPONSE answers.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vcard {

using Bytes = std::vector<uint8_t>;

struct RecordFile {
  std::string id;         // "F303"
  size_t max_records = 0;
  std::vector<Bytes> records;
  std::optional<size_t> refuse_update_from;  // UPDATE of records with index >= this is refused
  bool refuse_append = false;
  size_t refuse_reads = 0;  // the next this many READ RECORDs are refused
};

struct Directory {
  std::string id;
  std::vector<RecordFile> files;
};

struct Applet {
  Bytes aid;
  Bytes select_answer{0x90, 0x00};
  std::vector<Directory> dirs;  // the first is where a selection of the applet lands
};

struct Card {
  int port = 0;
  Bytes atr;
  std::string pin;
  int tries = 3, max_tries = 3;
  uint8_t verify_p2 = 0x01;
  std::optional<Bytes> verify_answer;        // a fixed answer to every VERIFY
  std::vector<Applet> applets;
  std::map<uint16_t, Bytes> get_data;        // P1P2 -> data
  std::optional<Bytes> get_response;         // the whole answer, status included
  bool present = true;

  // Selection state, reset at power on.
  int applet = -1, dir = -1, file = -1;
  void Reset() { applet = dir = file = -1; }
  Bytes Execute(const Bytes& apdu);
};

// The configuration: one card per block ("card PORT ATR" and its lines).
bool ParseConfig(const std::string& text, std::vector<Card>& cards, std::string& error);
// Lays a payload out as the stored stream of r records ("70 len piece").
std::vector<Bytes> StreamRecords(const Bytes& payload, size_t records);
Bytes FromHex(const std::string& hex);
std::string ToHex(const Bytes& b);

}  // namespace vcard
