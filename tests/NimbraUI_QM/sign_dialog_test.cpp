// The signing dialog through the test operator over a national store on C:
// made with openssl keys: confirmation, wrong passwords, cancel, the template
// and media chosen by the option bits, and what is refused before a window.
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/test_operator.h>
#include <plat/user.h>
#include <tarvok/certinfo.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "machine_fixture.h"
#include "sign_dialog.h"
#include "test_pki.h"

using Bytes = std::vector<uint8_t>;
using nimbra::test::ReadBytes;
using nimbra::test::RunProgram;
using plat::testop::Operator;
using plat::testop::Win;

namespace {

constexpr WORD kEnglish = 1033;
constexpr char kPass[] = "Aes-Pass12";

std::string T(int id) {
  char buf[1024] = "";
  ZRQV_LoadString(kEnglish, 0, id, 0, buf, sizeof buf);
  return buf;
}

struct Pki {
  nimbra::test::TempDir tmp;
  std::unique_ptr<nimbra::test::TestCa> ca;
  nimbra::test::IssuedCert hong;
  Bytes key, keyAes;
  std::string dn, error;
};

const Pki& GetPki() {
  static const Pki* pki = [] {
    auto* p = new Pki;
    p->ca = std::make_unique<nimbra::test::TestCa>(p->tmp.path() / "ca",
                                                   "/C=KR/O=yessign/OU=AccreditedCA/CN=yessignCA Class 1");
    if (!p->ca->ok()) return p->error = p->ca->error(), p;
    p->hong = p->ca->Issue("/C=KR/O=yessign/OU=personal4IB/CN=hong");
    const auto aes = p->tmp.path() / "key-aes.p8", der = p->tmp.path() / "key.der";
    if (RunProgram({"openssl", "pkcs8", "-topk8", "-v2", "aes-128-cbc", "-in", p->hong.key_pem.string(), "-outform",
                    "DER", "-out", aes.string(), "-passout", std::string("pass:") + kPass}) != 0 ||
        RunProgram({"openssl", "rsa", "-in", p->hong.key_pem.string(), "-traditional", "-outform", "DER", "-out",
                    der.string()}) != 0)
      return p->error = "openssl could not make the keys", p;
    p->keyAes = ReadBytes(aes);
    p->key = ReadBytes(der);
    auto info = std::make_unique<KTO_CERT_INFO>();
    if (KTO_ExtractCertInfo(0, nullptr, p->hong.der.data(), int(p->hong.der.size()), 1, info.get()) == 0)
      p->dn = info->subjectDN;
    return p;
  }();
  return *pki;
}

class SignDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    const Pki& p = GetPki();
    ASSERT_EQ(p.error, "");
    ZRQV_SetLanguage(kEnglish);
    int code = 0;
    char text[1024] = "";
    ASSERT_EQ(ZRQV_PutCertKeyToHard(p.dn.c_str(), nullptr, p.hong.der.data(), int(p.hong.der.size()),
                                    p.keyAes.data(), int(p.keyAes.size()), nullptr, 0, nullptr, 0, nullptr, 0, 1,
                                    nullptr, 0, 1, &code, text),
              0)
        << text;
    // Every message box is answered with OK; its text is kept.
    op.On([](Win& w) { return w.IsMessageBox(); },
          [this](Win& w) {
            boxes.push_back(w.MessageText());
            w.Click(IDOK);
          },
          0);
  }
  ~SignDialog() override { ZRQV_FreeCertKeyDerData(record); }

  int Run(int options = 0, int limit = 3, const char* caList = "", char* filePath = nullptr,
          const char* xaddr = "", void* optionBlock = nullptr) {
    return ZRGUI_Select_Cert_SignEx(kEnglish, 0, caList, nullptr, nullptr, nullptr, 0, 0, limit, 3, nullptr, nullptr,
                                    nullptr, csp, &record, filePath, &location, 0, nullptr, options, nullptr, nullptr,
                                    xaddr, nullptr, optionBlock, nullptr, nullptr, 1, nullptr, 1, 1, 1);
  }

  nimbra::test::ScratchMachine machine{
      nimbra::test::MachineSpec{.os = nimbra::test::MachineSpec::Os::Win7, .integrity = plat::kIntegrityHigh}};
  Operator op;
  std::vector<std::string> boxes;
  CertKeyDerData* record = nullptr;
  int location = 0;
  char csp[256] = "";
};

