// What every store's write shares: whole-file writes, folders made where
// missing, and the system-modal boxes without owner (the window system is
// bound late: the library links none).
#pragma once
#include <Tarvok.h>
#include <plat/base.h>
#include <tarvok/bin.h>

#include <cstring>

#include "npki/core.h"

namespace certmng::npki {

constexpr UINT kYesNoSystemModal = 0x4 | 0x1000;     // MB_YESNO | MB_SYSTEMMODAL
constexpr UINT kOkCancelSystemModal = 0x1 | 0x1000;  // MB_OKCANCEL | MB_SYSTEMMODAL
constexpr int kYes = 6;
constexpr int kOk = 1;

// Shows text `textId` (its first "%s" replaced by arg, the second by arg2,
// when given) with caption `captionId` in the current language; the answer,
// or 0 without a window system.
int SystemBox(int textId, int captionId, UINT flags, bool wide, const char* arg = nullptr,
              const char* arg2 = nullptr);

// 0, or the code of a file that could not be opened (119) or written (120).
template <class C>
int WriteWhole(const Str<C>& path, const unsigned char* data, int length) {
  HANDLE f = Fs<C>::Create(path);
  if (f == INVALID_HANDLE_VALUE || f == 0) return 119;
  DWORD written = 0;
  BOOL ok = WriteFile(f, data, static_cast<DWORD>(length), &written, nullptr);
  CloseHandle(f);
  return ok && written == static_cast<DWORD>(length) ? 0 : 120;
}

template <class C>
bool MakeDirIfMissing(const Str<C>& dir) {
  return Exists<C>(dir) || Fs<C>::MakeDir(dir);
}

// Reads one file into a record buffer of cap bytes. An optional file may be
// absent or empty (length 0); a file larger than its buffer fails.
template <class C>
bool ReadInto(const Str<C>& path, unsigned char* buf, int cap, int32_t* len, bool optional) {
  *len = 0;
  if (optional && !Exists<C>(path)) {
    buf[0] = 0;
    return true;
  }
  tarvok::OwnedBin bin;  // wiped when it goes: it may hold a key
  int rc = Fs<C>::ReadBin(bin.get(), path);
  if (optional && rc == KTO_ERR_IO_EOF) return true;
  if (rc != 0 || bin.get()->length > static_cast<uint32_t>(cap)) return false;
  std::memset(buf, 0, static_cast<size_t>(cap));
  std::memcpy(buf, bin.get()->data, bin.get()->length);
  *len = static_cast<int32_t>(bin.get()->length);
  return true;
}

}  // namespace certmng::npki
