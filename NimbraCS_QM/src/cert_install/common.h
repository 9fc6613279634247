// What the certificate install, delete and fetch exports share: texts, the
// session's message box, and the toolkit buffers they hand out.
#pragma once
#include <NimbraCS_QM.h>
#include <NimbraUtil_QM.h>

#include <memory>
#include <string>
#include <string_view>

namespace qvcs::install {

constexpr int kCaptionNotice = 1424, kCaptionDelete = 1278, kTextDeleteQuestion = 10190, kTextMakingRequest = 10191,
              kTextKeyPassword = 10192, kTextOtherMedium = 20288, kTextCardFallback = 20192, kTextDriveFallback = 20289,
              kTextReplaceEntry = 10178;

constexpr int kErrNotEntered = -1200, kErrRequest = -1310, kErrBadCert = -1318, kErrDeclined = -1311,
              kErrKeyDbPassword = -1312, kErrKeyDbInstall = -1313, kErrBase64 = -1102, kErrCaType = -2008,
              kErrLocationCancelled = -2017, kErrLocationNone = -2016, kErrCoding = -1300, kErrDelete = -608,
              kErrLdap = -2011, kErrTrustList = -2012, kErrNoMemory = 122;

// The root certificate store of the toolkit's store calls.
constexpr int kRootStore = 1;


// The session's message in a system-modal box under the notice caption.
void ShowSessionMessage(QVSession* s);
// Stores code and shows the message (the installs' failures).
int FailShown(QVSession* s, int code);
// A code of the caller-text group with "[Error Code] %d \n%s".
void FailWithReason(QVSession* s, int code, int toolkitCode, const char* reason);
// A new toolkit buffer of at least size bytes holding text: 0, or 122.
int HandOut(std::string_view text, size_t size, char** out, int* outLen);

}  // namespace qvcs::install
