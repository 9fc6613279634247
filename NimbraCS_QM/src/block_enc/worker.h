// The block-encryption work on the session's keys: fetching them, the KB
// token serial, the encoders by mode and the output layouts.
#pragma once
#include <NimbraCS_QM.h>
#include <plat/base.h>

namespace qvcs {

constexpr int kEncModeBin = 0x01;
constexpr int kEncModeFile = 0x04;
constexpr int kEncModeMsgAsynch = 0x08;
constexpr int kEncModeBinAsynch = 0x10;
constexpr int kEncModeBinSS = 0x20;

constexpr UINT kWmEncSuccess = 1071;
constexpr UINT kWmEncFailed = 1072;
constexpr UINT kWmEncBinSuccess = 1081;
constexpr UINT kWmEncBinFailed = 1082;

// The session's out-of-memory code.
constexpr int kErrMemory = 122;

// The result messages of the session's mode.
inline bool BinaryResult(const QVSession* s) { return (s->nEncMode & (kEncModeBin | kEncModeFile)) != 0; }
inline UINT SuccessMessage(const QVSession* s) { return BinaryResult(s) ? kWmEncBinSuccess : kWmEncSuccess; }
inline UINT FailureMessage(const QVSession* s) { return BinaryResult(s) ? kWmEncBinFailed : kWmEncFailed; }

// The threaded worker: posts its result message to tID (lParam its thread
// id); exit code 1 on success, 0 on failure (the error stored).
DWORD ssl_proc(void* session);
// The same work on the caller's thread with the asynchronous and
// cross-session modes: 1 or 0.
int ssl_proc_nonthread(QVSession* session);

// For a GET with the KB token medium chosen: the token's serial appended to
// *plain as "usb_serial_kb=<serial>" (after "&" when *plain is not empty).
void AppenUSBTokenSerial(const char* method, int availableStorage, int location, char** plain);

}  // namespace qvcs
