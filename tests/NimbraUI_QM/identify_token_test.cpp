// The identification dialog on the memory token's driver double: wrong PINs
// from the token's own prompt (its double) up to the limit end the dialog.
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <gtest/gtest.h>
#include <plat/test_operator.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "child_process.h"
#include "device_keys.h"
#include "token_fixture.h"

namespace {

using plat::testop::Win;
constexpr WORD kEnglish = 1033;

class IdentifyToken : public usbtest::TokenMachine {};

TEST_F(IdentifyToken, WrongPinsUpToTheLimitEndWithMinusFour) {
  const auto& cert = usbtest::UserCert(0);
  ASSERT_FALSE(cert.der.empty());
  const std::filesystem::path plainKey = tmp.path() / "key.der";
  ASSERT_EQ(nimbra::test::RunProgram({"openssl", "genrsa", "-traditional", "-out", plainKey.string() + ".pem", "1024"}),
            0);
  ASSERT_EQ(nimbra::test::RunProgram({"openssl", "rsa", "-in", plainKey.string() + ".pem", "-traditional", "-outform",
                                      "DER", "-out", plainKey.string()}),
            0);
  const auto stored = nimui::test::EncryptedPkcs8(nimbra::test::ReadBytes(plainKey), "Token-Pass1", nullptr);
  PlaceDriver();
  PlaceDoubles();
  usbtest::MakeTokenWithOpenssl(*this, tmp.path(), "1234", cert.der, stored);
  Script("ZRGUI_Get_PWD_Single", "1");
  Script("ZRGUI_Get_PWD_Single_OUT", "9999");
  ZRQV_SetLanguage(kEnglish);
  plat::testop::Operator op{{.on_failure = PLAT_GTEST_FAILURE}};
  op.On([](Win& w) { return w.IsMessageBox(); }, [](Win& w) { w.Click(IDOK); }, 0);
  op.OnDialog(3016, [](Win& w) { w.Click(1017); }, 0);
  char passwordOut[1024] = "", idNumber[1024] = "", csp[256] = "";
  CertKeyDerData* record = nullptr;
  void* r4vid = nullptr;
  int length = 0, location = 6;
  // The offer's bit of location 6 makes the storage token the memory token.
  EXPECT_EQ(ZRGUI_Select_Cert_IdentifyEx(kEnglish, 0, "", passwordOut, idNumber, "", "", 0, 3, 1, 0, nullptr, nullptr,
                                         nullptr, csp, &record, &r4vid, &length, nullptr, &location, 0, 0x400, "",
                                         nullptr, nullptr, nullptr, 1),
            -4);
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(r4vid, nullptr);
  EXPECT_EQ(location, 6) << "left as the caller gave it";
  EXPECT_EQ(CountCalls("ZRGUI_Get_PWD_Single"), 1) << "the token asked its PIN once";
}

}  // namespace
