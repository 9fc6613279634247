// The password, PIN and ID dialogs. Each run keeps its state in one object
// that the dialog procedure finds through the window; typed text lives only
// in wiping buffers, which are wiped before any message box, and the entry
// controls are emptied when a dialog ends.
#include "password_dialogs.h"

#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <qvUACWrapper_QM.h>
#include <plat/gdi.h>
#include <plat/guard.h>
#include <plat/secure.h>
#include <plat/text.h>
#include <plat/user.h>

#include <array>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "decoration.h"
#include "dialog_helpers.h"
#include "frame.h"
#include "password_rule.h"

namespace nimui {
namespace {

constexpr int kCaptionEmpty = 1369, kCaptionRule = 1216, kCaptionMismatch = 1424;
constexpr int kDefaultVendor = 4;  // made the default when no vendor is selected
constexpr int kNoProtection = 6;
// Holds 127 bytes of text and the ending zero. VirtualCardDialog also uses it as the distance
// between the ID and the password in the caller's buffer.
constexpr int kChangeFieldSize = 128;
constexpr int kPromptSize = 1024;

// What an OK press found: accepted, a message to show, or a silent refusal.
struct Verdict {
  // A default-made Verdict is an acceptance, which is why the Check methods end with an empty
  // brace return. A refusal therefore needs a nonzero text id or the silent flag.
  int text = 0;
  int caption = 0;
  bool silent = false;
  bool emptyField = false;
  bool Accepted() const { return text == 0 && !silent; }
};

Verdict Refuse(int text, int caption) { return {text, caption, false, false}; }

size_t Length(const plat::SecureString& s) { return strnlen(s.data(), s.size()); }
bool Same(const plat::SecureString& a, const plat::SecureString& b) { return Length(a) == Length(b) && std::strcmp(a.data(), b.data()) == 0; }

// The rule's refusal texts, by result; 0 for accepted.
int PasswordDialogsRuleText(int result, bool bankToken, bool court) {
  // The court texts win over the bank ones where both exist. A result without a case gives 0,
  // which the callers take as accepted, so a new rule result needs its own text here.
  switch (result) {
    case kRuleRun: return bankToken ? 10069 : 10063;
    case kRuleClasses: return court ? 10243 : bankToken ? 10068 : 10070;
    case kRuleShorterThan8: return court ? 10244 : 10067;
    case kRuleShorterThan10: return 10245;
    case kRuleShorterThan9: return 10269;
    case kRuleNoPunctuation: return 10270;
    default: return 0;
  }
}

HBITMAP LoadBanner(int id) {
  return HBITMAP(LoadImageA(ModuleHandle(), MAKEINTRESOURCEA(id), IMAGE_BITMAP, 0, 0,
                            LR_LOADMAP3DCOLORS | LR_LOADTRANSPARENT));
}

// Runs one modal dialog from template to result and leaves the differences to overrides. Run
// passes this object to Proc, which stores it in the window; Init picks the vendor, registers the
// fields and sets the texts; Handle then serves the messages. An OK press goes through Check,
// whose Verdict decides between ending the dialog and showing a message followed by AfterRefusal.
// The derived class holds the output pointer and writes to it in Check, so a result of 1 means the
// caller's buffers are already filled.
class PasswordDialog {
 public:
  PasswordDialog(int templateId, int kind) : templateId_(templateId), kind_(kind) {}
  virtual ~PasswordDialog() = default;
  // The window keeps the bare address of this object, so a copy would not be the one Proc finds.
  PasswordDialog(const PasswordDialog&) = delete;
  PasswordDialog& operator=(const PasswordDialog&) = delete;

  int Run(WORD language, HWND owner) {
    ZRQV_SetLanguage(language);
    // The call returns once the dialog has ended, so an object on the caller's stack outlives its
    // window. Cancel, close and a dialog that couldn't be created all turn into 0.
    INT_PTR r = DialogBoxParamA(ModuleHandle(), MAKEINTRESOURCEA(templateId_), owner, &Proc, LPARAM(this));
    return r == IDOK ? 1 : 0;
  }

 protected:
  // The entry controls, in order; the protected ones are registered with the
  // secure-keystroke vendor.
  virtual std::vector<int> Entries() const = 0;
  virtual std::vector<int> ProtectedEntries() const { return Entries(); }
  virtual void SetTexts() = 0;
  virtual int BannerId() const { return 0; }
  virtual POINT BannerAt() const { return {15, 15}; }
  // Reads and judges the entries; on acceptance hands them to the caller's
  // buffers. Every buffer it filled is wiped before it returns.
  virtual Verdict Check() = 0;
  virtual void AfterRefusal(const Verdict&) {}
  // An id of 0 tells WM_SHOWWINDOW to leave the focus where it is.
  virtual int FocusOnShow() const { return Entries().front(); }
  // 3011, 3041 and 3078 make the default vendor the selection at start-up and
  // at each OK press.
  virtual bool SelectsDefaultVendor() const { return false; }
  // 5040 skips the vendor restart after a press.
  virtual bool RestartsVendor() const { return true; }
  virtual void BeforeRegistration() {}
  virtual void AfterRegistration() {}
  virtual bool OnCommand(int, int) { return false; }
  virtual bool OnDrawItem(const DRAWITEMSTRUCT*) { return false; }
  virtual void OnDestroy() {}
  virtual void OnCancel() {}
  virtual UINT BoxIcon() const { return MB_ICONWARNING; }

