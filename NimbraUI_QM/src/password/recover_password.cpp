// The recovered-certificate password dialog: the card key's old password and
// a new one that must pass the length and the password rule and be typed twice.
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/secure.h>
#include <plat/text.h>
#include <plat/user.h>

#include <cstring>
#include <span>
#include <string>

#include "dialog_helpers.h"
#include "frame.h"
#include "password_rule.h"
#include "recover_dialog.h"

namespace nimui {
namespace {

// Asks for the old and the new password in a modal box and hands both back once all checks pass.
// GetRecoverPasswords keeps a Request on its stack and passes its address to the box, where
// WM_INITDIALOG stores it for later messages. On OK the three fields are read and tested; a
// refusal shows its message, clears fields and leaves the box open. The caller's buffers are
// written just before the box ends, so a cancel leaves them untouched.
constexpr int kFields[] = {kRecoverOld, kRecoverNew, kRecoverRepeat};
// Passed in place of the process-wide RepeatLevel(), while the level itself still comes from
// PasswordLevel().
constexpr int kRepeatLevel = 4;

struct Request {
  char* oldOut;
  char* newOut;
  // Stays 0 unless the keystroke module runs when the dialog opens.
  int keyStrokeOption;
};

void StartKeyStroke(HWND dialog) {
  // The 3 is the number of field ids that follow and must change with them.
  InitSecKeyStroke(dialog, 3, kRecoverOld, kRecoverNew, kRecoverRepeat);
}

// A field's text: through secure keystroke when it runs (at most 127).
void ReadField(HWND dialog, int id, char* out, int size) {
  HWND field = GetDlgItem(dialog, id);
  if (KeyStrokeModule()) GetSecPassword(field, out, size - 1);
  else GetWindowTextA(field, out, size);
  // Guarantees a terminator whichever way the text was read.
  out[size - 1] = 0;
}

struct Fields {
  plat::SecretBuffer<128> old, fresh, repeat;
};

void RecoverPasswordRefuse(HWND dialog, const Request& r, int text, int caption, bool emptyCase) {
  MessageBoxA(dialog, UiText(text).c_str(), UiText(caption).c_str(), MB_OK | MB_ICONWARNING | MB_SYSTEMMODAL);
  // With option 4 the keystroke session is restarted, release before start, and all three fields
  // are emptied. Otherwise the old password stays and only the new pair has to be typed again.
  if (r.keyStrokeOption == 4 && KeyStrokeModule()) {
    ReleaseSecKeyStroke();
    StartKeyStroke(dialog);
    for (int id : kFields) SetDlgItemTextA(dialog, id, "");
    SetFocus(GetDlgItem(dialog, kRecoverOld));
    return;
  }
  SetDlgItemTextA(dialog, kRecoverNew, "");
  SetDlgItemTextA(dialog, kRecoverRepeat, "");
  SetFocus(GetDlgItem(dialog, emptyCase ? kRecoverOld : kRecoverNew));
}

void RecoverPasswordOk(HWND dialog, const Request& r) {
  Fields f;
  ReadField(dialog, kRecoverOld, f.old.data(), f.old.size());
  ReadField(dialog, kRecoverNew, f.fresh.data(), f.fresh.size());
  ReadField(dialog, kRecoverRepeat, f.repeat.data(), f.repeat.size());
  // The order decides the message: "abc" repeated as "abd" is refused for its length (10067), not
  // for the mismatch (10064).
  if (f.old.empty() || f.fresh.empty()) return RecoverPasswordRefuse(dialog, r, 10062, 1369, true);
  if (const int text = RecoverPasswordRefusal(f.fresh.data())) return RecoverPasswordRefuse(dialog, r, text, 1216, false);
  if (std::strcmp(f.fresh.data(), f.repeat.data()) != 0) return RecoverPasswordRefuse(dialog, r, 10064, 1424, false);
  plat::FillField(std::span(r.oldOut, 128), f.old.data());
  plat::FillField(std::span(r.newOut, 128), f.fresh.data());
  EndDialog(dialog, IDOK);
}

INT_PTR CALLBACK RecoverPasswordProc(HWND dialog, UINT msg, WPARAM wp, LPARAM lp) {
  // Null until WM_INITDIALOG has stored it, as some messages arrive earlier. That is why
  // initialisation uses lp and the OK branch tests r.
  auto* r = reinterpret_cast<Request*>(GetWindowLongPtrA(dialog, DWLP_USER));
  switch (msg) {
    case WM_INITDIALOG: {
      SetWindowLongPtrA(dialog, DWLP_USER, lp);
      SetWindowTextA(dialog, UiText(1340).c_str());
      // Id 0 is the label of the old password, which the template gives that id.
      const std::pair<int, int> texts[] = {{kRecoverPrompt, 10156}, {0, 1341}, {3046, 1342},
                                           {3047, 1343}, {IDOK, 1107}, {IDCANCEL, 1108}};
      for (auto [id, text] : texts) SetDlgItemTextA(dialog, id, UiText(text).c_str());
      ApplyDefaultFont(dialog);
      for (auto [id, text] : texts) ApplyDefaultFont(GetDlgItem(dialog, id));
      for (int id : kFields) ApplyDefaultFont(GetDlgItem(dialog, id));
      if (KeyStrokeModule()) {
        StartKeyStroke(dialog);
        reinterpret_cast<Request*>(lp)->keyStrokeOption = GetSecKeyStrokeOpt();
      }
      return TRUE;
    }
    case WM_SHOWWINDOW: SetFocus(GetDlgItem(dialog, kRecoverOld)); return FALSE;
    case WM_COMMAND:
      if (LOWORD(wp) == IDOK && r) RecoverPasswordOk(dialog, *r);
      else if (LOWORD(wp) == IDCANCEL) EndDialog(dialog, IDCANCEL);
      return TRUE;
    case WM_DESTROY:
      if (KeyStrokeModule()) ReleaseSecKeyStroke();
      return FALSE;
    default: return FALSE;
  }
}

}  // namespace

int RecoverPasswordRefusal(const char* password) {
  const size_t length = std::strlen(password);
  // Counts bytes, not characters: 7 and 57 are refused, 8 and 56 go on. The rule may still ask for
  // more, so 9 bytes can pass here and fail below with 10245.
  if (length < 8 || length > 56) return 10067;
  switch (CheckPasswordRule(password, PasswordLevel(), kRepeatLevel)) {
    case kRuleAccepted: return 0;
    case kRuleRun: case kRuleClasses: return 10063;
    case kRuleShorterThan10: return 10245;
    case kRuleShorterThan8: return 10244;
    case kRuleShorterThan9: return 10269;
    // Catches kRuleNoPunctuation and any result not listed above.
    default: return 10270;
  }
}

int GetRecoverPasswords(WORD language, HWND owner, char* oldPassword, char* newPassword) {
  ZRQV_SetLanguage(language);
  Request r{oldPassword, newPassword, 0};
  // Any end other than IDOK gives 0, including the -1 of a box that could not be opened.
  return DialogBoxParamA(ModuleHandle(), MAKEINTRESOURCEA(kRecoverPasswordDialog), owner, RecoverPasswordProc,
                         LPARAM(&r)) == IDOK
             ? 1
             : 0;
}

}  // namespace nimui
