// The bank token on SoftHSM2: an own configuration and token per test, the
// module copied into the machine's KIUPUSB folder under the bank's module
// names, pkcs11-tool as the peer that writes and reads the objects.
#pragma once
#include <string>
#include <vector>

#include "token_fixture.h"

namespace usbtest {

constexpr char kKiupFolder[] = "C:\\Program Files\\Brenmoor\\KIUPUSB";
constexpr char kTokenPin[] = "1234";

class BankMachine : public TokenMachine {
 public:
  void SetUp() override;
  // SoftHSM2 copied (not linked: a link would be the same loaded module) under "lib<stem>.so".
  void InstallSoftHsm(const std::string& stem);
  void InstallFake(const std::string& fake, const std::string& stem) { Place(fake, kKiupFolder, "lib" + stem + ".so"); }
  // pkcs11-tool on the test token, logged in.
  int Tool(std::vector<std::string> args, std::string* out = nullptr);
  int WriteObject(const Bytes& value, const std::string& type, const std::string& label);
  // CKA_VALUE of the object of that type and label, empty when there is none.
  Bytes ReadObject(const std::string& type, const std::string& label);
  // Labels of every object, in pkcs11-tool's order.
  std::vector<std::string> Labels();
};

}  // namespace usbtest
