// The OK path of the renewal and revocation dialogs: the chosen row, the
// password or PIN, the fetch from the current medium and wrong passwords.
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <plat/secure.h>
#include <plat/text.h>
#include <plat/user.h>

#include <span>
#include <string>

#include "decoration.h"
#include "frame.h"
#include "list_views.h"
#include "renew_revoke_dialog.h"
#include "selection_dialog.h"
#include "dialog_helpers.h"

namespace nimui {
namespace {

// Turns the selected row into a loaded record behind the caller's out pointer. The row supplies
// the names, DN and store type that serve as lookup arguments, so it is read before the password
// and the fetch. The location in the shared state picks the fetch call, and that state also holds
// the source lists and the count of wrong passwords. A false return keeps the dialog open for
// another try; true ends it with the code in *end.
constexpr int kKeyChoice = 2;
constexpr size_t kPinOutBytes = 10;

// The vendor of option 4 registers the field again, when a vendor is there.
void RestartKeyStroke(HWND dialog, const RenewRevokeKind& kind) {
  if (IsSecKeyAvailable()) RestartSelectionKeyStroke(dialog, FlagsOf(kind));
}

}  // namespace

bool ConfirmRenewRevoke(HWND dialog, SelectUserCertState* s, const RenewRevokeKind& kind, int* end) {
  *end = 0;
  HWND list = GetDlgItem(dialog, kCertListId);
  char user[128] = "", issuerName[128] = "", storeType[128] = "", dn[1024] = "";
  const int row = GetListViewSelectedItem(list, nullptr, user, nullptr, nullptr, issuerName, dn, storeType, sizeof dn);
  // -1 has its own text, so it is tested before the general negative case.
  if (row == -1) return Notice(dialog, 20124), false;
  if (row < 0) return Notice(dialog, 20019), false;

  const int loc = s->certLocation;
  plat::SecretBuffer<128> pwd;
  // Location 8 reads no password here. Location 3 may go on with an empty one, because its fetch
  // takes none.
  if (loc != 8) {
    ReadSelectionPassword(dialog, FlagsOf(kind), pwd);
    if (pwd.empty() && loc != 3) {
      Notice(dialog, 20125);
      SetFocus(GetDlgItem(dialog, kSelectionPassword));
      RestartKeyStroke(dialog, kind);
      return false;
    }
  }

  CertKeyDerData** out = s->ppCertKeyDerData;
  int code = 0, result;
  char text[1024] = "";
  // The fetch takes the row's own entry, found again and checked now.
  const EntryPin pin(ListEntryOf(list, row));
  switch (loc) {
    case 0:
      result = GetCertKeyDerData_HARDEx(user, issuerName, dn, storeType, kKeyChoice, pwd.data(), s->item.hcl, nullptr,
                                        s->item.hpcl, nullptr, out, &code, text);
      break;
    case 1:
      result = GetCertKeyDerData_FILE(user, issuerName, dn, pwd.data(), kKeyChoice, s->item.fcl, nullptr, s->item.fpcl,
                                      out, &code, text);
      break;
    case 2: result = GetCertKeyDerData_ICCARD(user, issuerName, dn, pwd.data(), s->item.sccl, out, &code, text); break;
    case 3: result = GetCertKeyDerData_CSP(user, issuerName, dn, s->item.cspl, out, &code, text); break;
    case 5: case 6: case 7:
      result = GetCertKeyDerData_USBToken(user, issuerName, dn, pwd.data(), &s->usbTokenList, out, &code, text);
      break;
    case 8: result = GetCertKeyDerData_PKCS11(user, issuerName, dn, pwd.data(), &s->pkcs11List, out, &code, text); break;
    case 9:
      result = GetCertKeyDerData_MobilePhone(user, issuerName, dn, pwd.data(), &s->phoneList, out, &code, text);
      break;
    // No other location is reached with a list to choose from.
    default: return false;
  }

  if (result < 0) {
    // Wiped before the box opens, so the password does not stay in memory while the user reads the
    // message.
    pwd.Wipe();
    MessageBoxA(dialog, text, UiText(1216).c_str(), MB_OK | MB_ICONWARNING | MB_SYSTEMMODAL);
    if (result != -2) return false;
    // Only -2 gets this far, so other failures neither count nor clear the field. With a limit of
    // 3, the counts 1 and 2 ask again and 3 ends the dialog with -2.
    if (++s->certPasswordFailCount >= s->limitCertPassword) {
      FreeLocationBitmaps(&s->buttonImages);
      *end = -2;
      return true;
    }
    SetDlgItemTextA(dialog, kSelectionPassword, "");
    SetFocus(GetDlgItem(dialog, kSelectionPassword));
    RestartKeyStroke(dialog, kind);
    return false;
  }

  // Reached only after a successful fetch. pinOut must point to at least ten bytes, and a longer
  // PIN is cut to fit.
  if (loc == 2 && s->pinOut && s->item.sccl)
    plat::FillField(std::span(s->pinOut, kPinOutBytes), plat::FieldText(s->item.sccl->szCardPIN), plat::Overflow::Cut);
  FreeLocationBitmaps(&s->buttonImages);
  *end = IDOK;
  return true;
}

}  // namespace nimui
