// The signing fixture over the real dialogs library instead of its double:
// the build's library in the product folder, held loaded as a browser holds
// it, the test operator answering its windows, message boxes collected and
// closed, and the signer's key on the hard disk under kPass.
#pragma once
#include <plat/module.h>
#include <plat/test_operator.h>
#include <plat/user.h>

#include <string>
#include <vector>

#include "languages.h"
#include "sign_fixture.h"
#include "seen_texts.h"

namespace signtest {

using plat::testop::Operator;
using plat::testop::Win;

using nimbra::test::kEnglish;
// Templates and controls of the dialogs the signing exports bring up.
inline constexpr int kSignInfo = 3087, kSignInfoText = 3060, kSignAddInfo = 3104, kSignDialog = 3016,
                     kCertList = 3024, kPassword = 3013, kDialogOk = 1007, kDialogCancel = 1017;
// The box each wrong password in the sign dialog brings (English).
inline constexpr char kWrongPasswordBox[] = "The password does not open the private key.";

class RealDialogs : public SignFixture {
 protected:
  Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
  HMODULE ui_ = 0;
  ::nimbra::test::SeenTexts boxes_;

  void SetUp() override {
    SignFixture::SetUp();
    ZRQV_SetLanguage(kEnglish);
    ui_ = PlaceRealDialogs();
    ASSERT_NE(0u, ui_);
    StoreOnHardDisk(signer_);
    op.On([](Win& w) { return w.IsMessageBox(); },
          [this](Win& w) {
            boxes_.push_back(w.MessageText());
            w.Click(IDOK);
          },
          0)
        .Optional("records every box for the cases to check");
  }
  void TearDown() override {
    if (ui_) FreeLibrary(ui_);
    SignFixture::TearDown();
  }
  // The sign dialog must not open (the call ends before it, e.g. with no
  // medium to offer): one that opens fails the case and is cancelled.
  void RefuseSignDialog() {
    op.OnDialog(
          kSignDialog,
          [](Win& w) {
            ADD_FAILURE() << "the sign dialog opened";
            w.Click(kDialogCancel);
          },
          0)
        .Optional("it must not open: its handler fails the case");
  }
  // The sign dialog: the password typed and OK pressed.
  void EnterPassword(const char* password = kPass) {
    op.OnDialog(kSignDialog, [password](Win& w) {
      w.Type(kPassword, password);
      w.Click(kDialogOk);
    });
  }
  // The row of the certificate list whose cells hold text, -1 when none does.
  static int RowOf(Win& w, const std::string& text) {
    const auto rows = w.ReadList(kCertList).rows;
    for (size_t i = 0; i < rows.size(); ++i)
      for (const auto& cell : rows[i].cells)
        if (cell.find(text) != std::string::npos) return int(i);
    return -1;
  }
};

}  // namespace signtest
