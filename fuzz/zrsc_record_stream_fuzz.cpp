// The IC card library's record stream: a payload laid out over r records and
// read back through a card that stores what it is sent must come back whole
// (length-driven) and, for DER payloads, cut at their element (counted reads);
// DER lengths of arbitrary bytes never pass what was read.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "commands.h"
#include "records.h"

namespace {
// A card holding one linear record file: UPDATE/APPEND store, READ answers.
class RecordCard : public zrsc::Channel {
 public:
  bool Transmit(plat::ByteView c, plat::SecureBytes& answer) override {
    if (c.size() < 5) return false;
    uint8_t ins = c[1], p1 = c[2];
    if (ins == 0xDC || ins == 0xE2) {
      size_t k = ins == 0xE2 ? records_.size() + 1 : p1;
      records_[k].assign(c.begin() + 5, c.end());
      answer = {0x90, 0x00};
      return true;
    }
    auto it = records_.find(p1);
    if (ins != 0xB2 || it == records_.end()) {
      answer = {0x6A, 0x83};
      return true;
    }
    size_t le = c[4] ? c[4] : 256;
    answer.assign(it->second.begin(), it->second.begin() + long(std::min(le, it->second.size())));
    answer.push_back(0x90);
    answer.push_back(0x00);
    return true;
  }

 private:
  std::map<size_t, plat::SecureBytes> records_;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // Arbitrary bytes: the DER length stays within them.
  if (zrsc::DerElementLength(plat::ByteView(data, size)) > size) std::abort();
  const int records = 1 + data[0] % 40;
  plat::ByteView payload(data + 1, size - 1);
  plat::SecureBytes stream = zrsc::LayOutStream(payload, records);
  if (stream.size() != size_t(records) * zrsc::PieceSize(records)) std::abort();
  const bool fits = payload.size() <= zrsc::PayloadCapacity(records);
  RecordCard card;
  if (!zrsc::cmd::UpdateFile(card, "F304", records, payload)) std::abort();
  plat::SecureBytes back;
  bool ok = zrsc::cmd::ReadFile(card, "F304", records, back);
  if (fits && records > 1 && payload.size() <= 50u * records - 2) {
    if (!ok || back.size() != payload.size() || (!back.empty() && std::memcmp(back.data(), payload.data(), back.size())))
      std::abort();
  }
  if (zrsc::cmd::ReadFile2(card, "F304", records, back) && back.size() > zrsc::PayloadCapacity(records) + 2)
    std::abort();
  return 0;
}