  // The buffer has the caller's full size, and its last byte is forced to zero whatever the source
  // wrote. With size 16 the text is thus at most 15 bytes, and copying Length + 1 bytes to a
  // 16-byte output fits; the Check methods rely on this. A size of 0 or less still gives one byte,
  // so back() is valid.
  plat::SecureString Read(int id, int size) {
    plat::SecureString buf(size_t(size > 0 ? size : 1), '\0');
    ReadInto(id, buf.data(), int(buf.size()));
    buf.back() = 0;
    return buf;
  }
  // The vendor is asked when Init registered the fields and this id is among them; otherwise the
  // text comes from the window, as for the card ID of 3096.
  virtual void ReadInto(int id, char* buf, int size) {
    if (protected_ && IsProtected(id)) {
      GetSecPassword(GetDlgItem(dlg_, id), buf, size);
    } else {
      GetDlgItemTextA(dlg_, id, buf, size);
    }
  }
  bool IsProtected(int id) const {
    for (int p : ProtectedEntries())
      if (p == id) return true;
    return false;
  }
  bool Option4() const { return GetSecKeyStrokeOpt() == kDefaultVendor; }
  void Clear(int id) { SetDlgItemTextA(dlg_, id, ""); }
  void Focus(int id) { SetFocus(GetDlgItem(dlg_, id)); }
  void SetItem(int id, int textId) { SetDlgItemTextA(dlg_, id, UiText(textId).c_str()); }
  void SetTitle(int textId) { SetWindowTextA(dlg_, UiText(textId).c_str()); }
  void SetPrompt(const std::string& text) { SetDlgItemTextA(dlg_, kPasswordPrompt, text.c_str()); }
  void RestartVendor() {
    ReleaseSecKeyStroke();
    Register();
  }

  HWND dlg_ = 0;
  const int templateId_;
  const int kind_;
  // Set once in Init. It picks the way ReadInto gets text and tells WM_DESTROY whether there is a
  // registration to release.
  bool protected_ = false;

 private:
  static INT_PTR CALLBACK Proc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<PasswordDialog*>(GetWindowLongPtrA(dlg, GWLP_USERDATA));
    if (msg == WM_INITDIALOG) {
      self = reinterpret_cast<PasswordDialog*>(lp);
      // The pointer and dlg_ are set before Init, because setting fonts, texts and focus there
      // sends messages that come back into Proc.
      SetWindowLongPtrA(dlg, GWLP_USERDATA, lp);
      self->dlg_ = dlg;
      return plat::Guarded(INT_PTR(TRUE), [&] { return self->Init(); });
    }
    if (!self) return FALSE;
    return plat::Guarded(INT_PTR(FALSE), [&] { return self->Handle(msg, wp, lp); });
  }

