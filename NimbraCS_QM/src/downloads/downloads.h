// The banner and CA-certificate downloads that a page feeds in: the thread
// messages that tell the waiting thread the outcome, and the signer check.
#pragma once
#include <NimbraCS_QM.h>

#include <string>

namespace qvcs::downloads {

// Posted to the waiting thread: verified and saved, or not.
constexpr UINT kMsgDone = 1073, kMsgFailed = 1074;

// True when the certificate's subject is the configured signer's (letter case
// aside) and its issuer the configured issuer exactly; without both settings
// no signer is expected.
bool SignerIsExpected(const unsigned char* cert, int length);
// The bundle image + ".sig" (size bytes) verified, its bitmap written to image;
// the ".sig" file is deleted in every outcome.
bool VerifyAndSaveFile(const std::string& image, int size);

}  // namespace qvcs::downloads
