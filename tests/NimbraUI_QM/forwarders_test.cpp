// The utility library's late-bound forwarders reach this library's password
// prompt and disk fetch when it lies in the machine's ActiveX folder, as they
// reached the dialogs double before.
#include <NimbraCertMng_QM.h>
#include <NimbraUtil_QM.h>
#include <gtest/gtest.h>
#include <plat/module.h>
#include <plat/test_operator.h>
#include <plat/user.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "machine_fixture.h"
#include "zrqv_util/dialogs.h"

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
  EXPECT_EQ(code, 110);
  ZRQV_FreeFileCertList(list);
}

}  // namespace