  INT_PTR Init() {
    ApplyDefaultFont(dlg_);
    for (HWND c = GetWindow(dlg_, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) ApplyDefaultFont(c);
    // The default vendor is chosen before BeforeRegistration runs, so that an override can still
    // replace it, as 3011 does for its on-screen keyboard.
    if (SelectsDefaultVendor() && !IsSecKeyAvailable()) EnableSecKeyStroke("", kDefaultVendor);
    BeforeRegistration();
    // Availability is asked again because both steps above may have changed the vendor. Without
    // one, protected_ stays false and the fields are read as plain edits.
    if (IsSecKeyAvailable() && !IsZRNullKey()) {
      protected_ = true;
      Register();
      AfterRegistration();
    }
    SetItem(IDOK, 1107);
    SetItem(IDCANCEL, 1108);
    SetTexts();
    // Each template's labels beside its fields, whole in every language.
    FitLabelColumn(dlg_, {{3228, kOldEntry}, {3046, kNewEntry}, {3046, kChangedEntry}, {3046, kVscPassword},
                          {3046, kIdEntry}, {3047, kRepeatEntry}, {3047, kChangedRepeatEntry}, {3279, kVscId}});
    return TRUE;
  }

  // InitSecKeyStroke is given a count and then that many ids, so the two must match. Lists of one
  // to three are handled; a dialog with a longer protected list needs a new case, or nothing is
  // registered.
  void Register() {
    std::vector<int> ids = ProtectedEntries();
    switch (ids.size()) {
      case 1: InitSecKeyStroke(dlg_, 1, ids[0]); break;
      case 2: InitSecKeyStroke(dlg_, 2, ids[0], ids[1]); break;
      case 3: InitSecKeyStroke(dlg_, 3, ids[0], ids[1], ids[2]); break;
      default: break;
    }
  }

  void OkPressed() {
    if (SelectsDefaultVendor() && !IsSecKeyAvailable()) EnableSecKeyStroke("", kDefaultVendor);
    Verdict v = Check();
    if (v.Accepted()) {
      if (RestartsVendor() && Option4()) RestartVendor();
      End(IDOK);
      return;
    }
    // A silent refusal skips the box but still goes through AfterRefusal: an empty entry of kind 7
    // in 3041 just keeps the dialog open.
    if (!v.silent) {
      MessageBoxA(dlg_, UiText(v.text).c_str(), UiText(v.caption).c_str(), MB_OK | BoxIcon() | MB_SYSTEMMODAL);
    }
    // Option 4 registers the fields afresh after a refusal, and once more as
    // every OK press ends.
    if (RestartsVendor() && Option4()) RestartVendor();
    AfterRefusal(v);
    if (RestartsVendor() && Option4()) RestartVendor();
  }

  // Empties the entries while their windows exist, then asks for the end. EndDialog doesn't
  // destroy the window at once; WM_DESTROY comes later and clears again, which also covers a
  // window that goes away without passing here.
  void End(int code) {
    for (int id : Entries()) Clear(id);
    EndDialog(dlg_, code);
  }

  INT_PTR Handle(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
      case WM_SHOWWINDOW:
        if (wp && FocusOnShow()) Focus(FocusOnShow());
        return FALSE;
      case WM_PAINT: {
        int id = BannerId();
        if (!id) return FALSE;
        POINT at = BannerAt();
        // The offsets go in as y, then x, less 5 and 15: {15, 15} gives 10 and 0, and the {30, 20}
        // of a kind 12 change gives 15 and 15.
        PaintTransparentBitmap(dlg_, LoadBanner(id), at.y - 5, at.x - 15);
        return TRUE;
      }
      case WM_DRAWITEM: return OnDrawItem(reinterpret_cast<const DRAWITEMSTRUCT*>(lp)) ? TRUE : FALSE;
      case WM_COMMAND: {
        int id = LOWORD(wp), code = HIWORD(wp);
        // Escape, and Enter while OK is the default button, arrive here as well, since the dialog
        // manager sends them as commands with a code equal to BN_CLICKED.
        if (id == IDOK && code == BN_CLICKED) {
          OkPressed();
          return TRUE;
        }
        if (id == IDCANCEL && code == BN_CLICKED) {
          OnCancel();
          End(IDCANCEL);
          return TRUE;
        }
        return OnCommand(id, code) ? TRUE : FALSE;
      }
      case WM_CLOSE: End(IDCANCEL); return TRUE;
      case WM_DESTROY:
        for (int id : Entries()) Clear(id);
        if (protected_) ReleaseSecKeyStroke();
        OnDestroy();
        return FALSE;
      default: return FALSE;
    }
  }
};

// ---- new password, typed twice (3011) ----
class NewPasswordDialog : public PasswordDialog {
 public:
  NewPasswordDialog(int kind, char* out, int size) : PasswordDialog(kNewPasswordDialog, kind), out_(out), size_(size) {}

 protected:
  std::vector<int> Entries() const override { return {kNewEntry, kRepeatEntry}; }
  bool SelectsDefaultVendor() const override { return true; }
  int BannerId() const override { return kind_ == 3 || kind_ == 4 ? 3157 : 3160; }
  POINT BannerAt() const override { return kind_ == 3 || kind_ == 4 ? POINT{15, 20} : POINT{15, 15}; }
  int FocusOnShow() const override { return GetSecKeyStrokeOpt() == 0 ? 0 : kNewEntry; }

  void SetTexts() override {
    // The level picks one of three prompts per group: for kind 0, level 2 shows 10095, level 3 or
    // 10 shows 10096 and level 11 shows 10271. Kinds 3 and 4 don't look at it.
    int level = PasswordLevel();
    int prompt = 0;
    switch (kind_) {
      case 0: prompt = level < 3 ? 10095 : level == 11 ? 10271 : 10096; break;
      case 1: prompt = level < 3 ? 10097 : level == 11 ? 10272 : 10098; break;
      case 3: prompt = 10099; break;
      case 4: prompt = 10100; break;
      default: prompt = level < 3 ? 10101 : level == 11 ? 10273 : 10102; break;
    }
    SetPrompt(UiText(prompt));
    SetTitle(1298);
    SetItem(1001, 1298);
    SetItem(3046, 1186);
    SetItem(3047, 1232);
    if (kind_ == 3) {
      SetTitle(430);
      SetDlgItemTextA(dlg_, 3046, (UiText(430) + " :").c_str());
      SetItem(3047, 1369);
    } else if (kind_ == 4) {
      SetTitle(1202);
      SetDlgItemTextA(dlg_, 3046, (UiText(1234) + " :").c_str());
      SetItem(3047, 1369);
    }
  }

