// The renewal and revocation dialogs through the test operator, each case run
// against both exports: stores on C: (national and private-CA) and a national
// store on the removable E:, made with openssl keys at test time. Where the two
// dialogs differ, each expects its own answer.
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/handles.h>
#include <plat/test_operator.h>
#include <plat/user.h>
#include <tarvok/certinfo.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "choice_dialogs.h"
#include "csp_pki.h"
#include "device_keys.h"
#include "fake_calls.h"
#include "languages.h"
#include "list_views.h"
#include "machine_fixture.h"
#include "phone_fixture.h"
#include "renew_revoke_dialog.h"
#include "scoped_env.h"
#include "select_state.h"
#include "test_pki.h"
#include "token_fixture.h"

using Bytes = std::vector<uint8_t>;
using nimbra::test::ReadBytes;
using nimbra::test::RunProgram;
using plat::testop::MenuView;
using plat::testop::Operator;
using plat::testop::Win;
namespace fs = std::filesystem;

namespace {

using nimbra::test::kEnglish;
constexpr char kPass[] = "Aes-Pass12";
// Boxes as Boxes() gives them (text | caption) on this machine, where no
// reader, token driver or phone library answers.
const std::string kNoCard = "The IC card cannot be connected. Check the reader and the card. | Error";
const std::string kDeviceUnusable = "The chosen device cannot be used. | Notice";

std::string T(int id) {
  char buf[1024] = "";
  ZRQV_LoadString(kEnglish, 0, id, 0, buf, sizeof buf);
  return buf;
}

struct Person {
  nimbra::test::IssuedCert cert;
  Bytes key, keyAes;
  std::string dn, issuerDn, serial;
};

struct Pki {
  nimbra::test::TempDir tmp;
  std::unique_ptr<nimbra::test::TestCa> ca;
  Person hong, kim, lee;  // hong and kim national, lee private-CA
  std::string error;
};

bool MakePerson(Pki* p, const std::string& subject, const std::string& serial, Person* out) {
  out->cert = p->ca->Issue(subject, {.serial = serial});
  const auto aes = p->tmp.path() / (serial + ".p8"), der = p->tmp.path() / (serial + ".der");
  if (out->cert.der.empty() ||
      RunProgram({"openssl", "pkcs8", "-topk8", "-v2", "aes-128-cbc", "-in", out->cert.key_pem.string(), "-outform",
                  "DER", "-out", aes.string(), "-passout", std::string("pass:") + kPass}) != 0 ||
      RunProgram({"openssl", "rsa", "-in", out->cert.key_pem.string(), "-traditional", "-outform", "DER", "-out",
                  der.string()}) != 0)
    return false;
  out->keyAes = ReadBytes(aes);
  out->key = ReadBytes(der);
  auto info = std::make_unique<KTO_CERT_INFO>();
  if (KTO_ExtractCertInfo(0, nullptr, out->cert.der.data(), int(out->cert.der.size()), 1, info.get()) != 0)
    return false;
  out->dn = info->subjectDN;
  out->issuerDn = info->issuerDN;
  out->serial = info->serial;
  return true;
}

const Pki& GetPki() {
  static const Pki* pki = [] {
    auto* p = new Pki;
    p->ca = std::make_unique<nimbra::test::TestCa>(p->tmp.path() / "ca",
                                                   "/C=KR/O=yessign/OU=AccreditedCA/CN=yessignCA Class 1");
    if (!p->ca->ok()) return p->error = p->ca->error(), p;
    if (!MakePerson(p, "/C=KR/O=yessign/OU=personal4IB/CN=hong", "0a1b2c01", &p->hong) ||
        !MakePerson(p, "/C=KR/O=yessign/OU=personal4IB/CN=kim", "0a1b2c02", &p->kim) ||
        !MakePerson(p, "/C=KR/O=yessign/OU=personal4IB/CN=lee", "0a1b2c03", &p->lee))
      p->error = "openssl could not make the certificates";
    return p;
  }();
  return *pki;
}

std::vector<std::string> Users(const Win::ListData& list) {
  std::vector<std::string> out;
  for (const auto& r : list.rows) out.push_back(r.cells[2]);
  return out;
}

// One of the two dialogs, with the answers where they differ.
struct Dialog {
  const char* name;
  const nimui::RenewRevokeKind* kind;
  int title, status, pinUsedUp, noDriveCaption;
  bool phone;
};
const Dialog kDialogs[] = {
    {"renew", &nimui::kRenewKind, 1225, 10091, -7, 1424, true},
    {"revoke", &nimui::kRevokeKind, 1226, 10092, -3, 1216, false},
};

struct Call {
  int location = 0;
  int options = 0;
  int listMode = 0;
  const char* subject = nullptr;
  const char* issuer = nullptr;
  const char* serial = nullptr;
  int caType = 1;
  int limit = 3;
  int order = 0;
  const char* cspPreset = nullptr;
};

class RenewRevoke : public ::testing::TestWithParam<Dialog> {
 protected:
  void SetUp() override {
    const Pki& p = GetPki();
    ASSERT_EQ(p.error, "");
    ZRQV_SetLanguage(kEnglish);
    int code = 0;
    char text[1024] = "";
    for (const Person* who : {&p.hong, &p.kim})
      ASSERT_EQ(ZRQV_PutCertKeyToHard(who->dn.c_str(), nullptr, who->cert.der.data(), int(who->cert.der.size()),
                                      who->keyAes.data(), int(who->keyAes.size()), nullptr, 0, nullptr, 0, nullptr, 0,
                                      1, nullptr, 0, 1, &code, text),
                0)
          << text;
    fs::create_directories(machine.Host("C:\\Program Files\\Brenmoor\\x").parent_path());
    ASSERT_EQ(ZRQV_PutCertKeyToHard_PRI(p.lee.dn.c_str(), p.lee.cert.der.data(), int(p.lee.cert.der.size()),
                                        p.lee.keyAes.data(), int(p.lee.keyAes.size()), nullptr, 0, nullptr, 0, nullptr,
                                        0, 1, &code, text),
              0)
        << text;
    // Every message box is answered with OK, a question with No.
    op.OnAnyBox([](Win& w) { w.Click(GetDlgItem(w.hwnd, IDOK) ? IDOK : IDNO); })
        .Optional("closes any notice; a case may show none");
  }
  ~RenewRevoke() override { ZRQV_FreeCertKeyDerData(record); }

