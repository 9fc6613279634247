// The security details of a decoded mail, as the viewer dialogs' security
// sheet takes them.
#pragma once
#include <QMRLib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qmrctrl {

// The text buffers the engine fills (its verification texts run to 1,027 bytes).
constexpr size_t kDetailTextBytes = 1028;

enum class DetailsFrom { Button, Script };

struct SecureDetails {
  uint32_t flags = 0;  // 0x10 signed, 0x1000 key, 0x1100 certificate, 0x11100 / 0x1001 data
  bool withHeader = true;
  std::string header, subject, to, resultMessage, verifyText;
  std::string signer, recipient, keyAlgorithm, contentAlgorithm;
  std::vector<uint8_t> signerCert, recipientCert;  // DER, empty for none
};

// What the object tells of the mail; the button leaves out the header page of
// password and certificate data and gives its "Yes"/"No" verdict. A signed
// mail's verdict (from both) is "Yes" only for a signature that verified by a
// signer whose path validates, else the validation's message or "No";
// `converted`: the page's text of the mail matched its signature neither in
// the machine's code page nor in UTF-8 (engine::ParsePageMail), and a
// mismatch then names that conversion, not the sender.
SecureDetails SecureDetailsOf(CSMIME* obj, DetailsFrom from, bool converted = false);
// The sheet, owned by the foreground window; its result.
int ShowSecureDetails(const SecureDetails& details);

}  // namespace qmrctrl
