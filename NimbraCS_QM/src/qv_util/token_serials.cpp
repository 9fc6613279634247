// Serial numbers of the USB and HSM tokens, read and compared.
#include <NimbraCertMng_QM.h>
#include <NimbraCS_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/pkcs11.h>
#include <plat/fs.h>
#include <plat/guard.h>
#include <plat/text.h>
#include <tarvok/mem.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "qv_common/errors.h"

namespace {

// Reads token serials through the token libraries and returns them as zero-terminated copies, or
// compares one with a serial the caller supplies. The USB exports share ReadUsbSerial, while the
// HSM export picks a library by kind and frees the result with that library's own function.
// Library failures pass through Report, which stores the code and text in the session and yields
// -1. Bad arguments and failed allocations also give -1, but store nothing.
constexpr int kErrSerial = -1705;

// Kinds 1 and 2 map to 6 and 7, and every other kind falls back to 5 instead of being refused.
int LocationOf(int kind) { return kind == 1 ? 6 : kind == 2 ? 7 : 5; }

// The token exports' code and text become the session's error.
int Report(QVSession* s, int code, const char* text) {
  qvcs::StoreErrorCodeMsg(s, kErrSerial, "[Error Code] " + std::to_string(code) + " \n" + (text ? text : ""));
  return -1;
}

// The serial of a USB token into serial (256 bytes): 0, or -1 reported.
int ReadUsbSerial(QVSession* s, int kind, char* serial) {
  int code = 0;
  char text[1024] = {};
  if (ZRQV_ReadSerialFromUSBToken(serial, 256, LocationOf(kind), &code, text) != 0) return Report(s, code, text);
  // Ends the text even if the library filled all 256 bytes, since the comparison reads it as a C
  // string.
  serial[255] = 0;
  return 0;
}

}  // namespace

QVCS_API int QV_GetUSBTokenSerial(QVSession* session, int kind, char** out) {
  return plat::Guarded(-1, [&] {
    if (out) *out = nullptr;
    if (!session || !out) return -1;
    char serial[256] = {};
    if (ReadUsbSerial(session, kind, serial) != 0) return -1;
    auto* copy = static_cast<char*>(KTO_calloc(1, 257));
    if (!copy) return -1;
    memcpy(copy, serial, strnlen(serial, 256));
    *out = copy;
    return 0;
  });
}

QVCS_API int QV_VerifySerialForToken(QVSession* session, const char* serial, int kind) {
  return plat::Guarded(-1, [&] {
    if (!session) return -1;
    char read[256] = {};
    if (ReadUsbSerial(session, kind, read) != 0) return -1;
    // A null serial counts as empty, so it matches only an empty reading. Case is ignored: "ab12"
    // equals "AB12".
    if (plat::CompareNoCase(read, serial ? serial : "") != 0) return Report(session, kErrSerial, "");
    return 0;
  });
}

QVCS_API int QV_GetHSMTokenSerial(QVSession* session, int kind, int, char** out) {
  return plat::Guarded(-1, [&] {
    if (out) *out = nullptr;
    if (!session || !out || (kind != 1 && kind != 2)) return -1;
    unsigned char* serial = nullptr;
    int length = 0;
    int rc;
    if (kind == 1) {
      char windows[MAX_PATH] = {};
      GetWindowsDirectoryA(windows, sizeof windows);
      char driver[MAX_PATH + 32];
      snprintf(driver, sizeof driver, "%s\\%s\\%s", windows, "system32", "dkck201.dll");
      rc = ZRQV_ReadSerialFromRainbow2032(driver, &serial, &length, 0, 0);
    } else {
      rc = ZRQV_ReadSerialFromTarvokHSM(&serial, &length);
    }
    // The two libraries allocate differently, so the kind that chose the reader must also choose
    // the release function.
    auto release = [&] {
      if (!serial) return;
      if (kind == 1) KTO_PKCS11_Free(serial);
      else KTO_MemFree(serial);
    };
    if (rc != 0 || !serial) {
      release();
      return Report(session, rc, KTO_GetErrReason(rc, 0));
    }
    // At most 255 bytes go into 256 zeroed ones, so a serial of 300 bytes is cut and still
    // terminated.
    auto* copy = static_cast<char*>(KTO_calloc(1, 256));
    if (copy && length > 0) memcpy(copy, serial, static_cast<size_t>(std::min(length, 255)));
    release();
    if (!copy) return -1;
    *out = copy;
    return 0;
  });
}
