// What the certificate and key file operations share: reporting, the
// question box, scans over a record file.
#pragma once
#include <NimbraCertMng_QM.h>

#include <functional>
#include <string>
#include <string_view>

#include "keydb/record_file.h"
#include "lang_texts.h"

namespace certmng::keydb {

// Texts of the language library the lists and questions use.
constexpr int kMediumLabel = 1375;
constexpr int kQuestionText = 10178, kQuestionCaption = 1216;
// The widths of the nick-name lists' text fields.
constexpr size_t kNarrow = 128, kWide = 1024;
// The longest acceptable-CA text read.
constexpr size_t kCaTextMax = 65535;

// The subject (0) or issuer (1) part of a nick name, or empty.
std::string NickPart(int which, std::string_view nick);

// The text of an allocated result (null: empty), freed here.
std::string TakeAllocatedText(char* allocated);

// Reports code and detail into the caller's slots and answers -1.
int Fail(int code, const std::string& detail, int* errCode, char* errText);

// A system-modal Yes/No box without owner over a text of the language library; true for Yes.
bool AskYesNo(const std::string& text, int captionId);
// A system-modal OK box without owner.
void Notify(const std::string& text, int captionId);

// Index of the first of the count records that matches, -1 when none does, -2 when the file
// ends before its count. The record read last stays in rec.
int Scan(RecordFile& f, int32_t count, Record& rec, const std::function<bool(const Record&)>& match);

// Removes slot i of count records in the file's image: the last moves into it
// and its own slot is zeroed.
bool RemoveSlot(RecordFile& f, int32_t i, int32_t count, size_t recordSize);
// The same, and the file is replaced whole with the change, or left as it was.
bool Compact(RecordFile& f, int32_t i, int32_t count, size_t recordSize);

// Writes rec at slot i of count records, the count grown when i is count; the
// file is replaced whole with both, or left as it was.
bool Store(RecordFile& f, int32_t i, int32_t count, const Record& rec);

// A certificate record (or none) and its key record as one change of the
// user file and the key file of the bank (ZRQV30_Write_Pair_Block): 0, or -1
// with the code reported and both files as they were.
int WritePair(const Record* cert, const Record& key, int flags, int bank, int* code, char* text);

}  // namespace certmng::keydb