  // The on-screen keyboard replaces protection when a vendor other than the
  // page-hosted one is selected.
  void BeforeRegistration() override {
    // A value other than 0 and 2 narrows the entries and switches the vendor; 0 and 2 take the
    // keyboard buttons away and keep the vendor chosen by Init.
    int vkey = GetAvailableVKey();
    if (vkey != 0 && vkey != 2) {
      for (int id : Entries()) {
        HWND edit = GetDlgItem(dlg_, id);
        RECT rc{};
        GetClientRect(edit, &rc);
        // The client rectangle starts at 0, so right and bottom are its width and height: a client
        // area of 150 by 16 gives a window of 125 by 20.
        SetWindowPos(edit, 0, 0, 0, rc.right - 25, rc.bottom + 4, SWP_NOMOVE | SWP_NOZORDER);
      }
      ReleaseSecKeyStroke();
      EnableSecKeyStroke("QV_SKS_ZRVIRTUAL_DRIVER", kNoProtection);
    } else {
      for (int id : {kKeyboardButton, kRepeatKeyboardButton}) {
        ShowWindow(GetDlgItem(dlg_, id), SW_HIDE);
        EnableWindow(GetDlgItem(dlg_, id), FALSE);
      }
    }
  }
  void AfterRegistration() override {
    // Kept as members so that the pointers passed on stay valid as long as the dialog object does.
    titleNew_ = UiText(1186);
    titleRepeat_ = UiText(1232);
    SetKeyPadTitles(2, titleNew_.c_str(), titleRepeat_.c_str());
    Focus(IDOK);
  }
  bool OnDrawItem(const DRAWITEMSTRUCT* item) override {
    if (!item || (item->CtlID != UINT(kKeyboardButton) && item->CtlID != UINT(kRepeatKeyboardButton))) return false;
    DrawKeyboardButton(item, int(item->CtlID));
    return true;
  }
  // Each entry carries a mark saying that its content came from the on-screen keyboard. A result
  // of 1 from the button sets it, and ReadInto uses it up to fetch the text from there. Putting
  // the focus back into a marked field drops both mark and content, so keyboard text and typed
  // text are not mixed.
  bool OnCommand(int id, int code) override {
    if ((id == kKeyboardButton || id == kRepeatKeyboardButton) && code == BN_CLICKED) {
      int entry = id == kKeyboardButton ? kNewEntry : kRepeatEntry;
      Marked(entry) = StartVirKeyBrdOnEdit(dlg_, nullptr, entry) == 1;
      return true;
    }
    if ((id == kNewEntry || id == kRepeatEntry) && code == EN_SETFOCUS && Marked(id)) {
      Marked(id) = false;
      Clear(id);
      return true;
    }
    return false;
  }
  void ReadInto(int id, char* buf, int size) override {
    // The mark is tested before the vendor and window paths. The read clears it, so the next OK
    // press reads this field the ordinary way unless the keyboard is used again.
    if (Marked(id)) {
      Marked(id) = false;
      GetPwdFromVirKey(GetDlgItem(dlg_, id), buf, size - 1);
      return;
    }
    PasswordDialog::ReadInto(id, buf, size);
  }
  void OnDestroy() override {
    if (GetAvailableVKey() != 0) FinalVirKeyBrd();
  }

  // The first failing test decides the message, in the order empty, length, rule, mismatch. Kind 3
  // takes 4 to 8 bytes and skips the rule, so 1234 passes if typed twice. The other kinds take 8
  // to 56 bytes, after which the rule may ask for more: at level 0 an 8-byte password gets past
  // the length test and is refused by the rule with 10245.
  Verdict Check() override {
    plat::SecureString first = Read(kNewEntry, size_), second = Read(kRepeatEntry, size_);
    size_t len = Length(first);
    bool bank = kind_ == 4;
    if (kind_ == 3) {
      if (len == 0) return Refuse(10160, kCaptionEmpty);
      if (len < 4 || len > 8) return Refuse(10161, kCaptionRule);
      if (!Same(first, second)) return Refuse(10162, kCaptionMismatch);
    } else {
      if (len == 0) return Refuse(bank ? 10065 : 10062, kCaptionEmpty);
      if (len < 8 || len > 56) return Refuse(bank ? 10066 : 10067, kCaptionRule);
      if (int text = PasswordDialogsRuleText(CheckPasswordRule(first.data()), bank, false)) return Refuse(text, kCaptionRule);
      if (!Same(first, second)) return Refuse(bank ? 10071 : 10064, kCaptionMismatch);
    }
    std::memcpy(out_, first.data(), len + 1);
    return {};
  }
  void AfterRefusal(const Verdict&) override {
    // Kind 3 keeps what was typed, unless option 4 is selected, which has just registered the
    // fields afresh.
    if (kind_ != 3 || Option4()) {
      Clear(kNewEntry);
      Clear(kRepeatEntry);
    }
    if (Option4()) Focus(kNewEntry);
  }