  void UseRemovableDrive() {
    const Pki& p = GetPki();
    machine.SetDrive('E', plat::DriveType::Removable);
    fs::create_directories(machine.Host("E:\\x").parent_path());
    int code = 0;
    char text[1024] = "";
    ASSERT_EQ(ZRQV_PutCertKeyToFile_Drv("E:\\", p.hong.dn.c_str(), nullptr, p.hong.cert.der.data(),
                                        int(p.hong.cert.der.size()), p.hong.keyAes.data(), int(p.hong.keyAes.size()),
                                        nullptr, 0, nullptr, 0, nullptr, 0, 5, 1, &code, text),
              0)
        << text;
  }

  int Run(const Call& c) {
    location = c.location;
    const bool renew = GetParam().kind == &nimui::kRenewKind;
    if (renew)
      return ZRGUI_Select_Cert_RenewEx(kEnglish, 0, "", c.subject, c.issuer, c.serial, c.listMode, c.limit, 3, nullptr,
                                       0, nullptr, &record, &location, c.caType, pin, csp, drive, c.options, nullptr,
                                       "", c.cspPreset, c.order);
    return ZRGUI_Select_Cert_RevokeEx(kEnglish, 0, "", c.subject, c.issuer, c.serial, c.listMode, c.limit, 3, nullptr,
                                      0, nullptr, &record, &location, c.caType, pin, csp, drive, c.options, nullptr,
                                      "", c.cspPreset);
  }
  int RunOlder(int start) {
    location = start;
    return GetParam().kind == &nimui::kRenewKind
               ? ZRGUI_Select_Cert_Renew(kEnglish, 0, "", 3, nullptr, 0, nullptr, &record, &location, 1, pin, csp,
                                         drive)
               : ZRGUI_Select_Cert_Revoke(kEnglish, 0, "", 3, nullptr, 0, nullptr, &record, &location, 1, pin, csp,
                                          drive);
  }
  std::vector<std::string> Boxes() const {
    std::vector<std::string> out;
    for (const auto& b : op.MessageBoxes()) out.push_back(b.text + " | " + b.caption);
    return out;
  }
  Bytes RecordKey() const { return record ? Bytes(record->pKey, record->pKey + record->nKeyLen) : Bytes{}; }
  Bytes RecordCert() const { return record ? Bytes(record->pCert, record->pCert + record->nCertLen) : Bytes{}; }

  nimbra::test::ScratchMachine machine{
      nimbra::test::MachineSpec{.os = nimbra::test::MachineSpec::Os::Win7, .integrity = plat::kIntegrityHigh}};
  Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
  CertKeyDerData* record = nullptr;
  int location = 0;
  char pin[10] = "", csp[256] = "", drive[10] = "unchanged";
};

TEST_P(RenewRevoke, PasswordOnTheHardDiskFetchesTheChosenKey) {
  const Pki& p = GetPki();
  Win::ListData list;
  std::string caption, status;
  op.OnDialog(3016, [&](Win& w) {
    caption = w.Caption();
    status = w.Text(3015);
    list = w.ReadList(3024);
    EXPECT_TRUE(w.Checked(3048));
    EXPECT_FALSE(w.Enabled(3224)) << "find is disabled";
    ASSERT_TRUE(w.ClickRow(3024, 1));
    w.Type(3013, kPass);
    w.Click(1007);
  });
  ASSERT_EQ(Run({}), 0);
  EXPECT_NE(caption, "");
  EXPECT_EQ(caption, T(GetParam().title));
  EXPECT_EQ(status, T(GetParam().status));
  ASSERT_EQ(list.rows.size(), 2u);
  EXPECT_EQ(list.widths[2], 130);
  const Person& chosen = list.rows[1].cells[2] == "kim" ? p.kim : p.hong;
  EXPECT_EQ(RecordCert(), chosen.cert.der);
  EXPECT_EQ(RecordKey(), chosen.key);
  EXPECT_EQ(location, 0);
  EXPECT_STREQ(drive, "unchanged") << "the drive goes out only from the removable disk";
  EXPECT_TRUE(Boxes().empty());
}

// Starts 11 and 12 (cloud signing) have no fetch here: they open and fetch on
// the hard disk, and the location written back is the hard disk's. The cloud
// bit shows template 3012 with its cloud buttons disabled.
TEST_P(RenewRevoke, CloudStartsOpenAndFetchOnTheHardDisk) {
  for (int start : {11, 12}) {
    SCOPED_TRACE(start);
    Win::ListData list;
    op.OnDialog(3012, [&](Win& w) {
      EXPECT_TRUE(w.Checked(3048));
      EXPECT_FALSE(w.Checked(1018));
      EXPECT_FALSE(w.Enabled(1018));
      EXPECT_FALSE(w.Enabled(1020));
      list = w.ReadList(3024);
      w.Type(3013, kPass);
      w.Click(1007);
    });
    ASSERT_EQ(Run({.location = start, .options = 0x8000 | 0x10}), 0);
    EXPECT_EQ(list.widths[2], 205);
    EXPECT_EQ(location, 0);
    EXPECT_FALSE(RecordKey().empty());
    ZRQV_FreeCertKeyDerData(record);
    record = nullptr;
  }
}

TEST_P(RenewRevoke, TheOlderFormOpensOnEveryMediumWithTheSameFetch) {
  op.OnDialog(3016, [&](Win& w) {
    for (int id : {3048, 3049, 3050, 3170}) EXPECT_TRUE(w.Enabled(id)) << id;
    w.Type(3013, kPass);
    w.Click(1007);
  });
  ASSERT_EQ(RunOlder(0), 0);
  EXPECT_FALSE(RecordKey().empty());
}

TEST_P(RenewRevoke, WrongPasswordsUpToTheLimitEndWithMinusTwo) {
  op.OnDialog(3016, [&](Win& w) {
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(w.Text(3013), "") << "the field is emptied after a wrong password";
      w.Type(3013, "wrong-1");
      w.Click(1007);
    }
  });
  EXPECT_EQ(Run({.limit = 3}), -2);
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(Boxes().size(), 3u);
}

