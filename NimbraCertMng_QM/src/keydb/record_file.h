// The key database's record files: a little-endian int32 count followed by
// fixed-size records, in the one directory the process has set.
#pragma once
#include <plat/base.h>
#include <plat/secure.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace certmng::keydb {

constexpr size_t kCertRecordSize = 5250;
constexpr size_t kKeyRecordSize = 2217;
constexpr size_t kNickField = 128, kIssuerField = 1024, kCertPemField = 4096, kKeyIdSize = 16, kKeyIdField = 41,
                 kKeyPemField = 2048;
constexpr size_t kCertPemAt = 1154, kKeyNickAt = 41, kKeyPemAt = 169;

// The directory text, ending with a backslash.
std::string Directory();
void SetDirectory(std::string_view dir);
// The certificate file of a database type (1-5; 5 is the user file); none out of range.
std::optional<std::string> CertFilePath(int type, int bank);
std::string KeyFilePath(int bank);

// Text of a fixed field: up to its first NUL, never past the field.
std::string_view FieldText(std::span<const uint8_t> field);

// One record kept in a wiping buffer (key records carry protected keys).
using Record = plat::SecureBytes;

// A record file opened to read, or to change. A file opened to change is read
// whole into memory (a wiping buffer: key records hold protected keys); its
// changes go to that image, and Commit puts the image in the file's place
// whole, written beside it, flushed and renamed over it, so a failure or a
// crash midway leaves the file as it was, never a torn record. It is held
// under an exclusive lock of the file, taken before the read, until it is
// closed: another process's change waits and then reads the committed file.
// The files hold keys and the user's certificates: a file made here is the
// user's alone.
class RecordFile {
 public:
  enum class Access { Read, Modify, Write };  // Write creates a missing file with count 0
  static std::optional<RecordFile> Open(const std::string& path, Access access);
  RecordFile(RecordFile&& o) noexcept
      : f_(o.f_), size_(o.size_), path_(std::move(o.path_)), image_(std::move(o.image_)), changing_(o.changing_) {
    o.f_ = 0;
  }
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;
  RecordFile& operator=(RecordFile&&) = delete;
  ~RecordFile();

  bool ReadCount(int32_t& n);
  // Whether count records of this size fit in the file (a count is never trusted past the file's end).
  bool Holds(int32_t count, size_t recordSize) const;
  // Whole records of this size the file holds.
  int32_t Records(size_t recordSize) const;
  bool ReadSlot(int32_t i, std::span<uint8_t> rec);
  // Changes of a file opened to change, in its image until Commit.
  bool WriteSlot(int32_t i, std::span<const uint8_t> rec);
  bool WriteCount(int32_t n);
  // Replaces the file with its image; false (the file as it was) when it cannot.
  bool Commit();
  // Replaces every file with its image as one change: each is the old file or
  // the new one together, never one changed without the other.
  static bool CommitTogether(RecordFile& a, RecordFile& b);

 private:
  RecordFile(HANDLE f, uint64_t size, std::string path) : f_(f), size_(size), path_(std::move(path)) {}
  bool At(uint64_t offset);
  // Reads bytes at offset of the file or its image; false past its end.
  bool ReadAt(uint64_t offset, std::span<uint8_t> out);
  HANDLE f_;
  uint64_t size_;
  std::string path_;
  plat::SecureBytes image_;  // the whole file, when opened to change
  bool changing_ = false;
};

}  // namespace certmng::keydb
