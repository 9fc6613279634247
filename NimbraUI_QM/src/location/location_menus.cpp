// The location menus and buttons of the selection dialogs, the routing of
// their commands to the medium handlers, and the message for a medium whose
// software is missing, which offers its install page (web addresses only).
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/comctl.h>
#include <plat/guard.h>
#include <plat/user.h>
#include <qvUACWrapper_QM.h>

#include <cstring>
#include <string>
#include <vector>

#include "dialog_helpers.h"
#include "frame.h"
#include "list_views.h"
#include "location_switch.h"
#include "password_dialogs.h"
#include "select_state.h"
#include "templates.h"

namespace nimui {
namespace {

// Each value serves twice: BuildPopup uses it as the text id of the item's caption and as its
// command id, which OnLocationCommand later routes. A new item therefore needs a text under the
// same number and a case in both switches.
constexpr int kUsbItem = 1192, kPhoneItem = 1193, kCardItem = 1194, kCspItem = 1195, kCloudItem = 1196,
              kMobiSignItem = 1197, kPkcs11Item = 32007;
// An options value holding this bit alone is still positive, so the "options <= 0" defaults do not
// apply and the storage token menu comes out empty.
constexpr int kNoCloud = 1 << 28;

void LocationMenusBox(HWND owner, int text, int caption, UINT type = MB_OK | MB_ICONWARNING) {
  MessageBoxA(owner, UiText(text).c_str(), UiText(caption).c_str(), type | MB_SYSTEMMODAL);
}

// Loads the menu's one pop-up, appends the items (text id = command id) and
// drops the template's separator.
HMENU BuildPopup(HINSTANCE module, int menuId, HMENU* menu, const std::vector<int>& items) {
  *menu = LoadMenuA(module, MAKEINTRESOURCEA(menuId));
  // The pop-up belongs to the loaded menu and goes with it when that is destroyed, so the caller
  // keeps *menu for as long as it uses the returned handle.
  HMENU popup = *menu ? GetSubMenu(*menu, 0) : 0;
  if (!popup) return 0;
  // Counted before anything is appended, so it covers just the template's own entries. With one
  // template entry and three items the menu grows to four, and one delete at position 0 leaves the
  // three items.
  const int separators = GetMenuItemCount(popup);
  for (int id : items) AppendMenuA(popup, MF_STRING, UINT_PTR(id), UiText(id).c_str());
  for (int i = 0; i < separators; ++i) DeleteMenu(popup, 0, MF_BYPOSITION);
  return popup;
}

void Arrow(HWND dialog, int id, bool on) {
  EnableWindow(GetDlgItem(dialog, id), on);
  ShowWindow(GetDlgItem(dialog, id), on ? SW_SHOW : SW_HIDE);
}

int Items(HMENU popup) { return popup ? GetMenuItemCount(popup) : 0; }
// GetMenuState answers -1 for a command the menu does not hold; a null pop-up holds none.
bool Has(HMENU popup, int id) { return popup && GetMenuState(popup, UINT(id), MF_BYCOMMAND) != UINT(-1); }

// Shows the menu at the arrow. A chosen item goes to the dialog as its
// command; a menu put away leaves the medium in force ticked.
void ShowAt(HWND dialog, const SelectUserCertState* s, HMENU popup, int arrow) {
  RECT rc{};
  GetWindowRect(GetDlgItem(dialog, arrow), &rc);
  // TPM_RETURNCMD makes the call return the chosen id instead of sending a command, and 0 when the
  // menu is put away. The id is then posted, so the medium runs from the dialog's message loop
  // after the menu code has returned.
  const UINT id = UINT(TrackPopupMenu(popup, TPM_LEFTALIGN | TPM_TOPALIGN | TPM_RETURNCMD, rc.right, rc.top, 0, dialog,
                                      nullptr));
  if (id) PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, 0), 0);
  else TickMediumInForce(dialog, s);
}

// Clears by position and then ticks by command, so at most one item is ticked; id 0 leaves the
// menu without a tick.
void Mark(HMENU popup, int id) {
  for (int i = 0; i < Items(popup); ++i) CheckMenuItem(popup, UINT(i), MF_BYPOSITION | MF_UNCHECKED);
  if (id) CheckMenuItem(popup, UINT(id), MF_BYCOMMAND | MF_CHECKED);
}

