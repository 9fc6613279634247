// The certificate recovery dialog over sucRecover: the table of recovered
// certificates, the three targets, and the OK path that asks the password
// for the target (or changes the card key's password) before handing out the
// chosen certificate and key.
#include "recover_dialog.h"

#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/comctl.h>
#include <plat/guard.h>
#include <plat/secure.h>
#include <plat/text.h>
#include <plat/user.h>
#include <tarvok/bin.h>
#include <tarvok/certinfo.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "decoration.h"
#include "device_entry.h"
#include "dialog_helpers.h"
#include "frame.h"
#include "list_views.h"
#include "location_switch.h"
#include "select_state.h"

namespace nimui {
namespace {

// Runs the recovery as one modal call around two process-wide objects, the sucRecover state and
// the run behind g_recoverDialogRun, so one such dialog can be open at a time. SelectCertRecover
// sets both up and opens the box; initialisation turns the caller's nodes into a table and the
// table into list rows. OK maps the selected row back to its table entry, runs the password step
// of the target, writes password and PIN to the caller and leaves the entry's index in the run.
// After the box closes, SelectCertRecover copies out the certificate and key and turns the end
// code into the result.
constexpr size_t kPasswordMax = 127, kDriveMax = 9, kPinMax = 9;
// The chosen pair could not be copied out.
constexpr int kCopyFailed = -9;

// One recovered certificate as the list shows it, with the node's buffers.
struct RegisteredCert {
  char subjectDN[1024] = "";
  char issuerDN[1024] = "";
  char serial[20] = "";
  char policy[1024] = "";
  char validTo[52] = "";
  // Both pointers are borrowed from the caller's node and are not freed here, so the list must
  // stay alive until the pair has been copied out.
  const KTO_BIN* cert = nullptr;
  const KTO_BIN* key = nullptr;
};

// Beside the state block: the caller's list, the table and the choice.
struct RecoverRun {
  const RecoveredCertNode* nodes = nullptr;
  std::vector<RegisteredCert> table;
  // An index into table, not a list row. It stays -1 until the password step of the target has
  // succeeded.
  int chosen = -1;
  HBRUSH labelBrush = 0;
  plat::SecretBuffer<128> password;
};
// Points at a local of SelectCertRecover, so it is set just before the modal call and cleared
// right after it.
RecoverRun* g_recoverDialogRun = nullptr;

void RecoverDialogWarn(HWND dialog, const char* text) {
  MessageBoxA(dialog, text, UiText(1424).c_str(), MB_OK | MB_ICONWARNING | MB_SYSTEMMODAL);
}

// Works in two passes. The first gives an upper bound for the reservation, as the second also
// drops nodes without data or with a certificate that cannot be parsed. Five nodes, one without a
// key and one unreadable, reserve 4 places and fill 3.
void BuildTable(RecoverRun& run) {
  size_t count = 0;
  for (const RecoveredCertNode* n = run.nodes; n; n = n->next)
    if (n->cert && n->key) ++count;
  run.table.reserve(count);
  auto info = std::make_unique<KTO_CERT_INFO>();
  for (const RecoveredCertNode* n = run.nodes; n; n = n->next) {
    if (!n->cert || !n->key || !n->cert->data) continue;
    *info = KTO_CERT_INFO{};
    // A certificate that cannot be parsed costs its own row; the rest are still listed.
    if (KTO_ExtractCertInfo(0, nullptr, n->cert->data, int(n->cert->length), 1, info.get()) != 0) continue;
    RegisteredCert e;
    plat::FillField(std::span(e.subjectDN), info->subjectDN);
    plat::FillField(std::span(e.issuerDN), info->issuerDN);
    plat::FillField(std::span(e.serial), info->serial);
    plat::FillField(std::span(e.policy), info->policyOID);
    // strnlen keeps the read inside the array even when the text fills it without a terminator.
    const std::string_view notAfter(info->notAfter, strnlen(info->notAfter, sizeof info->notAfter));
    // Keeps the part before the first space. Without a space find returns npos, and substr then
    // keeps the whole text.
    plat::FillField(std::span(e.validTo), notAfter.substr(0, notAfter.find(' ')));
    e.cert = n->cert;
    e.key = n->key;
    run.table.push_back(e);
  }
}

// Deletes the old rows first, so it can be called again at any time; the selection then returns to
// the first row.
void RecoverDialogFillRows(HWND dialog, const RecoverRun& run) {
  HWND list = GetDlgItem(dialog, kCertListId);
  SendMessageA(list, LVM_DELETEALLITEMS, 0, 0);
  for (size_t i = 0; i < run.table.size(); ++i) {
    const RegisteredCert& e = run.table[i];
    SetListViewRecoverItem(list, e.policy, e.subjectDN, e.issuerDN, e.serial, e.validTo, int(i));
  }
  LVITEMA state{};
  state.stateMask = state.state = LVIS_SELECTED | LVIS_FOCUSED;
  // Item index 0 addresses the first row, where -1 would address all of them. On an empty list the
  // message changes nothing.
  SendMessageA(list, LVM_SETITEMSTATE, 0, LPARAM(&state));
}

// The selected row, or -1 after its message.
int RecoverDialogSelectedRow(HWND dialog) {
  HWND list = GetDlgItem(dialog, kCertListId);
  const int row = GetListViewSelectedItem(list, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
  // The two failures get different messages, but callers see -1 for both.
  if (row == -1) Notice(dialog, 20124);
  else if (row < 0) Notice(dialog, 20019);
  return row < 0 ? -1 : row;
}

// The table entry of a row: subject, issuer and serial equal, case ignored.
int EntryOfRow(HWND dialog, int row, const RecoverRun& run) {
  HWND list = GetDlgItem(dialog, kCertListId);
  // Cells 6 to 8 belong to columns of zero width: the user doesn't see them, but they carry the
  // full names and the serial that identify the entry.
  const std::string dn = ListCellText(list, row, 6), issuer = ListCellText(list, row, 7), serial = ListCellText(list, row, 8);
  // Matching by content keeps the result independent of the order of the rows. If two entries
  // agree in all three values, the first one wins.
  for (size_t i = 0; i < run.table.size(); ++i) {
    const RegisteredCert& e = run.table[i];
    if (EqualNoCase(dn, e.subjectDN) && EqualNoCase(issuer, e.issuerDN) && EqualNoCase(serial, e.serial))
      return int(i);
  }
  return -1;
}

void RecoverDialogView(HWND dialog, RecoverRun& run) {
  const int row = RecoverDialogSelectedRow(dialog);
  if (row < 0) return;
  const int i = EntryOfRow(dialog, row, run);
  if (i < 0) return;
  // The viewer gets a copy, so the caller's certificate stays out of its reach.
  tarvok::OwnedBin copy;
  if (KTO_BIN_Copy(copy.get(), run.table[size_t(i)].cert) != 0) return;
  char kept[1024] = "";
  // The status line is borrowed for a message during the viewer call and then put back; a text
  // beyond 1023 bytes comes back cut.
  GetDlgItemTextA(dialog, kSelectionStatus, kept, sizeof kept);
  SetDlgItemTextA(dialog, kSelectionStatus, UiText(10158).c_str());
  ZRGUI_Show_Certificate(ZRQV_GetLanguage(), dialog, copy.get(), nullptr, 0);
  SetDlgItemTextA(dialog, kSelectionStatus, kept);
}

// The card's entry that holds the row's own certificate (the card may pad
// what it stores after the DER), -1 for none.
int CardEntryOf(const SmartCardCertList& card, const KTO_BIN& cert) {
  // The loop is bounded by both the reported count and the array. The length test comes before
  // memcmp: for a certificate of 900 bytes, an entry of 800 is passed over unread, while one of
  // 1024 matches if its first 900 bytes agree. An empty certificate matches nothing, where a
  // compare of zero bytes would match the first entry.
  for (int k = 0; k < std::min<int>(card.nCount, int(std::size(card.certDER))); ++k)
    if (cert.data && cert.length > 0 && card.nCertLen[k] >= int32_t(cert.length) &&
        std::memcmp(card.certDER[k], cert.data, cert.length) == 0)
      return k;
  return -1;
}

// The card target: the card key of the row's certificate gets the new
// password; the dialog goes on only when the card took it. That is the card
// entry holding the row's certificate, not one that merely shares its names;
// and as the change finds its entry by the subject DN, a card holding
// another entry of that DN is refused rather than the other's key changed.
bool ChangeCardPassword(HWND dialog, SelectUserCertState* s, const char* subjectCN, const char* issuerCN,
                        const char* subjectDN, const KTO_BIN& rowCert, RecoverRun& run) {
  // Drops the lists of an earlier attempt before the pointer is overwritten. The new list stays in
  // the state after this method returns, because Ok reads the card PIN from it.
  FreeSelectUserCertLists(s);
  s->item.sccl = static_cast<SmartCardCertList*>(std::calloc(1, sizeof(SmartCardCertList)));
  if (!s->item.sccl) return RecoverDialogWarn(dialog, UiText(20016).c_str()), false;
  int code = 0;
  char text[1024] = "";
  if (ZRQV_GetAcceptableCertKeysFromICCard(1, nullptr, issuerCN, s->item.sccl, 0, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, &code, text) < 0)
    return RecoverDialogWarn(dialog, text), false;
  const SmartCardCertList& card = *s->item.sccl;
  const int entry = CardEntryOf(card, rowCert);
  // The test for a negative entry must stand first, as the second half uses entry as an index.
  if (entry < 0 || CardEntriesUnderDn(card, std::string(plat::FieldText(card.szSubjectDN[entry])).c_str()) > 1) {
    zrqv::ErrorOut{&code, text}.Set(ZRQV_ERR_NO_SUCH_CERT, subjectCN);
    return RecoverDialogWarn(dialog, text), false;
  }
  CertKeyDerData* found = nullptr;
  // A named object, so it lives until the method returns and spans both the lookup and the
  // password change.
  const EntryPin pin({kRowFromList, entry});
  const int caType = GetCertKeyDerData_ICCARD(subjectCN, issuerCN, subjectDN, nullptr, s->item.sccl, &found, &code,
                                              text);
  // Takes the pointer before the result is tested, so the error return below also goes through the
  // owner.
  OwnedCertKeyDerData record(found);
  if (caType < 0) return RecoverDialogWarn(dialog, text), false;
  plat::SecretBuffer<128> oldPassword, newPassword;
  // A cancelled password dialog returns false without a message, and the recovery dialog stays
  // open.
  if (!GetRecoverPasswords(ZRQV_GetLanguage(), dialog, oldPassword.data(), newPassword.data())) return false;
  // The last step that can fail. The run's password is filled after it, so a refused change never
  // hands out a password the card did not take.
  if (ZRQV_ChangePwd_ICCard(caType, subjectDN, s->item.sccl, oldPassword.data(), newPassword.data(), &code, text) != 0)
    return RecoverDialogWarn(dialog, text), false;
  // The card key now opens with the new password: that is the one handed out.
  plat::FillField(run.password.span(), newPassword.data());
  return true;
}

void Ok(HWND dialog, SelectUserCertState* s, RecoverRun& run) {
  const int row = RecoverDialogSelectedRow(dialog);
  if (row < 0) return;
  HWND list = GetDlgItem(dialog, kCertListId);
  char subjectCN[128] = "", issuerCN[128] = "", subjectDN[1024] = "";
  GetListViewSelectedItem(list, nullptr, subjectCN, nullptr, nullptr, issuerCN, subjectDN, nullptr, sizeof subjectDN);
  // An earlier OK may have stopped halfway; its password must not carry over into this one.
  run.password.Wipe();
  // The row's entry first: the card target changes the card key's password,
  // which must not happen for a row nothing will be recovered for.
  const int i = EntryOfRow(dialog, row, run);
  if (i < 0) return;
  const WORD language = ZRQV_GetLanguage();
  switch (s->certLocation) {
    // The drive is settled first, then control falls into the password prompt shared with the hard
    // disk.
    case 1: {
      char drive[128] = "";
      s->recoveryDriveFound = ZRQV_Get_RemovableDrive(dialog, 2, drive);
      // Refuse rejects a name that does not fit instead of cutting it, since a shortened name
      // could point elsewhere. Both fields are then cleared, so that no stale drive is handed out
      // later.
      if (!drive[0] || !plat::FillField(std::span(s->recoveryDrive), drive, plat::Overflow::Refuse)) {
        s->recoveryDrive[0] = 0;
        s->recoveryDriveFound = 0;
        RecoverDialogWarn(dialog, UiText(20014).c_str());
        SetDlgItemTextA(dialog, kSelectionStatus, UiText(20014).c_str());
        return;
      }
      [[fallthrough]];
    }
    case 0:
      // Cancelling the prompt leaves the dialog open, with a note in the status line, so the user
      // can choose again.
      if (!ZRGUI_Get_PWD(language, dialog, 2, run.password.data(), run.password.size())) {
        run.password.Wipe();
        SetDlgItemTextA(dialog, kSelectionStatus, UiText(20106).c_str());
        return;
      }
      break;
    case 2:
      if (!ChangeCardPassword(dialog, s, subjectCN, issuerCN, subjectDN, *run.table[size_t(i)].cert, run)) return;
      break;
    default: return;
  }
  // Reached once the password step has succeeded; each earlier return leaves chosen as it was.
  run.chosen = i;
  if (s->certLocation == 2 && s->pinOut && s->item.sccl) {
    const std::string_view pin(s->item.sccl->szCardPIN, strnlen(s->item.sccl->szCardPIN, sizeof s->item.sccl->szCardPIN));
    // The caller's PIN buffer must hold kPinMax + 1 = 10 bytes, the password buffer below
    // kPasswordMax + 1 = 128.
    plat::FillField(std::span(s->pinOut, kPinMax + 1), pin);
  }
  // With an empty password the caller's buffer is left untouched.
  if (s->passwordOut && !run.password.empty())
    plat::FillField(std::span(s->passwordOut, kPasswordMax + 1), run.password.data());
  run.password.Wipe();
  FreeLocationBitmaps(&s->buttonImages);
  EndDialog(dialog, IDOK);
}

void RecoverDialogInitDialog(HWND dialog, SelectUserCertState* s, RecoverRun& run) {
  // Must come before the tooltips are created, which are given the address of this field.
  s->hDlg = dialog;
  SetWindowTextA(dialog, UiText(1220).c_str());
  // Pairs of control id and text id, walked twice: once for the texts, once for the fonts.
  const std::pair<int, int> texts[] = {{kRecoverLabel, 1320}, {kRecoverGroup, 1321}, {3048, 1141}, {3049, 1155},
                                       {3050, 1128},          {IDOK, 1},              {IDCANCEL, 2}, {3073, 1104}};
  for (auto [id, text] : texts) SetDlgItemTextA(dialog, id, UiText(text).c_str());
  ApplyDefaultFont(dialog);
  for (auto [id, text] : texts) ApplyDefaultFont(GetDlgItem(dialog, id));
  SetDlgItemTextA(dialog, kSelectionStatus, UiText(10090).c_str());
  if (KeyStrokeModule()) InitSecKeyStroke(dialog, 1, 3013);
  // A system brush belongs to Windows and must not be deleted.
  run.labelBrush = GetSysColorBrush(COLOR_BTNSHADOW);
  CreateLocationTooltips(s->hInstance, &s->hDlg);
  HWND list = GetDlgItem(dialog, kCertListId);
  ApplyDefaultFont(list);
  // Pairs of caption text id and width. The zero widths hide columns whose cells are still filled;
  // EntryOfRow depends on 6 to 8.
  const int columns[9][2] = {{1221, 95}, {1377, 0}, {1222, 78}, {1223, 75}, {1224, 80},
                             {1381, 0},  {1382, 0}, {1383, 0},  {1384, 0}};
  for (int c = 0; c < 9; ++c)
    InsertListViewColumn(s->hInstance, list, c, LVCFMT_LEFT, columns[c][1], UiText(columns[c][0]).c_str());
  SendMessageA(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);

  // Everything starts disabled, and the branches below switch on what is offered.
  EnableControls(dialog, {3020, 3021, 3022, 3048, 3049, 3050, 3169, 3170, 3171, 3172, 3214}, false);
  ShowWindow(GetDlgItem(dialog, 3214), SW_HIDE);
  int& target = s->certLocation;
  int& offer = s->locationOptions;
  // Zero or a negative offer means no restriction: all three targets are enabled, and a target
  // outside 0 to 2 becomes 0.
  if (offer <= 0) {
    EnableControls(dialog, {3020, 3021, 3022, 3048, 3049, 3050}, true);
    if (target < 0 || target > 2) target = 0;
  } else {
    // An offer of 1 stands for the current target alone, turned into its bit: target 2 gives 0x10
    // << 2 = 0x40, the card. Target 3 gives 0x80, which the mask on the next line clears, so none
    // of the three radios is enabled for it.
    if (offer == 1) offer = target >= 1 && target <= 8 ? 0x10 << target : 0x10;
    offer &= ~0x7F80;
    if (offer & 0x10) EnableControls(dialog, {3020, 3048}, true);
    if (offer & 0x20) {
      EnableControls(dialog, {3021, 3049, 3214}, true);
      ShowWindow(GetDlgItem(dialog, 3214), SW_SHOW);
    }
    if (offer & 0x40) EnableControls(dialog, {3022, 3050}, true);
  }
  CheckRadioButton(dialog, 3048, 3050, target == 1 ? 3049 : target == 2 ? 3050 : 3048);
  LoadLocationBitmaps(s->hInstance, list, &s->buttonImages, s->skinFolder);
  CreateSecurityTokenMenu(s->hInstance, dialog, &s->securityTokenMenu, &s->securityTokenPopup, offer);
  CreateStorageTokenMenu(s->hInstance, dialog, &s->storageTokenMenu, &s->storageTokenPopup, offer);
  bool any = false;
  for (int id : {3048, 3049, 3050, 3170, 3172}) any = any || IsWindowEnabled(GetDlgItem(dialog, id));
  // With nothing to choose the box ends during initialisation, before the table is built, and -8
  // becomes the caller's result.
  if (!any) return void(EndDialog(dialog, -8));
  // The rows are drawn from the table, so it has to be built first.
  BuildTable(run);
  RecoverDialogFillRows(dialog, run);
  FocusCheckedLocation(dialog, 3048, 0);
}

INT_PTR RecoverDialogCommand(HWND dialog, SelectUserCertState* s, RecoverRun& run, WPARAM wp) {
  switch (LOWORD(wp)) {
    case 3048: case 3049:
      s->certLocation = LOWORD(wp) == 3048 ? 0 : 1;
      // The table does not depend on the target, so the same certificates return, with the first
      // row selected.
      RecoverDialogFillRows(dialog, run);
      return TRUE;
    case 3050: OnDlgCommandICCard(dialog, s, kRecoverKind); return TRUE;
    case 3073: RecoverDialogView(dialog, run); return TRUE;
    case IDCANCEL:
      // The images are released before the dialog ends, as on the OK path.
      FreeLocationBitmaps(&s->buttonImages);
      EndDialog(dialog, IDCANCEL);
      return TRUE;
    case IDOK: Ok(dialog, s, run); return TRUE;
    default: return TRUE;
  }
}

INT_PTR CALLBACK Recover_DlgProc(HWND dialog, UINT msg, WPARAM wp, LPARAM lp) {
  SelectUserCertState* s = &sucRecover;
  if (!g_recoverDialogRun) return FALSE;
  RecoverRun& run = *g_recoverDialogRun;
  switch (msg) {
    // FALSE tells Windows not to set the default focus, because the initialisation has already
    // placed it.
    case WM_INITDIALOG: RecoverDialogInitDialog(dialog, s, run); return FALSE;
    case WM_COMMAND: return RecoverDialogCommand(dialog, s, run, wp);
    case WM_NOTIFY: {
      auto* header = reinterpret_cast<NMHDR*>(lp);
      // Activating a row, by double click for example, does the same as the view button.
      if (header && header->idFrom == UINT_PTR(kCertListId) && header->code == UINT(LVN_ITEMACTIVATE)) {
        RecoverDialogView(dialog, run);
        return TRUE;
      }
      OnListViewNotify(dialog, header, int(wp), s->certLocation, nullptr, s);
      return TRUE;
    }
    case WM_CTLCOLORSTATIC:
      if (HWND(lp) != GetDlgItem(dialog, kRecoverLabel)) return FALSE;
      SetTextColor(HDC(wp), RGB(255, 255, 255));
      SetBkColor(HDC(wp), GetSysColor(COLOR_BTNSHADOW));
      // For this message the brush itself is the return value of the dialog procedure, not a TRUE
      // or FALSE.
      return INT_PTR(run.labelBrush);
    case WM_SHOWWINDOW: FocusCheckedLocation(dialog, 3048, 0); return FALSE;
    case WM_PAINT: PaintBanner(dialog, s->bannerPath); return TRUE;
    case WM_DRAWITEM: return DrawLocationButton(reinterpret_cast<const DRAWITEMSTRUCT*>(lp), int(wp), s);
    // Only the handle is forgotten, as the brush is not owned. Returning FALSE leaves the message
    // to the default handling, which sends IDCANCEL, so the cancel branch ends the dialog.
    case WM_CLOSE: run.labelBrush = 0; return FALSE;
    case WM_DESTROY:
      if (KeyStrokeModule()) ReleaseSecKeyStroke();
      return FALSE;
    default: return FALSE;
  }
}

int SelectCertRecover(WORD language, HWND owner, int unused, int* target, unsigned offer, const char* xaddr,
                      const RecoveredCertNode* list, KTO_BIN* certOut, KTO_BIN* keyOut, char* passwordOut,
                      char* driveOut, char* pinOut) {
  SelectUserCertState* s = &sucRecover;
  ZRQV_SetLanguage(language);
  // Clears whatever the previous run left, so every field that needs another value must be set
  // after this line.
  std::memset(s, 0, sizeof *s);
  s->hInstance = ModuleHandle();
  s->limitCertPassword = unused;
  s->certLocation = target ? *target : 0;
  s->locationOptions = int(offer);
  s->xaddr = xaddr;
  s->passwordOut = passwordOut;
  s->pinOut = pinOut;
  s->listIdle = 1;
  for (int& sort : s->sortStates) sort = 16;
  if (xaddr && *xaddr && MakeBannerPath(xaddr, s->bannerPath) == 0) GetSkinFolder(s->skinFolder, s->bannerPath);

  RecoverRun run;
  run.nodes = list;
  g_recoverDialogRun = &run;
  const INT_PTR end = DialogBoxParamA(s->hInstance, MAKEINTRESOURCEA(kRecoverDialog), owner, Recover_DlgProc, 0);
  g_recoverDialogRun = nullptr;

  FreeSelectUserCertLists(s);
  bool chosen = end == IDOK && run.chosen >= 0 && size_t(run.chosen) < run.table.size();
  // Tells a failed copy from a dialog that ended without a choice, as the two have different
  // results.
  bool handedOut = true;
  if (chosen) {
    const RegisteredCert& e = run.table[size_t(run.chosen)];
    if (certOut && KTO_BIN_Copy(certOut, e.cert) != 0) handedOut = false;
    if (keyOut && KTO_BIN_Copy(keyOut, e.key) != 0) handedOut = false;
    // A pair that could not be copied whole is no choice: the caller would
    // store an empty certificate or key as the recovered one.
    if (!handedOut) {
      // Both outputs are reset even if one copy worked, and the password and PIN that Ok already
      // wrote are wiped with them.
      if (certOut) KTO_BIN_Reset(certOut);
      if (keyOut) KTO_BIN_Reset(keyOut);
      if (s->passwordOut) plat::Wipe(s->passwordOut, kPasswordMax + 1);
      if (s->pinOut) plat::Wipe(s->pinOut, kPinMax + 1);
      chosen = false;
    }
  }
  // Written back on cancel as well, so the caller sees the last target selected.
  if (target) *target = s->certLocation;
  if (chosen && s->certLocation == 1 && s->recoveryDriveFound && s->recoveryDrive[0] && driveOut) {
    const std::string_view drive(s->recoveryDrive, strnlen(s->recoveryDrive, sizeof s->recoveryDrive));
    plat::FillField(std::span(driveOut, kDriveMax + 1), drive);
  }
  for (HMENU* menu : {&s->securityTokenMenu, &s->storageTokenMenu, &s->phoneMenu}) {
    if (*menu) DestroyMenu(*menu);
    *menu = 0;
  }
  RestoreWindowZOrder(owner);
  // OK with a copied pair gives 0 and a failed copy -9. A box that Windows could not open returns
  // -1, which is reported as -7 because -1 already stands for cancel.
  switch (end) {
    case IDOK: return chosen ? 0 : handedOut ? -1 : kCopyFailed;
    case -8: return -8;
    case -1: return -7;
    default: return -1;
  }
}

}  // namespace
}  // namespace nimui

using namespace nimui;

// Each output pointer may be null and is then skipped. Otherwise passwordOut needs 128 bytes, and
// driveOut and pinOut 10 each.
UI_API int ZRGUI_Select_Cert_Recover(WORD language, HWND owner, int unused, int* target, unsigned int offer,
                                     const char* xaddr, RecoveredCertNode* list, KTO_BIN* certOut, KTO_BIN* keyOut,
                                     char* passwordOut, char* driveOut, char* pinOut) {
  return plat::Guarded(-1, [&] {
    return SelectCertRecover(language, owner, unused, target, offer, xaddr, list, certOut, keyOut, passwordOut,
                             driveOut, pinOut);
  });
}
