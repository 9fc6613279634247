// The log-on dialog through the test operator over a national store on C:
// made with openssl keys: the session cache emptied at the start and filled
// on OK only as the options and the location mask ask, the password that
// never stays in the returned record, a browser owner of the Mozilla family
// dropped (and the dialog kept on top of it), wrong passwords, and the older
// form without an address.
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/test_operator.h>
#include <plat/user.h>
#include <tarvok/asn1.h>
#include <tarvok/bin.h>
#include <tarvok/certinfo.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "free_check.h"
#include "machine_fixture.h"
#include "test_pki.h"

using Bytes = std::vector<uint8_t>;
using plat::testop::Operator;
using plat::testop::Win;

namespace {

constexpr WORD kEnglish = 1033;
constexpr char kPass[] = "Aes-Pass12";
constexpr char kXaddr[] = "logon.example";

struct Pki {
  nimbra::test::TempDir tmp;
  std::unique_ptr<nimbra::test::TestCa> ca;
  nimbra::test::IssuedCert hong;
  Bytes keyAes;
  Bytes caName;  // the CA's Name, DER: the acceptable-CA list
  std::string dn, error;
};

const Pki& GetPki() {
  static const Pki* pki = [] {
    auto* p = new Pki;
    p->ca = std::make_unique<nimbra::test::TestCa>(p->tmp.path() / "ca",
                                                   "/C=KR/O=yessign/OU=AccreditedCA/CN=yessignCA Class 1");
    if (!p->ca->ok()) return p->error = p->ca->error(), p;
    p->hong = p->ca->Issue("/C=KR/O=yessign/OU=personal4IB/CN=hong");
    const auto aes = p->tmp.path() / "key-aes.p8";
    if (nimbra::test::RunProgram({"openssl", "pkcs8", "-topk8", "-v2", "aes-128-cbc", "-in",
                                  p->hong.key_pem.string(), "-outform", "DER", "-out", aes.string(), "-passout",
                                  std::string("pass:") + kPass}) != 0)
      return p->error = "openssl could not make the key", p;
    p->keyAes = nimbra::test::ReadBytes(aes);
    auto info = std::make_unique<KTO_CERT_INFO>();
    if (KTO_ExtractCertInfo(0, nullptr, p->hong.der.data(), int(p->hong.der.size()), 1, info.get()) == 0)
      p->dn = info->subjectDN;
    void* cert = nullptr;
    KTO_BIN in{uint32_t(p->ca->cert().der.size()), const_cast<uint8_t*>(p->ca->cert().der.data())};
    if (KTO_ASN_DecodePDU(&cert, &in, 177) != 0) return p->error = "the CA does not decode", p;
    const KTO_BIN& subject = static_cast<KTO_Certificate*>(cert)->subject->der;
    p->caName.assign(subject.data, subject.data + subject.length);
    KTO_ASN_FreePDU(cert, 177);
    return p;
  }();
  return *pki;
}

LRESULT CALLBACK OwnerProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) { return DefWindowProcA(h, msg, wp, lp); }

class LogOnDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    const Pki& p = GetPki();
    ASSERT_EQ(p.error, "");
    ZRQV_SetLanguage(kEnglish);
    // The cache fetches the key again through this library where the machine keeps it.
    const auto lib = machine.Host("C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\libNimbraUI_QM.so");
    std::filesystem::create_directories(lib.parent_path());
    std::filesystem::copy_file(nimbra::test::BuildLibDir() / "libNimbraUI_QM.so", lib);
    int code = 0;
    char text[1024] = "";
    ASSERT_EQ(ZRQV_PutCertKeyToHard(p.dn.c_str(), nullptr, p.hong.der.data(), int(p.hong.der.size()),
                                    p.keyAes.data(), int(p.keyAes.size()), nullptr, 0, nullptr, 0, nullptr, 0, 1,
                                    nullptr, 0, 1, &code, text),
              0)
        << text;
    op.On([](Win& w) { return w.IsMessageBox(); },
          [this](Win& w) {
            boxes.push_back(w.MessageText());
            w.Click(IDOK);
          },
          0);
  }
  ~LogOnDialog() override {
    ZRQV_FreeCertKeyDerData(record);
    DeleteCacheFile("", 0);
  }

  int Run(unsigned opOption, int mask, int limit = 3, HWND owner = 0) {
    ZRQV_FreeCertKeyDerData(record);
    record = nullptr;
    return ZRGUI_Select_Cert_LogOnEx(kEnglish, owner, &caNode, limit, 3, nullptr, nullptr, nullptr, csp, &record,
                                     nullptr, &location, mask, opOption, 0, nullptr, nullptr, kXaddr, "", nullptr, 0,
                                     nullptr, nullptr, 0, 0);
  }
  void TypeAndOk(const char* password) {
    op.OnDialog(3016, [password](Win& w) {
      w.Type(3013, password);
      w.Click(1007);
    });
  }
  // The files of the session's cache folder (named from the address and the process id).
  size_t CacheFiles() {
    char temp[1024] = "", name[260] = "";
    GetNimbraTempPath(temp, sizeof temp);
    MakeSessionInfoEx(kXaddr, name, 1);
    const auto dir = machine.Host(std::string(temp) + "\\data\\" + name);
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
      ++n;
    return n;
  }

  KTO_BIN caName{uint32_t(GetPki().caName.size()), const_cast<uint8_t*>(GetPki().caName.data())};
  CANameNode caNode{&caName, nullptr};
  nimbra::test::ScratchMachine machine{
      nimbra::test::MachineSpec{.os = nimbra::test::MachineSpec::Os::Win7, .integrity = plat::kIntegrityHigh}};
  Operator op{{.on_failure = PLAT_GTEST_FAILURE}};
  std::vector<std::string> boxes;
  CertKeyDerData* record = nullptr;
  int location = 0;
  char csp[256] = "";
};

