// The identification dialog on a SoftHSM2 token: the certificate manager
// opens the configured provider and logs in with the PIN its (double) prompt
// answers; the VID check runs over the random value the token keeps for the
// key's identifier.
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/test_operator.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "languages.h"
#include "softhsm_dialogs.h"
#include "vid_certs.h"

namespace {

using plat::testop::Win;
using nimbra::test::kEnglish;
constexpr char kIdn[] = "8001011234567";

using IdentifyPkcs11 = DialogsSoftHsm;

TEST_F(IdentifyPkcs11, TheTokensRandomValuePassesTheCheck) {
  // A VID certificate and its pair under id 05, and the token's random value for it.
  std::vector<uint8_t> random(20);
  for (size_t i = 0; i < random.size(); ++i) random[i] = uint8_t(0x21 + 3 * i);
  nimbra::test::TempDir tmp;
  nimbra::test::TestCa ca(tmp.path() / "ca", "/C=KR/O=Test/CN=TestCA");
  ASSERT_TRUE(ca.ok()) << ca.error();
  const auto user = ca.Issue("/C=KR/O=Test/CN=vid token", nimui::test::VidOptions(kIdn, random));
  ASSERT_FALSE(user.der.empty());
  const std::string der = (tmp.path() / "u.der").string(), pub = (tmp.path() / "u.pub.der").string();
  WriteFile(der, std::string(user.der.begin(), user.der.end()));
  ASSERT_EQ(Peer({"openssl", "pkey", "-in", user.key_pem.string(), "-pubout", "-outform", "DER", "-out", pub}), 0);
  for (auto [file, type] : {std::pair{der, "cert"}, {user.key_pem.string(), "privkey"}, {pub, "pubkey"}})
    ASSERT_EQ(Peer(Tool({"--write-object", file, "--type", type, "--id", "05", "--label", "vid"})), 0) << type;
  const unsigned char id[] = {0x05};
  ASSERT_EQ(KTO_PKCS11_PutRandom(&OpenAndLogin(), id, 1, random.data(), int(random.size())), 0);

  // SoftHSM is no approved token driver: the user accepts it.
  op_.OnAnyBox([](Win& w) {
           if (w.Click(IDYES)) return;
           ADD_FAILURE() << w.MessageText();
           w.Click(IDOK);
         })
      .ExpectBox("This security token driver is not approved. Continue?");
  op_.OnDialog(3016, [&](Win& w) {
    EXPECT_TRUE(w.Checked(3170));
    const auto list = w.ReadList(3024);
    int row = -1;
    for (size_t r = 0; r < list.rows.size(); ++r)
      if (list.rows[r].cells[2] == "vid token") row = int(r);
    ASSERT_GE(row, 0);
    w.ClickRow(3024, row);
    w.Click(1007);
  });
  KTO_PKCS11_CTX ctx{};
  char passwordOut[1024] = "", idNumber[1024] = "", csp[256] = "";
  std::strcpy(idNumber, kIdn);
  CertKeyDerData* record = nullptr;
  void* r4vid = nullptr;
  int length = 0, location = 8;
  EXPECT_EQ(ZRGUI_Select_Cert_IdentifyEx(kEnglish, 0, "", passwordOut, idNumber, "", "", 0, 3, 3, 0, nullptr, nullptr,
                                         nullptr, csp, &record, &r4vid, &length, nullptr, &location, 0, 0, "", &ctx,
                                         nullptr, nullptr, 1),
            0);
  EXPECT_EQ(location, 8);
  ASSERT_NE(r4vid, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(r4vid), static_cast<uint8_t*>(r4vid) + length), random);
  ZRQV_Free(r4vid);
  ZRQV_FreeCertKeyDerData(record);
  ZRQV_ClosePKCS11(&ctx, nullptr, nullptr);
}

}  // namespace
