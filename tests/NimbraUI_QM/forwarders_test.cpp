// The utility library's late-bound forwarders reach this library's password
// prompt, disk fetch and signing dialog when it lies in the machine's ActiveX
// folder, as they reached the dialogs double before.
#include <NimbraCertMng_QM.h>
#include <NimbraUtil_QM.h>
#include <gtest/gtest.h>
#include <plat/module.h>
#include <plat/test_operator.h>
#include <plat/user.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "machine_fixture.h"
#include "test_pki.h"
#include "neighbours/dialogs.h"
#include "seen_texts.h"

namespace fs = std::filesystem;

namespace {

constexpr char kActiveX[] = "C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\";

TEST(Forwarders, ReachThePasswordPromptAndTheDiskFetch) {
  nimbra::test::ScratchMachine machine;
  fs::path to = machine.Host(std::string(kActiveX) + "libNimbraUI_QM.so");
  fs::create_directories(to.parent_path());
  fs::copy_file(nimbra::test::BuildLibDir() / "libNimbraUI_QM.so", to);

  plat::testop::Operator op({.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }});
  op.OnDialog(3041, [](plat::testop::Win& w) {
    w.Type(3013, "1234");
    w.Click(IDOK);
  });
  char pin[16] = "";
  EXPECT_EQ(util::qvUtil_Get_PWD_Single(1033, 0, 10, nullptr, pin, sizeof pin), 1);
  EXPECT_STREQ(pin, "1234");

  // A drive entry fetched without a password: the key comes back as stored.
  FileCertList* list = nullptr;
  ASSERT_EQ(ZRQV_InitFileCertList(1, &list), 0);
  std::strcpy(list->ppDNArr[0], "cn=hong,o=yessign,c=KR");
  std::strcpy(list->ppIssuerDNArr[0], "cn=yessignCA,o=yessign,c=KR");
  const unsigned char stored[] = {0x30, 0x03, 0x02, 0x01, 0x07};
  std::memcpy(list->ppKeyArr[0], stored, sizeof stored);
  list->pKeyLen[0] = sizeof stored;
  list->nCount = 1;
  CertKeyDerData* out = nullptr;
  int code = 0;
  char text[1024] = "";
  EXPECT_GE(util::qvUtil_GetCertKeyDerData_FILE("hong", "yessignCA", nullptr, nullptr, list, nullptr, nullptr, &out,
                                                &code, text),
            0)
      << text;
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->nOrigin, 9);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out->pKey), size_t(out->nKeyLen)),
            std::string(reinterpret_cast<const char*>(stored), sizeof stored));
  ZRQV_FreeCertKeyDerData(out);
  EXPECT_EQ(util::qvUtil_GetCertKeyDerData_HARD("nobody", "x", nullptr, nullptr, nullptr, nullptr, nullptr, &out, &code,
                                                text),
            -1);
  EXPECT_EQ(code, ZRQV_ERR_NO_SUCH_CERT);
  ZRQV_FreeFileCertList(list);
}

// The signing dialog through the file jobs' forwarder: the CA text filters the
// list, the option block arrives, and the password limit (the dialog's 9th
// argument) ends the dialog after one wrong password while the PIN limit is 5.
// The call is English on a Korean machine: each call loads the dialogs
// library, whose start loads the system's (Korean) texts for its tooltips,
// and unloads it; the second call's box is English all the same.
TEST(Forwarders, TheSigningDialogTakesTheCaTextOptionBlockAndPasswordLimit) {
  nimbra::test::ScratchMachine machine(
      nimbra::test::MachineSpec{.os = nimbra::test::MachineSpec::Os::Win7, .integrity = plat::kIntegrityHigh});
  fs::path to = machine.Host(std::string(kActiveX) + "libNimbraUI_QM.so");
  fs::create_directories(to.parent_path());
  fs::copy_file(nimbra::test::BuildLibDir() / "libNimbraUI_QM.so", to);

  nimbra::test::TempDir tmp;
  nimbra::test::TestCa ca(tmp.path() / "ca", "/C=KR/O=yessign/OU=AccreditedCA/CN=yessignCA Class 1");
  ASSERT_TRUE(ca.ok()) << ca.error();
  const auto hong = ca.Issue("/C=KR/O=yessign/OU=personal4IB/CN=hong");
  const auto p8 = tmp.path() / "key.p8";
  ASSERT_EQ(nimbra::test::RunProgram({"openssl", "pkcs8", "-topk8", "-v2", "aes-128-cbc", "-in", hong.key_pem.string(),
                                      "-outform", "DER", "-out", p8.string(), "-passout", "pass:Aes-Pass12"}),
            0);
  const std::vector<uint8_t> key = nimbra::test::ReadBytes(p8);
  int code = 0;
  char text[1024] = "";
  ASSERT_EQ(ZRQV_PutCertKeyToHard("cn=hong,ou=personal4IB,o=yessign,c=KR", nullptr, hong.der.data(),
                                  int(hong.der.size()), key.data(), int(key.size()), nullptr, 0, nullptr, 0, nullptr, 0,
                                  1, nullptr, 0, 1, &code, text),
            0)
      << text;

  plat::testop::Operator op({.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }});
  ::nimbra::test::SeenTexts boxes;
  op.On([](plat::testop::Win& w) { return w.IsMessageBox(); },
        [&](plat::testop::Win& w) {
          boxes.push_back(w.MessageText());
          w.Click(IDOK);
        },
        0);
  struct Case {
    const char* ca;
    size_t rows;
  } cases[] = {{"otherCA", 0}, {"yessignCA Class 1", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ca);
    size_t rows = 99;
    op.OnDialog(3016, [&](plat::testop::Win& w) {
      rows = w.ReadList(3024).rows.size();
      if (rows == 0) return void(w.Click(1017));
      w.Type(3013, "wrong-1");
      w.Click(1007);
    });
    unsigned char block[4116] = {};
    char scratch[256] = "", store[1024] = "";
    CertKeyDerData* out = nullptr;
    int location = 0;
    const int result = util::qvUtil_Select_Cert_SignEx(
        1033, 0, c.ca, nullptr, nullptr, nullptr, 0, 0, 1, 5, nullptr, nullptr, nullptr, scratch, &out, store,
        &location, 0, nullptr, 0x10 | 0x10000000, nullptr, "", "", nullptr, block, nullptr, nullptr, 1, 0, 1, 0);
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(result, c.rows ? -2 : -1);
    EXPECT_EQ(out, nullptr);
    // The wrong password's box, in the call's language, and no other.
    EXPECT_EQ(boxes, c.rows ? std::vector<std::string>{"The password does not open the private key."}
                            : std::vector<std::string>{});
    boxes.clear();
  }
}

}  // namespace