// The hard disk is cached only with opOption 0x60 and a mask that names it;
// the record never keeps the password, and the next dialog empties the cache.
TEST_F(LogOnDialog, TheCacheIsFilledAsTheOptionsAskAndEmptiedAtTheNextStart) {
  struct Case {
    const char* name;
    unsigned opOption;
    int mask;
    bool cached;
  };
  const Case cases[] = {
      {"mask 0: the hard disk is not cached", 0x60, 0, false},
      {"no caching asked for", 0x20, 0x10, false},
      {"mask 0x10: the hard disk is cached", 0x60, 0x10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TypeAndOk(kPass);
    ASSERT_EQ(Run(c.opOption, c.mask), 0);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->szSubjectDN, GetPki().dn);
    EXPECT_STREQ(record->szPassword, "") << "the password leaves the dialog only through the cache";
    EXPECT_EQ(CacheFiles() > 0, c.cached);
    EXPECT_EQ(location, 0);
  }
  op.OnDialog(3016, [](Win& w) { w.Click(1017); });
  EXPECT_EQ(Run(0x60, 0x10), -1);
  EXPECT_EQ(CacheFiles(), 0u) << "the session's cache is emptied when the dialog opens";
  EXPECT_TRUE(boxes.empty());
}

TEST_F(LogOnDialog, WrongPasswordsUpToTheLimitGiveMinusThree) {
  op.OnDialog(3016, [](Win& w) {
    w.Type(3013, "wrong-one");
    w.Click(1007);
    EXPECT_EQ(w.Text(3013), "") << "a wrong password below the limit empties the field";
    w.Type(3013, "wrong-two");
    w.Click(1007);
  });
  EXPECT_EQ(Run(0x60, 0x10, 2), -3);
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(boxes.size(), 2u);
  EXPECT_EQ(CacheFiles(), 0u);
}

// A Mozilla-family browser window is not the dialog's owner, and the dialog
// stays on top of it; another owner is kept.
TEST_F(LogOnDialog, AMozillaOwnerIsDroppedAndTheDialogKeptOnTop) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = OwnerProc;
  for (const char* cls : {"MozillaWindowClass", "OtherBrowserClass"}) {
    wc.lpszClassName = cls;
    RegisterClassA(&wc);
  }
  for (const char* cls : {"MozillaWindowClass", "OtherBrowserClass"}) {
    SCOPED_TRACE(cls);
    const bool mozilla = std::strcmp(cls, "MozillaWindowClass") == 0;
    HWND browser = CreateWindowExA(0, cls, "page", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 300, 200, 0, 0, 0, nullptr);
    ASSERT_TRUE(browser);
    SetForegroundWindow(browser);
    HWND owner = HWND(-1);
    bool topmost = false;
    op.OnDialog(3016, [&](Win& w) {
      owner = GetWindow(w.hwnd, GW_OWNER);
      topmost = (GetWindowLongA(w.hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
      w.Click(1017);
    });
    EXPECT_EQ(Run(0, 0, 3, browser), -1);
    EXPECT_EQ(owner, mozilla ? HWND(0) : browser);
    EXPECT_EQ(topmost, mozilla);
    DestroyWindow(browser);
  }
}

// The typed password, wrong or right, is wiped wherever it was held before
// its memory is freed (field, dialog buffer, record).
TEST_F(LogOnDialog, ThePasswordIsWipedBeforeItsMemoryIsFreed) {
  static const char kWrong[] = "Wipe9Me8Now7";
  if (!nimbra::test::FreeChecker::available()) GTEST_SKIP() << "free() is the sanitizer's";
  for (const char* secret : {kWrong, kPass}) {
    SCOPED_TRACE(secret == kPass ? "the right password" : "a wrong password");
    nimbra::test::FreeChecker check(secret);
    op.OnDialog(3016, [](Win& w) {
      w.Type(3013, kWrong);
      w.Click(1007);
      w.Type(3013, kPass);
      w.Click(1007);
    });
    ASSERT_EQ(Run(0, 0), 0);
    ZRQV_FreeCertKeyDerData(record);
    record = nullptr;
    EXPECT_EQ(check.hits(), 0u) << "first block of " << check.first_hit_size() << " bytes";
  }
}

TEST_F(LogOnDialog, TheOlderFormWorksWithoutAnAddress) {
  op.OnDialog(3016, [&](Win& w) {
    w.Type(3013, kPass);
    w.Click(1007);
  });
  ASSERT_EQ(ZRGUI_Select_Cert_LogOn(kEnglish, 0, &caNode, 3, nullptr, nullptr, nullptr, csp, &record, nullptr,
                                    &location, 0, 0x60, 0, nullptr, nullptr),
            0);
  EXPECT_TRUE(record);
  EXPECT_EQ(ZRGUI_Select_Cert_LogOnEx(kEnglish, 0, nullptr, 3, 3, nullptr, nullptr, nullptr, csp, &record, nullptr,
                                      &location, 0, 0, 0, nullptr, nullptr, "", nullptr, nullptr, 0, nullptr, nullptr, 0,
                                      0),
            -7)
      << "the issuer text must be given";
}

}  // namespace