// Runs the medium of one menu command; result as its handler's.
int RunItem(HWND dialog, SelectUserCertState* s, int kind, int id, int* end) {
  // The phone handlers take a usage instead of a kind: kind 1 becomes usage 1, and any other kind
  // becomes usage 2.
  switch (id) {
    case kUsbItem: return OnDlgCommandUSBToken(dialog, s, kind);
    case kCardItem: return OnDlgCommandICCard(dialog, s, kind);
    case kCspItem: return OnDlgCommandCSP(dialog, s, kind);
    case kCloudItem: return OnDlgCommandPKCS11(dialog, s, kind, 1);
    case kPkcs11Item: return OnDlgCommandPKCS11(dialog, s, kind);
    case kPhoneItem: return OnDlgCommandMobilePhone(dialog, s, kind == 1 ? 1 : 2);
    case kMobiSignItem: {
      // This is the one medium that can set *end, and only on result 0. OnLocationCommand hands
      // the value to the dialog as its result; a refused or failed run leaves it 0.
      const int r = OnDlgCommandMPhoneMobiSign(dialog, s, kind == 1 ? 1 : 2);
      if (r == 0 && end) *end = 1;
      return r;
    }
    default: return 0;
  }
}

// The medium in force keeps its list until an item of the menu is run: its
// handler's switch empties the list, and a menu put away leaves it whole.
int StorageTokenMenu(HWND dialog, SelectUserCertState* s, int kind, int* end) {
  HMENU popup = s->storageTokenPopup;
  if (!s->storageTokenMenu) return 0;
  // Ticked ahead of the choice. If nothing is run, TickMediumInForce moves the tick back to the
  // radio of certLocation.
  CheckLocationRadio(dialog, 3050);
  const int loc = s->certLocation;
  // Location 3 ticks the CSP item if the menu has one, else the card item: a menu built from
  // options 0x40 has no CSP item, so the card carries the tick. Locations 5 to 7 share the one USB
  // item.
  Mark(popup, loc == 2 ? kCardItem : loc == 3 ? (Has(popup, kCspItem) ? kCspItem : kCardItem)
              : (loc >= 5 && loc <= 7) ? kUsbItem : 0);
  // With two or more items nothing has run yet on return: the choice arrives later as a posted
  // command, so *end is not set on this path. A single item is run at once, without showing a
  // menu.
  if (Items(popup) >= 2) {
    ShowAt(dialog, s, popup, 3215);
    return 0;
  }
  if (Items(popup) == 1) return RunItem(dialog, s, kind, int(GetMenuItemID(popup, 0)), end);
  TickMediumInForce(dialog, s);
  return 0;
}

int SecurityTokenMenu(HWND dialog, SelectUserCertState* s, int kind) {
  HMENU popup = s->securityTokenPopup;
  if (!s->securityTokenMenu) return 0;
  CheckLocationRadio(dialog, 3170);
  Mark(popup, s->certLocation == 8 ? kPkcs11Item : 0);
  if (Items(popup) > 1) {
    ShowAt(dialog, s, popup, 3216);
    return 0;
  }
  if (Items(popup) == 1 && int(GetMenuItemID(popup, 0)) == kPkcs11Item) return OnDlgCommandPKCS11(dialog, s, kind);
  TickMediumInForce(dialog, s);
  return 0;
}

int PhoneMenu(HWND dialog, SelectUserCertState* s, int kind, int* end) {
  HMENU popup = s->phonePopup;
  if (!s->phoneMenu) return 0;
  CheckLocationRadio(dialog, 3172);
  Mark(popup, s->certLocation == 10 ? kMobiSignItem : s->certLocation == 9 ? kPhoneItem : 0);
  if (Items(popup) > 1) {
    ShowAt(dialog, s, popup, 3217);
    // Differs from the 0 the other two menus return here, but OnLocationCommand ignores it and
    // reads only *end.
    return -1;
  }
  if (Items(popup) == 1) return RunItem(dialog, s, kind, int(GetMenuItemID(popup, 0)), end);
  TickMediumInForce(dialog, s);
  return 0;
}

