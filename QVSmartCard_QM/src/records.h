// The on-card record format. A file of r records holds a stream: the 2-byte
// big-endian payload length, the payload, zero bytes to the end; cut into
// 50-byte pieces (40 for a one-record file), each stored as a record
// "70 len piece". Record answers are outside input: everything here reads
// them through the bounded reader.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <plat/bytes.h>
#include <plat/secure.h>

namespace zrsc {

constexpr size_t kRecordData = 50;
constexpr size_t kSmallRecordData = 40;
constexpr size_t kMaxAnswer = 2002;

inline size_t PieceSize(int records) { return records == 1 ? kSmallRecordData : kRecordData; }
// The most payload bytes a file of r records stores.
inline size_t PayloadCapacity(int records) { return records * PieceSize(records) - 2; }

// "F303" -> bytes; false for text that is not pairs of hexadecimal digits.
bool HexToBytes(std::string_view hex, plat::SecureBytes& out);
// The short file identifier: the low five bits of the id's second byte.
uint8_t SfiOf(std::string_view file_id);
// Key and certificate files, whose reads end at their DER element.
bool IsDerFile(std::string_view file_id);

// The stream of r records for a payload (zero-filled, cut at the capacity).
plat::SecureBytes LayOutStream(plat::ByteView payload, int records);

// The length of the DER element at the start of bytes (0 when it is not a
// SEQUENCE), never more than bytes.size().
size_t DerElementLength(plat::ByteView bytes);

// One READ RECORD answer taken apart: the record length byte and the record's
// data as the answer carries it (status bytes removed).
struct RecordAnswer {
  uint8_t length = 0;
  plat::ByteView data;  // from answer byte 2 on
};
std::optional<RecordAnswer> SplitRecordAnswer(plat::ByteView answer);

// Collects record pieces into a payload of at most `capacity` bytes, keeping
// track of how far it is filled without gaps.
class PayloadAssembler {
 public:
  explicit PayloadAssembler(size_t capacity) : buf_(capacity, 0) {}
  // Places bytes at offset; false when they would pass the capacity.
  bool Place(size_t offset, plat::ByteView bytes);
  size_t filled() const { return filled_; }
  size_t taken() const { return taken_; }
  const plat::SecureBytes& bytes() const { return buf_; }

 private:
  plat::SecureBytes buf_;
  size_t filled_ = 0;  // contiguous bytes from the start
  size_t taken_ = 0;   // end of the furthest piece
};

}  // namespace zrsc