 private:
  bool& Marked(int entry) { return entry == kNewEntry ? markedNew_ : markedRepeat_; }
  char* out_;
  int size_;
  bool markedNew_ = false, markedRepeat_ = false;
  std::string titleNew_, titleRepeat_;
};

// ---- court card's new password (5040) ----
class CourtNewPasswordDialog : public PasswordDialog {
 public:
  CourtNewPasswordDialog(int kind, char* out, int size)
      : PasswordDialog(kCourtNewPasswordDialog, kind), out_(out), size_(size) {}

 protected:
  std::vector<int> Entries() const override { return {kNewEntry, kRepeatEntry}; }
  bool RestartsVendor() const override { return false; }
  int FocusOnShow() const override { return GetSecKeyStrokeOpt() == 0 ? 0 : kNewEntry; }
  void SetTexts() override {
    SetPrompt(UiText(kind_ == 0 ? 10248 : kind_ == 1 ? 10249 : 10250));
    SetTitle(1317);
    SetItem(3046, 1236);
    SetItem(3047, 1318);
  }
  void AfterRegistration() override {
    titleNew_ = UiText(1186);
    titleRepeat_ = UiText(1232);
    SetKeyPadTitles(2, titleNew_.c_str(), titleRepeat_.c_str());
    Focus(IDOK);
  }
  // No length range is tested here; the rule supplies the minimum, and the upper bound is what
  // size_ lets Read take in. A refusal leaves both entries as typed, because AfterRefusal is not
  // overridden.
  Verdict Check() override {
    plat::SecureString first = Read(kNewEntry, size_), second = Read(kRepeatEntry, size_);
    if (Length(first) == 0) return Refuse(10062, kCaptionEmpty);
    if (int text = PasswordDialogsRuleText(CheckPasswordRule(first.data()), false, true)) return Refuse(text, kCaptionRule);
    if (!Same(first, second)) return Refuse(10064, kCaptionMismatch);
    std::memcpy(out_, first.data(), Length(first) + 1);
    return {};
  }

 private:
  char* out_;
  int size_;
  std::string titleNew_, titleRepeat_;
};

// ---- one password or PIN (3041) ----
struct SingleKind {
  int prompt;  // 0: the caller's text; -1: the title text
  int title;   // 0: the template's title and label
  int banner;
  int bannerY;
};

// Kinds 11, 12 and unknown ones take the last case: prompt and title are both text 1426, without a
// banner. A nonzero title also replaces the label, as 1235 does for kind 7.
SingleKind SingleKindOf(int kind) {
  switch (kind) {
    case 0: return {10104, 0, 3164, 5};
    case 1: return {10103, 0, 3164, 5};
    case 2: return {0, 0, 3164, 5};
    case 3: return {10105, 0, 3164, 5};
    case 4: return {10106, 0, 3164, 5};
    case 5: return {10107, 0, 3164, 5};
    case 6: return {10108, 0, 3164, 5};
    case 7: return {10109, 1235, 3167, 10};
    case 8:
    case 9: return {10110, 1236, 3166, 10};
    case 10: return {10111, 1233, 3168, 10};
    case 13: return {10065, 1234, 3168, 10};
    default: return {-1, 0, 0, 0};
  }
}

class SinglePasswordDialog : public PasswordDialog {
 public:
  SinglePasswordDialog(int kind, const char* prompt, char* out, int size)
      : PasswordDialog(kSinglePasswordDialog, kind), out_(out), size_(size) {
    // A caller's prompt over 1,023 bytes is cut at a character boundary.
    if (kind == 2 && prompt) plat::FillField(std::span(prompt_), prompt, plat::Overflow::Cut);
  }