int SecurityToken(HWND dialog, SelectUserCertState* s, int kind) {
  CheckLocationRadio(dialog, 3170);
  HMENU popup = s->securityTokenPopup;
  if (Items(popup) == 1) {
    return int(GetMenuItemID(popup, 0)) == kPkcs11Item ? OnDlgCommandPKCS11(dialog, s, kind) : 0;
  }
  if (s->certLocation == 8) return OnDlgCommandPKCS11(dialog, s, 2);
  LocationMenusBox(dialog, 10015, 1369, MB_OK);
  return SecurityTokenMenu(dialog, s, kind);
}

int LocationMenusPhone(HWND dialog, SelectUserCertState* s, int kind, int* end) {
  CheckLocationRadio(dialog, 3172);
  // With no phone item offered, a phone medium already in force (9 or 10) is run again, which asks
  // for its certificates anew; any other medium stays and the user is told.
  if (Items(s->phonePopup) == 0) {
    if (s->certLocation == 9) return OnDlgCommandMobilePhone(dialog, s, kind == 1 ? 1 : 2);
    if (s->certLocation == 10) return RunItem(dialog, s, kind, kMobiSignItem, end);
    LocationMenusBox(dialog, 10015, 1369, MB_OK);
    TickMediumInForce(dialog, s);
    return 0;
  }
  return PhoneMenu(dialog, s, kind, end);
}

// Opens an install text through the broker when the process needs it.
int OpenInstallPage(const char* data) {
  if (CheckVista(1) == 1) {
    // The session is local to this block, so it lasts until the pop-up call has returned. A broker
    // that cannot be had counts as a failure, and the caller shows its own message for any
    // non-zero result.
    qvuac::BridgeSession broker;
    if (!broker.Ensure()) return -1;
    return CreateWebPopup4Vista(data);
  }
  return CreateWebPopup(data);
}

// The row's message lives inside the session table (not ours to free); it
// is copied within its 1,024-byte cell before the box can run other code.
void PhoneMessage(HWND owner, const char* address, int location) {
  // A null address skips the lookup and ends, like a missing or empty row, in the general text
  // 20018.
  const char* row = address ? GetMPhoneMsg(address, location) : nullptr;
  const std::string msg = row ? std::string(row, strnlen(row, 1024)) : std::string();
  if (!msg.empty()) {
    MessageBoxA(owner, msg.c_str(), UiText(1424).c_str(), MB_OK | MB_ICONWARNING | MB_SYSTEMMODAL);
  } else {
    LocationMenusBox(owner, 20018, 1424);
  }
}

// Locations 8, 9, 10 and 12 offer an installation first, the others only get the general message.
// Declining ends silently for 8, while the phone and cloud cases still say that the medium is
// missing.
void NotAvailable(HWND owner, int location, const char* address) {
  switch (location) {
    case 8: {
      if (MessageBoxA(owner, UiText(10120).c_str(), UiText(1278).c_str(), MB_YESNO | MB_ICONWARNING | MB_SYSTEMMODAL) !=
          IDYES)
        return;
      int code = -1;
      char message[1024] = "";
      if (ZRQV_HSM_AutoDriverInstall(owner, &code, message) != 0) LocationMenusBox(owner, 10165, 1424);
      return;
    }
    case 9:
    case 10: {
      char data[260] = "";
      // The order matters: the address is tested before it is used, and data is looked at only
      // after the call has succeeded. PhoneMessage copes with the null address itself.
      if (!address || GetMPhoneData(address, 3, data, sizeof data, location) != 0 || !data[0]) {
        PhoneMessage(owner, address, location);
        return;
      }
      if (MessageBoxA(owner, UiText(10119).c_str(), UiText(1278).c_str(),
                      MB_YESNO | MB_ICONQUESTION | MB_SYSTEMMODAL) != IDYES) {
        PhoneMessage(owner, address, location);
        return;
      }
      if (OpenInstallPage(data) != 0) LocationMenusBox(owner, 20286, 1424);
      return;
    }
    case 12: {
      char data[2048] = "";
      if (GetSkarvelConfData(nullptr, data) != 0 || !data[0]) {
        LocationMenusBox(owner, 20018, 1424);
        return;
      }
      if (MessageBoxA(owner, UiText(10268).c_str(), UiText(1278).c_str(),
                      MB_YESNO | MB_ICONQUESTION | MB_SYSTEMMODAL) != IDYES) {
        LocationMenusBox(owner, 20018, 1424);
        return;
      }
      if (OpenInstallPage(data) != 0) LocationMenusBox(owner, 20363, 1424);
      return;
    }
    default: LocationMenusBox(owner, 20018, 1424); return;
  }
}

