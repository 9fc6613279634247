// The signing dialog through the presenter under a private X server: a person
// clicks the hard-disk radio, types the password and presses OK, all with
// xdotool, and the caller gets the key of the certificate on C:; and the
// media are chosen with the mouse on their radios, pictures and the
// removable drive's arrow, in both languages, with and without a drive E:.
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/comctl.h>
#include <plat/user.h>
#include <tarvok/certinfo.h>

#include <cstring>
#include <memory>
#include <plat/text.h>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "gtk_display.h"
#include "hard_store.h"
#include "machine_fixture.h"
#include "scoped_env.h"
#include "test_pki.h"
#include "xdotool.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
constexpr auto kHang = 120s;  // bounds a hang only; every wait is for an event
constexpr WORD kEnglish = 1033;
constexpr const char* kPass = nimui::test::kHardPass;

using nimbra::test::Xdo;

void ClickAt(POINT at) { nimbra::test::xdo::ClickAt(at.x, at.y); }

POINT Middle(const RECT& r) { return {(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }

std::string Title(int id) {
  char buf[1024] = "";
  ZRQV_LoadString(kEnglish, 0, id, 0, buf, sizeof buf);
  return buf;
}

TEST(SignOnScreen, APersonClicksTheHardDiskTypesThePasswordAndPressesOk) {
  ASSERT_TRUE(nimbra::test::GtkDisplay::Serve("1024x768x24")) << "Xvfb did not start";
  nimbra::test::ScopedEnv present("NIMBRA_PRESENT", "1");
  nimbra::test::ScratchMachine machine{
      nimbra::test::MachineSpec{.os = nimbra::test::MachineSpec::Os::Win7, .integrity = plat::kIntegrityHigh}};
  const nimui::test::HardPki& pki = nimui::test::GetHardPki();
  ASSERT_EQ(nimui::test::PutHardCert(), "");
  const nimbra::test::IssuedCert& hong = pki.hong;
  const Bytes& key = pki.keyDer;

  ZRQV_SetLanguage(kEnglish);
  const std::string title = Title(1230);
  ASSERT_FALSE(title.empty());
  std::thread person([&] {
    std::string id = Xdo({"search", "--sync", "--onlyvisible", "--name", "^" + title + "$"});
    EXPECT_FALSE(id.empty()) << "no window titled " << title;
    HWND dlg = FindWindowA(nullptr, title.c_str());
    EXPECT_NE(dlg, 0u);
    if (!dlg) return;
    HWND list = GetDlgItem(dlg, 3024);
    ASSERT_TRUE(nimbra::test::WaitUntil([&] { return SendMessageA(list, LVM_GETITEMCOUNT, 0, 0) == 1; }, kHang));
    // The hard-disk radio, then the password field, by mouse; the password typed.
    RECT r;
    GetWindowRect(GetDlgItem(dlg, 3048), &r);
    ClickAt(Middle(r));
    EXPECT_TRUE(nimbra::test::WaitUntil(
        [&] { return SendDlgItemMessageA(dlg, 3048, BM_GETCHECK, 0, 0) == BST_CHECKED; }, kHang));
    EXPECT_TRUE(nimbra::test::WaitUntil([&] { return SendMessageA(list, LVM_GETITEMCOUNT, 0, 0) == 1; }, kHang));
    GetWindowRect(GetDlgItem(dlg, 3013), &r);
    ClickAt(Middle(r));
    Xdo({"type", "--delay", "30", kPass});
    EXPECT_TRUE(nimbra::test::WaitUntil(
        [&] { return GetWindowTextLengthA(GetDlgItem(dlg, 3013)) == int(std::strlen(kPass)); }, kHang));
    GetWindowRect(GetDlgItem(dlg, 1007), &r);
    ClickAt(Middle(r));
    // Should a click not land, the dialog is cancelled so that the test ends.
    if (!nimbra::test::WaitUntil([&] { return !IsWindow(dlg); }, kHang))
      PostMessageA(dlg, WM_COMMAND, MAKEWPARAM(1017, BN_CLICKED), 0);
  });
  CertKeyDerData* record = nullptr;
  int location = 0;
  char csp[256] = "";
  const int result = ZRGUI_Select_Cert_SignEx(kEnglish, 0, "", nullptr, nullptr, nullptr, 0, 0, 3, 3, nullptr, nullptr,
                                              nullptr, csp, &record, nullptr, &location, 0, nullptr, 0, nullptr,
                                              nullptr, "", nullptr, nullptr, nullptr, nullptr, 1, nullptr, 1, 1, 1);
  person.join();
  EXPECT_EQ(result, 0);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(Bytes(record->pKey, record->pKey + record->nKeyLen), key);
  EXPECT_EQ(Bytes(record->pCert, record->pCert + record->nCertLen), hong.der);
  EXPECT_EQ(location, 0);
  ZRQV_FreeCertKeyDerData(record);
}

// One click of the person and what the dialog shows after it.
struct MediumClick {
  int control;   // a radio, a picture or the removable drive's arrow
  int checked;   // the location radio checked after it
  bool onDrive;  // the list shows the removable drive's certificates
};

// The certificate lies on one medium only: the list tells the media apart by
// its rows (one there, none on the other).
struct MediaCase {
  const char* what;
  WORD language;
  bool driveE;
};

class MediaOnScreen : public ::testing::TestWithParam<MediaCase> {};

std::string Text(WORD language, int id) {
  char buf[1024] = "";
  ZRQV_LoadString(language, 0, id, 0, buf, sizeof buf);
  return buf;
}

TEST_P(MediaOnScreen, TheirTooltipShowsAndEachLocationRadioPictureAndArrowTakesAClick) {
  const MediaCase& c = GetParam();
  ASSERT_TRUE(nimbra::test::GtkDisplay::Serve("1024x768x24")) << "Xvfb did not start";
  nimbra::test::ScopedEnv present("NIMBRA_PRESENT", "1");
  nimbra::test::ScratchMachine machine{nimbra::test::MachineSpec{
      .os = nimbra::test::MachineSpec::Os::Win7, .integrity = plat::kIntegrityHigh, .language = c.language}};
  const nimui::test::HardPki& pki = nimui::test::GetHardPki();
  ASSERT_TRUE(pki.error.empty()) << pki.error;
  // With a drive E: the certificate is on it, else on the hard disk.
  if (c.driveE) {
    machine.SetDrive('E', plat::DriveType::Removable);
    const std::string onE = "E:\\NPKI\\yessign\\USER\\cn=hong,ou=personal4IB,o=yessign,c=KR\\";
    machine.PutFile(onE + "signCert.der", std::string(pki.hong.der.begin(), pki.hong.der.end()));
    machine.PutFile(onE + "signPri.key", std::string(pki.keyAes.begin(), pki.keyAes.end()));
  } else {
    ASSERT_EQ(nimui::test::PutHardCert(), "");
  }
  const size_t onHard = c.driveE ? 0 : 1, onDrive = c.driveE ? 1 : 0;
  const MediumClick clicks[] = {
      {3049, 3049, true},   // the removable disk's radio
      {3020, 3048, false},  // the hard disk's picture
      {3021, 3049, true},   // the removable disk's picture
      {3048, 3048, false},  // the hard disk's radio
      {3214, 3049, true},   // the removable disk's arrow: a menu of the drives (E: and the CD-ROM)
  };
  ZRQV_SetLanguage(c.language);
  const std::string title = Text(c.language, 1230), notice = Text(c.language, 20127);
  ASSERT_FALSE(title.empty());
  std::string stopped;
  std::thread person([&] {
    auto script = [&]() -> std::string {
      if (Xdo({"search", "--sync", "--onlyvisible", "--name", "^" + plat::AnsiToUtf8(title) + "$"}).empty())
        return "the dialog never showed";
      HWND dlg = FindWindowA(nullptr, title.c_str());
      HWND list = GetDlgItem(dlg, 3024);
      auto rows = [&] { return size_t(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0)); };
      if (!nimbra::test::WaitUntil([&] { return rows() == onHard; }, kHang)) return "the hard disk never listed";
      // The pointer resting on a picture shows the medium's tooltip.
      RECT pic;
      GetWindowRect(GetDlgItem(dlg, 3020), &pic);
      Xdo({"mousemove", "--sync", std::to_string(Middle(pic).x), std::to_string(Middle(pic).y)});
      if (!nimbra::test::WaitUntil([&] {
            HWND tip = FindWindowA(TOOLTIPS_CLASSA, nullptr);
            return tip && IsWindowVisible(tip);
          }, kHang))
        return "no tooltip over the hard disk's picture";
      for (const MediumClick& k : clicks) {
        const std::string at = "the click on " + std::to_string(k.control);
        RECT r;
        GetWindowRect(GetDlgItem(dlg, k.control), &r);
        ClickAt(Middle(r));
        // The arrow offers the drives (E: with the machine's CD-ROM); the person picks E:.
        if (k.control == 3214 && c.driveE) {
          HWND popup = 0;
          if (!nimbra::test::WaitUntil([&] { return (popup = FindWindowA("#32768", nullptr)) != 0; }, kHang))
            return at + ": no menu";
          HMENU menu = HMENU(SendMessageA(popup, MN_GETHMENU, 0, 0));
          int item = -1;
          for (int i = 0; i < GetMenuItemCount(menu); ++i) {
            char name[128] = "";
            GetMenuStringA(menu, UINT(i), name, sizeof name, MF_BYPOSITION);
            if (std::strstr(name, "E:")) item = i;
          }
          if (item < 0 || !GetMenuItemRect(0, menu, UINT(item), &r)) return at + ": no E: in the menu";
          ClickAt(Middle(r));
        }
        // Without a drive the removable disk asks for one; the person cancels (the
        // arrow then has the CD-ROM alone, which it opens without a menu).
        if (k.onDrive && !c.driveE && k.control != 3214) {
          HWND box = 0;
          if (!nimbra::test::WaitUntil([&] {
                box = GetForegroundWindow();
                return box && box != dlg && GetDlgItem(box, IDCANCEL);
              }, kHang))
            return at + ": no notice to cancel";
          char caption[256] = "";
          GetWindowTextA(box, caption, sizeof caption);
          if (Xdo({"search", "--sync", "--onlyvisible", "--name", "^" + plat::AnsiToUtf8(caption) + "$"}).empty())
            return at + ": the notice never showed";
          GetWindowRect(GetDlgItem(box, IDCANCEL), &r);
          ClickAt(Middle(r));
          if (!nimbra::test::WaitUntil([&] { return !IsWindow(box); }, kHang)) return at + ": the notice stayed";
        }
        if (!nimbra::test::WaitUntil(
                [&] { return SendDlgItemMessageA(dlg, k.checked, BM_GETCHECK, 0, 0) == BST_CHECKED; }, kHang))
          return at + ": radio " + std::to_string(k.checked) + " not checked";
        if (!nimbra::test::WaitUntil([&] { return rows() == (k.onDrive ? onDrive : onHard); }, kHang))
          return at + ": the list shows " + std::to_string(rows()) + " rows";
      }
      return "";
    };
    stopped = script();
    if (HWND dlg = FindWindowA(nullptr, title.c_str())) PostMessageA(dlg, WM_COMMAND, MAKEWPARAM(1017, BN_CLICKED), 0);
  });
  CertKeyDerData* record = nullptr;
  int location = 0;
  char csp[256] = "";
  ZRGUI_Select_Cert_SignEx(c.language, 0, "", nullptr, nullptr, nullptr, 0, 0, 3, 3, nullptr, nullptr, nullptr, csp,
                           &record, nullptr, &location, 0, nullptr, 0, nullptr, nullptr, "", nullptr, nullptr, nullptr,
                           nullptr, 1, nullptr, 1, 1, 1);
  person.join();
  EXPECT_EQ(stopped, "") << "notice text: " << notice;
  if (record) ZRQV_FreeCertKeyDerData(record);
}

INSTANTIATE_TEST_SUITE_P(Machines, MediaOnScreen,
                         ::testing::Values(MediaCase{"KoreanWithDriveE", 1042, true},
                                           MediaCase{"KoreanWithoutDrive", 1042, false},
                                           MediaCase{"EnglishWithDriveE", 1033, true},
                                           MediaCase{"EnglishWithoutDrive", 1033, false}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
