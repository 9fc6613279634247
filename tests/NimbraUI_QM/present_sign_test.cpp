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

#include <plat/text.h>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "client_pixels.h"
#include "gtk_display.h"
#include "hard_store.h"
#include "languages.h"
#include "machine_fixture.h"
#include "scoped_env.h"
#include "test_pki.h"
#include "window_on_screen.h"
#include "xdotool.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
constexpr auto kHang = 120s;  // bounds a hang only; every wait is for an event
using nimbra::test::kEnglish;
constexpr const char* kPass = nimui::test::kHardPass;

using nimbra::test::Xdo;

void ClickAt(POINT at) { nimbra::test::xdo::ClickAt(at.x, at.y); }

POINT Middle(const RECT& r) { return {(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }

std::string Title(int id) {
  char buf[1024] = "";
  ZRQV_LoadString(kEnglish, 0, id, 0, buf, sizeof buf);
  return buf;
}

// The position of the last item of `menu` whose text holds `what`, or -1.
int ItemNaming(HMENU menu, const char* what) {
  int item = -1;
  for (int i = 0; i < GetMenuItemCount(menu); ++i) {
    char name[128] = "";
    GetMenuStringA(menu, UINT(i), name, sizeof name, MF_BYPOSITION);
    if (std::strstr(name, what)) item = i;
  }
  return item;
}

// hong's certificate and key in the national layout of a removable drive E:.
void PutHongOnE(nimbra::test::ScratchMachine& machine, const nimui::test::HardPki& pki) {
  machine.SetDrive('E', plat::DriveType::Removable);
  const std::string onE = "E:\\NPKI\\yessign\\USER\\cn=hong,ou=personal4IB,o=yessign,c=KR\\";
  machine.PutFile(onE + "signCert.der", std::string(pki.hong.der.begin(), pki.hong.der.end()));
  machine.PutFile(onE + "signPri.key", std::string(pki.keyAes.begin(), pki.keyAes.end()));
}

// What the signing dialog (its title `title`, `options` its location options)
// gave back while `script`, on a thread of its own, played the person once
// the dialog showed; a dialog still open when the script stops is cancelled.
// `stopped` is what went wrong, empty when everything went as expected.
struct SignRun {
  int result = 0, location = 0;
  CertKeyDerData* record = nullptr;
  std::string stopped;
  SignRun() = default;
  SignRun(const SignRun&) = delete;
  SignRun& operator=(const SignRun&) = delete;
  ~SignRun() {
    if (record) ZRQV_FreeCertKeyDerData(record);
  }
};

void RunSignDialog(SignRun& run, WORD language, int options, const std::string& title,
                   const std::function<std::string(HWND)>& script) {
  std::thread person([&] {
    if (Xdo({"search", "--sync", "--onlyvisible", "--name", "^" + plat::AnsiToUtf8(title) + "$"}).empty())
      run.stopped = "the dialog never showed";
    else run.stopped = script(FindWindowA(nullptr, title.c_str()));
    if (HWND dlg = FindWindowA(nullptr, title.c_str())) PostMessageA(dlg, WM_COMMAND, MAKEWPARAM(1017, BN_CLICKED), 0);
  });
  char csp[256] = "";
  run.result = ZRGUI_Select_Cert_SignEx(language, 0, "", nullptr, nullptr, nullptr, 0, 0, 3, 3, nullptr, nullptr,
                                        nullptr, csp, &run.record, nullptr, &run.location, 0, nullptr, options, nullptr,
                                        nullptr, "", nullptr, nullptr, nullptr, nullptr, 1, nullptr, 1, 1, 1);
  person.join();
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
  // With a drive E: the certificate is on it, beside a drive F: with an
  // empty certificate folder, else on the hard disk and no drive holds one.
  if (c.driveE) {
    PutHongOnE(machine, pki);
    machine.SetDrive('F', plat::DriveType::Removable);
    std::filesystem::create_directories(machine.Host("F:\\NPKI"));
  } else {
    ASSERT_EQ(nimui::test::PutHardCert(), "");
  }
  const size_t onHard = c.driveE ? 0 : 1, onDrive = c.driveE ? 1 : 0;
  // The arrow first: its menu's choice is the drive the radio and the
  // picture take after it (with two drives and none chosen they would ask).
  const MediumClick clicks[] = {
      {3214, 3049, true},   // the removable disk's arrow: a menu of the drives holding certificates (E: and F:)
      {3020, 3048, false},  // the hard disk's picture
      {3049, 3049, true},   // the removable disk's radio
      {3048, 3048, false},  // the hard disk's radio
      {3021, 3049, true},   // the removable disk's picture
  };
  ZRQV_SetLanguage(c.language);
  const std::string title = Text(c.language, 1230), notice = Text(c.language, 20127);
  ASSERT_FALSE(title.empty());
  SignRun run;
  RunSignDialog(run, c.language, 0, title, [&](HWND dlg) -> std::string {
    HWND list = GetDlgItem(dlg, 3024);
    auto rows = [&] { return size_t(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0)); };
    if (!nimbra::test::WaitUntil([&] { return rows() == onHard; }, kHang)) return "the hard disk never listed";
    // The pointer resting on a picture shows the medium's tooltip.
    RECT pic;
    GetWindowRect(GetDlgItem(dlg, 3020), &pic);
    Xdo({"mousemove", "--sync", std::to_string(Middle(pic).x), std::to_string(Middle(pic).y)});
    if (!nimbra::test::WaitUntil(
            [&] {
              HWND tip = FindWindowA(TOOLTIPS_CLASSA, nullptr);
              return tip && IsWindowVisible(tip);
            },
            kHang))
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
        const int item = ItemNaming(menu, "E:");
        if (item < 0) return at + ": no E: in the menu";
        // The popup's window exists a moment before its items are laid out
        // and it is on the screen: a click before then lands on the dialog.
        if (!nimbra::test::WaitUntil(
                [&] { return GetMenuItemRect(0, menu, UINT(item), &r) && nimbra::test::ScreenDiffers(popup) == 0; }, kHang))
          return at + ": the menu never showed";
        ClickAt(Middle(r));
      }
      // Without a drive the removable disk asks for one, whichever control
      // reached it; the person cancels.
      if (k.onDrive && !c.driveE) {
        HWND box = 0;
        if (!nimbra::test::WaitUntil(
                [&] {
                  box = GetForegroundWindow();
                  return box && box != dlg && GetDlgItem(box, IDCANCEL);
                },
                kHang))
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
      // The caption under the removable disk's picture names the drive in
      // use, and only while the removable disk is the medium: E:, and none
      // without a drive.
      const bool named = k.checked == 3049 && c.driveE;
      std::string caption;
      if (!nimbra::test::WaitUntil(
              [&] {
                char text[128] = "";
                GetDlgItemTextA(dlg, 3233, text, sizeof text);
                caption = text;
                return named ? caption.rfind(Text(c.language, 1439) + " (", 0) == 0 &&
                                   (!c.driveE || caption.find("(E:)") != std::string::npos)
                             : caption == Text(c.language, 1155);
              },
              kHang))
        return at + ": the removable disk's caption reads \"" + caption + "\"";
    }
    return "";
  });
  EXPECT_EQ(run.stopped, "") << "notice text: " << notice;
}

