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
#include <tarvok/bin.h>
#include <tarvok/certinfo.h>
#include <tarvok/pkcs8.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client_pixels.h"
#include "golden.h"
#include "languages.h"
#include "machine_fixture.h"
#include "seen_texts.h"
#include "sign_dialog.h"
#include "test_pki.h"

using Bytes = std::vector<uint8_t>;
using nimbra::test::ReadBytes;
using nimbra::test::RunProgram;
using plat::testop::Operator;
using plat::testop::Win;

namespace {

using nimbra::test::kEnglish;
constexpr char kPass[] = "Aes-Pass12";

std::string T(int id) {
  char buf[1024] = "";
  ZRQV_LoadString(kEnglish, 0, id, 0, buf, sizeof buf);
  return buf;
}

struct Pki {
  nimbra::test::TempDir tmp;
  std::unique_ptr<nimbra::test::TestCa> ca;
  nimbra::test::IssuedCert hong, kim;
  Bytes key, keyAes, keyKim;
  std::string dn, dnKim, serial, serialKim, error;
};

// The certificate's DN and serial texts as the toolkit writes them.
bool Describe(const Bytes& der, std::string* dn, std::string* serial) {
  auto info = std::make_unique<KTO_CERT_INFO>();
  if (KTO_ExtractCertInfo(0, nullptr, der.data(), int(der.size()), 1, info.get()) != 0) return false;
  *dn = info->subjectDN;
  *serial = info->serial;
  return true;
}

const Pki& GetPki() {
  static const Pki* pki = [] {
    auto* p = new Pki;
    p->ca = std::make_unique<nimbra::test::TestCa>(p->tmp.path() / "ca",
                                                   "/C=KR/O=yessign/OU=AccreditedCA/CN=yessignCA Class 1");
    if (!p->ca->ok()) return p->error = p->ca->error(), p;
    p->hong = p->ca->Issue("/C=KR/O=yessign/OU=personal4IB/CN=hong");
    p->kim = p->ca->Issue("/C=KR/O=yessign/OU=personal4IB/CN=kim");
    const auto aes = p->tmp.path() / "key-aes.p8", der = p->tmp.path() / "key.der";
    const auto aesKim = p->tmp.path() / "kim-aes.p8";
    if (RunProgram({"openssl", "pkcs8", "-topk8", "-v2", "aes-128-cbc", "-in", p->hong.key_pem.string(), "-outform",
                    "DER", "-out", aes.string(), "-passout", std::string("pass:") + kPass}) != 0 ||
        RunProgram({"openssl", "pkcs8", "-topk8", "-v2", "aes-128-cbc", "-in", p->kim.key_pem.string(), "-outform",
                    "DER", "-out", aesKim.string(), "-passout", std::string("pass:") + kPass}) != 0 ||
        RunProgram({"openssl", "rsa", "-in", p->hong.key_pem.string(), "-traditional", "-outform", "DER", "-out",
                    der.string()}) != 0)
      return p->error = "openssl could not make the keys", p;
    p->keyAes = ReadBytes(aes);
    p->keyKim = ReadBytes(aesKim);
    p->key = ReadBytes(der);
    if (!Describe(p->hong.der, &p->dn, &p->serial) || !Describe(p->kim.der, &p->dnKim, &p->serialKim))
      p->error = "the toolkit could not read the certificates";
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
    // Every message box is answered with OK, the prompt to insert a disk with
    // Cancel (OK there asks again); its text is kept.
    op.On([](Win& w) { return w.IsMessageBox(); },
          [this](Win& w) {
            boxes.push_back(w.MessageText());
            captions.push_back(w.Caption());
            w.Click(w.MessageText() == T(20127) ? IDCANCEL : IDOK);
          },
          0)
        .Optional("records every box for the cases to check");
  }
  ~SignDialog() override { ZRQV_FreeCertKeyDerData(record); }

  int Run(int options = 0, int limit = 3, const char* caList = "", char* filePath = nullptr,
          const char* xaddr = "", void* optionBlock = nullptr) {
    return ZRGUI_Select_Cert_SignEx(kEnglish, 0, caList, nullptr, nullptr, nullptr, 0, 0, limit, 3, nullptr, nullptr,
                                    nullptr, csp, &record, filePath, &location, 0, nullptr, options, nullptr, nullptr,
                                    xaddr, nullptr, optionBlock, nullptr, nullptr, 1, nullptr, 1, 1, 1);
  }

  // kim's certificate beside hong's; keyMgmt becomes hong's key-management certificate.
  void PutKim(const Bytes* keyMgmt = nullptr) {
    const Pki& p = GetPki();
    int code = 0;
    char text[1024] = "";
    ASSERT_EQ(ZRQV_PutCertKeyToHard(p.dnKim.c_str(), nullptr, p.kim.der.data(), int(p.kim.der.size()),
                                    p.keyKim.data(), int(p.keyKim.size()), nullptr, 0, nullptr, 0, nullptr, 0, 1,
                                    nullptr, 0, 1, &code, text),
              0)
        << text;
    if (!keyMgmt) return;
    ASSERT_EQ(ZRQV_PutCertKeyToHard(p.dn.c_str(), nullptr, p.hong.der.data(), int(p.hong.der.size()),
                                    p.keyAes.data(), int(p.keyAes.size()), keyMgmt->data(), int(keyMgmt->size()),
                                    p.keyAes.data(), int(p.keyAes.size()), nullptr, 0, 1, nullptr, 0, 1, &code, text),
              0)
        << text;
  }

  // The dialog's general form: the list mode, serials, kind and random flag.
  int RunFull(int listMode, const char* serials, int kind, int needRandom, const char* xaddr = "",
              void* optionBlock = nullptr) {
    return ZRGUI_Select_Cert_SignEx(kEnglish, 0, "", nullptr, nullptr, serials, listMode, needRandom, 3, 3, nullptr,
                                    nullptr, nullptr, csp, &record, nullptr, &location, kind, nullptr, 0, nullptr,
                                    nullptr, xaddr, nullptr, optionBlock, nullptr, nullptr, 1, nullptr, 1, 1, 1);
  }

  nimbra::test::ScratchMachine machine{
      nimbra::test::MachineSpec{.os = nimbra::test::MachineSpec::Os::Win7, .integrity = plat::kIntegrityHigh}};
  Operator op{{.on_failure = PLAT_GTEST_FAILURE}};
  ::nimbra::test::SeenTexts boxes;
  std::vector<std::string> captions;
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

// The box that asks for the password carries the dialog's caption (not the
// wait window's), and Enter asks as OK does.
TEST_F(SignDialog, EmptyPasswordAndCancelKeepTheDialogThenWriteTheLocationBack) {
  std::string caption;
  op.OnDialog(3016, [&](Win& w) {
    caption = w.Caption();
    w.Click(1007);
    SetFocus(w.Item(3013));
    w.Key(VK_RETURN);
    w.Click(1017);
  });
  location = 0;
  EXPECT_EQ(Run(), -1);
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(boxes, std::vector<std::string>(2, T(20125)));
  ASSERT_FALSE(caption.empty());
  EXPECT_EQ(captions, std::vector<std::string>(2, caption));
  EXPECT_EQ(location, 0);
}

// A medium that cannot be used is told, and the radio goes back to the
// medium the list and the status line still show.
TEST_F(SignDialog, AnUnavailableMediumLeavesRadioListAndStatusTogether) {
  struct Case {
    const char* name;
    int options, templateId, radio;
  } cases[] = {
      {"the cloud radio, nothing installed", 0x10 | 0x8000 | 0x10000000, 3012, 1018},
      {"the phone radio, no phone session", 0x10 | 0x2000 | 0x10000000, 3016, 3172},
      {"the phone relay, no relay session", 0x10 | 0x4000 | 0x10000000, 3016, 3172},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boxes.clear();
    std::string statusBefore, statusAfter;
    Win::ListData before, after;
    bool hardDisk = false, other = true;
    op.OnDialog(c.templateId, [&](Win& w) {
      before = w.ReadList(3024);
      statusBefore = w.Text(3015);
      w.Click(c.radio);
      hardDisk = w.Checked(3048);
      other = w.Checked(c.radio);
      after = w.ReadList(3024);
      statusAfter = w.Text(3015);
      w.Click(1017);
    });
    EXPECT_EQ(Run(c.options), -1);
    EXPECT_EQ(boxes, std::vector<std::string>{T(20018)});
    EXPECT_TRUE(hardDisk);
    EXPECT_FALSE(other);
    ASSERT_EQ(before.rows.size(), 1u);
    EXPECT_EQ(after.rows.size(), before.rows.size());
    EXPECT_EQ(statusAfter, statusBefore);
    EXPECT_EQ(location, 0);
  }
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
  // Option bits that name no medium, the cloud item taken out as well: the
  // call ends before any dialog.
  op.OnDialog(
        3016,
        [](Win& w) {
          ADD_FAILURE() << "the dialog opened with no medium to show";
          w.Click(1017);
        },
        0)
      .Optional("it must not show: its handler fails the case");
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

namespace {

// The caller's option block: the option word at 4,108, the cache-location mask at 4,112.
struct OptionBlock {
  unsigned char bytes[4116] = {};
  OptionBlock(uint32_t option, uint32_t mask) {
    std::memcpy(bytes + 4108, &option, 4);
    std::memcpy(bytes + 4112, &mask, 4);
  }
};

constexpr char kServer[] = "127.0.0.1:8080";

class SignDialogCache : public SignDialog {
 protected:
  void SetUp() override {
    SignDialog::SetUp();
    // The cache reads the disk choice back through the dialogs library where
    // the product installs it.
    const auto to = machine.Host("C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\libNimbraUI_QM.so");
    std::filesystem::create_directories(to.parent_path());
    std::filesystem::copy_file(nimbra::test::BuildLibDir() / "libNimbraUI_QM.so", to);
  }
  void Confirm() {
    op.OnDialog(3016, [&](Win& w) {
      w.Type(3013, kPass);
      w.Click(1007);
    });
  }
  OptionBlock block{0x200, 0x10};
};

TEST_F(SignDialogCache, ADiskChoiceComesBackFromTheCacheWithoutAWindow) {
  Confirm();
  ASSERT_EQ(Run(0, 3, "", nullptr, kServer, block.bytes), 0);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->szPassword[0], 0) << "the password went to the cache call only";
  ZRQV_FreeCertKeyDerData(record);
  record = nullptr;

  // No handler for a window now: one would fail the test.
  location = 1;
  EXPECT_EQ(Run(0, 3, "", nullptr, kServer, block.bytes), 0);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(Bytes(record->pKey, record->pKey + record->nKeyLen), GetPki().key);
  EXPECT_EQ(location, 0);
  EXPECT_TRUE(boxes.empty());
}

// A first removable disk with no drive is told once; the dialog stays usable.
TEST_F(SignDialog, AFirstRemovableDiskWithoutADriveIsToldOnce) {
  location = 1;
  op.OnDialog(3016, [&](Win& w) {
    EXPECT_TRUE(w.Checked(3049));
    EXPECT_EQ(w.ReadList(3024).rows.size(), 0u);
    w.Click(1017);
  });
  EXPECT_EQ(Run(0x10 | 0x20 | 0x10000000), -1);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], T(20014));
  EXPECT_EQ(location, 1);
}

// Modes 2 and 3 keep the rows whose serial is listed; a decryption dialog
// also keeps a row whose key-management certificate carries one.
TEST_F(SignDialog, SerialModesKeepTheListedCertificates) {
  const Pki& p = GetPki();
  PutKim(&p.kim.der);
  const std::string both = "ff," + p.serial + "," + p.serialKim;
  struct Case {
    int mode;
    std::string serials;
    int kind;
    std::vector<std::string> users;
    bool notice;
  } cases[] = {
      {2, p.serialKim, 0, {"kim"}, false},
      {2, both, 0, {"hong", "kim"}, false},
      {3, "0badc0de", 0, {}, false},  // silent on the disks
      {2, "0badc0de", 0, {}, true},
      // kim's serial is also hong's key-management serial.
      {2, p.serialKim, 32, {"hong", "kim"}, false},
      {0, "", 0, {"hong", "kim"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << " " << c.serials << " kind " << c.kind);
    boxes.clear();
    std::vector<std::string> users;
    op.OnDialog(3016, [&](Win& w) {
      for (const auto& row : w.ReadList(3024).rows) users.push_back(row.cells[2]);
      w.Click(1017);
    });
    EXPECT_EQ(RunFull(c.mode, c.serials.c_str(), c.kind, 0), -1);
    std::sort(users.begin(), users.end());
    EXPECT_EQ(users, c.users);
    EXPECT_EQ(boxes, c.notice ? std::vector<std::string>{T(20129)} : std::vector<std::string>{});
  }
}

// The caller's certificate is known by its issuer's whole DN (and by its
// serial when the caller gives serials): a look-alike CA that shares the
// issuer's name names no row of the genuine one.
TEST_F(SignDialog, TheCallersCertificateIsKnownByItsIssuersDnNotItsName) {
  const Pki& p = GetPki();
  auto info = std::make_unique<KTO_CERT_INFO>();
  ASSERT_EQ(KTO_ExtractCertInfo(0, nullptr, p.hong.der.data(), int(p.hong.der.size()), 1, info.get()), 0);
  const std::string issuer = info->issuerDN;
  std::string lookAlike = issuer;
  const size_t ou = lookAlike.find("AccreditedCA");
  ASSERT_NE(ou, std::string::npos) << issuer;
  lookAlike.replace(ou, 12, "AccreditedKA");
  struct Case {
    const std::string* issuerDn;
    const char* serials;
    std::vector<std::string> users;
    bool notice;
  } cases[] = {{&issuer, nullptr, {"hong"}, false},
               {&lookAlike, nullptr, {}, true},
               {&issuer, p.serial.c_str(), {"hong"}, false},
               {&issuer, "0badc0de", {}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.issuerDn + " " + (c.serials ? c.serials : "-"));
    boxes.clear();
    std::vector<std::string> users;
    op.OnDialog(3016, [&](Win& w) {
      for (const auto& row : w.ReadList(3024).rows) users.push_back(row.cells[2]);
      w.Click(1017);
    });
    EXPECT_EQ(ZRGUI_Select_Cert_SignEx(kEnglish, 0, "", p.dn.c_str(), c.issuerDn->c_str(), c.serials, 1, 0, 3, 3,
                                       nullptr, nullptr, nullptr, csp, &record, nullptr, &location, 0, nullptr, 0,
                                       nullptr, nullptr, "", nullptr, nullptr, nullptr, nullptr, 1, nullptr, 1, 1, 1),
              -1);
    EXPECT_EQ(users, c.users);
    EXPECT_EQ(boxes, c.notice ? std::vector<std::string>{T(20126)} : std::vector<std::string>{});
  }
}

// Kind 16 asks no password and hands back the certificate.
TEST_F(SignDialog, KindSixteenTakesTheCertificateWithoutAPassword) {
  std::string title;
  op.OnDialog(3016, [&](Win& w) {
    title = w.Caption();
    EXPECT_FALSE(w.Enabled(3013));
    w.Click(1007);
  });
  ASSERT_EQ(RunFull(0, "", 16, 0), 0);
  EXPECT_EQ(title, T(1227));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(Bytes(record->pCert, record->pCert + record->nCertLen), GetPki().hong.der);
  EXPECT_TRUE(boxes.empty());
}

// The random value rides in the stored key's attributes and comes back
// only when asked for.
TEST_F(SignDialog, TheDiskKeysRandomValueComesBackWhenAsked) {
  const Pki& p = GetPki();
  const Bytes random = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa,
                        0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01, 0x02, 0x03, 0x04, 0x05};
  KTO_BIN pw{uint32_t(std::strlen(kPass)), reinterpret_cast<unsigned char*>(const_cast<char*>(kPass))};
  tarvok::OwnedBin stored, withRandom;
  ASSERT_EQ(stored.Set(p.keyAes), 0);
  KTO_ENC_PRIVKEY_INFO info{};
  ASSERT_EQ(KTO_PKCS8_DecodeEncPrivKeyInfo(&info, stored.get(), &pw), 0);
  if (!info.vidRandom) info.vidRandom = KTO_BIN_New();
  ASSERT_EQ(KTO_BIN_Set(info.vidRandom, random.data(), uint32_t(random.size())), 0);
  ASSERT_EQ(KTO_PKCS8_EncodeEncPrivKeyInfo(withRandom.get(), &info, &pw), 0);
  KTO_PKCS8_ResetEncPrivKeyInfo(&info);
  int code = 0;
  char text[1024] = "";
  ASSERT_EQ(ZRQV_PutCertKeyToHard(p.dn.c_str(), nullptr, p.hong.der.data(), int(p.hong.der.size()),
                                  withRandom.get()->data, int(withRandom.get()->length), nullptr, 0, nullptr, 0,
                                  nullptr, 0, 1, nullptr, 0, 1, &code, text),
            0)
      << text;
  for (int needRandom : {1, 0}) {
    SCOPED_TRACE(needRandom);
    op.OnDialog(3016, [&](Win& w) {
      w.Type(3013, kPass);
      w.Click(1007);
    });
    ASSERT_EQ(RunFull(0, "", 0, needRandom), 0);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(Bytes(record->pRandom, record->pRandom + record->nRandomLen), needRandom ? random : Bytes());
    ZRQV_FreeCertKeyDerData(record);
    record = nullptr;
  }
}

}  // namespace

