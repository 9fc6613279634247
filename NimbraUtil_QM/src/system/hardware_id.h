// Internals of the PC identification: the texts read from identify and
// descriptor blocks and the adapter-list rule, for the white-box tests and the
// descriptor fuzz target.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace util::hw {

// The serial text of a 512-byte IDENTIFY block (words 10 to 19, high byte
// first; a word whose high byte is a blank is dropped whole; trailing blanks cut).
std::string IdentifySerial(std::span<const uint8_t> identify);
// The text at offset of a device descriptor: hex digits decoded when they
// all are, else the printable characters; pairs swapped when asked; white
// space cut at both ends. An offset of 0 or less, or outside the block, gives "".
std::string DescriptorText(std::span<const uint8_t> descriptor, int64_t offset, bool swap);

// An adapter list of at most 1,023 characters: an item that would make it
// reach 1,024 (with its separator) is dropped.
class ItemList {
 public:
  explicit ItemList(std::string_view separator) : sep_(separator) {}
  void Add(std::string_view item);
  const std::string& text() const { return text_; }

 private:
  std::string sep_, text_;
  bool any_ = false;
};

}  // namespace util::hw
