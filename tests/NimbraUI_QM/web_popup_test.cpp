// The PKCS#11 provider choice over a test npki_pkcs11.cnf through the test
// operator, and the web popup's text: what opens, where, and what is refused.
#include <NimbraUI_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/fs.h>
#include <plat/test_operator.h>
#include <plat/user.h>

#include <cstring>
#include <string>

#include "golden.h"
#include "languages.h"
#include "machine_fixture.h"
#include "web_popup_text.h"

using plat::testop::Operator;
using plat::testop::Win;

namespace {

using nimbra::test::kEnglish;
// Resource numbers by which the operator finds the dialog, its provider list and its status text.
constexpr int kDialog = 5023, kList = 3206, kStatus = 3165;

// Expected texts come from the product's own English string table, so a reworded string does not
// break the tests. The buffer starts empty, so a load that writes nothing yields "".
std::string T(int id) {
  char buf[1024] = "";
  ZRQV_LoadString(kEnglish, 0, id, 0, buf, sizeof buf);
  return buf;
}

// Each test gets its own scratch machine with two configured providers and an operator that plays
// the user. Members are destroyed in reverse order after the destructor body, so the provider list
// is freed while the machine still exists.
class ProviderDialog : public ::testing::Test {
 protected:
  ProviderDialog() {
    ZRQV_SetLanguage(kEnglish);
    char system[MAX_PATH] = "";
    GetSystemDirectoryA(system, sizeof system);
    // The file has to be in place before the enumeration below reads it. Soft leaves out
    // SignatureToken and Programs, while Bank fills every key, so the Bank row can check all five
    // columns.
    machine.PutFile(std::string(system) + "\\npki_pkcs11.cnf",
                    "[PKCS#11.Driver]\r\nDriver=Soft Bank\r\n"
                    "[Soft]\r\nInfo=Soft token\r\nName=C:\\Program Files\\Soft\\softhsm2.dll\r\n"
                    "[Bank]\r\nInfo=Bank token\r\nName=C:\\Bank\\bank11.dll\r\nSignatureToken=BankSign\r\n"
                    "Programs=C:\\Bank\\setup.exe\r\n");
    // An ASSERT cannot be used in a constructor, so a failed enumeration is recorded here and the
    // test body still runs.
    EXPECT_EQ(KTO_PKCS11_EnumProvider(&providers), 0);
  }
  ~ProviderDialog() override { KTO_PKCS11_FreeProvider(providers); }
  nimbra::test::ScratchMachine machine;
  KTO_PKCS11_PROVIDER* providers = nullptr;
  Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
};

TEST_F(ProviderDialog, ListsEveryProviderAndOkCopiesTheChosenRow) {
  // The handler is registered before the call that opens the dialog. An ASSERT inside the lambda
  // leaves only the lambda, so a wrong row count would also skip the clicks at its end.
  op.OnDialog(kDialog, [&](Win& w) {
    EXPECT_EQ(w.Caption(), T(1344));
    EXPECT_EQ(w.Text(kStatus), T(10116));
    auto list = w.ReadList(kList);
    ASSERT_EQ(list.rows.size(), 2u);
    // Only the description column has a width. The other four are zero wide and carry the rest of
    // the provider's data with the row.
    EXPECT_EQ(list.widths, (std::vector<int>{350, 0, 0, 0, 0}));
    EXPECT_EQ(list.selected, 0);
    EXPECT_EQ(list.rows[1].cells,
              (std::vector<std::string>{"Bank token", "C:\\Bank\\bank11.dll", "Bank", "BankSign", "C:\\Bank\\setup.exe"}));
    // Row 0 is selected on opening, so choosing row 1 proves that OK copies the chosen row and not
    // the default one.
    w.ClickRow(kList, 1);
    w.Click(IDOK);
  });
  KTO_PKCS11_PROVIDER_INFO out{};
  ASSERT_EQ(ZRGUI_SelectPKCS11Prov(0, providers, &out), 0);
  EXPECT_STREQ(out.szInfo, "Bank token");
  EXPECT_STREQ(out.szName, "C:\\Bank\\bank11.dll");
  EXPECT_STREQ(out.szSection, "Bank");
  EXPECT_STREQ(out.szSignatureToken, "BankSign");
  EXPECT_STREQ(out.szPrograms, "C:\\Bank\\setup.exe");

  // Activating a row (double click) is OK on it.
  op.OnDialog(kDialog, [&](Win& w) { w.DoubleClickRow(kList, 0); });
  // The structure still holds the Bank values from the first call, so "Soft" can only come from
  // this one.
  ASSERT_EQ(ZRGUI_SelectPKCS11Prov(0, providers, &out), 0);
  EXPECT_STREQ(out.szSection, "Soft");
}

TEST_F(ProviderDialog, CancelAndMissingArgumentsAnswerMinusOne) {
  op.OnDialog(kDialog, [&](Win& w) { w.Click(IDCANCEL); });
  KTO_PKCS11_PROVIDER_INFO out{};
  // A marker text, unlike a zeroed structure, shows that cancelling leaves the caller's data
  // untouched.
  std::strcpy(out.szInfo, "as before");
  EXPECT_EQ(ZRGUI_SelectPKCS11Prov(0, providers, &out), -1);
  EXPECT_STREQ(out.szInfo, "as before");
  EXPECT_EQ(ZRGUI_SelectPKCS11Prov(0, nullptr, &out), -1);
  EXPECT_EQ(ZRGUI_SelectPKCS11Prov(0, providers, nullptr), -1);
}

TEST_F(ProviderDialog, FailedDriverInstallWarnsAndTheDialogStays) {
  // The warning comes up and is answered while the install click is still being handled, so its
  // answer has to be arranged first.
  op.OnAnyBox([](Win& w) { w.Click(IDOK); });
  op.OnDialog(kDialog, [&](Win& w) {
    w.Click(3);  // no token attached: the install finds nothing to install
    ASSERT_TRUE(IsWindow(w.hwnd));
    ASSERT_EQ(op.MessageBoxes().size(), 1u);
    EXPECT_EQ(op.MessageBoxes()[0].text, T(10165));
    EXPECT_EQ(op.MessageBoxes()[0].caption, T(1424));
    EXPECT_EQ(w.ReadList(kList).rows.size(), 2u);
    // The dialog outlived the failed install, so the -1 below comes from this cancel.
    w.Click(IDCANCEL);
  });
  KTO_PKCS11_PROVIDER_INFO out{};
  EXPECT_EQ(ZRGUI_SelectPKCS11Prov(0, providers, &out), -1);
}

TEST_F(ProviderDialog, LooksAsKeptInKorean) {
  // The fixture chose English, so the switch must precede the opening of the dialog that is
  // compared with the kept picture.
  ZRQV_SetLanguage(1042);
  nimbra::test::TempDir scratch;
  op.OnDialog(kDialog, [&](Win& w) {
    nimui::test::ExpectLooksAsKept(w, scratch.path(), "provider_5023.png");
    w.Click(IDCANCEL);
  });
  KTO_PKCS11_PROVIDER_INFO out{};
  EXPECT_EQ(ZRGUI_SelectPKCS11Prov(0, providers, &out), -1);
}

TEST(WebPopupText, FindsUrlAndGeometryAndRefusesWhatMustNotOpen) {
  // Sizes are cut to this area first, then the position is pulled back until the window fits.
  // WIDTH=5000 becomes 1024, which leaves only LEFT=0; WIDTH=300 with LEFT=900 would end at 1200,
  // so left becomes 1024 - 300 = 724.
  const nimui::WorkArea area{0, 0, 1024, 740};
  struct Case {
    const char* text;
    bool opens;
    // Compared only when the text opens; refused rows carry zeros as filler.
    int left, top, width, height;
  } cases[] = {
      {"https://a.example/i|x|WIDTH=400,HEIGHT=300,LEFT=10,TOP=20", true, 10, 20, 400, 300},
      {"http://a.example/i|x|width=400, height=300 ,top=5", true, 0, 5, 400, 300},
      {"HTTPS://a.example/i|WIDTH=300|HEIGHT=200", true, 0, 0, 300, 200},  // an item inside the second field
      {"https://a.example/i|x|", true, 0, 0, 0, 0},                       // no geometry: the browser's size
      {"https://a.example/i|x|WIDTH=5000,HEIGHT=9999,LEFT=900,TOP=700", true, 0, 0, 1024, 740},
      {"https://a.example/i|x|WIDTH=300,LEFT=900,TOP=-5", true, 724, 0, 300, 0},
      {"https://a.example/i|x|WIDTH=abc,HEIGHT=1234567", true, 0, 0, 0, 0},
      {"https://a.example/i", false, 0, 0, 0, 0},            // no "|"
      {"https://a.example/i|x", false, 0, 0, 0, 0},          // no second "|": no second field
      {"https://a.example/i||WIDTH=1", false, 0, 0, 0, 0},   // empty second field
      {"|x|WIDTH=1", false, 0, 0, 0, 0},                     // empty URL
      {"file:///etc/passwd|x|", false, 0, 0, 0, 0},
      {"C:\\Windows\\calc.exe|x|", false, 0, 0, 0, 0},
      {"javascript:alert(1)|x|", false, 0, 0, 0, 0},
      {"https://a.example/i --flag|x|", false, 0, 0, 0, 0},  // a blank
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = nimui::ParseWebPopup(c.text, area);
    ASSERT_EQ(p.has_value(), c.opens);
    if (!p) continue;
    EXPECT_EQ(p->left, c.left);
    EXPECT_EQ(p->top, c.top);
    EXPECT_EQ(p->width, c.width);
    EXPECT_EQ(p->height, c.height);
  }
}

// The same refusals seen through the exported call: no separator, a scheme other than http or
// https, an empty URL and a null text each answer -1.
TEST(WebPopup, RefusedTextsOpenNothing) {
  nimbra::test::ScratchMachine machine;
  for (const char* text : {"https://a.example/i", "ftp://a.example/|x|", "|x|"}) EXPECT_EQ(CreateWebPopup(text), -1);
  EXPECT_EQ(CreateWebPopup(nullptr), -1);
}

}  // namespace
