/*
 * Models smart cards in memory: a text configuration builds cards, each with applets that hold
 * directories of record files, and Execute answers command APDUs against them. The current applet,
 * directory and file are kept as indexes in the card, where -1 means none, so a SELECT decides
 * what later record commands reach. PIN tries, written records and the refusal counter also carry
 * over from one command to the next. Hex text is the common form for ids and data in the
 * configuration.
 */
#include "card_model.h"

#include <sstream>

namespace vcard {

// Skips every character that is not a hex digit, so spaced input works, and drops an unpaired last
// digit: "9F 0" gives the single byte 9F.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  int hi = -1;
  for (char c : hex) {
    int d = digit(c);
    if (d < 0) continue;
    if (hi < 0) hi = d;
    else {
      out.push_back(uint8_t(hi << 4 | d));
      hi = -1;
    }
  }
  return out;
}

std::string ToHex(const Bytes& b) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (uint8_t x : b) {
    s += digits[x >> 4];
    s += digits[x & 15];
  }
  return s;
}

// Lays the payload out as one zero-padded stream behind a two-byte big-endian length, then cuts it
// into equal records, each with a 70 tag and a length byte. Three payload bytes in two records
// make a 100-byte stream starting 00 03, cut into two records of 52 bytes that begin 70 32. A
// payload too long for the stream is cut, while the length keeps its full size.
std::vector<Bytes> StreamRecords(const Bytes& payload, size_t records) {
  size_t piece = records == 1 ? 40 : 50;
  Bytes stream(records * piece, 0);
  stream[0] = uint8_t(payload.size() >> 8);
  stream[1] = uint8_t(payload.size());
  for (size_t i = 0; i < payload.size() && i + 2 < stream.size(); ++i) stream[i + 2] = payload[i];
  std::vector<Bytes> out;
  for (size_t k = 0; k < records; ++k) {
    Bytes r{0x70, uint8_t(piece)};
    r.insert(r.end(), stream.begin() + long(k * piece), stream.begin() + long((k + 1) * piece));
    out.push_back(r);
  }
  return out;
}

// Appends to cards and stops at the first bad line with its number in error; cards read before
// that line stay in the vector.
bool ParseConfig(const std::string& text, std::vector<Card>& cards, std::string& error) {
  std::istringstream in(text);
  std::string line;
  int n = 0;
  auto fail = [&](const std::string& why) {
    error = "line " + std::to_string(n) + ": " + why;
    return false;
  };
  while (std::getline(in, line)) {
    ++n;
    std::istringstream w(line);
    std::string op;
    if (!(w >> op) || op[0] == '#') continue;
    if (op == "card") {
      Card c;
      std::string atr;
      if (!(w >> c.port >> atr)) return fail("card PORT ATR");
      c.atr = FromHex(atr);
      cards.push_back(c);
      continue;
    }
    if (cards.empty()) return fail("no card yet");
    Card& c = cards.back();
    // Each directive applies to the card, applet and directory added last. The pointers are looked
    // up again for every line because a push_back can move the elements.
    Applet* a = c.applets.empty() ? nullptr : &c.applets.back();
    Directory* d = a && !a->dirs.empty() ? &a->dirs.back() : nullptr;
    auto file = [&](const std::string& id) -> RecordFile* {
      if (!d) return nullptr;
      for (auto& f : d->files)
        if (f.id == id) return &f;
      return nullptr;
    };
    std::string x, y;
    if (op == "pin") {
      w >> c.pin;
    } else if (op == "tries") {
      w >> c.tries;
      c.max_tries = c.tries;
    } else if (op == "verify_p2") {
      w >> x;
      c.verify_p2 = FromHex(x).at(0);
    } else if (op == "verify_answer") {
      w >> x;
      c.verify_answer = FromHex(x);
    } else if (op == "absent") {
      c.present = false;
    } else if (op == "applet") {
      Applet ap;
      w >> x;
      ap.aid = FromHex(x);
      if (w >> y) ap.select_answer = FromHex(y);
      c.applets.push_back(ap);
    } else if (op == "dir") {
      if (!a) return fail("dir outside an applet");
      Directory dir;
      w >> dir.id;
      a->dirs.push_back(dir);
    } else if (op == "file") {
      if (!d) return fail("file outside a directory");
      RecordFile f;
      w >> f.id >> f.max_records;
      d->files.push_back(f);
    } else if (op == "data") {  // data ID RECORDS HEXPAYLOAD: the stored stream
      size_t records = 0;
      w >> x >> records >> y;
      RecordFile* f = file(x);
      if (!f) return fail("data for an unknown file");
      f->records = StreamRecords(FromHex(y), records);
    } else if (op == "record") {  // record ID HEX: one raw record appended
      w >> x >> y;
      RecordFile* f = file(x);
      if (!f) return fail("record for an unknown file");
      f->records.push_back(FromHex(y));
    } else if (op == "refuse_update") {
      size_t from = 0;
      w >> x >> from;
      RecordFile* f = file(x);
      if (!f) return fail("refuse_update for an unknown file");
      // A zero-based index: 2 lets records 1 and 2 be updated and refuses from record 3 on, and 0
      // refuses them all.
      f->refuse_update_from = from;
    } else if (op == "refuse_append") {
      w >> x;
      RecordFile* f = file(x);
      if (!f) return fail("refuse_append for an unknown file");
      f->refuse_append = true;
    } else if (op == "refuse_read") {  // refuse_read ID COUNT
      size_t count = 0;
      w >> x >> count;
      RecordFile* f = file(x);
      if (!f) return fail("refuse_read for an unknown file");
      f->refuse_reads = count;
    } else if (op == "getdata") {
      w >> x >> y;
      Bytes p = FromHex(x);
      if (p.size() != 2) return fail("getdata P1P2 DATA");
      // The key is P1 and P2 as one number, so "0102" answers a GET DATA with P1 01 and P2 02.
      c.get_data[uint16_t(p[0] << 8 | p[1])] = FromHex(y);
    } else if (op == "response") {
      w >> x;
      c.get_response = FromHex(x);
    } else {
      return fail("unknown directive " + op);
    }
  }
  return true;
}

