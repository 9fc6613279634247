/*
 * Asks the user for a PIN in one of three modal dialogs and copies it to the caller's buffer. Run
 * clears the stored password, opens the dialog and hands it the PinDialog of its kind, which
 * PinProc keeps in DWLP_USER. Initialise sets texts, font and keystroke protection; Confirm reads
 * the edit field and stores an acceptable PIN with SetPassword, from where Run fetches it after
 * the dialog has closed. The PinDialog objects and the banner texts are static and outlast each
 * run, so WM_DESTROY has to undo the per-run state.
 */
#include "pin_dialogs.h"

#include <plat/fs.h>
#include <plat/gdi.h>
#include <plat/secure.h>
#include <plat/system.h>
#include <plat/text.h>
#include <plat/user.h>

#include <cstring>
#include <memory>
#include <string>

#include "dialog_font.h"
#include "neighbours.h"
#include "lang_text.h"
#include "pin.h"
#include "product_paths.h"
#include "seckey/seckey.h"
#include "setup.h"
#include "templates.h"

namespace zrsc {
namespace {

enum class PinDialogKind { Pin, Banner, Court };

// These ids must agree with the control tables in templates.cpp. The prompt is control 1100 in
// dialog 101 but 1003 in the banner dialog.
constexpr int kEdit = 1001;
constexpr int kBannerArea = 1002;
constexpr int kBannerPrompt = 1003;
constexpr int kPrompt = 1100;
constexpr size_t kPinBuffer = 128;

// What one dialog kind keeps: its keystroke protection lives as long as the
// library, the rest for one run.
struct PinDialog {
  PinDialogKind kind;
  CSecKeyStroke keystroke;
  // Says that Init succeeded for this run. The driver may have released itself since, which is why
  // Confirm also asks active().
  bool protected_ = false;
  std::unique_ptr<DialogFont> font;
  explicit PinDialog(PinDialogKind k) : kind(k) {}
};

// All three objects are made on the first call and keep their addresses, so a pointer to one can
// travel through the dialog's LPARAM.
PinDialog& DialogOf(PinDialogKind k) {
  static PinDialog pin(PinDialogKind::Pin), banner(PinDialogKind::Banner), court(PinDialogKind::Court);
  return k == PinDialogKind::Pin ? pin : k == PinDialogKind::Banner ? banner : court;
}

// Prompt and banner path of dialog 103, kept between calls.
char g_prompt[1024];
char g_banner_path[1024];

// The court variant's own texts, in code page 949.
constexpr char kCourtCaption[] = "\xba\xf1\xb9\xd0\xb9\xf8\xc8\xa3";  // 비밀번호
constexpr char kCourtPrompt[] =
    "\xba\xf1\xb9\xd0\xb9\xf8\xc8\xa3\xb8\xa6 \xc0\xd4\xb7\xc2\xc7\xcf\xbd\xca\xbd\xc3\xbf\xc0.";  // 비밀번호를 입력하십시오.

void ProtectEdit(PinDialog& d, HWND dlg) {
  d.protected_ = false;
  int option = neighbours::KeystrokeOption();
  // A negative option means no protection: the edit field then works as a plain password field.
  if (option < 0) return;
  if (d.keystroke.Init(option, dlg, {kEdit}) == 0) {
    d.protected_ = true;
    SetFocus(GetDlgItem(dlg, IDOK));
  }
}

void Initialise(PinDialog& d, HWND dlg) {
  int lang = DialogLanguage();
  char caption[1024] = {};
  // When the text cannot be loaded, the caption from the template stays.
  if (LoadText(lang, dlg, 1148, 0, caption, sizeof caption) > 0) SetWindowTextA(dlg, caption);
  LoadText(lang, dlg, 1107, IDOK, nullptr, 0);
  LoadText(lang, dlg, 1108, IDCANCEL, nullptr, 0);
  LoadText(lang, dlg, d.kind == PinDialogKind::Banner ? 10260 : 10264, kPrompt, nullptr, 0);
  d.font = std::make_unique<DialogFont>();
  if (d.kind == PinDialogKind::Banner) d.font->Apply(dlg, {IDOK, IDCANCEL});
  else d.font->Apply(dlg, {kPrompt, IDOK, IDCANCEL});
  ProtectEdit(d, dlg);
  // Unlike an unprotected start-up that stops here, the caller's prompt and
  // the court texts are always set: most machines run without a vendor.
  if (d.kind == PinDialogKind::Banner) {
    if (g_prompt[0]) SetDlgItemTextA(dlg, kBannerPrompt, g_prompt);
    else LoadText(lang, dlg, 10260, kBannerPrompt, nullptr, 0);
  } else if (d.kind == PinDialogKind::Court) {
    SetWindowTextA(dlg, kCourtCaption);
    SetDlgItemTextA(dlg, kPrompt, kCourtPrompt);
  }
}

// The caller owns the bitmap and must delete it.
HBITMAP LoadBanner(const std::string& path) {
  return static_cast<HBITMAP>(
      LoadImageA(SelfModule(), path.c_str(), IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE | LR_LOADTRANSPARENT | LR_LOADMAP3DCOLORS));
}

// Tries the caller's picture, then the two default files. The first two kinds are stretched to the
// banner area; only tarvok_big.bmp is drawn at its own size, centred at the top. The file is
// loaded and freed on every paint, so nothing is held between paints.
void PaintBanner(HWND dlg, HDC dc) {
  HBITMAP bmp = g_banner_path[0] ? LoadBanner(g_banner_path) : 0;
  bool own_size = false;
  if (!bmp) {
    std::string base = ActiveXFolder() + "Download\\default\\";
    std::string big = base + "tarvokweb_big.bmp";
    if (GetFileAttributesA(big.c_str()) != INVALID_FILE_ATTRIBUTES) {
      bmp = LoadBanner(big);
    } else {
      bmp = LoadBanner(base + "tarvok_big.bmp");
      own_size = true;
    }
  }
  if (!bmp) return;
  BITMAP bm{};
  GetObjectA(bmp, sizeof bm, &bm);
  HDC mem = CreateCompatibleDC(dc);
  HGDIOBJ old = SelectObject(mem, bmp);
  if (own_size) {
    RECT client{};
    GetClientRect(dlg, &client);
    // Half the spare width goes to the left: a client area of 400 pixels and a bitmap of 300 give
    // x = 50.
    BitBlt(dc, (client.right - bm.bmWidth) / 2, 0, bm.bmWidth, bm.bmHeight, mem, 0, 0, SRCCOPY);
  } else {
    RECT area{};
    GetWindowRect(GetDlgItem(dlg, kBannerArea), &area);
    StretchBlt(dc, 13, 10, area.right - area.left, area.bottom - area.top, mem, 0, 0, bm.bmWidth, bm.bmHeight, SRCCOPY);
  }
  // The bitmap has to leave the memory DC before it can be deleted.
  SelectObject(mem, old);
  DeleteDC(mem);
  DeleteObject(bmp);
}

// Reached only when Confirm found no characters or more than kMaxPin, so the two texts cover an
// empty and an overlong PIN. The dialog stays open for another try.
void Refuse(PinDialog& d, HWND dlg, size_t len) {
  int lang = DialogLanguage();
  char text[1024] = {};
  LoadText(lang, dlg, len == 0 ? 10260 : 10261, 0, text, sizeof text);
  char caption[1024] = "IC card";
  if (d.kind != PinDialogKind::Banner) {
    caption[0] = 0;
    LoadText(lang, dlg, 1148, 0, caption, sizeof caption);
  }
  MessageBoxA(dlg, text, caption, MB_OK | MB_SYSTEMMODAL);
  HWND edit = GetDlgItem(dlg, kEdit);
  SetFocus(edit);
  if (d.protected_ && d.keystroke.option() == QV_SKS_JRSOFT_DRIVER) {
    // This vendor hands the typed texts over once: start afresh.
    SetWindowTextA(edit, "");
    d.keystroke.Release();
    // If the new start fails, protected_ turns false and the next Confirm reads the field as plain
    // text.
    d.protected_ = d.keystroke.Init(QV_SKS_JRSOFT_DRIVER, dlg, {kEdit}) == 0;
  }
}

void Confirm(PinDialog& d, HWND dlg) {
  plat::SecureBytes buffer(kPinBuffer, 0);
  char* pin = reinterpret_cast<char*>(buffer.data());
  HWND edit = GetDlgItem(dlg, kEdit);
  // A driver that failed while reading has released itself: plain text then.
  if (d.protected_ && d.keystroke.active()) d.keystroke.GetPassword(edit, pin, int(kPinBuffer));
  else GetWindowTextA(edit, pin, int(kPinBuffer));
  // Guarantees an end for strlen even if the source filled all 128 bytes.
  pin[kPinBuffer - 1] = 0;
  size_t len = std::strlen(pin);
  if (len >= 1 && len <= kMaxPin) {
    SetPassword(pin);
    plat::Wipe(pin, kPinBuffer);
    EndDialog(dlg, IDOK);
    return;
  }
  // Wiped before Refuse, whose message box would otherwise keep the typed text in memory until the
  // user answers it.
  plat::Wipe(pin, kPinBuffer);
  Refuse(d, dlg, len);
}

INT_PTR PinProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  // Null for messages that arrive before WM_INITDIALOG has stored the pointer, hence the checks on
  // d below.
  auto* d = reinterpret_cast<PinDialog*>(GetWindowLongPtrA(dlg, DWLP_USER));
  switch (msg) {
    case WM_INITDIALOG:
      d = reinterpret_cast<PinDialog*>(lp);
      SetWindowLongPtrA(dlg, DWLP_USER, LONG_PTR(d));
      Initialise(*d, dlg);
      // FALSE tells the dialog manager to leave the focus where the protection set-up put it; TRUE
      // lets it choose the default control.
      return d->protected_ ? FALSE : TRUE;
    case WM_SHOWWINDOW:
      // A nonzero wp means the window is being shown. With the on-screen keypad option active, the
      // focus is not forced into the edit field.
      if (d && wp && (!d->protected_ || d->keystroke.option() != QV_SKS_SOFTCAMP_KEYPAD))
        SetFocus(GetDlgItem(dlg, kEdit));
      return FALSE;
    case WM_PAINT:
      if (d && d->kind == PinDialogKind::Banner) {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(dlg, &ps);
        PaintBanner(dlg, dc);
        EndPaint(dlg, &ps);
        return TRUE;
      }
      return FALSE;
    case WM_CTLCOLORSTATIC:
      // The banner is the dialog's drawing: its area stays transparent.
      if (d && d->kind == PinDialogKind::Banner && HWND(lp) == GetDlgItem(dlg, kBannerArea))
        return INT_PTR(GetStockObject(NULL_BRUSH));
      return FALSE;
    case WM_COMMAND:
      if (!d) return FALSE;
      if (LOWORD(wp) == IDOK) {
        Confirm(*d, dlg);
        return TRUE;
      }
      if (LOWORD(wp) == IDCANCEL) {
        EndDialog(dlg, IDCANCEL);
        return TRUE;
      }
      return FALSE;
    // The PinDialog outlives the window, so protection and font are dropped here, whichever way
    // the dialog ended.
    case WM_DESTROY:
      if (d && d->protected_) {
        d->keystroke.Release();
        d->protected_ = false;
      }
      if (d) d->font.reset();
      return FALSE;
    default: return FALSE;
  }
}

int Run(PinDialogKind kind, int language, char* out) {
  SetDialogLanguage(uint16_t(language ? language : GetSystemDefaultLangID()));
  // Removes the PIN of an earlier run, so a cancelled dialog leaves none behind.
  SetPassword("");
  int id = kind == PinDialogKind::Banner ? kBannerPinDialog : kPinDialog;
  INT_PTR r = DialogBoxParamA(SelfModule(), MAKEINTRESOURCE(id), GetForegroundWindow(), &PinProc, LPARAM(&DialogOf(kind)));
  // Covers both a cancel and a dialog that could not be created; out is not written then.
  if (r != IDOK) return -1;
  std::string_view pin = CurrentPin();
  // out has no size parameter: it must hold the longest accepted PIN, kMaxPin characters, and a
  // closing zero.
  std::memcpy(out, pin.data(), pin.size());
  out[pin.size()] = 0;
  return 0;
}

}  // namespace

int GetPassword2(int language, char* out) {
  if (!out) return -1;
  if (TakeBuiltInPin(out)) return 0;
  return Run(PinDialogKind::Pin, language, out);
}

int GetPassword3(int language, char* out, const char* prompt, const char* banner_path) {
  if (!out) return -1;
  if (TakeBuiltInPin(out)) return 0;
  // A null prompt or banner path leaves the one from the previous call in force; an empty prompt
  // brings back the standard text.
  if (prompt)
    plat::FillField(g_prompt, plat::FieldText(prompt, sizeof g_prompt), plat::Overflow::Cut, plat::Tail::Zero);
  if (banner_path)
    plat::FillField(g_banner_path, plat::FieldText(banner_path, sizeof g_banner_path), plat::Overflow::Cut,
                    plat::Tail::Zero);
  return Run(PinDialogKind::Banner, language, out);
}

int GetPassword4Court(int language, char* out) {
  if (!out) return -1;
  return Run(PinDialogKind::Court, language, out);
}

}  // namespace zrsc
