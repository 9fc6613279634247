/*
 * Stores errors in the session, shows its stored message, and copies text into new toolkit buffers
 * for callers.
 */
#include "cert_install/common.h"

#include <OskelPKIX_QM.h>
#include <plat/text.h>
#include <plat/user.h>
#include <tarvok/mem.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "qv_common/errors.h"

namespace qvcs::install {

void ShowSessionMessage(QVSession* s) {
  MessageBoxA(s->hParentWnd, s->szErrMsg, TextOf(kCaptionNotice).c_str(), MB_SYSTEMMODAL);
}

int FailShown(QVSession* s, int code) {
  // Stored first, because the box shows szErrMsg.
  SetErrorCodeMsg(s, 0, code, nullptr);
  ShowSessionMessage(s);
  return -1;
}

void FailWithReason(QVSession* s, int code, int toolkitCode, const char* reason) {
  char text[1024];
  std::snprintf(text, sizeof text, "[Error Code] %d \n%s", toolkitCode, reason ? reason : "");
  SetErrorCodeMsg(s, 0, code, text);
}

int HandOut(std::string_view text, size_t size, char** out, int* outLen) {
  // One byte more than the text at least, zeroed, so the result is terminated: "OK" with size 0
  // takes 3 bytes.
  char* buffer = static_cast<char*>(KTO_calloc(std::max(size, text.size() + 1), 1));
  if (!buffer) return kErrNoMemory;
  std::memcpy(buffer, text.data(), text.size());
  *out = buffer;
  *outLen = static_cast<int>(text.size());
  return 0;
}

}  // namespace qvcs::install