// No medium of the storage token can be used: told, and the medium in force stays.
int NoStorageToken(HWND dialog, const SelectUserCertState* s, int caption) {
  LocationMenusBox(dialog, 20008, caption, MB_OK);
  TickMediumInForce(dialog, s);
  return 0;
}

}  // namespace

// Bit 2 of order puts the phone item first. Options of 0 or less keep both items; a positive value
// keeps those whose bit is set, so 0x4000 leaves only the MobiSign item and 0x40 leaves none.
void CreatePhoneMenu(HINSTANCE module, HWND dialog, HMENU* menu, HMENU* popup, int options, int order) {
  std::vector<int> items = (order & 2) ? std::vector<int>{kPhoneItem, kMobiSignItem} : std::vector<int>{kMobiSignItem, kPhoneItem};
  if (options > 0) std::erase_if(items, [&](int id) { return id == kPhoneItem ? !(options & 0x2000) : !(options & 0x4000); });
  *popup = BuildPopup(module, kPhoneMenu, menu, items);
  // The arrow stays for a single item, where the other two menus hide theirs; PhoneMenu then runs
  // that item directly.
  if (Items(*popup) == 0) Arrow(dialog, 3217, false);
}

void CreateSecurityTokenMenu(HINSTANCE module, HWND dialog, HMENU* menu, HMENU* popup, int options) {
  std::vector<int> items{kPkcs11Item};
  if (options > 0 && !(options & 0x1000)) items.clear();
  *popup = BuildPopup(module, kSecurityTokenMenu, menu, items);
  // The list holds one item at the most, so the arrow is hidden either way and the radio is the
  // way in.
  if (Items(*popup) <= 1) Arrow(dialog, 3216, false);
}

// Options 0 gives card, CSP and cloud but no USB item, which needs one of the 0xe00 bits. Options
// 0x240 gives card, cloud and USB.
void CreateStorageTokenMenu(HINSTANCE module, HWND dialog, HMENU* menu, HMENU* popup, int options) {
  std::vector<int> items;
  if (options <= 0 || (options & 0x40)) items.push_back(kCardItem);
  if (options <= 0 || (options & 0x80)) items.push_back(kCspItem);
  if (!(options & kNoCloud)) items.push_back(kCloudItem);
  if (options & 0xe00) items.push_back(kUsbItem);
  *popup = BuildPopup(module, kStorageTokenMenu, menu, items);
  // Only the caption changes. The command id stays, so routing is unaffected, and
  // OnDlgCommandUSBToken reads the same 0x400 bit to pick location 6.
  if (*popup && (options & 0x400)) ModifyMenuA(*popup, UINT(kUsbItem), MF_BYCOMMAND | MF_STRING, UINT_PTR(kUsbItem), UiText(1240).c_str());
  if (!(options & kNoCloud)) {
    EnableWindow(GetDlgItem(dialog, 3050), TRUE);
    EnableWindow(GetDlgItem(dialog, 3022), TRUE);
  }
  if (Items(*popup) <= 1) Arrow(dialog, 3215, false);
}