INSTANTIATE_TEST_SUITE_P(Machines, MediaOnScreen,
                         ::testing::Values(MediaCase{"KoreanWithDriveE", 1042, true},
                                           MediaCase{"KoreanWithoutDrive", 1042, false},
                                           MediaCase{"EnglishWithDriveE", 1033, true},
                                           MediaCase{"EnglishWithoutDrive", 1033, false}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace

namespace {

// A machine root in one language with its code page, as a person's Korean or
// English Windows is.
struct RootCase {
  const char* what;
  WORD language;
  DWORD codepage;
};

nimbra::test::MachineSpec SpecFor(const RootCase& c) {
  return {.os = nimbra::test::MachineSpec::Os::Win7,
          .integrity = plat::kIntegrityHigh,
          .language = c.language,
          .codepage = c.codepage};
}

// What a person sees of the signing dialog, read from the person's thread.
struct Seen {
  HWND dlg;
  bool Checked(int id) const { return SendDlgItemMessageA(dlg, id, BM_GETCHECK, 0, 0) == BST_CHECKED; }
  bool Focused(int id) const { return (SendDlgItemMessageA(dlg, id, BM_GETSTATE, 0, 0) & BST_FOCUS) != 0; }
  size_t Rows() const { return size_t(SendMessageA(GetDlgItem(dlg, 3024), LVM_GETITEMCOUNT, 0, 0)); }
  std::string Status() const {
    char text[1024] = "";
    GetDlgItemTextA(dlg, 3015, text, sizeof text);
    return text;
  }
  // Each caption under a location picture reads as its picture: grey under
  // a grey picture (a medium the dialog does not offer), black under one
  // that takes a click; "" when they all do, else which do not.
  std::string CaptionsAsPictures() const {
    std::string wrong;
    const int grey = Darkness(GetSysColor(COLOR_GRAYTEXT));
    static const int kUnder[][2] = {{3232, 3020}, {3233, 3021}, {3234, 3022}, {3235, 3169}, {3236, 3171}};
    for (const auto [caption, picture] : kUnder) {
      const bool offered = IsWindowEnabled(GetDlgItem(dlg, picture));
      const int darkest = Darkest(GetDlgItem(dlg, caption));
      if (offered ? darkest >= 0x40 : darkest < grey - 8)
        wrong += " " + std::to_string(caption) + (offered ? " not black" : " not grey") + " (" + std::to_string(darkest) + ")";
    }
    return wrong;
  }
  static int Darkness(COLORREF c) { return (GetRValue(c) + GetGValue(c) + GetBValue(c)) / 3; }
  // The darkest pixel a window shows (of its text, for a caption).
  static int Darkest(HWND h) {
    RECT r{};
    GetClientRect(h, &r);
    HDC dc = GetDC(h);
    int darkest = 0xFF;
    for (int y = 0; y < r.bottom; ++y)
      for (int x = 0; x < r.right; ++x) darkest = std::min(darkest, Darkness(GetPixel(dc, x, y)));
    ReleaseDC(h, dc);
    return darkest;
  }
  // A box in front of the dialog.
  HWND Box() const {
    HWND front = GetForegroundWindow();
    return front && front != dlg && (GetDlgItem(front, IDOK) || GetDlgItem(front, IDCANCEL)) ? front : 0;
  }
  // The medium the person sees: the ticked radio, the status line and the rows.
  std::string Medium(int radio, int status, size_t rows, WORD language) const {
    std::string wrong;
    for (int id : {3048, 3049, 3050, 3170, 3172, 1018})
      if (Checked(id) != (id == radio) && GetDlgItem(dlg, id)) wrong += " radio " + std::to_string(id);
    if (Status() != Text(language, status)) wrong += " status \"" + Status() + "\"";
    if (Rows() != rows) wrong += " " + std::to_string(Rows()) + " rows";
    return wrong;
  }
};

class MediumOnScreen : public ::testing::TestWithParam<RootCase> {};

// The signing dialog offering every medium on a root of the case's language,
// hong's certificate on drive E: only (the hard disk lists nothing): `script`
// plays the person once the dialog shows the hard disk.
void RunWithHongOnE(const RootCase& c, SignRun& run, const std::function<std::string(const Seen&)>& script) {
  ASSERT_TRUE(nimbra::test::GtkDisplay::Serve("1024x768x24")) << "Xvfb did not start";
  nimbra::test::ScopedEnv present("NIMBRA_PRESENT", "1");
  nimbra::test::ScratchMachine machine{SpecFor(c)};
  const nimui::test::HardPki& pki = nimui::test::GetHardPki();
  ASSERT_EQ(pki.error, "");
  PutHongOnE(machine, pki);
  ZRQV_SetLanguage(c.language);
  RunSignDialog(run, c.language, 0, Text(c.language, 1230), [&](HWND dlg) -> std::string {
    const Seen s{dlg};
    if (!nimbra::test::WaitUntil([&] { return s.Medium(3048, 1241, 0, c.language).empty(); }, kHang))
      return "it did not open on the hard disk:" + s.Medium(3048, 1241, 0, c.language);
    return script(s);
  });
}

// The keyboard as a person uses it: Tab from the password field goes round to
// the location radios onto the ticked one; the arrow keys move the focus
// among them and switch nothing (no notice, the tick, the list and the status
// line stay with the medium in force); Enter on the removable disk's radio
// runs its arrow, the drive is picked from the menu by its keys, and the
// certificate signed with is the one listed, from the medium ticked.
TEST_P(MediumOnScreen, TabTheArrowsAndEnterSwitchTheMediumAsAClickDoes) {
  const RootCase& c = GetParam();
  SignRun run;
  RunWithHongOnE(c, run, [&](const Seen& s) -> std::string {
    // From the password field: OK, Cancel, then round to the ticked radio.
    for (int next : {1007, 1017, 3048}) {
      Xdo({"key", "Tab"});
      if (!nimbra::test::WaitUntil([&] { return s.Focused(next); }, kHang))
        return "Tab did not reach " + std::to_string(next);
    }
    const struct {
      const char* key;
      int focus;
    } moves[] = {{"Right", 3049}, {"Right", 3050}, {"Left", 3049}};
    for (const auto& m : moves) {
      Xdo({"key", m.key});
      if (!nimbra::test::WaitUntil([&] { return s.Focused(m.focus) || s.Box(); }, kHang))
        return std::string(m.key) + " did not reach " + std::to_string(m.focus);
      if (s.Box()) return std::string(m.key) + " onto " + std::to_string(m.focus) + " opened a box";
      if (const std::string wrong = s.Medium(3048, 1241, 0, c.language); !wrong.empty())
        return std::string(m.key) + " onto " + std::to_string(m.focus) + " changed the medium:" + wrong;
    }
    // Enter on the removable disk's radio: the drives (E: among the
    // machine's others), E: chosen with the arrow keys and Enter.
    Xdo({"key", "Return"});
    HWND popup = 0;
    if (!nimbra::test::WaitUntil([&] { return (popup = FindWindowA("#32768", nullptr)) != 0 || s.Rows() == 1; }, kHang))
      return "Enter on the removable disk's radio offered no drive";
    if (popup) {
      HMENU menu = HMENU(SendMessageA(popup, MN_GETHMENU, 0, 0));
      const int item = ItemNaming(menu, "E:");
      if (item < 0) return "no E: in the drive menu";
      // Keys reach the menu once it is on the screen.
      if (!nimbra::test::WaitUntil([&] { return nimbra::test::ScreenDiffers(popup) == 0; }, kHang))
        return "the drive menu never showed";
      for (int i = 0; i <= item; ++i) Xdo({"key", "Down"});
      Xdo({"key", "Return"});
    }
    if (!nimbra::test::WaitUntil([&] { return s.Medium(3049, 1242, 1, c.language).empty(); }, kHang))
      return "E: was not listed:" + s.Medium(3049, 1242, 1, c.language);
    // The focus is back in the password field: the password and Enter sign.
    Xdo({"type", "--delay", "30", kPass});
    if (!nimbra::test::WaitUntil(
            [&] { return GetWindowTextLengthA(GetDlgItem(s.dlg, 3013)) == int(std::strlen(kPass)); }, kHang))
      return "the password did not reach its field";
    Xdo({"key", "Return"});
    if (!nimbra::test::WaitUntil([&] { return !IsWindow(s.dlg); }, kHang)) return "Enter did not sign";
    return "";
  });
  EXPECT_EQ(run.stopped, "");
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.location, 1) << "the medium ticked is the medium signed with";
  ASSERT_NE(run.record, nullptr);
  EXPECT_EQ(Bytes(run.record->pCert, run.record->pCert + run.record->nCertLen), nimui::test::GetHardPki().hong.der);
}

// The keyboard onto the pictures: Tab from the password field goes round
// (OK, Cancel, the ticked radio) to the hard disk's and the removable disk's
// pictures, and each stop shows on the screen that it has the focus; Enter
// on the removable disk's picture does what its click does (E: is listed),
// not what OK does (no box asks for the password).
TEST_P(MediumOnScreen, TabShowsTheFocusOnEachStopAndEnterOnAPictureActsAsItsClick) {
  const RootCase& c = GetParam();
  SignRun run;
  RunWithHongOnE(c, run, [&](const Seen& s) -> std::string {
    auto pixels = [&](int id) { return nimbra::test::ClientPixels(GetDlgItem(s.dlg, id)); };
    for (int next : {1007, 1017, 3048, 3020, 3021}) {
      const std::vector<COLORREF> before = pixels(next);
      Xdo({"key", "Tab"});
      if (!nimbra::test::WaitUntil([&] { return s.Focused(next); }, kHang))
        return "Tab did not reach " + std::to_string(next);
      if (!nimbra::test::WaitUntil(
              [&] { return pixels(next) != before && nimbra::test::ScreenDiffers(s.dlg) == 0; }, kHang))
        return std::to_string(next) + " holds the focus and the screen shows nothing of it";
    }
    Xdo({"key", "Return"});
    if (!nimbra::test::WaitUntil([&] { return s.Medium(3049, 1242, 1, c.language).empty() || s.Box(); }, kHang))
      return "Enter on the removable disk's picture did nothing:" + s.Medium(3049, 1242, 1, c.language);
    if (s.Box()) return "Enter on the removable disk's picture opened a box, as OK does";
    return "";
  });
  EXPECT_EQ(run.stopped, "");
  EXPECT_EQ(run.result, -1);
}

// Clicks as the person clicked, on the wider template (with cloud signing):
// after each switch, a medium that cannot be used, and a cancelled "insert a
// disk" notice, the tick, the status line and the list name the medium in
// force, and cancelling the dialog gives that medium back.
TEST_P(MediumOnScreen, TheStatusLineAndTheListFollowTheTickAfterEachClick) {
  const RootCase& c = GetParam();
  ASSERT_TRUE(nimbra::test::GtkDisplay::Serve("1024x768x24")) << "Xvfb did not start";
  nimbra::test::ScopedEnv present("NIMBRA_PRESENT", "1");
  nimbra::test::ScratchMachine machine{SpecFor(c)};
  ASSERT_EQ(nimui::test::PutHardCert(), "");
  ZRQV_SetLanguage(c.language);
  const std::string title = Text(c.language, 1230);
  enum Answer { kNone, kOk, kCancel };
  const struct {
    int control;
    Answer box;  // the box the click opens and the person's answer
    int radio, status;
    size_t rows;
  } clicks[] = {
      {3050, kOk, 3048, 1241, 1},      // no storage token can be used
      {1018, kOk, 3048, 1241, 1},      // the cloud module is not installed
      {3049, kCancel, 3049, 1242, 0},  // "insert a disk", cancelled
      {3050, kOk, 3049, 1242, 0},     {1018, kOk, 3049, 1242, 0},
      {3048, kNone, 3048, 1241, 1},   {3049, kCancel, 3049, 1242, 0},
  };
  SignRun run;
  RunSignDialog(run, c.language, 0x8030, title, [&](HWND dlg) -> std::string {
    const Seen s{dlg};
    if (!nimbra::test::WaitUntil([&] { return s.Medium(3048, 1241, 1, c.language).empty(); }, kHang))
      return "it did not open on the hard disk:" + s.Medium(3048, 1241, 1, c.language);
    // The media 0x8030 leaves out (the tokens and the phone) grey, pictures and
    // captions alike. Each caption is a window of its own that paints after
    // the dialog's status line is set, so its pixels are waited for too.
    std::string wrong;
    if (!nimbra::test::WaitUntil([&] { return (wrong = s.CaptionsAsPictures()).empty(); }, kHang))
      return "captions:" + wrong;
    int n = 0;
    for (const auto& k : clicks) {
      const std::string at = "click " + std::to_string(++n) + " on " + std::to_string(k.control);
      RECT r;
      GetWindowRect(GetDlgItem(s.dlg, k.control), &r);
      ClickAt(Middle(r));
      if (k.box != kNone) {
        HWND box = 0;
        if (!nimbra::test::WaitUntil([&] { return (box = s.Box()) != 0; }, kHang)) return at + ": no box";
        char caption[256] = "";
        GetWindowTextA(box, caption, sizeof caption);
        if (Xdo({"search", "--sync", "--onlyvisible", "--name", "^" + plat::AnsiToUtf8(caption) + "$"}).empty())
          return at + ": the box never showed";
        GetWindowRect(GetDlgItem(box, k.box == kOk ? IDOK : IDCANCEL), &r);
        ClickAt(Middle(r));
        if (!nimbra::test::WaitUntil([&] { return !IsWindow(box); }, kHang)) return at + ": the box stayed";
      }
      if (!nimbra::test::WaitUntil([&] { return s.Medium(k.radio, k.status, k.rows, c.language).empty(); }, kHang))
        return at + ":" + s.Medium(k.radio, k.status, k.rows, c.language);
    }
    PostMessageA(s.dlg, WM_COMMAND, MAKEWPARAM(1017, BN_CLICKED), 0);
    return "";
  });
  EXPECT_EQ(run.stopped, "");
  EXPECT_EQ(run.result, -1);
  EXPECT_EQ(run.location, 1) << "the medium in force when cancelled: the removable disk, without a drive";
}

INSTANTIATE_TEST_SUITE_P(Roots, MediumOnScreen,
                         ::testing::Values(RootCase{"Korean", 1042, 949}, RootCase{"English", 1033, 1252}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
