// The banner and CA-certificate downloads that a page feeds in: the thread
// messages that tell the waiting thread the outcome, and the signer check.
#pragma once
#include <NimbraCS_QM.h>

#include <string>

namespace qvcs::downloads {

// Posted to the waiting thread: verified and saved, or not.
constexpr UINT kMsgDone = 1073, kMsgFailed = 1074;
// The CA certificate's further outcomes: not verified, not stored, not the
// configured signer, another CA (or no elevation bridge).
constexpr UINT kMsgNotVerified = 1075, kMsgNotStored = 1076, kMsgNotSigner = 1077, kMsgOtherCa = 1078;

// True when the certificate's subject is the configured signer's (letter case
// aside) and its issuer the configured issuer exactly; without both settings
// no signer is expected.
bool SignerIsExpected(const unsigned char* cert, int length);
// 0 when the certificate is the expected signer and the store holds it (root
// or CA certificates, by its DN and serial) with the same key: its names can
// be copied by anyone, its key cannot. Else kMsgNotSigner, or kMsgNotVerified
// when a key cannot be hashed.
UINT HeldSigner(const unsigned char* cert, int length);
// The bundle image + ".sig" (size bytes) verified, its bitmap written to image;
// the ".sig" file is deleted in every outcome.
bool VerifyAndSaveFile(const std::string& image, int size);
// Renames every folder of the root store whose name is not the SHA-1 of its
// certificate's subject DN text: -1 without a store root, else 0.
int CmpCACertDNHash();

}  // namespace qvcs::downloads