namespace {
Bytes Sw(uint16_t sw) { return Bytes{uint8_t(sw >> 8), uint8_t(sw)}; }
Bytes WithSw(Bytes data, uint16_t sw) {
  data.push_back(uint8_t(sw >> 8));
  data.push_back(uint8_t(sw));
  return data;
}
}  // namespace

// Returns the response data followed by the two status bytes, and changes the card's state as the
// command demands.
Bytes Card::Execute(const Bytes& apdu) {
  if (apdu.size() < 4) return Sw(0x6700);
  const uint8_t ins = apdu[1], p1 = apdu[2], p2 = apdu[3];
  const size_t lc = apdu.size() > 4 ? apdu[4] : 0;
  Bytes body;
  // Takes at most the bytes that are present, and leaves a trailing Le out of the body.
  if (apdu.size() > 5) body.assign(apdu.begin() + 5, apdu.begin() + long(std::min(apdu.size(), 5 + lc)));
  Applet* a = applet >= 0 ? &applets[size_t(applet)] : nullptr;
  Directory* d = a && dir >= 0 ? &a->dirs[size_t(dir)] : nullptr;

  auto find_file = [&](const std::string& id) -> int {
    if (!d) return -1;
    for (size_t i = 0; i < d->files.size(); ++i)
      if (d->files[i].id == id) return int(i);
    return -1;
  };
  auto find_dir = [&](const std::string& id) -> int {
    if (!a) return -1;
    for (size_t i = 0; i < a->dirs.size(); ++i)
      if (a->dirs[i].id == id) return int(i);
    return -1;
  };
  // Success opens the applet's first directory, if it has one, with no current file; an unknown
  // AID leaves the selection as it was.
  auto select_aid = [&](const Bytes& aid) -> Bytes {
    for (size_t i = 0; i < applets.size(); ++i)
      if (applets[i].aid == aid) {
        applet = int(i);
        dir = applets[i].dirs.empty() ? -1 : 0;
        file = -1;
        return applets[i].select_answer;
      }
    return Sw(0x6A82);
  };
  // The file a record command names: SFI in P2's upper bits, or the current one.
  auto target = [&](uint8_t p2v) -> RecordFile* {
    if (!d) return nullptr;
    // P2 0C gives 1 and names the file whose id has 1 in its low five bits, such as 0001; P2 04
    // gives 0, the current file.
    uint8_t sfi = p2v >> 3;
    if (sfi == 0) return file >= 0 ? &d->files[size_t(file)] : nullptr;
    for (auto& f : d->files) {
      Bytes id = FromHex(f.id);
      if (id.size() == 2 && (id[1] & 0x1F) == sfi) return &f;
    }
    return nullptr;
  };

  switch (ins) {
    case 0xA4: {
      if (p1 == 0x04 || body.size() == 7) return select_aid(body);
      // ToHex writes capitals and ids are compared as text, so the configuration has to spell them
      // in capitals.
      std::string id = ToHex(body);
      if (p1 == 0x01) {
        // A directory below the applet, but not the one we are in (a
        // directory is no child of itself); else a file of this directory.
        if (int i = find_dir(id); i >= 0 && i != dir) {
          dir = i;
          file = -1;
          return Sw(0x9000);
        }
        if (int i = find_file(id); i >= 0) {
          file = i;
          return Sw(0x9000);
        }
        return Sw(0x6A82);
      }
      // Here a file wins over a directory with the same id, the reverse of P1 01.
      if (int i = find_file(id); i >= 0) {
        file = i;
        return Sw(0x9000);
      }
      if (int i = find_dir(id); i >= 0) {
        dir = i;
        file = -1;
        return Sw(0x9000);
      }
      return Sw(0x6A82);
    }
    case 0x20: {
      // A configured answer replaces the whole check, so the try counter does not move.
      if (verify_answer) return *verify_answer;
      if (p2 != verify_p2) return Sw(0x6A88);
      if (tries <= 0) return Sw(0x6984);
      // The PIN is compared as eight bytes padded with zeros: "1234" must arrive as 31 32 33 34 00
      // 00 00 00.
      Bytes want(8, 0);
      for (size_t i = 0; i < pin.size() && i < 8; ++i) want[i] = uint8_t(pin[i]);
      if (body == want) {
        tries = max_tries;
        return Sw(0x9000);
      }
      --tries;
      // The low digit reports the tries left: a wrong PIN with three left answers 63C2.
      return Sw(uint16_t(0x63C0 | (tries & 0x0F)));
    }
    case 0xB2: {
      RecordFile* f = target(p2);
      if (!f) return Sw(0x6A82);
      if (f->refuse_reads) {
        // Counts down, so reads work again after the configured number of refusals.
        --f->refuse_reads;
        return Sw(0x6581);
      }
      if (p1 == 0 || p1 > f->records.size()) return Sw(0x6A83);
      const Bytes& r = f->records[p1 - 1];
      // Only a five-byte command carries an Le here; 0 or no Le means up to 256 bytes, and a
      // longer record is cut without a special status.
      size_t le = apdu.size() == 5 ? (apdu[4] ? apdu[4] : 256) : 256;
      return WithSw(Bytes(r.begin(), r.begin() + long(std::min(le, r.size()))), 0x9000);
    }
    case 0xDC: {
      RecordFile* f = target(p2);
      if (!f) return Sw(0x6A82);
      // Comes before the existence check, so a refused number answers 6A84 even when there is no
      // such record.
      if (f->refuse_update_from && p1 >= 1 && size_t(p1 - 1) >= *f->refuse_update_from) return Sw(0x6A84);
      if (p1 == 0 || p1 > f->records.size()) return Sw(0x6A83);
      f->records[p1 - 1] = body;
      return Sw(0x9000);
    }
    case 0xE2: {
      RecordFile* f = target(p2 ? uint8_t(p2 | 4) : 0);
      if (!f) return Sw(0x6A82);
      if (f->refuse_append || f->records.size() >= f->max_records) return Sw(0x6A84);
      f->records.push_back(body);
      return Sw(0x9000);
    }
    case 0xCA: {
      auto it = get_data.find(uint16_t(p1 << 8 | p2));
      if (it == get_data.end()) return Sw(0x6A88);
      return WithSw(it->second, 0x9000);
    }
    case 0xC0:
      // Sent exactly as configured, so its bytes must include the status word, whereas GET DATA
      // adds 9000 itself.
      return get_response ? *get_response : Sw(0x6F00);
    default:
      return Sw(0x6D00);
  }
}

}  // namespace vcard
