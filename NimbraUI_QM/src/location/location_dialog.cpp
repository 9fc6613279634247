// The storage location dialog: where a new or issued certificate goes. The IC
// card is probed before the dialog opens (the registry's card driver, the
// built-in card, else the card's CSP), and only the media the caller allows
// and the machine can use are offered.
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <QVSmartCard_QM.h>
#include <oskel/csp.h>
#include <plat/guard.h>
#include <plat/user.h>

#include <array>
#include <string>

#include "dialog_helpers.h"
#include "frame.h"
#include "location_dialog.h"

namespace nimui {
namespace {

using plat::ui::DialogControl;
using plat::ui::DialogTemplate;

// Asks where a certificate should be stored and returns the answer as a location number. The card
// is probed first; the probe, the caller's mask and mode and the incoming location are then packed
// into one state structure that the modal dialog works on. Opening the dialog turns that state
// into enabled radios and one preselection, and OK turns the checked radio back into a location.
// The exported functions are layers over the fullest one, each filling in defaults.
constexpr int kLocationDialog = 3048;
constexpr int kPrompt = 3015, kLocationDialogHard = 3048, kLocationDialogRemovable = 3049, kLocationDialogCard = 3050, kCsp = 3191, kUsb = 3051,
              kLocationDialogPkcs11 = 3052, kPhone = 3192, kPhoneSign = 3226, kTokenGroup = 3264, kPhoneGroup = 3265;
constexpr DWORD kRadio = BS_AUTORADIOBUTTON | WS_TABSTOP;

// The radios are one group made one after the other, so that the arrow keys
// go from radio to radio; the two frames come before them (painted under
// them), and OK begins the buttons' group.
const DialogControl kLocationDialogLocationControls[] = {
    {"STATIC", "인증서가 저장될 위치를 선택하십시오.", kPrompt, SS_LEFT, 7, 7, 171, 16},
    {"BUTTON", "저장 토큰", kTokenGroup, BS_GROUPBOX, 7, 64, 171, 70},
    {"BUTTON", "휴대폰", kPhoneGroup, BS_GROUPBOX, 7, 140, 171, 70},
    {"BUTTON", "하드 디스크에 저장", kLocationDialogHard, kRadio | WS_GROUP, 14, 28, 160, 10},
    {"BUTTON", "이동식 디스크에 저장\n(플로피/USB 드라이브 등)", kLocationDialogRemovable, kRadio | BS_MULTILINE, 14, 42, 160, 18},
    {"BUTTON", "IC 카드에 저장", kLocationDialogCard, kRadio, 14, 76, 160, 10},
    {"BUTTON", "CSP에 저장", kCsp, kRadio, 14, 90, 160, 10},
    {"BUTTON", "USB 토큰에 저장", kUsb, kRadio, 14, 104, 160, 10},
    {"BUTTON", "보안 토큰에 저장", kLocationDialogPkcs11, kRadio, 14, 118, 160, 10},
    {"BUTTON", "인증서 휴대폰 저장 서비스", kPhone, kRadio, 14, 154, 160, 10},
    {"BUTTON", "휴대폰 인증서 저장/전자서명(금융결제원)", kPhoneSign, kRadio | BS_MULTILINE, 14, 170, 160, 18},
    {"BUTTON", "확인", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP | WS_GROUP, 70, 226, 50, 14},
    {"BUTTON", "취소", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 128, 226, 50, 14},
};
const DialogTemplate kLocationTemplates[] = {
    {kLocationDialog, "인증서 위치", WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER, 0, 0, 185, 250,
     "굴림", 9, kLocationDialogLocationControls},
};
PLAT_DIALOG_TEMPLATES(kLocationTemplates);

// Every radio in the order the first enabled one is preselected.
constexpr std::array<int, 8> kPreselectOrder = {kLocationDialogHard, kLocationDialogRemovable, kLocationDialogCard, kCsp, kUsb, kLocationDialogPkcs11, kPhone, kPhoneSign};
// The order in which OK looks for the checked one.
constexpr std::array<int, 7> kOkOrder = {kLocationDialogHard, kLocationDialogRemovable, kLocationDialogCard, kLocationDialogPkcs11, kUsb, kCsp, kPhone};
// The bits of locations 5, 6 and 7 together: 0x200, 0x400 and 0x800.
constexpr int kUsbBits = 0xE00;

// Lives on the stack of RunLocationDialog for as long as the modal dialog runs. The location goes
// in as the caller's wish and is overwritten only by an accepted OK.
struct LocationState {
  LocationProbe probe;
  int location = 0;
  int mask = 0;
  int mode = 0;
  bool hardExcluded = false;
};

void LocationDialogEnable(HWND dlg, int id, bool on) { EnableWindow(GetDlgItem(dlg, id), on ? TRUE : FALSE); }
bool Enabled(HWND dlg, int id) { return IsWindowEnabled(GetDlgItem(dlg, id)) != FALSE; }

// Replaces the template's captions with texts from UiText, so the Korean wording in the template
// is not what the user finally sees. The prompt differs when the hard disk is excluded.
void LoadTexts(HWND dlg, bool hardExcluded) {
  SetWindowTextA(dlg, UiText(1120).c_str());
  const std::pair<int, int> texts[] = {{kLocationDialogHard, 1311},       {kLocationDialogRemovable, 1312}, {kTokenGroup, 1125}, {kLocationDialogCard, 1313},
                                       {kCsp, 1314},        {kUsb, 1315},       {kLocationDialogPkcs11, 1316},     {kPhoneGroup, 1126},
                                       {kPhone, 1146},      {kPhoneSign, 1147}, {IDOK, 1107},        {IDCANCEL, 1108}};
  for (auto [id, text] : texts) SetDlgItemTextA(dlg, id, UiText(text).c_str());
  SetDlgItemTextA(dlg, kPrompt, UiText(hardExcluded ? 10164 : 10137).c_str());
  ApplyDefaultFont(dlg);
  for (int id : {kPrompt, kLocationDialogHard, kLocationDialogRemovable, kLocationDialogCard, kCsp, kUsb, kLocationDialogPkcs11, kPhone, kPhoneSign, IDOK, IDCANCEL})
    ApplyDefaultFont(GetDlgItem(dlg, id));
}

// The radio the incoming location preselects when its bit is in the mask.
int MaskedPreselection(int location, int mask) {
  // A location's mask bit is 0x10 shifted by its number: location 1 needs 0x20, location 8 needs
  // 0x1000. Locations 9 and 10 land in the default branch and are handled later by InitRadios. A
  // result of 0 means no preselection.
  switch (location) {
    case 1:
      return mask & 0x20 ? kLocationDialogRemovable : 0;
    case 2:
      return mask & 0x40 ? kLocationDialogCard : 0;
    case 3:
      return mask & 0x80 ? kCsp : 0;
    case 8:
      return mask & 0x1000 ? kLocationDialogPkcs11 : 0;
    case 5:
    case 6:
    case 7:
      return mask & kUsbBits ? kUsb : 0;
    default:
      return mask & 0x10 ? kLocationDialogHard : 0;
  }
}

// Enables the offered media and checks one; false when none can be offered.
bool InitRadios(HWND dlg, const LocationState& s) {
  const bool pkcs11 = ZRQV_IsPKCS11Available() >= 0;
  LocationDialogEnable(dlg, kUsb, false);
  LocationDialogEnable(dlg, kPhone, false);
  if (!pkcs11) LocationDialogEnable(dlg, kLocationDialogPkcs11, false);
  int pre = MaskedPreselection(s.location, s.mask);
  // Without a mask the disks, the card and the CSP stay enabled as the template made them, and
  // PKCS #11 too if available; USB tokens and both phone radios are off.
  if (s.mask <= 0) {
    LocationDialogEnable(dlg, kPhoneSign, false);
  } else {
    // With a mask all radios go off first, and the bits then switch on what is allowed and, for
    // tokens, available.
    for (int id : kPreselectOrder) LocationDialogEnable(dlg, id, false);
    LocationDialogEnable(dlg, kLocationDialogHard, s.mask & 0x10);
    LocationDialogEnable(dlg, kLocationDialogRemovable, s.mask & 0x20);
    LocationDialogEnable(dlg, kLocationDialogCard, s.mask & 0x40);
    if (s.mask & 0x1000) {
      LocationDialogEnable(dlg, kLocationDialogPkcs11, pkcs11);
      if (s.location == 8) pre = pkcs11 ? kLocationDialogPkcs11 : 0;
    }
    if (s.mask & 0x2000) {
      LocationDialogEnable(dlg, kPhone, true);
      // Replaces the hard disk that MaskedPreselection may have chosen for location 9.
      if (s.location == 9) pre = kPhone;
    }
    if ((s.mask & 0x4000) && s.location == 10) pre = 0;
    if (s.mask & kUsbBits) {
      // One availability test, made with 5, decides for all three USB token locations.
      const bool usb = ZRQV_IsUSBTokenAvailable(5) >= 0;
      LocationDialogEnable(dlg, kUsb, usb);
      if (s.location >= 5 && s.location <= 7) pre = usb ? kUsb : 0;
    }
    LocationDialogEnable(dlg, kCsp, s.mask & 0x80);
    // A card served through a CSP can only be stored as a CSP location; a
    // caller that does not allow that location is not offered the card.
    if (s.probe.cardThroughCsp && !(s.mask & 0x80)) LocationDialogEnable(dlg, kLocationDialogCard, false);
  }
  // From here on radios are only switched off, so the probe, the mode and the hard-disk exclusion
  // override the mask. These lines must stay after the block above, which would otherwise enable
  // the radios again.
  if (!s.probe.removableOffered) LocationDialogEnable(dlg, kLocationDialogRemovable, false);
  if (!s.probe.cardOffered) LocationDialogEnable(dlg, kLocationDialogCard, false);
  if (s.mode == 1) LocationDialogEnable(dlg, kUsb, false);
  if (s.hardExcluded) LocationDialogEnable(dlg, kLocationDialogHard, false);
  // A wish that ended up disabled is dropped and the first enabled radio takes its place. With
  // mask 0x30, location 1 and no removable disk offered, the preselection moves from the removable
  // disk to the hard disk.
  if (pre && !Enabled(dlg, pre)) pre = 0;
  for (size_t i = 0; !pre && i < kPreselectOrder.size(); ++i)
    if (Enabled(dlg, kPreselectOrder[i])) pre = kPreselectOrder[i];
  if (!pre) return false;
  // The range runs over control ids, not screen order: 3048 to 3226 spans all eight radios, and
  // the others in it are unchecked.
  CheckRadioButton(dlg, kLocationDialogHard, kPhoneSign, pre);
  return true;
}

// The location of the checked radio, or -1 when OK must not end the dialog.
int OkLocation(HWND dlg, LocationState& s) {
  int checked = 0;
  // Uses its own order, but as the radios form one group at most one is checked and the order does
  // not change the answer.
  for (int id : kOkOrder)
    if (IsDlgButtonChecked(dlg, id) == BST_CHECKED) {
      checked = id;
      break;
    }
  switch (checked) {
    case kLocationDialogHard:
      return 0;
    case kLocationDialogRemovable:
      return 1;
    case kLocationDialogPkcs11:
      return 8;
    case kCsp:
      return 3;
    case kLocationDialogCard:
      if (!s.probe.cardThroughCsp) return 2;
      // A card reached through a CSP is reported as location 3, not 2, when there is no mask or
      // the mask allows 0x80. InitRadios disables the card radio when a mask lacks that bit.
      return (s.mask <= 0 || (s.mask & 0x80)) ? 3 : s.location;
    case kUsb:
      // One radio stands for three locations, so the mask picks: 0x400 gives 6, else 0x800 gives
      // 7, else 5. A mask with all three bits therefore yields 6.
      return s.mask & 0x400 ? 6 : s.mask & 0x800 ? 7 : 5;
    case kPhone:
      // The phone service is tested only now, when OK is pressed; if it is unavailable the user
      // gets a message and the dialog stays open for another choice.
      if (ZRQV_IsMobilePhoneAvailableEx("127.0.0.0", 9) != 0) return 9;
      DisplayNotAvaliableMsg(dlg, 9, "127.0.0.0");
      return -1;
    default:
      MessageBoxA(dlg, UiText(10252).c_str(), UiText(1216).c_str(), MB_OK | MB_ICONWARNING | MB_SYSTEMMODAL);
      return -1;
  }
}

INT_PTR CALLBACK LocationProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  return plat::Guarded(INT_PTR(FALSE), [&]() -> INT_PTR {
    if (msg == WM_INITDIALOG) {
      // Keeps the state pointer with the window, because later messages do not carry it.
      SetWindowLongPtrA(dlg, DWLP_USER, lp);
      auto* s = reinterpret_cast<LocationState*>(lp);
      LoadTexts(dlg, s->hardExcluded);
      // Ending the dialog during its initialisation means it is never shown; the code 3 becomes -2
      // in RunLocationDialog.
      if (!InitRadios(dlg, *s)) EndDialog(dlg, 3);
      return TRUE;
    }
    // Enter and Esc pass this test as well: Windows sends them as IDOK and IDCANCEL with a zero
    // high word, which equals BN_CLICKED.
    if (msg != WM_COMMAND || HIWORD(wp) != BN_CLICKED) return FALSE;
    auto* s = reinterpret_cast<LocationState*>(GetWindowLongPtrA(dlg, DWLP_USER));
    if (LOWORD(wp) == IDCANCEL) {
      EndDialog(dlg, 2);
      return TRUE;
    }
    if (LOWORD(wp) != IDOK || !s) return FALSE;
    const int location = OkLocation(dlg, *s);
    // A negative answer leaves both the dialog and the stored location alone, the message having
    // been shown by OkLocation.
    if (location >= 0) {
      s->location = location;
      EndDialog(dlg, IDOK);
    }
    return TRUE;
  });
}

// Whether the registry's card driver loads and reaches a card.
bool DriverConnects() {
  char message[100] = "";
  HMODULE driver = ZRSCLoadLibrary(message);
  if (!driver) return false;
  const bool connected = ZR_ConnectCard(driver) == 0;
  ZRSCUnloadLibrary(driver);
  return connected;
}

}  // namespace

