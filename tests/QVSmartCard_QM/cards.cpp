/*
 * Turns a PkiCard into the line-based text that describes one card to the emulator, and makes the
 * repeatable byte patterns stored on it. Config writes the card's header, then each enabled applet
 * with its directories and files, so texts of several cards can be joined into one rig.
 */
#include "cards.h"

#include "pcsc_rig.h"

namespace zrsc_test {

const char* const kAtrRows[8] = {
    "3B2A008065A20102013172D643", "3B690000806348598583079000", "3B690000806348463483079000",
    "3B69000080315A520183079000", "3B69000080634B460283079000", "3B690000806348463783039000",
    "3B690000806349461083079000", "3B69000080635A520483079000",
};

std::string AtrOfKind(int kind) {
  // Kind 6 takes index 5; 0, 7 and 8 get the ATR outside the table.
  if (kind >= 1 && kind <= 6) return kAtrRows[kind - 1];
  return "3B8880010000000000000000";
}

Blob Bytes(size_t size, uint8_t seed) {
  Blob b(size);
  // Wraps at 256; seed 3 starts 4, 11, 18.
  for (size_t i = 0; i < size; ++i) b[i] = uint8_t(seed + i * 7 + 1);
  return b;
}

Blob Der(size_t size, uint8_t seed) {
  Blob b = Bytes(size, seed);
  // The header takes four bytes, so size must be at least 4: 900 leaves 896, or 0x0380, and the
  // blob starts 30 82 03 80.
  size_t content = size - 4;
  b[0] = 0x30;
  b[1] = 0x82;
  b[2] = uint8_t(content >> 8);
  b[3] = uint8_t(content);
  return b;
}

namespace {
// A record file with `max` records, its content laid out over `records`.
std::string File(const std::string& id, int max, const Blob& content, int records) {
  std::string s = "file " + id + " " + std::to_string(max) + "\n";
  // Empty content declares the file without data, and `records` goes unused.
  if (!content.empty()) s += "data " + id + " " + std::to_string(records) + " " + Hex(content) + "\n";
  return s;
}
// The files of a signing set, laid out over every record as the library's
// writers leave them.
std::string SigningFiles(const Blob& key, const Blob& cert, const Blob& random, int key_max, int cert_max) {
  return File("F303", key_max, key, key_max) + File("F304", cert_max, cert, cert_max) + File("F305", 1, random, 1);
}
}  // namespace

std::string PkiCard::Config() const {
  std::string s = "card " + reader + " " + atr + "\npin " + pin + "\ntries " + std::to_string(tries) + "\n";
  // These three sets share one applet, so its line is written once, before their directories.
  if (npki || court || identify) {
    s += "applet D4106509900030\n";
    if (npki || identify) s += "dir F300\n";
    if (npki) s += SigningFiles(key, cert, random, 30, 40);
    if (identify) s += "file F306 1\nrecord F306 010203040506\n";
    if (court) {
      s += "dir FA00\n" + File("FA03", 14, court_key, 14) + File("FA04", 28, court_cert, 28) +
           File("FA05", 1, court_random, 1);
    }
  }
  if (gpki) s += "applet D4107600000070\ndir F300\n" + SigningFiles(gkey, gcert, grandom, 16, 29);
  if (npki_km) s += "applet D4106509900040\ndir F400\n" + File("F403", 30, km_key, 30) + File("F404", 40, km_cert, 40);
  if (gpki_km) {
    // Reads go to E400, where a selection of the applet lands; writes to F400.
    s += "applet D4107600000080\ndir E400\n" + File("F403", 16, km_key, 16) + File("F404", 29, km_cert, 29);
    s += "dir F400\n" + File("F403", 16, Blob{}, 14) + File("F404", 29, Blob{}, 28);
  }
  // Extra lines come last, while this card is still the one being described.
  for (const auto& line : extra) s += line + "\n";
  return s;
}

}  // namespace zrsc_test