TEST_P(RenewRevoke, EmptyPasswordAndCancelWriteTheLocationBack) {
  std::string caption;
  op.OnDialog(3016, [&](Win& w) {
    caption = w.Caption();
    w.Click(1007);
    EXPECT_EQ(w.FocusId(), 3013);
    w.Click(1017);
  });
  // Start 5 (a USB token) opens on the hard disk whatever the offer.
  EXPECT_EQ(Run({.location = 5}), -1);
  EXPECT_EQ(record, nullptr);
  ASSERT_FALSE(caption.empty());
  EXPECT_EQ(Boxes(), std::vector<std::string>{T(20125) + " | " + caption});  // the dialog's caption
  EXPECT_EQ(location, 0);
}

// The location offer and the corrections of the start location.
TEST_P(RenewRevoke, OfferAndStartLocation) {
  const bool renew = GetParam().phone;
  struct Case {
    const char* what;
    int options, start;
    std::vector<int> enabled, disabled;
    bool checked3048;  // opened on the hard disk
    int result;        // with Cancel pressed
  } cases[] = {
      {"offer 1, start 0: only the hard disk", 1, 0, {3048}, {3049, 3050, 3170, 3172}, true, -1},
      {"offer 1, start 2: only the storage token", 1, 2, {3050}, {3048, 3049, 3170, 3172}, false, -1},
      {"offer 0, start 5: the hard disk", 0, 5, {3048, 3049, 3050, 3170}, {}, true, -1},
      {"no cloud item: offer 0x10 leaves the storage token out", 0x10, 0, {3048}, {3050}, true, -1},
      {"start 8 without a context: the hard disk", 0, 8, {3048}, {}, true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    op.OnDialog(3016, [&](Win& w) {
      for (int id : c.enabled) EXPECT_TRUE(w.Enabled(id)) << id;
      for (int id : c.disabled) EXPECT_FALSE(w.Enabled(id)) << id;
      EXPECT_EQ(w.Checked(3048), c.checked3048);
      w.Click(1017);
    });
    EXPECT_EQ(Run({.location = c.start, .options = c.options}), c.result);
    if (c.checked3048) {
      EXPECT_EQ(location, 0);
    }
  }
  // The phone: renewal offers it by its bits and as a start location; the
  // revocation's phone buttons do nothing and are not enabled for it.
  op.OnDialog(3016, [&](Win& w) {
    EXPECT_EQ(w.Enabled(3172), renew);
    EXPECT_EQ(w.Enabled(3171), renew);
    w.Click(1017);
  });
  EXPECT_EQ(Run({.options = 0x10 | 0x2000}), -1);
  op.OnDialog(3016, [&](Win& w) {
    EXPECT_EQ(w.Enabled(3172), renew);
    EXPECT_EQ(w.Enabled(3217), renew);
    w.Click(1017);
  });
  EXPECT_EQ(Run({.options = 0}), -1);
  // Offer 1 at a phone start: renewal offers the phone buttons (the phone
  // library missing, it lists the hard disk), revocation has no button left.
  if (renew) {
    op.OnDialog(3016, [&](Win& w) {
      EXPECT_TRUE(w.Enabled(3172));
      EXPECT_FALSE(w.Enabled(3048));
      w.Click(1017);
    });
    EXPECT_EQ(Run({.location = 9, .options = 1}), -1);
  } else {
    for (int start : {9, 10}) {
      EXPECT_EQ(Run({.location = start, .options = 1}), -8) << start;
      EXPECT_EQ(record, nullptr) << start << ": an end below 0 hands no record out";
    }
  }
  // No reader answers on this machine: the storage-token start says so, and
  // the revocation's phone start ends on the device it cannot use.
  std::vector<std::string> shown{kNoCard};
  if (!renew) shown.push_back(kDeviceUnusable);
  EXPECT_EQ(Boxes(), shown);
}

TEST_P(RenewRevoke, TheStorageTokenMenuHasNoCloudItem) {
  std::vector<std::vector<UINT>> menus;
  op.OnMenu([&](MenuView& m) { menus.push_back(m.Ids()), m.Dismiss(); }, 0);
  op.OnDialog(3016, [&](Win& w) {
    EXPECT_TRUE(w.Click(3215));
    w.Click(1017);
  });
  EXPECT_EQ(Run({}), -1);
  ASSERT_EQ(menus.size(), 1u);
  EXPECT_EQ(menus[0], (std::vector<UINT>{1194, 1195}));
}

TEST_P(RenewRevoke, CaTypeChoosesTheNationalOrThePrivateCaStore) {
  struct Case {
    int caType;
    std::vector<std::string> users;
  } cases[] = {{1, {"hong", "kim"}}, {101, {"lee"}}, {120, {"lee"}}, {213, {"lee"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caType);
    std::vector<std::string> users;
    op.OnDialog(3016, [&](Win& w) {
      users = Users(w.ReadList(3024));
      w.Type(3013, kPass);
      w.Click(1007);
    });
    ASSERT_EQ(Run({.caType = c.caType}), 0);
    std::sort(users.begin(), users.end());
    EXPECT_EQ(users, c.users);
    if (c.caType != 1) {
      EXPECT_EQ(RecordKey(), GetPki().lee.key);
    }
    ZRQV_FreeCertKeyDerData(record);
    record = nullptr;
  }
}

TEST_P(RenewRevoke, ListModesNarrowTheFirstList) {
  const Pki& p = GetPki();
  std::string upper = p.kim.dn;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  std::string serials = p.hong.serial + "," + p.kim.serial;
  std::transform(serials.begin(), serials.end(), serials.begin(), ::toupper);
  const std::string lee = p.lee.serial;
  struct Case {
    const char* what;
    Call call;
    std::vector<std::string> users;  // sorted
    std::vector<std::string> boxes;
    bool reversed = false;  // the hard disk's order reversed
  } cases[] = {
      {"mode 1: the session's certificate, any letter case",
       {.listMode = 1, .subject = upper.c_str(), .issuer = p.kim.issuerDn.c_str()}, {"kim"}, {}},
      {"mode 1 on the hard disk without subject: empty, silent", {.listMode = 1, .subject = ""}, {}, {}},
      {"mode 1, not on the medium: 20126",
       {.listMode = 1, .subject = p.lee.dn.c_str(), .issuer = p.lee.issuerDn.c_str()}, {}, {T(20126) + " | " + T(1216)}},
      {"mode 2: two serials in other letter case, the hard disk's in reverse",
       {.listMode = 2, .serial = serials.c_str()}, {}, {}, true},
      {"mode 2, no such serial: 20129", {.listMode = 2, .serial = lee.c_str()}, {}, {T(20129) + " | " + T(1216)}},
      {"mode 2, empty serial: the whole medium", {.listMode = 2, .serial = ""}, {"hong", "kim"}, {}},
      {"mode 3 on the hard disk: the whole medium, no message", {.listMode = 3, .serial = lee.c_str()},
       {"hong", "kim"}, {}},
      {"mode 0 on the hard disk lists all",
       {.subject = p.kim.dn.c_str(), .issuer = p.kim.issuerDn.c_str()}, {"hong", "kim"}, {}},
  };
  // The hard disk's own order, which mode 2 reverses.
  std::vector<std::string> diskOrder;
  op.OnDialog(3016, [&](Win& w) {
    diskOrder = Users(w.ReadList(3024));
    w.Click(1017);
  });
  ASSERT_EQ(Run({}), -1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Win::ListData list;
    const size_t before = op.MessageBoxes().size();
    op.OnDialog(3016, [&](Win& w) {
      list = w.ReadList(3024);
      w.Click(1017);
    });
    EXPECT_EQ(Run(c.call), -1);
    std::vector<std::string> users = Users(list);
    std::vector<std::string> want = c.users;
    if (c.reversed) {
      want.assign(diskOrder.rbegin(), diskOrder.rend());
    } else {
      std::sort(users.begin(), users.end());
    }
    EXPECT_EQ(users, want);
    const std::vector<std::string> boxes = Boxes();
    EXPECT_EQ(std::vector<std::string>(boxes.begin() + long(before), boxes.end()), c.boxes);
    // Row 0 is chosen: the hard disk's mode 0 does not look for the session's row.
    if (!list.rows.empty()) {
      EXPECT_EQ(list.selected, 0);
    }
  }
}

TEST_P(RenewRevoke, TheSessionCertificateIsTheSelectedRowOfModeZero) {
  // On a removable drive the matching entry's row is chosen, not row 0.
  const Pki& p = GetPki();
  UseRemovableDrive();
  Win::ListData list;
  op.OnDialog(3016, [&](Win& w) {
    list = w.ReadList(3024);
    w.Type(3013, kPass);
    w.Click(1007);
  });
  ASSERT_EQ(Run({.location = 1, .subject = p.hong.dn.c_str(), .issuer = p.hong.issuerDn.c_str()}), 0);
  ASSERT_EQ(list.rows.size(), 1u);
  EXPECT_EQ(list.selected, 0);
  EXPECT_EQ(RecordKey(), p.hong.key);
  EXPECT_EQ(location, 1);
  EXPECT_STREQ(drive, "E:\\") << "the removable drive goes out";
}

TEST_P(RenewRevoke, NoRemovableDriveGivesEachDialogsCaption) {
  op.OnDialog(3016, [&](Win& w) {
    EXPECT_TRUE(w.Checked(3049));
    EXPECT_EQ(w.ReadList(3024).rows.size(), 0u);
    w.Click(1017);
  });
  EXPECT_EQ(Run({.location = 1}), -1);
  EXPECT_EQ(Boxes(), std::vector<std::string>{T(20014) + " | " + T(GetParam().noDriveCaption)});
  EXPECT_EQ(location, 1);
  EXPECT_STREQ(drive, "unchanged");
}

TEST_P(RenewRevoke, ARadioSwitchesOnAClickOrEnterButNotOnArrowKeys) {
  // E: is the only drive that holds a certificate folder, so the radio opens it without a popup.
  UseRemovableDrive();
  op.OnDialog(3016, [&](Win& w) {
    // A button click without the mouse (arrow keys move the check) does nothing.
    SendMessageA(w.hwnd, WM_COMMAND, MAKEWPARAM(3049, BN_CLICKED), LPARAM(w.Item(3049)));
    EXPECT_EQ(w.ReadList(3024).rows.size(), 2u);
    // Enter on the focused radio switches instead of confirming.
    SetFocus(w.Item(3049));
    w.Key(VK_RETURN);
    EXPECT_EQ(w.ReadList(3024).rows.size(), 1u);
    EXPECT_TRUE(w.Checked(3049));
    // A click switches back.
    EXPECT_TRUE(w.Click(3048));
    EXPECT_EQ(w.ReadList(3024).rows.size(), 2u);
    w.Click(1017);
  });
  EXPECT_EQ(Run({}), -1);
  EXPECT_EQ(location, 0);
  EXPECT_TRUE(Boxes().empty());
}

TEST_P(RenewRevoke, TheSecurityTokenButtonsSetThePhoneSessionAddress) {
  const char* address = "unset";
  op.OnDialog(3016, [&](Win& w) {
    EXPECT_EQ(nimui::StateOf(*GetParam().kind)->xaddr, nullptr);
    w.Click(3170);
    address = nimui::StateOf(*GetParam().kind)->xaddr;
    w.Click(1017);
  });
  EXPECT_EQ(Run({}), -1);
  ASSERT_NE(address, nullptr);
  EXPECT_STREQ(address, "127.0.0.0");
  // The phone item sets it too in the renewal; the revocation has no phone item.
  op.OnDialog(3016, [&](Win& w) {
    SendMessageA(w.hwnd, WM_COMMAND, MAKEWPARAM(1193, 0), 0);
    address = nimui::StateOf(*GetParam().kind)->xaddr;
    w.Click(1017);
  });
  EXPECT_EQ(Run({}), -1);
  if (GetParam().phone) {
    ASSERT_NE(address, nullptr);
    EXPECT_STREQ(address, "127.0.0.0");
  } else {
    EXPECT_EQ(address, nullptr);
  }
  // No token driver is installed here (the question is answered No), and the
  // renewal's phone item finds no phone library.
  std::vector<std::string> shown{"The security token driver is not installed. Install it automatically? | Please wait"};
  if (GetParam().phone) shown.push_back(kDeviceUnusable);
  EXPECT_EQ(Boxes(), shown);
}

TEST_P(RenewRevoke, CspStartWithoutAProviderChosen) {
  // No card answers here: start 2 with bit 0x80 asks for a provider.
  int asked = 0;
  op.On([](Win& w) { return !w.IsMessageBox() && w.TemplateId() != 3016; },
        [&](Win& w) {
          ++asked;
          w.Click(IDCANCEL);
        },
        0);
  op.OnDialog(3016, [&](Win& w) {
    EXPECT_TRUE(w.Checked(3050));
    w.Click(1017);
  });
  EXPECT_EQ(Run({.location = 2, .options = 0x80 | 0x10}), -1);
  EXPECT_EQ(location, 3);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(Boxes(), std::vector<std::string>{T(20128) + " | " + T(1216)});
}

TEST_P(RenewRevoke, CaTextsTheFieldCannotHoldAreRefusedBeforeAWindow) {
  const std::string ca(65536, 'a');
  location = 4;
  EXPECT_EQ(ZRGUI_Select_Cert_RenewEx(kEnglish, 0, ca.c_str(), nullptr, nullptr, nullptr, 0, 3, 3, nullptr, 0,
                                      nullptr, &record, &location, 1, pin, csp, drive, 0, nullptr, nullptr, nullptr, 0),
            -1);
  EXPECT_EQ(ZRGUI_Select_Cert_RevokeEx(kEnglish, 0, nullptr, nullptr, nullptr, nullptr, 0, 3, 3, nullptr, 0, nullptr,
                                       &record, &location, 1, pin, csp, drive, 0, nullptr, nullptr, nullptr),
            -1);
  EXPECT_EQ(record, nullptr);
}

// Where the dialogs differ: the phone start, OK on the phone radio, the phone
// menu's order, the provider preset and the menus left after the run.
TEST_P(RenewRevoke, PhoneAndProviderDifferences) {
  const bool renew = GetParam().phone;
  // Start 10 with every location offered: the renewal opens on the hard
  // disk, the revocation tries the mobile signing service (not installed).
  bool phoneChecked = false;
  op.OnDialog(3016, [&](Win& w) {
    phoneChecked = w.Checked(3172);
    w.Click(1017);
  });
  EXPECT_EQ(Run({.location = 10}), -1);
  EXPECT_EQ(phoneChecked, !renew);
  EXPECT_EQ(location, renew ? 0 : 10);
  ZRQV_FreeCertKeyDerData(record);
  record = nullptr;

  // OK on the focused phone radio: the renewal's phone menu in the order of
  // its last argument, the revocation's OK path (no password typed).
  for (int order : {0, 2}) {
    SCOPED_TRACE(order);
    std::vector<std::vector<UINT>> menus;
    op.OnMenu([&](MenuView& m) { menus.push_back(m.Ids()), m.Dismiss(); }, 1);
    if (!renew) op.Optional("the revocation shows no menu: the case checks that none was seen");
    const size_t before = op.MessageBoxes().size();
    std::string caption;
    op.OnDialog(3016, [&](Win& w) {
      caption = w.Caption();
      SetFocus(w.Item(3172));
      w.Key(VK_RETURN);
      w.Click(1017);
    });
    EXPECT_EQ(Run({.location = 9, .order = order}), -1);
    const std::vector<std::string> boxes = Boxes();
    if (renew) {
      ASSERT_EQ(menus.size(), 1u);
      EXPECT_EQ(menus[0], order == 2 ? (std::vector<UINT>{1193, 1197}) : (std::vector<UINT>{1197, 1193}));
      EXPECT_EQ(boxes.size(), before);
    } else {
      EXPECT_TRUE(menus.empty());
      EXPECT_EQ(std::vector<std::string>(boxes.begin() + long(before), boxes.end()),
                std::vector<std::string>{T(20125) + " | " + caption});
    }
  }

  // A provider preset chooses the provider for the renewal; the revocation
  // asks.
  int asked = 0;
  op.On([](Win& w) { return !w.IsMessageBox() && w.TemplateId() != 3016; },
        [&](Win& w) {
          ++asked;
          w.Click(IDCANCEL);
        },
        0);
  if (renew) op.Optional("the renewal asks for no provider: the case checks that none asked");
  op.OnDialog(3016, [&](Win& w) { w.Click(1017); });
  const size_t before = op.MessageBoxes().size();
  EXPECT_EQ(Run({.location = 3, .options = 0x80 | 0x10, .cspPreset = "Microsoft Base Cryptographic Provider v1.0"}),
            -1);
  EXPECT_EQ(asked, renew ? 0 : 1);
  EXPECT_EQ(std::string(csp), renew ? "Microsoft Base Cryptographic Provider v1.0" : "");
  // The preset provider holds no certificate here; the revocation's provider
  // question was cancelled.
  const std::vector<std::string> boxes = Boxes();
  EXPECT_EQ(std::vector<std::string>(boxes.begin() + long(before), boxes.end()),
            std::vector<std::string>{renew ? "No certificate was found in the CSP. | Error" : "Choose a CSP. | Error"});
}

TEST_P(RenewRevoke, TheLocationMenusAreGoneAfterTheRun) {
  std::vector<HMENU> menus;
  op.OnDialog(3016, [&](Win& w) {
    const SelectUserCertState* s = nimui::StateOf(*GetParam().kind);
    for (HMENU m : {s->securityTokenMenu, s->storageTokenMenu, s->phoneMenu})
      if (m) menus.push_back(m);
    w.Click(1017);
  });
  EXPECT_EQ(Run({}), -1);
  EXPECT_EQ(menus.size(), GetParam().phone ? 3u : 2u);
  for (HMENU m : menus) EXPECT_FALSE(IsMenu(m));
}

// The keystroke vendor is released on WM_DESTROY by the revocation always,
// by the renewal only when the option it kept at WM_INITDIALOG names a
// vendor. A driver that fails to open leaves -1 kept; a vendor taken on
// while the next dialog is open (as a nested password dialog takes on the
// default one) then stays registered after the renewal only.
TEST_P(RenewRevoke, KeystrokeReleaseOnDestroyFollowsTheKeptOption) {
  const fs::path log = machine.Host("C:\\calls.log");
  const fs::path lib = machine.Host("C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\libnpkcrypt.so");
  fs::create_directories(lib.parent_path());
  fs::copy_file(nimbra::test::BuildFakesDir() / "libfake_npkcrypt.so", lib, fs::copy_options::overwrite_existing);
  nimbra::test::ScopedEnv logTo{"NIMBRA_FAKE_LOG", log.string()};
  const auto calls = [&] { return nimbra::test::CallLog(log); };
  {
    nimbra::test::ScopedEnv refuse{"NIMBRA_FAKE_NPKOpenDriver", "0"};
    ASSERT_EQ(EnableSecKeyStroke("QV_SKS_INCA_DRIVER", -1), 3);
    op.OnDialog(3016, [&](Win& w) {
      EXPECT_FALSE(IsSecKeyAvailable()) << "the failed driver is given up";
      w.Click(1017);
    });
    EXPECT_EQ(Run({}), -1);
  }
  EXPECT_EQ(nimui::FlagsOf(*GetParam().kind).savedKeyStrokeOption, -1);
  op.OnDialog(3016, [&](Win& w) {
    ASSERT_EQ(EnableSecKeyStroke("QV_SKS_INCA_DRIVER", -1), 3);
    ASSERT_EQ(InitSecKeyStroke(w.hwnd, 1, 3013), 0);
    w.Click(1017);
  });
  EXPECT_EQ(Run({}), -1);
  const std::string after = calls();
  const bool released = after.find("NPKCloseDriver 7") != std::string::npos;
  EXPECT_EQ(released, !GetParam().phone) << after;
  ReleaseSecKeyStroke();
  EnableSecKeyStroke(nullptr, -1);
  nimui::FlagsOf(*GetParam().kind).savedKeyStrokeOption = 0;
}

// The IC card's PIN goes out only from a card row, at most 9 characters
// whatever the card list holds: the list is filled here as the card's
// listing would (no reader answers on this machine).
TEST_P(RenewRevoke, TheCardPinGoesOutBoundedFromACardRow) {
  const Pki& p = GetPki();
  op.OnDialog(3016, [&](Win& w) {
    SelectUserCertState* s = nimui::StateOf(*GetParam().kind);
    EXPECT_TRUE(w.Checked(3050));
    ASSERT_NE(s->item.sccl, nullptr) << "the card list is there after the listing failed";
    SmartCardCertList* l = s->item.sccl;
    std::strcpy(l->szSubjectDN[0], p.hong.dn.c_str());
    std::strcpy(l->szIssuerDN[0], p.hong.issuerDn.c_str());
    std::memcpy(l->certDER[0], p.hong.cert.der.data(), p.hong.cert.der.size());
    l->nCertLen[0] = int32_t(p.hong.cert.der.size());
    std::memcpy(l->keyDER[0], p.hong.keyAes.data(), p.hong.keyAes.size());
    l->nKeyLen[0] = int32_t(p.hong.keyAes.size());
    l->nCertForm[0] = 1;
    l->nCount = 1;
    std::memcpy(l->szCardPIN, "1234567890", 10);  // the whole field, no terminator
    std::strcpy(l->szExpireDate[0], "2099-01-01");
    nimui::SetListViewICCardItems_EX(w.Item(3024), l, 0, 0);
    ASSERT_TRUE(w.ClickRow(3024, 0));
    w.Type(3013, kPass);
    w.Click(1007);
  });
  std::memset(pin, 'x', sizeof pin);
  ASSERT_EQ(Run({.location = 2, .options = 0x40}), 0);
  EXPECT_EQ(std::string(pin, sizeof pin), std::string("123456789\0", 10));
  EXPECT_EQ(RecordKey(), p.hong.key);
  EXPECT_EQ(location, 2);
  EXPECT_EQ(Boxes(), std::vector<std::string>{kNoCard}) << "the card's own listing, before the list was filled";
}

// A Windows CSP container with a certificate: the provider as chosen, the
// key's handles in the record on OK, given back on Cancel.
TEST_P(RenewRevoke, CspCertificateHandlesGoToTheRecordOrBackOnCancel) {
  const char kProv[] = "Keycorp CSP";
  nimbra::test::CspPki cspPki;
  {
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextA(&prov, "sign-hong", kProv, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    cspPki.MakeKey("k1");
    const std::string blob = cspPki.PrivateBlob("k1", true);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptImportKey(prov, reinterpret_cast<const BYTE*>(blob.data()), DWORD(blob.size()), 0, 0, &key));
    const std::string cert = cspPki.Cert("k1c", "/O=Test/CN=hong", "digitalSignature", false, "", "k1");
    ASSERT_TRUE(CryptSetKeyParam(key, KP_CERTIFICATE, reinterpret_cast<const BYTE*>(cert.data()), 0));
    CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
  }
  const bool renew = GetParam().phone;
  // The revocation has no preset: the user picks the provider, twice. The
  // renewal's preset names it: it never asks.
  op.OnDialog(
      nimui::kSelectCspDialog,
      [&](Win& w) {
        if (renew) ADD_FAILURE() << "the renewal asked for the provider its preset names";
        const auto rows = w.ReadList(nimui::kCspList).rows;
        for (size_t r = 0; r < rows.size(); ++r)
          if (rows[r].cells[0] == kProv) w.ClickRow(nimui::kCspList, int(r));
        w.Click(IDOK);
      },
      renew ? 0 : 2);
  if (renew) op.Optional("the renewal must not ask: its handler fails the case");
  for (bool ok : {false, true}) {
    SCOPED_TRACE(ok);
    std::vector<std::string> users;
    HANDLE key = 0, prov = 0;
    op.OnDialog(3016, [&](Win& w) {
      users = Users(w.ReadList(3024));
      const CSPDNList* l = nimui::StateOf(*GetParam().kind)->item.cspl;
      if (l) key = l->hSignKey[0], prov = l->hSignProv[0];
      w.Click(ok ? 1007 : 1017);
    });
    EXPECT_EQ(Run({.location = 3, .options = 0x80, .cspPreset = kProv}), ok ? 0 : -1);
    EXPECT_EQ(users, std::vector<std::string>{"hong"});
    EXPECT_EQ(std::string(csp), kProv);
    EXPECT_EQ(location, 3);
    ASSERT_NE(key, 0u);
    if (ok) {
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record->hSignKey, key);
      EXPECT_NE(plat::LookupHandle(key), nullptr) << "the record keeps the key";
      ZRQV_FreeCertKeyDerData(record);
      record = nullptr;
    } else {
      EXPECT_EQ(plat::LookupHandle(key), nullptr);
      EXPECT_EQ(plat::LookupHandle(prov), nullptr);
    }
  }
}

// The memory token's driver double with a token image made with openssl;
// its PIN is asked through the prompt double.
class RenewRevokeToken : public usbtest::TokenMachine, public ::testing::WithParamInterface<Dialog> {
 protected:
  // The key and the token image holding it are made once per program (a key
  // and seven openssl runs); each case writes the image into its own machine.
  struct Material {
    nimbra::test::TempDir tmp;
    Bytes key, image;
  };
  static const Material& Made() {
    static const Material* made = [] {
      auto* m = new Material;
      const fs::path pem = m->tmp.path() / "key.pem", der = m->tmp.path() / "key.der";
      if (RunProgram({"openssl", "genrsa", "-traditional", "-out", pem.string(), "1024"}) != 0 ||
          RunProgram({"openssl", "rsa", "-in", pem.string(), "-traditional", "-outform", "DER", "-out",
                      der.string()}) != 0)
        return m;
      m->key = ReadBytes(der);
      m->image = usbtest::TokenImageWithOpenssl(m->tmp.path(), "1234", usbtest::UserCert(0).der,
                                                nimui::test::EncryptedPkcs8(m->key, kPass, nullptr));
      return m;
    }();
    return *made;
  }
  void SetUp() override {
    usbtest::TokenMachine::SetUp();
    ZRQV_SetLanguage(kEnglish);
    const Material& made = Made();
    ASSERT_FALSE(made.key.empty()) << "openssl could not make the key";
    ASSERT_EQ(made.image.size(), 8192u) << "openssl could not make the token image";
    key = made.key;
    PlaceDriver();
    PlaceDoubles();
    Blank();
    Poke(0, made.image);
    op.OnAnyBox([](Win& w) { w.Click(IDOK); })
        .Optional("closes any notice; a case may show none");
  }
  ~RenewRevokeToken() override { ZRQV_FreeCertKeyDerData(record); }
  int Run(int limitPin) {
    location = 6;
    // Only the KB token is offered.
    if (GetParam().kind == &nimui::kRenewKind)
      return ZRGUI_Select_Cert_RenewEx(kEnglish, 0, "", nullptr, nullptr, nullptr, 0, 3, limitPin, nullptr, 0, nullptr,
                                       &record, &location, 1, pin, csp, drive, 0x400, nullptr, "", nullptr, 0);
    return ZRGUI_Select_Cert_RevokeEx(kEnglish, 0, "", nullptr, nullptr, nullptr, 0, 3, limitPin, nullptr, 0, nullptr,
                                      &record, &location, 1, pin, csp, drive, 0x400, nullptr, "", nullptr);
  }
  Bytes key;
  Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
  CertKeyDerData* record = nullptr;
  int location = 0;
  char pin[10] = "", csp[256] = "", drive[10] = "";
};

TEST_P(RenewRevokeToken, TheTokensKeyUnderItsPinAndPassword) {
  Script("ZRGUI_Get_PWD_Single", "1");
  Script("ZRGUI_Get_PWD_Single_OUT", "1234");
  std::vector<std::string> users;
  op.OnDialog(3016, [&](Win& w) {
    EXPECT_TRUE(w.Checked(3050));
    users = Users(w.ReadList(3024));
    w.Type(3013, kPass);
    w.Click(1007);
  });
  ASSERT_EQ(Run(3), 0);
  EXPECT_EQ(users.size(), 1u);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(Bytes(record->pCert, record->pCert + record->nCertLen), usbtest::UserCert(0).der);
  EXPECT_EQ(Bytes(record->pKey, record->pKey + record->nKeyLen), key);
  EXPECT_EQ(location, 6);
}

// A wrong PIN below the limit leaves the dialog open with the field emptied;
// the storage token's next wrong PIN ends it with the dialog's own code.
TEST_P(RenewRevokeToken, UsedUpPinTriesEndWithEachDialogsCode) {
  Script("ZRGUI_Get_PWD_Single", "1");
  Script("ZRGUI_Get_PWD_Single_OUT", "9999");
  op.OnDialog(3016, [&](Win& w) {
    EXPECT_EQ(w.Text(3013), "");
    EXPECT_EQ(w.ReadList(3024).rows.size(), 0u);
    EXPECT_TRUE(w.Click(3050));
  });
  EXPECT_EQ(Run(2), GetParam().pinUsedUp);
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(op.MessageBoxes().size(), 1u) << "the last wrong PIN ends the dialog without a message";
}

// The phone-transfer library's double holding a certificate and its key.
class RenewRevokePhone : public phonetest::PhoneMachine, public ::testing::WithParamInterface<Dialog> {
 protected:
  void SetUp() override {
    phonetest::PhoneMachine::SetUp();
    ZRQV_SetLanguage(kEnglish);
    const Pki& p = GetPki();
    ASSERT_EQ(p.error, "");
    const fs::path certFile = tmp.path() / "cert.der", keyFile = tmp.path() / "key.p8";
    std::ofstream(certFile, std::ios::binary)
        .write(reinterpret_cast<const char*>(p.hong.cert.der.data()), std::streamsize(p.hong.cert.der.size()));
    std::ofstream(keyFile, std::ios::binary)
        .write(reinterpret_cast<const char*>(p.hong.keyAes.data()), std::streamsize(p.hong.keyAes.size()));
    Holds(certFile, keyFile);
    Install("libfake_ubikey.so");
    ASSERT_EQ(SetMPhoneDataEx("x&defA&defB", 0x11), 0);
    op.OnAnyBox([](Win& w) { w.Click(IDOK); })
        .Optional("closes any notice; a case may show none");
  }
  ~RenewRevokePhone() override { ZRQV_FreeCertKeyDerData(record); }
  int Run(int start, int options) {
    location = start;
    char pin[10] = "", csp[256] = "", drive[10] = "";
    if (GetParam().kind == &nimui::kRenewKind)
      return ZRGUI_Select_Cert_RenewEx(kEnglish, 0, "", nullptr, nullptr, nullptr, 0, 3, 3, nullptr, 0, nullptr,
                                       &record, &location, 1, pin, csp, drive, options, nullptr, "", nullptr, 0);
    return ZRGUI_Select_Cert_RevokeEx(kEnglish, 0, "", nullptr, nullptr, nullptr, 0, 3, 3, nullptr, 0, nullptr,
                                      &record, &location, 1, pin, csp, drive, options, nullptr, "", nullptr);
  }
  Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
  CertKeyDerData* record = nullptr;
  int location = 0;
};

// With every location offered a phone start stays only in the revocation;
// offered alone, the phone is the renewal's start and no button is left to
// the revocation. Where the phone opens, its key comes under the password.
TEST_P(RenewRevokePhone, ThePhoneStartAndItsKey) {
  const bool renew = GetParam().phone;
  struct Case {
    int options;
    bool onPhone;  // the phone's row listed and fetched
    int result;
  } cases[] = {{0, !renew, renew ? -1 : 0}, {1, renew, renew ? 0 : -8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    if (c.result != -8)
      op.OnDialog(3016, [&](Win& w) {
        EXPECT_EQ(w.Checked(3172), c.onPhone);
        EXPECT_EQ(w.ReadList(3024).rows.size(), c.onPhone ? 1u : 0u) << "this machine's hard disk is empty";
        if (!c.onPhone) return void(w.Click(1017));
        w.Type(3013, kPass);
        w.Click(1007);
      });
    ASSERT_EQ(Run(9, c.options), c.result);
    if (c.result == 0) {
      EXPECT_EQ(Bytes(record->pKey, record->pKey + record->nKeyLen), GetPki().hong.key);
      EXPECT_EQ(location, 9);
    } else if (c.result == -1) {
      EXPECT_EQ(location, 0);
    }
    ZRQV_FreeCertKeyDerData(record);
    record = nullptr;
  }
}

INSTANTIATE_TEST_SUITE_P(BothDialogs, RenewRevokePhone, ::testing::ValuesIn(kDialogs),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(BothDialogs, RenewRevokeToken, ::testing::ValuesIn(kDialogs),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(BothDialogs, RenewRevoke, ::testing::ValuesIn(kDialogs),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
