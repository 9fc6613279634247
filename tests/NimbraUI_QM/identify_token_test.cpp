// The identification dialog on the memory token's driver double: the VID
// check over the key the token stores, and wrong PINs from the token's own
// prompt (its double) up to the limit end the dialog.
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
#include "languages.h"
#include "test_pki.h"
#include "token_fixture.h"
#include "vid_certs.h"
#include "seen_texts.h"

namespace {

using plat::testop::Win;
using nimbra::test::kEnglish;

// Runs the identification call from start location 6 against a token built on the spot, once to
// success and once to a refused PIN. Each case makes an RSA key with openssl, encrypts it as PKCS
// #8 and writes it with a certificate to a token whose PIN is 1234. Two secrets stay apart: the
// PIN comes from the scripted prompt, the key's password is typed into the selection dialog.
// Handlers and scripted answers must be in place before the call, because they act while it runs.
class IdentifyToken : public usbtest::TokenMachine {};

// The token holds a certificate with the VID of the number and a key that
// carries the random value: the right number passes, the random value and
// the memory token's location come back.
TEST_F(IdentifyToken, RightNumberPassesOverTheStoredKeysRandomValue) {
  constexpr char kPass[] = "Token-Pass1", kIdn[] = "8001011234567";
  const std::filesystem::path d = tmp.path();
  nimbra::test::TestCa ca(d / "ca", "/C=KR/O=yessign/OU=AccreditedCA/CN=yessignCA Class 1");
  ASSERT_TRUE(ca.ok()) << ca.error();
  const std::string pem = (d / "key.pem").string(), der = (d / "key.der").string();
  ASSERT_EQ(nimbra::test::RunProgram({"openssl", "genrsa", "-traditional", "-out", pem, "1024"}), 0);
  ASSERT_EQ(nimbra::test::RunProgram({"openssl", "rsa", "-in", pem, "-traditional", "-outform", "DER", "-out", der}),
            0);
  std::vector<uint8_t> random;
  // Gives 20 distinct bytes, 0x30, 0x33 and so on up to 0x69, so a shortened or shifted value
  // would fail the comparison at the end.
  for (size_t i = 0; i < 20; ++i) random.push_back(uint8_t(0x30 + 3 * i));
  nimbra::test::IssueOptions o = nimui::test::VidOptions(kIdn, random);
  // The certificate must be issued for the key generated above, since the DER form of that same
  // key goes onto the token.
  o.key = pem;
  const auto cert = ca.Issue("/C=KR/O=yessign/OU=personal4IB/CN=token-hong", o);
  ASSERT_FALSE(cert.der.empty()) << ca.error();
  PlaceDriver();
  PlaceDoubles();
  // The key is encrypted under kPass and carries the random value that the certificate's VID was
  // computed with; the check needs both to agree.
  usbtest::MakeTokenWithOpenssl(*this, d, "1234", cert.der,
                                nimui::test::EncryptedPkcs8(nimbra::test::ReadBytes(der), kPass, &random));
  Script("ZRGUI_Get_PWD_Single", "1");
  Script("ZRGUI_Get_PWD_Single_OUT", "1234");
  ZRQV_SetLanguage(kEnglish);
  ::nimbra::test::SeenTexts boxes;
  plat::testop::Operator op{{.on_failure = PLAT_GTEST_FAILURE}};
  // Clicking OK keeps an unexpected message from blocking the call, and its recorded text then
  // fails the check for an empty list.
  op.On([](Win& w) { return w.IsMessageBox(); },
        [&](Win& w) {
          boxes.push_back(w.MessageText());
          w.Click(IDOK);
        },
        0)
      .Optional("records any box; the case expects none");
  size_t rows = 0;
  op.OnDialog(3016, [&](Win& w) {
    rows = w.ReadList(3024).rows.size();
    w.ClickRow(3024, 0);
    w.Type(3013, kPass);
    w.Click(1007);
  });
  char passwordOut[1024] = "", idNumber[1024] = "", csp[256] = "";
  // With the number supplied up front no identity prompt is expected, so the case registers no
  // handler for one.
  std::strcpy(idNumber, kIdn);
  CertKeyDerData* record = nullptr;
  void* r4vid = nullptr;
  int length = 0, location = 6;
  ASSERT_EQ(ZRGUI_Select_Cert_IdentifyEx(kEnglish, 0, "", passwordOut, idNumber, "", "", 0, 3, 3, 0, nullptr, nullptr,
                                         nullptr, csp, &record, &r4vid, &length, nullptr, &location, 0, 0x400, "",
                                         nullptr, nullptr, nullptr, 1),
            0);
  EXPECT_EQ(rows, 1u);
  // The streamed message is evaluated only on failure, so boxes[0] is not touched while the list
  // is empty.
  EXPECT_TRUE(boxes.empty()) << boxes[0];
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(record->pCert, record->pCert + record->nCertLen), cert.der);
  ASSERT_NE(r4vid, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(r4vid), static_cast<uint8_t*>(r4vid) + length), random);
  EXPECT_EQ(location, 6);
  EXPECT_STREQ(idNumber, kIdn);
  ZRQV_FreeCertKeyDerData(record);
  ZRQV_Free(r4vid);
}

// The limit that is 3 in the passing case is 1 here, so the single wrong PIN 9999 already ends the
// call with -4; a second try would raise the prompt count to 2.
TEST_F(IdentifyToken, WrongPinsUpToTheLimitEndWithMinusFour) {
  const auto& cert = usbtest::UserCert(0);
  ASSERT_FALSE(cert.der.empty());
  const std::filesystem::path plainKey = tmp.path() / "key.der";
  ASSERT_EQ(nimbra::test::RunProgram({"openssl", "genrsa", "-traditional", "-out", plainKey.string() + ".pem", "1024"}),
            0);
  ASSERT_EQ(nimbra::test::RunProgram({"openssl", "rsa", "-in", plainKey.string() + ".pem", "-traditional", "-outform",
                                      "DER", "-out", plainKey.string()}),
            0);
  // No random value is attached, as the call is to end at the PIN, before any VID check.
  const auto stored = nimui::test::EncryptedPkcs8(nimbra::test::ReadBytes(plainKey), "Token-Pass1", nullptr);
  PlaceDriver();
  PlaceDoubles();
  usbtest::MakeTokenWithOpenssl(*this, tmp.path(), "1234", cert.der, stored);
  Script("ZRGUI_Get_PWD_Single", "1");
  Script("ZRGUI_Get_PWD_Single_OUT", "9999");
  ZRQV_SetLanguage(kEnglish);
  plat::testop::Operator op{{.on_failure = PLAT_GTEST_FAILURE}};
  op.OnAnyBox([](Win& w) { w.Click(IDOK); })
      .Optional("answers a notice should one show; the -4 is what the case checks");
  op.OnDialog(
        3016, [](Win& w) { w.Click(1017); }, 0)
      .Optional("a selection dialog would end the call with -1, which the case refuses");
  char passwordOut[1024] = "", idNumber[1024] = "", csp[256] = "";
  // Both outputs start as null, so the checks after the call show that a failure hands nothing out
  // and leaves nothing to free.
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