// The medium chosen empties the list as it becomes current; when none can be
// used the medium in force stays, its list whole.
int OnDlgCommandStorageToken(HWND dialog, SelectUserCertState* s, int kind) {
  CheckLocationRadio(dialog, 3050);
  const int b = s->locationOptions;
  const bool usb = (b & 0xe00) != 0;
  // A lambda so that the CSP is queried only when the card has been ruled out or was not offered.
  auto cspReady = [&] { return CheckAvailableCertFromCSP(1, s->caDNList, s->strCAList) == 0; };
  if (b <= 0) {
    if (CheckPCSC() == 0) return OnDlgCommandICCard(dialog, s, kind);
    if (cspReady()) return OnDlgCommandCSP(dialog, s, kind);
    if (usb) return OnDlgCommandUSBToken(dialog, s, kind);
    return NoStorageToken(dialog, s, 1216);
  }
  // The order is card, CSP, USB token, each only if its bit is set. With 0x2c0 and no card reader
  // answering, the CSP is tried next and the USB token (location 5) last. Without 0x40 the reader
  // is not asked at all.
  if (b & 0x40) {
    if (CheckPCSC() == 0) return OnDlgCommandICCard(dialog, s, kind);
    if (!(b & 0x80)) {
      if (usb) return OnDlgCommandUSBToken(dialog, s, kind);
      return NoStorageToken(dialog, s, 1216);
    }
    if (cspReady()) return OnDlgCommandCSP(dialog, s, kind);
    if (usb) return OnDlgCommandUSBToken(dialog, s, kind);
    return NoStorageToken(dialog, s, 1369);
  }
  if ((b & 0x80) && cspReady()) return OnDlgCommandCSP(dialog, s, kind);
  if (usb) return OnDlgCommandUSBToken(dialog, s, kind);
  return NoStorageToken(dialog, s, 1216);
}

// Returns true when the command was dealt with here, and false to leave it to the dialog. *result
// is 1 only after a MobiSign run that succeeded, otherwise 0.
bool OnLocationCommand(HWND dialog, SelectUserCertState* s, int kind, WPARAM wp, LPARAM lp, int* result) {
  const int id = LOWORD(wp);
  int end = 0;
  *result = 0;
  // Drive commands go first because their ids, from 11000 up, depend on how many drives the last
  // menu listed; the handler answers -1 for an id outside that range.
  if (OnDlgCommandRemovableDrive(dialog, id, int(lp), s, kind) == 0) return true;
  switch (id) {
    case IDOK: {
      // OK on a location radio runs that radio's arrow instead of accepting.
      const int focus = GetDlgCtrlID(GetFocus());
      switch (focus) {
        case 3048: OnDlgCommandHardDisk(dialog, s, kind); break;
        case 3049: OnDlgCommandRemovableMenu(dialog, s, kind); break;
        case 3050: StorageTokenMenu(dialog, s, kind, &end); break;
        case 3170: SecurityTokenMenu(dialog, s, kind); break;
        case 3172: PhoneMenu(dialog, s, kind, &end); break;
        case 1018: OnDlgCommandPKCS11(dialog, s, kind, 1); break;
        // The focus is on no location radio, so OK goes back to the dialog as an ordinary OK.
        default: return false;
      }
      break;
    }
    case 3048: case 3020: case 3213: OnDlgCommandHardDisk(dialog, s, kind); break;
    case 3049: case 3021: OnDlgCommandRemovable(dialog, s, kind); break;
    case 3214: OnDlgCommandRemovableMenu(dialog, s, kind); break;
    // The radio lets the handler pick the first usable medium, while the arrow 3215 below lets the
    // user pick from the menu.
    case 3050: case 3022: OnDlgCommandStorageToken(dialog, s, kind); break;
    case 3215: StorageTokenMenu(dialog, s, kind, &end); break;
    case 3170: case 3169: SecurityToken(dialog, s, kind); break;
    case 3216: SecurityTokenMenu(dialog, s, kind); break;
    case 3172: case 3171: LocationMenusPhone(dialog, s, kind, &end); break;
    case 3217: PhoneMenu(dialog, s, kind, &end); break;
    case 1018: case 1020: case kCloudItem: OnDlgCommandPKCS11(dialog, s, kind, 1); break;
    // Here the choices posted by ShowAt come back; &end goes along so that a MobiSign run started
    // from a menu can still report its success.
    case kUsbItem: case kPhoneItem: case kCardItem: case kCspItem: case kMobiSignItem: case kPkcs11Item:
      RunItem(dialog, s, kind, id, &end);
      break;
    case 1016: StartVirKeyBrdOnEdit(dialog, s, 3013); break;
    default: return false;
  }
  *result = end;
  return true;
}

}  // namespace nimui

// The medium handlers come through this exported entry too, by way of Unavailable, so a change to
// the messages shows both there and for outside callers.
UI_API void DisplayNotAvaliableMsg(HWND owner, int location, const char* address) {
  plat::GuardedVoid([&] { nimui::NotAvailable(owner, location, address); });
}
