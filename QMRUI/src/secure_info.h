// The security-information sheet: a mail's subject, recipients and kind of
// protection, its header text, and its signer and recipient with the
// algorithms; the certificates open in the certificate dialogs' viewer.
#pragma once
#include <plat/user.h>
#include <tarvok/common.h>

#include <cstdint>
#include <string>

namespace qmrui {

struct SecureInfoArgs {
  HWND owner = 0;
  const char* subject = nullptr;
  const char* recipients = nullptr;
  uint32_t flags = 0;  // 0x10 signed, 0x1000 encrypted, 0x1100 for a certificate (see the front ends)
  bool withHeader = false;
  const char* header = nullptr;
  const char* verifyText = nullptr;
  const char* keyAlgorithm = nullptr;
  const char* contentAlgorithm = nullptr;
  const KTO_BIN* signerCert = nullptr;  // none: null, or null bytes
  const KTO_BIN* recipientCert = nullptr;
};

// The general page's sentence (text id) and picture (bitmap id) for the flags.
unsigned SentenceId(uint32_t flags);
int PictureId(uint32_t flags);

// Runs the sheet modally: 0 after it closed; -1 when a sheet is open or a
// given certificate cannot be read (nothing shown then).
int ShowSecureInfo(const SecureInfoArgs& args);

}  // namespace qmrui