TEST_F(SignDialog, PasswordOnTheHardDiskGivesTheKeyAndWipesThePasswordField) {
  Win::ListData list;
  op.OnDialog(3016, [&](Win& w) {
    list = w.ReadList(3024);
    EXPECT_TRUE(w.Checked(3048));
    w.Type(3013, kPass);
    w.Click(1007);
  });
  ASSERT_EQ(Run(), 0);
  ASSERT_EQ(list.rows.size(), 1u);
  EXPECT_EQ(list.selected, 0);
  EXPECT_EQ(list.widths[2], 130);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(Bytes(record->pKey, record->pKey + record->nKeyLen), GetPki().key);
  EXPECT_EQ(record->szPassword[0], 0);
  EXPECT_EQ(location, 0);
  EXPECT_TRUE(boxes.empty());
}

TEST_F(SignDialog, WrongPasswordsUpToTheLimitEndWithMinusTwo) {
  op.OnDialog(3016, [&](Win& w) {
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(w.Text(3013), "") << "the field is emptied after a wrong password";
      w.Type(3013, "wrong-1");
      w.Click(1007);
    }
  });
  EXPECT_EQ(Run(0, 3), -2);
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(boxes.size(), 3u);
}

TEST_F(SignDialog, EmptyPasswordAndCancelKeepTheDialogThenWriteTheLocationBack) {
  op.OnDialog(3016, [&](Win& w) {
    w.Click(1007);
    w.Click(1017);
  });
  location = 0;
  EXPECT_EQ(Run(), -1);
  EXPECT_EQ(record, nullptr);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], T(20125));
  EXPECT_EQ(location, 0);
}

// The option bits pick the template and leave only their media enabled.
TEST_F(SignDialog, OptionBitsChooseTemplateAndEnabledMedia) {
  struct Case {
    int options, templateId;
    std::vector<int> enabled, disabled;
  } cases[] = {
      {0, 3016, {3048, 3049, 3050, 3170, 3172}, {}},
      // Without bit 28 the storage token offers its cloud item, so 3050 stays.
      {0x10, 3016, {3048, 3050}, {3049, 3170, 3172}},
      {0x10 | 0x10000000, 3016, {3048}, {3049, 3050, 3170, 3172}},
      {0x10 | 0x8000 | 0x10000000, 3012, {3048, 1018}, {3049, 3050, 3170}},
      {0x20 | 0x2000 | 0x10000000, 3016, {3049, 3172, 3214}, {3048, 3050, 3170}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    bool seen = false;
    op.OnDialog(c.templateId, [&](Win& w) {
      seen = true;
      for (int id : c.enabled) EXPECT_TRUE(w.Enabled(id)) << id;
      for (int id : c.disabled) EXPECT_FALSE(w.Enabled(id)) << id;
      w.Click(1017);
    });
    EXPECT_EQ(Run(c.options), -1);
    EXPECT_TRUE(seen);
  }
}

TEST_F(SignDialog, NoMediumLeftEndsWithMinusEight) {
  // Option bits that name no medium, the cloud item taken out as well.
  op.OnDialog(3016, [](Win& w) { w.Click(1017); }, 0);
  EXPECT_EQ(Run(0x10000000), -8);
  EXPECT_EQ(location, 0);
}

TEST_F(SignDialog, OverLongCaTextAndPathsAreRefusedBeforeAWindow) {
  const std::string ca(65536, 'a');
  EXPECT_EQ(Run(0, 3, ca.c_str()), -7);
  std::string path(1024, 'p');
  EXPECT_EQ(Run(0, 3, "", path.data()), -7);
  EXPECT_EQ(record, nullptr);
}

TEST(SignDialogText, SerialListsAndFilePathPrefixes) {
  struct {
    const char* serial;
    const char* list;
    int want;
  } serials[] = {
      {"0A1B", "ff,0a1b", 1}, {"0A1B", "0A1,0A1B2", 0}, {"", "a,,b", 0}, {"x", "", 0},
      {"21", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21", 0},  // past the 20th token
  };
  for (const auto& c : serials) EXPECT_EQ(nimui::CheckCertSerial(c.serial, c.list), c.want) << c.list;
  struct {
    const char* in;
    const char* out;
  } paths[] = {{"TarvokCA;E:\\NPKI", ""}, {"ZRCA;E:\\keys\\a.key", "E:\\keys\\a.key"}, {"Other;E:\\x", "Other;E:\\x"},
               {"E:\\plain", "E:\\plain"}};
  for (const auto& c : paths) {
    char buf[1024] = {};
    std::strcpy(buf, c.in);
    nimui::ApplyFilePathPrefix(buf);
    EXPECT_STREQ(buf, c.out);
  }
}

}  // namespace