 protected:
  std::vector<int> Entries() const override { return {kNewEntry}; }
  bool SelectsDefaultVendor() const override { return true; }
  int BannerId() const override { return SingleKindOf(kind_).banner; }
  POINT BannerAt() const override { return {15, SingleKindOf(kind_).bannerY}; }
  void SetTexts() override {
    SingleKind k = SingleKindOf(kind_);
    SetTitle(1426);
    SetItem(3046, 1186);
    SetPrompt(k.prompt == 0 ? std::string(prompt_.data()) : UiText(k.prompt < 0 ? 1426 : k.prompt));
    if (k.title) {
      SetTitle(k.title);
      SetDlgItemTextA(dlg_, 3046, (UiText(k.title) + " :").c_str());
    }
  }
  Verdict Check() override {
    plat::SecureString entry = Read(kNewEntry, size_);
    size_t len = Length(entry);
    // Kind 10 takes 4 to 8 bytes, so 123 is refused with 10161. Other kinds refuse just an empty
    // entry, and 7 and 13 do so without a message.
    if (kind_ == 10) {
      if (len == 0) return Refuse(10160, kCaptionEmpty);
      if (len < 4 || len > 8) return Refuse(10161, kCaptionRule);
    } else if (len == 0) {
      if (kind_ == 7 || kind_ == 13) return {0, 0, true, true};
      return Refuse(10062, kCaptionEmpty);
    }
    std::memcpy(out_, entry.data(), len + 1);
    return {};
  }
  void AfterRefusal(const Verdict&) override {
    if (Option4()) {
      Clear(kNewEntry);
      Focus(kNewEntry);
    }
  }

 private:
  char* out_;
  int size_;
  std::array<char, kPromptSize> prompt_{};
};

// ---- password change: old, new and new again (3078, 5038) ----
class ChangeDialogBase : public PasswordDialog {
 public:
  ChangeDialogBase(int templateId, int kind, char* outOld, char* outNew)
      : PasswordDialog(templateId, kind), outOld_(outOld), outNew_(outNew) {}

 protected:
  std::vector<int> Entries() const override { return {kOldEntry, kChangedEntry, kChangedRepeatEntry}; }
  int FocusOnShow() const override { return kOldEntry; }
  // The texts that differ between the two: empty, length, rule, mismatch.
  virtual Verdict Judge(const plat::SecureString& old, const plat::SecureString& fresh, const plat::SecureString& again) = 0;

  // Judge sees all three entries before anything is copied, so a refusal changes neither output.
  // It must not keep references to them, as they end with this call.
  Verdict Check() override {
    plat::SecureString old = Read(kOldEntry, kChangeFieldSize), fresh = Read(kChangedEntry, kChangeFieldSize),
           again = Read(kChangedRepeatEntry, kChangeFieldSize);
    Verdict v = Judge(old, fresh, again);
    if (v.Accepted()) {
      std::memcpy(outOld_, old.data(), Length(old) + 1);
      std::memcpy(outNew_, fresh.data(), Length(fresh) + 1);
    }
    return v;
  }
  // An empty field leaves the other entries alone and starts again at the old password. Other
  // refusals empty the two new ones and keep the old, which was not what failed.
  void AfterRefusal(const Verdict& v) override {
    if (v.emptyField) {
      Focus(kOldEntry);
      return;
    }
    Clear(kChangedEntry);
    Clear(kChangedRepeatEntry);
    Focus(kChangedEntry);
  }

  char* outOld_;
  char* outNew_;
};

class ChangePasswordDialog : public ChangeDialogBase {
 public:
  ChangePasswordDialog(int kind, const char* prompt, char* outOld, char* outNew)
      : ChangeDialogBase(kChangePasswordDialog, kind, outOld, outNew) {
    if (kind == 2 && prompt) plat::FillField(std::span(prompt_), prompt, plat::Overflow::Cut);
  }

 protected:
  bool SelectsDefaultVendor() const override { return true; }
  int BannerId() const override { return kind_ == 2 || kind_ == 11 ? 3164 : kind_ == 12 ? 3168 : 0; }
  POINT BannerAt() const override { return {30, kind_ == 12 ? 20 : 15}; }
  void SetTexts() override {
    SetTitle(1198);
    SetItem(3228, 1205);
    SetItem(3046, 1206);
    SetItem(3047, 1207);
    if (kind_ == 11) {
      SetPrompt(UiText(PasswordLevel() == 11 ? 10274 : 10051));
    } else if (kind_ == 12) {
      SetPrompt(UiText(10061));
      SetTitle(1200);
      SetItem(3228, 1201);
      SetItem(3046, 1202);
      SetItem(3047, 1203);
    } else if (kind_ == 2) {
      SetPrompt(prompt_.data());
    } else {
      SetPrompt(UiText(1198));
    }
  }
  Verdict Judge(const plat::SecureString& old, const plat::SecureString& fresh, const plat::SecureString& again) override {
    bool bank = kind_ == 12;
    // The old password is tested for being empty and nothing else; length and rule concern the new
    // one. All three must be filled in, and the flag makes AfterRefusal keep what was typed.
    if (Length(old) == 0 || Length(fresh) == 0 || Length(again) == 0) {
      Verdict v = Refuse(bank ? 10065 : 10062, kCaptionEmpty);
      v.emptyField = true;
      return v;
    }
    if (Length(fresh) < 8 || Length(fresh) > 56) return Refuse(bank ? 10066 : 10067, kCaptionRule);
    if (int text = PasswordDialogsRuleText(CheckPasswordRule(fresh.data()), bank, false)) return Refuse(text, kCaptionRule);
    if (!Same(fresh, again)) return Refuse(bank ? 10071 : 10064, kCaptionMismatch);
    return {};
  }
  void AfterRefusal(const Verdict& v) override {
    // Option 4 empties the old password too after a refusal for content; an empty field still
    // follows the base class.
    if (!v.emptyField && Option4()) {
      for (int id : Entries()) Clear(id);
      Focus(kOldEntry);
      return;
    }
    ChangeDialogBase::AfterRefusal(v);
  }