// Tries the ways to reach a card from the most direct to the least: the registry's driver, the
// built-in card, then a CSP chosen by the user. The first success ends the probe, so the CSP
// choice appears only when the other two fail.
LocationProbe ProbeCard(HWND parent, int mode, const char* providers) {
  LocationProbe p;
  // Mode 1 rules out the removable disk and relies on the driver alone; it never asks for a CSP.
  if (mode == 1) {
    p.removableOffered = false;
    p.cardOffered = DriverConnects();
    return p;
  }
  if (DriverConnects()) return p;
  if (ZRSC_ConnectCard2() == 0) {
    // The connection was only a test and is closed at once.
    ZRSC_DisconnectCard2();
    return p;
  }
  // Set before the provider is known; from here the card counts as offered only if a provider is
  // chosen and can be acquired.
  p.cardThroughCsp = true;
  char csp[256] = {};
  ZRGUI_SelectCSP(parent, csp, 2, providers);
  if (!csp[0]) {
    p.cardOffered = false;
    return p;
  }
  // Acquiring a context proves that the chosen provider works; the handle is not kept.
  HCRYPTPROV h = CSP_AcquireCSP(csp, nullptr, 0);
  if (h)
    CSP_ReleaseCSP(h);
  else
    p.cardOffered = false;
  return p;
}

