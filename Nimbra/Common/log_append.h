// One line added to the end of a log file that other processes write too.
#pragma once
#include <plat/fs.h>

#include <string_view>

namespace zrqv {

// Writes text at the end of the open file f as one step: the end is found and
// written under an exclusive lock every writer of the file takes (a byte past
// any log's end, as Windows programs lock a file they append to), so a line
// another process adds between the seek and the write is never written over.
// False when the lock or the write fails.
inline bool AppendLocked(HANDLE f, std::string_view text) {
  OVERLAPPED at{};
  at.OffsetHigh = 0x7FFFFFFF;
  if (!LockFileEx(f, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) return false;
  DWORD done = 0;
  const bool ok = SetFilePointer(f, 0, nullptr, FILE_END) != INVALID_SET_FILE_POINTER &&
                  WriteFile(f, text.data(), DWORD(text.size()), &done, nullptr) && done == text.size();
  UnlockFileEx(f, 0, 1, 0, &at);
  return ok;
}

}  // namespace zrqv
