// What every store's write shares: whole-file writes, folders made where
// missing, and the system-modal boxes without owner (the window system is
// bound late: the library links none).
#pragma once
#include <plat/base.h>

#include "npki/core.h"

namespace certmng::npki {

constexpr UINT kYesNoSystemModal = 0x4 | 0x1000;     // MB_YESNO | MB_SYSTEMMODAL
constexpr UINT kOkCancelSystemModal = 0x1 | 0x1000;  // MB_OKCANCEL | MB_SYSTEMMODAL
constexpr int kYes = 6;
constexpr int kOk = 1;

// Shows text `textId` (its "%s" replaced by arg when given) with caption
// `captionId` in the current language; the answer, or 0 without a window
// system.
int SystemBox(int textId, int captionId, UINT flags, bool wide, const char* arg = nullptr);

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

}  // namespace certmng::npki