int RunLocationDialog(HWND parent, const LocationProbe& probe, int mode, int* location, int mask,
                      bool hardExcluded) {
  int result = 0;
  // With neither removable disk nor card offered there is no dialog: the location becomes 0 and
  // the call succeeds.
  if (!probe.removableOffered && !probe.cardOffered) {
    *location = 0;
  } else {
    LocationState s{probe, *location, mask, mode, hardExcluded};
    const INT_PTR rc = DialogBoxParamA(ModuleHandle(), MAKEINTRESOURCEA(kLocationDialog), parent, &LocationProc,
                                       LPARAM(&s));
    // Cancel (2) becomes -1 and nothing to offer (3) becomes -2. In both cases the location
    // written back is the incoming one, since only OK changes it.
    result = rc == 2 ? -1 : rc == 3 ? -2 : 0;
    *location = s.location;
  }
  RestoreWindowZOrder(parent);
  return result;
}

}  // namespace nimui

UI_API int ZRGUI_LocationEx2(WORD language, HWND parent, int mode, int* location, int mask, const char* unused,
                             const char* providers, int hardDiskExcluded) {
  (void)unused;
  return plat::Guarded(-1, [&] {
    // Checked first, because the location is both read and written later on.
    if (!location) return -1;
    // Comes before the probe, which may already ask the user to choose a CSP.
    ZRQV_SetLanguage(language);
    const nimui::LocationProbe probe = nimui::ProbeCard(parent, mode, providers);
    return nimui::RunLocationDialog(parent, probe, mode, location, mask, hardDiskExcluded != 0);
  });
}

UI_API int ZRGUI_LocationEx(WORD language, HWND parent, int mode, int* location, int mask, const char* unused,
                            const char* providers) {
  return ZRGUI_LocationEx2(language, parent, mode, location, mask, unused, providers, 0);
}

UI_API int ZRGUI_Location(WORD language, HWND parent, int mode, int* location) {
  // The mask of 0 sets no restriction by bits, so InitRadios takes its branch without a mask and
  // USB tokens and phones are not offered.
  return ZRGUI_LocationEx(language, parent, mode, location, 0, nullptr, nullptr);
}
