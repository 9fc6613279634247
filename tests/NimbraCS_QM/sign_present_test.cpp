// QV_SignDataEx as a person uses it: the real sign dialog through the
// presenter under a private X server; the password typed and OK clicked with
// xdotool, and the page's signature checked by openssl.
#include <OskelPKIX_QM.h>
#include <plat/comctl.h>
#include <plat/module.h>
#include <plat/user.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "child_process.h"
#include "gtk_display.h"
#include "languages.h"
#include "sign_fixture.h"
#include "xdotool.h"

namespace {

using namespace signtest;
using namespace std::chrono_literals;
constexpr auto kHang = 120s;  // bounds a hang only; every wait is for an event
using nimbra::test::kEnglish;
constexpr int kSignTitle = 1230, kCertList = 3024, kPassword = 3013, kDialogOk = 1007, kDialogCancel = 1017;

using nimbra::test::Xdo;

void ClickOn(HWND item) {
  RECT r{};
  GetWindowRect(item, &r);
  nimbra::test::xdo::ClickAt((r.left + r.right) / 2, (r.top + r.bottom) / 2);
}

class SignOnScreen : public SignFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nimbra::test::GtkDisplay::Serve("1024x768x24")) << "Xvfb did not start";
    SignFixture::SetUp();
    Env("NIMBRA_PRESENT", "1");
    ZRQV_SetLanguage(kEnglish);
    fs::create_symlink(nimbra::test::BuildLibDir() / "libNimbraUI_QM.so",
                       machine_.Host(std::string(kActiveX) + "libNimbraUI_QM.so"));
    ui_ = LoadLibraryA((std::string(kActiveX) + "NimbraUI_QM.dll").c_str());
    ASSERT_NE(0u, ui_);
    StoreOnHardDisk(signer_);
  }
  void TearDown() override {
    if (ui_) FreeLibrary(ui_);
    SignFixture::TearDown();
  }
  HMODULE ui_ = 0;
};

TEST_F(SignOnScreen, APersonTypesThePasswordAndThePageGetsTheSignature) {
  char title[1024] = "";
  ZRQV_LoadString(kEnglish, 0, kSignTitle, 0, title, sizeof title);
  ASSERT_NE(0, title[0]);
  std::thread person([&] {
    EXPECT_FALSE(Xdo({"search", "--sync", "--onlyvisible", "--name", std::string("^") + title + "$"}).empty())
        << "no window titled " << title;
    HWND dlg = FindWindowA(nullptr, title);
    ASSERT_NE(dlg, 0u);
    HWND list = GetDlgItem(dlg, kCertList);
    EXPECT_TRUE(nimbra::test::WaitUntil([&] { return SendMessageA(list, LVM_GETITEMCOUNT, 0, 0) == 1; }, kHang));
    ClickOn(GetDlgItem(dlg, kPassword));
    Xdo({"type", "--delay", "30", kPass});
    EXPECT_TRUE(nimbra::test::WaitUntil(
        [&] { return GetWindowTextLengthA(GetDlgItem(dlg, kPassword)) == int(std::strlen(kPass)); }, kHang));
    ClickOn(GetDlgItem(dlg, kDialogOk));
    // Should a click not land, the dialog is cancelled so that the test ends.
    if (!nimbra::test::WaitUntil([&] { return !IsWindow(dlg); }, kHang))
      PostMessageA(dlg, WM_COMMAND, MAKEWPARAM(kDialogCancel, BN_CLICKED), 0);
  });
  const std::string text = "pay 10 to 42";
  blocktest::Out out;
  const int rc = QV_SignDataEx(s_.get(), gate_.c_str(), "", "", 0, reinterpret_cast<const unsigned char*>(text.data()),
                               int(text.size()), "", 0x100, "", 3, nullptr, nullptr, &out.p, &out.n);
  person.join();
  ASSERT_EQ(0, rc) << ErrMsg();
  EXPECT_EQ(text, CmsVerify(Unbase64(std::string(out.p, size_t(out.n)), dir_.path())));
}

}  // namespace