 private:
  std::array<char, kPromptSize> prompt_{};
};

class CourtChangePasswordDialog : public ChangeDialogBase {
 public:
  CourtChangePasswordDialog(char* outOld, char* outNew)
      : ChangeDialogBase(kCourtChangePasswordDialog, 0, outOld, outNew) {}

 protected:
  void SetTexts() override {
    SetTitle(1204);
    SetPrompt(UiText(1208));
    SetItem(3228, 1205);
    SetItem(3046, 1206);
    SetItem(3047, 1207);
  }
  Verdict Judge(const plat::SecureString& old, const plat::SecureString& fresh, const plat::SecureString& again) override {
    // An empty repeat isn't caught here but further down: once the new password has passed the
    // rule the two differ, and the user gets 10064 instead of 10062.
    if (Length(old) == 0 || Length(fresh) == 0) {
      Verdict v = Refuse(10062, kCaptionEmpty);
      v.emptyField = true;
      return v;
    }
    if (int text = PasswordDialogsRuleText(CheckPasswordRule(fresh.data()), false, true)) return Refuse(text, kCaptionMismatch);
    if (!Same(fresh, again)) return Refuse(10064, kCaptionMismatch);
    return {};
  }
};

// ---- virtual smart card: ID and password (3096) ----
class VirtualCardDialog : public PasswordDialog {
 public:
  VirtualCardDialog(int flag, char* out) : PasswordDialog(kVirtualCardDialog, flag), out_(out) {}

 protected:
  std::vector<int> Entries() const override { return {kVscId, kVscPassword}; }
  // The ID stays an ordinary edit, so ReadInto takes it from the window, and Register runs with a
  // count of 1.
  std::vector<int> ProtectedEntries() const override { return {kVscPassword}; }
  void SetTexts() override {
    SetPrompt(UiText(kind_ == 0 ? 10121 : 10122));
    SetTitle(1350);
    SetItem(3279, 1351);
    SetItem(3046, 1352);
  }
  Verdict Check() override {
    plat::SecureString id = Read(kVscId, kChangeFieldSize), password = Read(kVscPassword, kChangeFieldSize);
    if (Length(id) == 0 || Length(password) == 0) return Refuse(10062, kCaptionEmpty);
    std::memcpy(out_, id.data(), Length(id) + 1);
    // The output is two fields of 128 bytes: the ID from byte 0 and the password from byte 128.
    // The caller must supply 256 bytes.
    std::memcpy(out_ + kChangeFieldSize, password.data(), Length(password) + 1);
    return {};
  }
  void AfterRefusal(const Verdict&) override {
    if (Option4()) Clear(kVscPassword);
  }

 private:
  char* out_;
};

// ---- identification number (3100) ----
// The number is handled like a password: read into a wiping buffer, copied to
// the caller only on acceptance, the entry emptied when the dialog ends.
class IdNumberDialog : public PasswordDialog {
 public:
  IdNumberDialog(char* out, int size) : PasswordDialog(kIdNumberDialog, 0), out_(out), size_(size) {}

 protected:
  std::vector<int> Entries() const override { return {kIdEntry}; }
  bool SelectsDefaultVendor() const override { return true; }
  int BannerId() const override { return kIdPicture; }
  UINT BoxIcon() const override { return 0; }
  // Option 0 keeps the focus off the entry just when a vendor is available; the other dialogs with
  // this test look at the option alone.
  int FocusOnShow() const override { return IsSecKeyAvailable() && GetSecKeyStrokeOpt() == 0 ? 0 : kIdEntry; }
  void SetTexts() override {
    SetTitle(1306);
    SetItem(kPasswordPrompt, 10136);
    SetItem(3046, 1307);
  }
  void AfterRegistration() override {
    title_ = UiText(1231);
    SetKeyPadTitles(1, title_.c_str());
    Focus(IDOK);
  }
  Verdict Check() override {
    plat::SecureString entry = Read(kIdEntry, size_);
    if (Length(entry) == 0) return Refuse(10094, kCaptionEmpty);
    std::memcpy(out_, entry.data(), Length(entry) + 1);
    return {};
  }
  void AfterRefusal(const Verdict&) override {
    if (Option4()) Clear(kIdEntry);
    Focus(kIdEntry);
  }
  // A cancelled number ends the CSP server an elevated caller had started for it.
  void OnCancel() override {
    if (CheckVista(1) == 1 && GetpICSPSvr()) CSPVistaSvrUnInitialize();
  }

