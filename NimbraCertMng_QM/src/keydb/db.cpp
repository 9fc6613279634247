/*
 * Carries the steps shared by the certificate and key operations: error reporting, message boxes,
 * nick-name splitting and edits of record files. The edits work on an open RecordFile whose count
 * the caller has already read. Slot and count are changed first and Commit comes last, so a step
 * that fails before it leaves the file unchanged.
 */
#include "keydb/db.h"

#include <NimbraCertMng_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/module.h>
#include <plat/user.h>

#include <cstdlib>
#include <memory>

#include "binding/binding.h"
#include "helpers/helpers.h"

namespace certmng::keydb {

int Fail(int code, const std::string& detail, int* errCode, char* errText) {
  qvCertMng_SetErrCodeMsg(code, detail.empty() ? nullptr : detail.c_str(), errCode, errText);
  return -1;
}

std::string NickPart(int which, std::string_view nick) {
  // The view need not end in a zero, so it is copied into a string for the C call; the result is
  // freed with the pointer.
  std::unique_ptr<char, decltype(&std::free)> p(qvCertMng_SplitNickName(which, std::string(nick).c_str()), &std::free);
  return p ? std::string(p.get()) : std::string();
}

std::string TakeAllocatedText(char* allocated) {
  std::string s = allocated ? allocated : "";
  std::free(allocated);
  return s;
}

namespace {

// The window system is bound late: the library links none.
int Box(const std::string& text, int captionId, UINT flags) {
  std::string caption = nimbra::texts::Load(captionId);
  return MessageBoxLateA(0, text.c_str(), caption.c_str(), flags);
}

}  // namespace

bool AskYesNo(const std::string& text, int captionId) {
  return Box(text, captionId, MB_YESNO | MB_SYSTEMMODAL) == IDYES;
}

void Notify(const std::string& text, int captionId) { Box(text, captionId, MB_OK | MB_SYSTEMMODAL); }

int Scan(RecordFile& f, int32_t count, Record& rec, const std::function<bool(const Record&)>& match) {
  for (int32_t i = 0; i < count; ++i) {
    if (!f.ReadSlot(i, rec)) return -2;
    if (match(rec)) return i;
  }
  return -1;
}

// Also right when i is the last slot: with count 3 and i 2, the slot is zeroed first, read back as
// zeros, and the count becomes 2. RemoveSlot does not commit, so a caller can pair it with another
// file's change.
bool RemoveSlot(RecordFile& f, int32_t i, int32_t count, size_t recordSize) {
  Record zero(recordSize, 0), last(recordSize, 0);
  return f.WriteSlot(i, zero) && f.ReadSlot(count - 1, last) && f.WriteSlot(i, last) &&
         f.WriteSlot(count - 1, zero) && f.WriteCount(count - 1);
}

bool Compact(RecordFile& f, int32_t i, int32_t count, size_t recordSize) {
  return RemoveSlot(f, i, count, recordSize) && f.Commit();
}

bool Store(RecordFile& f, int32_t i, int32_t count, const Record& rec) {
  if (!f.WriteSlot(i, rec)) return false;
  if (i >= count && !f.WriteCount(count + 1)) return false;
  return f.Commit();
}

}  // namespace certmng::keydb
