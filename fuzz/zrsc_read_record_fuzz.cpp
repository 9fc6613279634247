// The IC card library's READ RECORD readers on arbitrary card answers. The
// input is a script: one byte choosing the reader and the record count, then
// answers, each a 2-byte big-endian length and its bytes. A read that succeeds
// never hands back more than the file can hold.
#include <cstdint>
#include <cstdlib>

#include "commands.h"
#include "records.h"
#include "scripted_card.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plat::ByteReader in(data, size);
  uint8_t choice = 0;
  if (!in.U8(choice)) return 0;
  const int records = 1 + (choice >> 2) % 40;
  fuzzcard::Scripted card(in);
  plat::SecureBytes out;
  bool ok = false;
  switch (choice & 3) {
    case 0: ok = zrsc::cmd::ReadFile(card, "F304", records, out); break;
    case 1: ok = zrsc::cmd::ReadFile2(card, "F303", records, out); break;
    case 2: ok = zrsc::cmd::ReadFile3(card, "F305", records, out); break;
    case 3: {
      uint8_t record[6];
      zrsc::cmd::ReadIdentifyRecord(card, "F306", record);
      plat::SecureBytes d;
      zrsc::cmd::GetData(card, 0x01, 0x21, 3, d);
      if (d.size() > 3) std::abort();
      return 0;
    }
  }
  if (ok && out.size() > size_t(records) * zrsc::PieceSize(records)) std::abort();
  return 0;
}