 private:
  char* out_;
  int size_;
  std::string title_;
};

// The dialog reads into its own buffers and copies to the caller only on
// acceptance, so Cancel leaves the caller's buffers as they were.
template <class Dialog, class... A>
int RunDialog(WORD language, HWND owner, A... args) {
  // The dialog lives on this stack frame for the whole modal run. Arguments are taken by value, so
  // buffers go in as pointers and must outlast the call.
  Dialog dialog(args...);
  return dialog.Run(language, owner);
}

}  // namespace

int StartVirKeyBrdOnEdit(HWND dialog, void*, int controlId) {
  // The keyboard's record is 1,344 bytes; the control sits in its second field.
  union {
    VirKeyBrdRequest request;
    unsigned char bytes[1344];
  } record;
  std::memset(record.bytes, 0, sizeof record.bytes);
  record.request.control = GetDlgItem(dialog, controlId);
  int r = StartVirKeyBrd(&record.request);
  // 0, 1 and -107 pass without a message. The result goes back unchanged either way, and
  // NewPasswordDialog marks the entry just for 1.
  if (r != 0 && r != 1 && r != -107) {
    MessageBoxA(dialog, UiText(20362).c_str(), UiText(1424).c_str(), MB_OK | MB_ICONWARNING | MB_SYSTEMMODAL);
  }
  return r;
}

int ChangePasswordForCourt(WORD language, HWND owner, char* outOld, char* outNew) {
  if (!outOld || !outNew) return 0;
  return RunDialog<CourtChangePasswordDialog>(language, owner, outOld, outNew);
}

}  // namespace nimui

using namespace nimui;

// A missing buffer or a size below 1 returns 0 without opening a dialog, the same result as
// Cancel. The owner's order is restored after both outcomes of the dialog.
UI_API int ZRGUI_Get_PWD(WORD language, HWND owner, int kind, char* out, int size) {
  return plat::Guarded(0, [&] {
    if (!out || size < 1) return 0;
    int r = RunDialog<NewPasswordDialog>(language, owner, kind, out, size);
    RestoreWindowZOrder(owner);
    return r;
  });
}

UI_API int ZRGUI_Get_PWD4Court(WORD language, HWND owner, int kind, char* out, int size) {
  return plat::Guarded(0, [&] {
    if (!out || size < 1) return 0;
    int r = RunDialog<CourtNewPasswordDialog>(language, owner, kind, out, size);
    RestoreWindowZOrder(owner);
    return r;
  });
}

UI_API int ZRGUI_Get_PWD_Single(WORD language, HWND owner, int kind, const char* prompt, char* out, int size) {
  return plat::Guarded(0, [&] {
    if (!out || size < 1) return 0;
    return RunDialog<SinglePasswordDialog>(language, owner, kind, prompt, out, size);
  });
}

// No sizes are passed, so each output must have room for 128 bytes. The prompt is used for kind 2
// alone.
UI_API int ZRGUI_Change_PWD(WORD language, HWND owner, int kind, const char* prompt, char* outOld, char* outNew) {
  return plat::Guarded(0, [&] {
    if (!outOld || !outNew) return 0;
    return RunDialog<ChangePasswordDialog>(language, owner, kind, prompt, outOld, outNew);
  });
}

UI_API int ZRGUI_Get_VSC_ID(WORD language, HWND owner, int flag, char* out) {
  return plat::Guarded(0, [&] {
    if (!out) return 0;
    return RunDialog<VirtualCardDialog>(language, owner, flag, out);
  });
}


UI_API int ZRGUI_Get_IDNum(WORD language, HWND owner, char* out, int size) {
  return plat::Guarded(0, [&] {
    // Two bytes are the least that can hold one character and the ending zero.
    if (!out || size < 2) return 0;
    int r = RunDialog<IdNumberDialog>(language, owner, out, size);
    if (owner) {
      RECT rc{};
      GetWindowRect(owner, &rc);
      // The rectangle read just before is passed back, so the owner keeps its place and size while
      // it leaves the topmost group and is shown.
      SetWindowPos(owner, HWND_NOTOPMOST, rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top, SWP_SHOWWINDOW);
    }
    return r;
  });
}
