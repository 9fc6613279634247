// Key-pair files: one certificate record and one key record of the key
// database in "<drive>zrca\<folder>\certkey.rzb", a folder per pair.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keydb/record_file.h"

struct CANameNode;

namespace certmng::keydb {

constexpr size_t kPairFileSize = kCertRecordSize + kKeyRecordSize;  // 7,467
constexpr size_t kDriveRootMax = 9;
constexpr char kPairFileName[] = "certkey.rzb";

// The fields of a pair file, read through the bounded reader; views into the
// pair's buffer.
struct PairFields {
  std::string_view nick, certPem, keyPem;
  std::span<const uint8_t> issuer;  // the stored issuer field (its length L bytes)
  std::span<const uint8_t> keyId;   // 16 bytes
};
struct Pair {
  Record bytes;
  PairFields f;
};
// The pair of one file; none when it is missing, short or damaged.
std::optional<Pair> ReadPair(const std::string& path);
// The same from bytes already read (the fuzz target's way in).
std::optional<PairFields> ParsePair(std::span<const uint8_t> bytes);

// The pair files of "<root>zrca\", in the order the file system answers.
std::vector<std::string> FindPairs(const std::string& root);

// The DER Name the issuer field was cut from, rebuilt from its length; none
// for a length no Name encoding leaves.
std::optional<std::vector<uint8_t>> RebuildIssuer(std::span<const uint8_t> field);
// The CA filter: mode 0 by the DER Names, mode 1 by the tokens of the CA text.
bool PassesCaFilter(int mode, const CANameNode* names, const char* caText, std::span<const uint8_t> issuerField);

enum class WriteResult { Ok, CreateFailed, WriteFailed };
// Writes both records into a new file of the folder and puts it in place of
// the old one only when both are written; the old file stays otherwise.
WriteResult WritePairFile(const std::string& folder, std::span<const uint8_t> cert, std::span<const uint8_t> key);

}  // namespace certmng::keydb