namespace {

using plat::testop::MenuView;

// Through the dialog's own procedure: a radio reached with the arrow keys
// (which go round the location radios) takes the focus without switching,
// its tick staying with the medium in force and its list and status line; Enter on the removable radio opens the
// drive menu instead of confirming (two drives hold a certificate folder), and a click switches.
TEST_F(SignDialog, ArrowKeysFocusARadioEnterOpensItsMenuAndAClickSwitches) {
  for (char drive : {'E', 'F'}) {
    machine.SetDrive(drive, plat::DriveType::Removable);
    std::filesystem::create_directories(machine.Host(std::string(1, drive) + ":\\NPKI"));
  }
  std::vector<UINT> menu;
  op.OnMenu([&](MenuView& m) {
    menu = m.Ids();
    m.Pick(11000);
  });
  op.OnDialog(3016, [&](Win& w) {
    SetFocus(w.Item(3048));
    const std::string status = w.Text(3015);
    w.Key(VK_LEFT);
    EXPECT_EQ(w.FocusId(), 3172) << "the arrows go round the location radios alone";
    for (int key : {VK_RIGHT, VK_DOWN, VK_RIGHT, VK_UP}) w.Key(key);
    EXPECT_EQ(w.FocusId(), 3049);
    EXPECT_EQ(w.ReadList(3024).rows.size(), 1u) << "still the hard disk's list";
    EXPECT_TRUE(w.Checked(3048)) << "the tick stays on the medium in force";
    EXPECT_FALSE(w.Checked(3049));
    EXPECT_EQ(w.Text(3015), status);
    w.Key(VK_RETURN);
    EXPECT_EQ(menu, (std::vector<UINT>{11000, 11001})) << "Enter confirmed instead";
    EXPECT_EQ(w.Text(3233), T(1439) + " (E:)") << "the drive picked in the menu";
    w.Click(3048);
    EXPECT_EQ(w.ReadList(3024).rows.size(), 1u) << "a click on the hard disk's radio switches back";
    w.Click(3049);
    EXPECT_TRUE(w.Checked(3049));
    EXPECT_EQ(w.ReadList(3024).rows.size(), 0u) << "E: holds no certificate";
    w.Click(1017);
  });
  EXPECT_EQ(Run(), -1);
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(location, 1) << "cancel writes the medium back";
}

// The pixels a control shows, painted first.
std::vector<COLORREF> Shown(HWND dialog, HWND control) {
  plat::ui::PaintNow(dialog);
  return nimbra::test::ClientPixels(control);
}

// Tab from the ticked radio goes round every stop of the wider dialog (the
// hard disk, the removable disk and cloud signing offered): the pictures and
// the drive arrow, the list, its buttons, the password, OK and Cancel, and
// each stop shows the focus it takes. Enter on a picture or the arrow does
// what that button does, never OK's "enter the password".
TEST_F(SignDialog, EveryStopTabReachesShowsItsFocusAndEnterOnAPictureActsAsIt) {
  machine.SetDrive('E', plat::DriveType::Removable);
  std::filesystem::create_directories(machine.Host("E:\\NPKI"));
  const std::vector<int> order = {3020, 3021, 3214, 3022, 1020, 3024, 3073, 3224, 3223, 3013, 1007, 1017, 3048};
  const struct {
    int picture;
    int radio, status;  // the medium in force after Enter
    std::string box;    // the box Enter opens ("" none)
  } presses[] = {
      {3214, 3049, 1242, ""},        // the drive arrow: E:, the one drive holding a certificate folder
      {3020, 3048, 1241, ""},        // the hard disk's picture
      {3022, 3048, 1241, T(20008)},  // the storage token's: no token here, the hard disk stays
      {1020, 3048, 1241, T(20018)},  // cloud signing's: not installed, the hard disk stays
  };
  op.OnDialog(3012, [&](Win& w) {
    SetFocus(w.Item(3048));  // the ticked radio (the caller asked for the password field first)
    std::vector<int> reached;
    for (int stop : order) {
      const std::vector<COLORREF> before = Shown(w.hwnd, w.Item(stop));
      w.Key(VK_TAB);
      reached.push_back(w.FocusId());
      if (w.FocusId() != stop) break;
      EXPECT_TRUE(Shown(w.hwnd, w.Item(stop)) != before) << stop << " holds the focus and shows nothing of it";
    }
    EXPECT_EQ(reached, order);
    for (const auto& p : presses) {
      SCOPED_TRACE(p.picture);
      boxes.clear();
      SetFocus(w.Item(p.picture));
      w.Key(VK_RETURN);
      EXPECT_EQ(boxes, p.box.empty() ? std::vector<std::string>{} : std::vector<std::string>{p.box});
      EXPECT_TRUE(w.Checked(p.radio));
      EXPECT_EQ(w.Text(3015), T(p.status));
    }
    EXPECT_TRUE(w.Text(3233).find("(E:)") == std::string::npos) << "the drive's name went with its medium";
    w.Click(1017);
  });
  EXPECT_EQ(Run(0x8030), -1);
}

// One rule says what a removable disk is, whichever way the dialog reaches
// it, on an English machine: the dialog opened on it, its radio, its picture,
// its arrow and Enter on its radio. Without a drive holding a certificate
// folder (the machine's host drive Z: holds none) every way says there is
// none; with E: holding one every way lists E: with its certificate chosen.
// The password's note reads in the dialog's language either way.
TEST_F(SignDialog, EveryWayToTheRemovableDiskFindsTheSameDrives) {
  machine.config().language = kEnglish;
  machine.config().codepage = 1252;
  machine.Apply();
  const struct {
    const char* what;
    int first;  // the medium the dialog opens on
    int control;
    bool enter;  // Enter on the control instead of a click
  } ways[] = {
      {"opened on it", 1, 0, false}, {"its radio", 0, 3049, false}, {"its picture", 0, 3021, false},
      {"its arrow", 0, 3214, false}, {"Enter on its radio", 0, 3049, true},
  };
  for (bool driveE : {false, true}) {
    if (driveE) {
      const Pki& p = GetPki();
      machine.SetDrive('E', plat::DriveType::Removable);
      const std::string onE = "E:\\NPKI\\yessign\\USER\\cn=hong,ou=personal4IB,o=yessign,c=KR\\";
      machine.PutFile(onE + "signCert.der", std::string(p.hong.der.begin(), p.hong.der.end()));
      machine.PutFile(onE + "signPri.key", std::string(p.keyAes.begin(), p.keyAes.end()));
    }
    for (const auto& way : ways) {
      SCOPED_TRACE(testing::Message() << way.what << (driveE ? ", E: holding a certificate" : ", no such drive"));
      boxes.clear();
      location = way.first;
      size_t rows = 99;
      int selected = -2;
      std::string caption, note;
      bool ticked = false;
      op.OnDialog(3016, [&](Win& w) {
        if (way.enter) {
          SetFocus(w.Item(way.control));
          w.Key(VK_RETURN);
        } else if (way.control) {
          w.Click(way.control);
        }
        const auto list = w.ReadList(3024);
        rows = list.rows.size();
        selected = list.selected;
        caption = w.Text(3233);
        note = w.Text(3045);
        ticked = w.Checked(3049);
        w.Click(1017);
      });
      EXPECT_EQ(Run(0x10 | 0x20 | 0x10000000), -1);
      EXPECT_TRUE(ticked);
      EXPECT_EQ(note, T(1184));
      if (driveE) {
        EXPECT_EQ(boxes, std::vector<std::string>{});
        EXPECT_EQ(rows, 1u);
        EXPECT_EQ(selected, 0);
        EXPECT_EQ(caption, T(1439) + " (E:)");
      } else {
        EXPECT_EQ(boxes, std::vector<std::string>{T(way.first == 1 ? 20014 : 20127)});
        EXPECT_EQ(rows, 0u);
        EXPECT_EQ(caption, T(1155));
      }
    }
  }
}

// The viewer shows its own text in the status line while it is open; the
// line's text from before comes back when it closes.
TEST_F(SignDialog, TheStatusLineComesBackAfterTheViewer) {
  std::string before, during, after;
  HWND dialog = 0;
  op.OnSheetPage(3064, [&](Win& w) {
    during = plat::testop::Win(dialog).Text(3015);
    w.Click(IDCANCEL);
  });
  op.OnDialog(3016, [&](Win& w) {
    dialog = w.Item(3015) ? GetParent(w.Item(3015)) : 0;
    before = w.Text(3015);
    w.Click(3073);
    after = w.Text(3015);
    w.Click(1017);
  });
  EXPECT_EQ(Run(), -1);
  EXPECT_NE(before, "");
  EXPECT_EQ(during, T(10158));
  EXPECT_EQ(after, before);
}

// The kept pictures of both templates with a filled list: certificates of
// fixed dates, so the expiry column never moves. On a Korean machine, and on
// an English one (code page 1252), where every label must read whole too.
// A Windows 7 machine at high integrity in that language: code page 949 for
// Korean, 1252 for English.
plat::MachineConfig EnglishOrKorean(LANGID language) {
  plat::MachineConfig c = nimbra::test::ScratchMachine::ConfigFor(nimbra::test::MachineSpec{
      .os = nimbra::test::MachineSpec::Os::Win7, .integrity = plat::kIntegrityHigh, .language = language});
  c.codepage = language == kEnglish ? 1252 : 949;
  return c;
}

void ExpectBothTemplatesLookAsKept(LANGID machineLanguage, const std::string& suffix) {
  nimbra::test::ScratchMachine machine{EnglishOrKorean(machineLanguage)};
  ZRQV_SetLanguage(kEnglish);
  nimbra::test::TempDir tmp;
  nimbra::test::TestCa ca(tmp.path() / "ca", "/C=KR/O=yessign/OU=AccreditedCA/CN=yessignCA Class 1");
  ASSERT_TRUE(ca.ok()) << ca.error();
  int n = 0;
  for (const char* cn : {"hong", "kim"}) {
    const auto cert = ca.Issue(std::string("/C=KR/O=yessign/OU=personal4IB/CN=") + cn,
                               {.startdate = "250101000000Z", .enddate = "491231000000Z",
                                .serial = n++ ? "0B0B" : "0A0A"});
    std::string dn, serial;
    ASSERT_TRUE(Describe(cert.der, &dn, &serial)) << ca.error();
    const Bytes key = ReadBytes(cert.key_pem);
    int code = 0;
    char text[1024] = "";
    ASSERT_EQ(ZRQV_PutCertKeyToHard(dn.c_str(), nullptr, cert.der.data(), int(cert.der.size()), key.data(),
                                    int(key.size()), nullptr, 0, nullptr, 0, nullptr, 0, 1, nullptr, 0, 1, &code, text),
              0)
        << text;
  }
  Operator op{{.on_failure = PLAT_GTEST_FAILURE}};
  for (int templateId : {3016, 3012}) {
    SCOPED_TRACE(templateId);
    op.OnDialog(templateId, [&](Win& w) {
      EXPECT_EQ(w.ReadList(3024).rows.size(), 2u);
      nimui::test::ExpectLooksAsKept(w, tmp.path(), "sign_" + std::to_string(templateId) + suffix + ".png");
      w.Click(1017);
    });
    CertKeyDerData* record = nullptr;
    int location = 0;
    char csp[256] = "";
    const int options = templateId == 3012 ? 0x10 | 0x20 | 0x8000 : 0;
    EXPECT_EQ(ZRGUI_Select_Cert_SignEx(kEnglish, 0, "", nullptr, nullptr, nullptr, 0, 0, 3, 3, nullptr, nullptr,
                                       nullptr, csp, &record, nullptr, &location, 0, nullptr, options, nullptr, nullptr,
                                       "", nullptr, nullptr, nullptr, nullptr, 1, nullptr, 0, 1, 1),
              -1);
  }
}

TEST(SignDialogLooks, BothTemplatesWithAFilledList) { ExpectBothTemplatesLookAsKept(1042, ""); }

TEST(SignDialogLooks, BothTemplatesOnAnEnglishMachine) { ExpectBothTemplatesLookAsKept(kEnglish, "_en"); }

// The selection dialog of a renewal on an English machine (code page 1252):
// the same template under the renewal's texts, every one whole.
TEST(SignDialogLooks, TheRenewalSelectionOnAnEnglishMachine) {
  nimbra::test::ScratchMachine machine{EnglishOrKorean(kEnglish)};
  ZRQV_SetLanguage(kEnglish);
  nimbra::test::TempDir tmp;
  Operator op{{.on_failure = PLAT_GTEST_FAILURE}};
  op.OnDialog(3016, [&](Win& w) {
    SetFocus(w.Item(1017));  // no caret in the picture
    nimui::test::ExpectLooksAsKept(w, tmp.path(), "select_3016_en.png");
    w.Click(1017);
  });
  CertKeyDerData* record = nullptr;
  int location = 0;
  char pin[10] = "", csp[256] = "", drive[10] = "";
  EXPECT_EQ(ZRGUI_Select_Cert_RenewEx(kEnglish, 0, "", nullptr, nullptr, nullptr, 0, 3, 3, nullptr, 0, nullptr, &record,
                                      &location, 1, pin, csp, drive, 0, nullptr, "", nullptr, 0),
            -1);
  EXPECT_EQ(record, nullptr);
}

}  // namespace
