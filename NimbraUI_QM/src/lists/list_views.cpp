/*
 * Fills list views with certificate rows from the media's list records, reads the selected row
 * back, sorts on a column click and opens the selected certificate in the viewer. A filler turns a
 * list entry into display texts, the expiry check picks the state text and image, and InsertRow
 * writes the row with a packed list kind and index in its lParam. ListEntryOf unpacks that value,
 * so that viewing and deleting can tell apart certificates that share their names. Sorting
 * rewrites the rows in place and moves the value with them, so a row's position never stands for
 * its entry's index.
 */
#include "list_views.h"

#include <OskelPKIX_QM.h>
#include <plat/comctl.h>
#include <plat/guard.h>
#include <plat/text.h>
#include <tarvok/bin.h>
#include <tarvok/certinfo.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "decoration.h"
#include "device_entry.h"
#include "display_tables.h"
#include "frame.h"

namespace nimui {
namespace {

constexpr int kColumns = 8;
constexpr size_t kCellMax = 4096;        // a cell as the rows and the reader take it
constexpr size_t kListCellMax = 65537;  // more than a list cell holds
constexpr size_t kListViewsNameField = 128;
constexpr int kRootCaText = 1143, kSignedText = 1239;
// Indexed by the result of IsCertExpired: 0 has 30 days or more left, 1 is past its date, 2 falls
// due within 30 days. The certificate rows use the same number as their image index, so the image
// list has to follow this order.
constexpr int kStateTexts[3] = {10253, 10254, 10255};
constexpr int kNoSelectionText = 20019, kShowingText = 10158, kErrorCaption = 1216;
constexpr int kCertificatePdu = 177;
constexpr long kSoonSeconds = 2592000;  // 30 days

using Cells = std::array<std::string, kColumns>;

// A null pointer gives an empty text, so callers can pass optional list fields straight in and
// test the result with empty().
std::string ListViewsBounded(const char* s, size_t width) { return s ? std::string(plat::FieldText(s, width)) : std::string(); }

std::string StateText(int state) { return UiText(kStateTexts[state]); }

std::string PolicyText(const char* oid) {
  char out[1024] = "";
  GetPolicyConversion(oid ? oid : "", out);
  return std::string(plat::FieldText(out));
}

std::string IssuerText(const std::string& name) {
  char out[2048] = "";
  GetIssuerConversion(name.c_str(), out);
  return std::string(plat::FieldText(out));
}

// The fillers run this before their first PolicyText or IssuerText call, once for a whole fill and
// not once per row.
void ReloadTables() {
  InitPolicyConvertTable();
  InitIssuerConvertTable();
}

int RowCount(HWND list) { return int(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0)); }

// The first column (a certificate's kind, "Unknown purpose" at its longest)
// of a list marked so (LetKindColumnFit) widens to show a row's text whole
// with its icon, taking only room the list leaves free right of its columns;
// it never narrows. Other lists keep the widths they were given.
constexpr const char* kKindFitsProp = "NimbraKindColumnFits";

void FitFirstColumnTo(HWND list, const std::string& text) {
  // Without the mark that LetKindColumnFit sets, the width is left alone.
  if (!GetPropA(list, kKindFitsProp)) return;
  const int width = int(SendMessageA(list, LVM_GETCOLUMNWIDTH, 0, 0));
  if (width <= 0) return;
  int icon = 0, iconHeight = 0;
  if (auto images = HIMAGELIST(SendMessageA(list, LVM_GETIMAGELIST, LVSIL_SMALL, 0)))
    ImageList_GetIconSize(images, &icon, &iconHeight);
  // The icon with a gap of 2, then 2 before and 4 after the text. With a 16 pixel icon and a 90
  // pixel text that is 18 + 2 + 90 + 4 = 114.
  const int need = (icon ? icon + 2 : 0) + 2 + TextWidthIn(list, text) + 4;
  if (need <= width) return;
  RECT client{};
  GetClientRect(list, &client);
  int used = 0;
  for (int c = 0; c < 64; ++c) used += int(SendMessageA(list, LVM_GETCOLUMNWIDTH, WPARAM(c), 0));  // 0 past the last
  const int room = int(client.right) - used;
  // Grows by the free room at most. If 114 is needed, the column is 100 wide, all columns take 400
  // and the client area is 410, room is 10 and the column becomes 110. With no room it stays as it
  // is and the text is cut by the control.
  if (room > 0) SendMessageA(list, LVM_SETCOLUMNWIDTH, 0, MAKELPARAM(std::min(need, width + room), 0));
}

// Inserts one row (text, image and the entry it stands for) and sets its
// other columns.
int InsertRow(HWND list, int row, int image, const std::string* cells, int count, LPARAM entry = 0) {
  LVITEMA item{};
  item.mask = LVIF_TEXT | LVIF_IMAGE | LVIF_PARAM;
  item.iItem = row;
  item.pszText = const_cast<char*>(cells[0].c_str());
  item.iImage = image;
  item.lParam = entry;
  // The control returns the position the row really took, which differs from the one asked for
  // when that lies past the end. The other columns have to be written at the returned position.
  int at = int(SendMessageA(list, LVM_INSERTITEMA, 0, LPARAM(&item)));
  // A negative result means that nothing was inserted; callers that count rows advance only on
  // zero or more.
  if (at < 0) return at;
  FitFirstColumnTo(list, cells[0]);
  for (int c = 1; c < count; ++c) {
    LVITEMA sub{};
    sub.iSubItem = c;
    sub.pszText = const_cast<char*>(cells[c].c_str());
    SendMessageA(list, LVM_SETITEMTEXTA, WPARAM(at), LPARAM(&sub));
  }
  return at;
}

// A cell's text, at most size - 1 bytes.
std::string CellText(HWND list, int row, int column, size_t size = kCellMax) {
  // One byte more than the control is told of, so the buffer ends in a zero even when the text
  // fills it.
  std::vector<char> buf(size + 1, 0);
  LVITEMA item{};
  item.iSubItem = column;
  item.pszText = buf.data();
  item.cchTextMax = int(size);
  SendMessageA(list, LVM_GETITEMTEXTA, WPARAM(row), LPARAM(&item));
  return std::string(plat::FieldText(buf.data(), size));
}

// A whole cell: the sort never shortens a text it writes back.
std::string WholeCell(HWND list, int row, int column) {
  // This first read returns at most 4096 bytes. A text of 4095 is therefore whole, while one of
  // 4096 may have been cut and is read again with the larger limit.
  std::string text = CellText(list, row, column, kCellMax + 1);
  return text.size() < kCellMax ? text : CellText(list, row, column, kListCellMax);
}

// One certificate as the fillers see it.
struct Entry {
  // issuerName is the name before conversion: AddEntry shows its converted form in one column and
  // the name itself in the next, and lookups go by the latter. storeType stays empty except for
  // disk entries and for rows added with a number.
  std::string policy, user, validTo, issuerName, subjectDN, storeType;
};

// Adds the row of an entry at *next unless hideExpired drops it; the row
// keeps which entry it shows (ListEntryParam), 0 for none.
void AddEntry(HWND list, const Entry& e, int* next, int hideExpired, LPARAM entry = 0) {
  int state = IsCertExpired(nullptr, nullptr, e.validTo.c_str(), nullptr, 0);
  // Only state 1 is dropped; a certificate that expires today or soon has state 2 and stays.
  if (hideExpired && state == 1) return;
  // The column order is a contract. GetListViewSelectedItem reads the user from 2, the date from
  // 3, the two issuer forms from 4 and 5, the subject DN from 6 and the store type from 7; Listed
  // compares 2, 5 and 6, and the sort takes the expiry date from 3.
  Cells cells{e.policy, StateText(state), e.user, e.validTo, IssuerText(e.issuerName), e.issuerName, e.subjectDN,
              e.storeType};
  // The position moves on only after a successful insert, so hidden or failed entries leave no gap
  // between rows.
  if (InsertRow(list, *next, state, cells.data(), kColumns, entry) >= 0) ++*next;
}

// The count of a column list, bounded by its capacity; 0 without columns.
template <class L>
int ColumnCount(const L* l) {
  if (!l || l->nCount <= 0) return 0;
  // Callers index the column arrays up to this count, so a count above the capacity must not get
  // through.
  return std::min(l->nCount, l->nMaxCount);
}

// A column array may be absent as a whole; its items then read as null, like a missing single
// item. The index itself is not checked, so callers keep it below ColumnCount.
const char* Item(char** column, int i) { return column ? column[i] : nullptr; }

// A disk-list entry from its DN texts; false when a name is missing.
bool DnEntry(const char* subjectDN, const char* issuerDN, const char* validTo, const char* policy, Entry* e) {
  // On false the entry may be partly filled, and the callers drop it.
  if (!subjectDN || !issuerDN) return false;
  std::string dn = ListViewsBounded(subjectDN, 1024), idn = ListViewsBounded(issuerDN, 1024);
  e->user = IssuerName(dn.c_str());
  e->issuerName = IssuerName(idn.c_str());
  if (e->user.empty() || e->issuerName.empty()) return false;
  e->subjectDN = dn;
  // A null date becomes an empty text, which IsCertExpired reads as 2000-01-01: the entry shows as
  // expired, and is left out when expired ones are hidden.
  e->validTo = ListViewsBounded(validTo, 1024);
  e->policy = PolicyText(policy ? ListViewsBounded(policy, 1024).c_str() : "");
  return true;
}

// rootRow lets a root certificate show the root text in place of its policy; only the public disk
// list asks for it. listKind goes into each row's packed entry.
void FillDnList(HWND list, const HardCertDNList* l, int* next, int hideExpired, bool rootRow, int listKind) {
  const int n = ColumnCount(l);
  for (int i = 0; i < n; ++i) {
    Entry e;
    if (!DnEntry(Item(l->ppDNArr, i), Item(l->ppIssuerDNArr, i), Item(l->ppExpireDateArr, i),
                 Item(l->ppPolicyArr, i), &e))
      continue;
    // DnEntry returned true, so the issuer column and this item are not null and can be read
    // directly.
    if (rootRow && IsRootCertType(GetCACertType(e.subjectDN.c_str(), ListViewsBounded(l->ppIssuerDNArr[i], 1024).c_str())) == 1)
      e.policy = UiText(kRootCaText);
    // The number goes to the last column as decimal text. The delete reads it back from there with
    // atoi to choose between entries of one subject, so it has to stay a plain number.
    if (l->pHardCertType) e.storeType = std::to_string(l->pHardCertType[i]);
    // The index in the list, not the row number: skipped and hidden entries make the two differ.
    AddEntry(list, e, next, hideExpired, ListEntryParam(listKind, i));
  }
}

// Works as FillDnList does, but without the root text and with the store type column left empty.
void FillFileList(HWND list, const FileCertList* l, int* next, int hideExpired, int listKind) {
  const int n = ColumnCount(l);
  for (int i = 0; i < n; ++i) {
    Entry e;
    if (DnEntry(Item(l->ppDNArr, i), Item(l->ppIssuerDNArr, i), Item(l->ppExpireDateArr, i), Item(l->ppPolicyArr, i),
                &e))
      AddEntry(list, e, next, hideExpired, ListEntryParam(listKind, i));
  }
}

// The flat device lists share their field names; capacity bounds the count.
template <class L>
void FillDeviceList(HWND list, const L* l, int capacity, int start, int hideExpired) {
  // Ahead of the null check, so the tables are reloaded even when there is no list to show.
  ReloadTables();
  if (!l) return;
  // The arrays have a fixed size, so the count is forced into 0 to capacity: a count of 15 with
  // capacity 12 shows the first 12 entries, and a negative one shows none.
  const int n = std::clamp(int(l->nCount), 0, capacity);
  int next = start;
  for (int i = 0; i < n; ++i) {
    Entry e;
    // The width comes from the array field itself, which keeps the read inside it and lets records
    // with different field sizes share this template.
    std::string dn = ListViewsBounded(l->szSubjectDN[i], sizeof l->szSubjectDN[i]);
    std::string idn = ListViewsBounded(l->szIssuerDN[i], sizeof l->szIssuerDN[i]);
    e.issuerName = IssuerName(idn.c_str());
    // Unlike DnEntry, an empty name does not drop the entry here; the row is added with whatever
    // texts could be read.
    e.user = DeviceSubjectName(dn.c_str(), idn.c_str(), false);
    e.subjectDN = dn;
    e.validTo = ListViewsBounded(l->szExpireDate[i], sizeof l->szExpireDate[i]);
    e.policy = PolicyText(ListViewsBounded(l->szPolicy[i], sizeof l->szPolicy[i]).c_str());
    AddEntry(list, e, &next, hideExpired, ListEntryParam(kRowFromList, i));
  }
}

// True when a row with these user, issuer-name and subject-DN texts is listed.
bool Listed(HWND list, const std::string& user, const std::string& issuerName, const std::string& subjectDN) {
  const int n = RowCount(list);
  // Compares the shown texts, so two certificates with equal names and DN count as one. It
  // therefore serves only rows that carry no list entry.
  for (int r = 0; r < n; ++r) {
    if (CellText(list, r, 2) == user && CellText(list, r, 5) == issuerName && CellText(list, r, 6) == subjectDN)
      return true;
  }
  return false;
}

// True when a row of this entry is listed.
bool EntryListed(HWND list, ListEntry entry) {
  for (int r = 0, n = RowCount(list); r < n; ++r) {
    const ListEntry at = ListEntryOf(list, r);
    if (at.listKind == entry.listKind && at.index == entry.index) return true;
  }
  return false;
}

void AddSingle(HWND list, const char* policyOID, const char* subjectCN, const char* validTo, const char* issuerCN,
               const char* subjectDN, const std::string& storeType, int row, ListEntry entry) {
  // The names and the date must be present and not empty; the policy may be empty but not null,
  // and the subject DN may be missing. Otherwise nothing is added and the caller is not told.
  if (!subjectCN || !*subjectCN || !issuerCN || !*issuerCN || !validTo || !*validTo || !policyOID) return;
  Entry e{{}, ListViewsBounded(subjectCN, kCellMax), ListViewsBounded(validTo, 1024), ListViewsBounded(issuerCN, kCellMax),
          ListViewsBounded(subjectDN, kCellMax), storeType};
  // Zero when the caller gave no usable list kind and index; the test for duplicates then falls
  // back from the entry to the names.
  const LPARAM param = ListEntryParam(entry.listKind, entry.index);
  // Two entries of one subject (a certificate and its renewal) are two rows.
  if (param ? EntryListed(list, entry) : Listed(list, e.user, e.issuerName, e.subjectDN)) return;
  ReloadTables();
  e.policy = PolicyText(ListViewsBounded(policyOID, 1024).c_str());
  // AddEntry moves this copy on, not the caller's number: whoever adds several rows supplies the
  // position for each. The 0 in the call keeps expired certificates visible.
  int next = row;
  AddEntry(list, e, &next, 0, param);
}

// The certificate-information rows of the information dialogs; false ends the list.
bool AddCertInfoRow(HWND list, const unsigned char* der, int length, int* next, LPARAM entry) {
  auto info = std::make_unique<KTO_CERT_INFO>();
  // An unreadable certificate is the only case that returns false. One that can be read but lacks
  // a name gets no row, yet returns true so that the caller goes on.
  if (KTO_ExtractCertInfo(0, nullptr, der, length, 1, info.get()) != 0) return false;
  std::string valid(plat::FieldText(info->notAfter));
  Entry e;
  // Cuts a time of day off the date: "2030-05-01 12:00:00" becomes "2030-05-01". With no space,
  // find returns npos and the whole text is kept.
  if (DnEntry(info->subjectDN, info->issuerDN, valid.substr(0, valid.find(' ')).c_str(), info->policyOID, &e))
    AddEntry(list, e, next, 0, entry);
  return true;
}

std::string LocalTimeText(int64_t t) {
  std::time_t tt = std::time_t(t);
  std::tm tm{};
  char out[64] = "";
  // A time that cannot be converted leaves the text empty.
  if (localtime_r(&tt, &tm)) std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &tm);
  return out;
}

// ---- the column-click sort ----

struct RowCopy {
  // A complete copy of what the list holds for the row, since sorting overwrites rows and their
  // old content could not be read afterwards. A new per-row property has to be added here, in the
  // collecting loop and in WriteRow, or it stays at its old position.
  std::vector<std::string> cells;
  int image = 0;
  LPARAM entry = 0;
  bool selected = false;
  bool ordered = true;  // takes part in the ordering
};

// Every column the list has: the recovery list's ninth moves with its row too.
int ListColumns(HWND list) {
  int n = 0;
  for (LVCOLUMNA col{}; n < 64; ++n) {
    // A column that does not exist makes the message fail, which ends the count; 64 is the upper
    // limit.
    col.mask = LVCF_WIDTH;
    if (!SendMessageA(list, LVM_GETCOLUMNA, WPARAM(n), LPARAM(&col))) break;
  }
  // At least eight, because SortRows indexes the date cell and the clicked column without a
  // further check. In a list of five columns the additional cells read as empty.
  return std::max(n, kColumns);
}

// Overwrites an existing row and never inserts one. Empty cells are written too, or text of the
// row that stood here before would remain. Selection and focus are not touched; SortRows moves
// them afterwards.
void WriteRow(HWND list, int row, const RowCopy& copy) {
  LVITEMA item{};
  item.mask = LVIF_TEXT | LVIF_IMAGE | LVIF_PARAM;
  item.iItem = row;
  item.pszText = const_cast<char*>(copy.cells[0].c_str());
  item.iImage = copy.image;
  item.lParam = copy.entry;
  SendMessageA(list, LVM_SETITEMA, 0, LPARAM(&item));
  for (size_t c = 1; c < copy.cells.size(); ++c) {
    LVITEMA sub{};
    sub.iSubItem = int(c);
    sub.pszText = const_cast<char*>(copy.cells[c].c_str());
    SendMessageA(list, LVM_SETITEMTEXTA, WPARAM(row), LPARAM(&sub));
  }
}

// Rows whose clicked cell is empty, and rows whose certificate has expired
// since the fill, keep their order after the ordered rows, whichever way.
void SortRows(HWND dialog, HWND list, int column, SelectUserCertState* state) {
  const int n = RowCount(list);
  // With fewer than two rows nothing changes, the column's sort state included.
  if (n < 2) return;
  const int columns = ListColumns(list);
  std::vector<RowCopy> copies;
  std::vector<const RowCopy*> order;
  // All copying happens before the first row is written, so running out of memory here cannot
  // leave the list half sorted.
  try {
    copies.resize(size_t(n));
    for (int r = 0; r < n; ++r) {
      RowCopy& c = copies[size_t(r)];
      c.cells.resize(size_t(columns));
      for (int k = 0; k < columns; ++k) c.cells[size_t(k)] = WholeCell(list, r, k);
      LVITEMA item{};
      item.mask = LVIF_IMAGE | LVIF_PARAM;
      item.iItem = r;
      SendMessageA(list, LVM_GETITEMA, 0, LPARAM(&item));
      c.image = item.iImage;
      c.entry = item.lParam;
      c.selected = (SendMessageA(list, LVM_GETITEMSTATE, WPARAM(r), LVIS_SELECTED) & LVIS_SELECTED) != 0;
      // The date is checked against today whichever column was clicked, so a row past its date
      // moves to the end even if its state text still says otherwise.
      c.ordered = !c.cells[size_t(column)].empty() &&
                  IsCertExpired(nullptr, nullptr, c.cells[3].c_str(), nullptr, 0) != 1;
    }
    // Room for all rows is taken now, so the push_back calls below cannot allocate. The pointers
    // they store stay good because copies no longer changes size.
    order.reserve(copies.size());
  } catch (const std::bad_alloc&) {
    return;  // the list stays as it was
  }
  for (const RowCopy& c : copies)
    if (c.ordered) order.push_back(&c);
  // State 16 sorts upwards by byte value; any other state turns the present order round, relying
  // on the click before to have sorted it. Rows B, A, C become A, B, C on the first click, C, B, A
  // on the second and A, B, C again on the third.
  if (state->sortStates[column] == 16) {
    std::stable_sort(order.begin(), order.end(), [column](const RowCopy* a, const RowCopy* b) {
      return a->cells[size_t(column)] < b->cells[size_t(column)];
    });
  } else {
    std::reverse(order.begin(), order.end());
  }
  // Runs after the sort or reversal, so these rows are never turned round and follow in their
  // present order.
  for (const RowCopy& c : copies)
    if (!c.ordered) order.push_back(&c);
  int selectedAt = -1;
  for (int p = 0; p < n; ++p) {
    // The source is the copy, so overwriting position p loses nothing that a later position still
    // needs.
    WriteRow(list, p, *order[size_t(p)]);
    if (order[size_t(p)]->selected && selectedAt < 0) selectedAt = p;
  }
  // Only the clicked column remembers being sorted; the others return to 16, so their next click
  // starts upwards again.
  for (int k = 0; k < kColumns; ++k) state->sortStates[k] = 16;
  state->sortStates[column] = 17;
  if (selectedAt < 0) return;
  // The selection follows its certificate.
  LVITEMA clear{};
  // The state bits stay zero while the mask names both flags, which clears them on every row but
  // the one that now holds the selection.
  clear.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
  for (int p = 0; p < n; ++p)
    if (p != selectedAt) SendMessageA(list, LVM_SETITEMSTATE, WPARAM(p), LPARAM(&clear));
  LVITEMA set{};
  set.state = set.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
  SendMessageA(list, LVM_SETITEMSTATE, WPARAM(selectedAt), LPARAM(&set));
  // Tells the dialog where the selected certificate now stands. Only the code and the row are
  // filled in; hwndFrom stays null, so a handler has to find the list by other means.
  NMLISTVIEW nm{};
  nm.hdr.code = UINT(LVN_ITEMCHANGED);
  nm.iItem = selectedAt;
  SendMessageA(dialog, WM_NOTIFY, WPARAM(UINT(LVN_ITEMCHANGED)), LPARAM(&nm));
}

// Fetches the certificate of the row for viewing, by medium.
int FetchForView(const SelectUserCertState* s, const char* user, const char* issuer, const char* dn, KTO_BIN* out,
                 int* code, char* text) {
  auto* st = const_cast<SelectUserCertState*>(s);
  // The location decides which list record is searched and through which getter. A location
  // without a getter returns -1 and leaves text as it was, so OnCommandView fails without showing
  // a box.
  switch (s->certLocation) {
    case 0: return GetCertUStringData_HARD(user, issuer, dn, st->item.hcl, st->item.hcnnl, st->item.hpcl, out, code, text);
    case 1: return GetCertUStringData_FILE(user, issuer, dn, st->item.fcl, st->item.fcpl, st->item.fpcl, out, code, text);
    case 2: return GetCertUStringData_ICCARD(user, issuer, dn, st->item.sccl, out, code, text);
    case 3: return GetCertUStringData_CSP(user, issuer, dn, st->item.cspl, out, code, text);
    case 4:
      // The fetch reads the leading fields that both virtual smart card records share.
      return GetCertUStringData_VSC(user, issuer, dn, reinterpret_cast<VSCCertList*>(st->item.vscl), out, code, text);
    case 5: case 6: case 7: return GetCertUStringData_USBToken(user, issuer, dn, &st->usbTokenList, out, code, text);
    case 8: case 12:  // the cloud's rows are read through the PKCS#11 module, as the token's
      return GetCertUStringData_PKCS11(user, issuer, dn, &st->pkcs11List, out, code, text);
    case 9: return GetCertUStringData_MobilePhone(user, issuer, dn, &st->phoneList, out, code, text);
    default: return -1;
  }
}
// These two checks back the cast for location 4 above: the build stops if either field moves in
// one record and not in the other, before the getter could read the wrong bytes.
static_assert(offsetof(VirtualSmartCardList, szPolicy) == offsetof(VSCCertList, szPolicy));
static_assert(offsetof(VirtualSmartCardList, nCertLen) == offsetof(VSCCertList, nCertLen));

void CopyCell(HWND list, int row, int column, char* out, size_t size) {
  // A null buffer means the caller does not want this column; a size of 0 writes nothing, not even
  // a terminator.
  if (!out || size == 0) return;
  // Asks for more than the buffer holds, so that FillField and not the list control decides how a
  // long text is shortened.
  plat::FillField(std::span(out, size), CellText(list, row, column, size + 4));
}

}  // namespace

// Set the mark before filling, because rows are measured as they are inserted. For rows already in
// the list, FitKindColumn does the measuring afterwards.
void LetKindColumnFit(HWND list) { SetPropA(list, kKindFitsProp, HANDLE(1)); }

LPARAM ListEntryParam(int listKind, int index) {
  // The index is stored plus one in 16 bits, so 65534 is the highest that fits. What cannot be
  // packed becomes 0, which reads as a row without an entry.
  if (listKind <= 0 || listKind > 0xFF || index < 0 || index >= 0xFFFF) return 0;
  // Kind 2 with index 5 gives 0x20006, which ListEntryOf takes apart as 2 and 6 - 1 = 5. Adding
  // one keeps index 0 apart from "no entry".
  return LPARAM((listKind << 16) | (index + 1));
}

ListEntry ListEntryOf(HWND list, int row) {
  // A row outside the list gives the empty entry, so the -1 or -2 of a missing selection may be
  // passed in.
  if (row < 0 || row >= RowCount(list)) return {};
  LVITEMA item{};
  item.mask = LVIF_PARAM;
  item.iItem = row;
  if (!SendMessageA(list, LVM_GETITEMA, 0, LPARAM(&item))) return {};
  const auto value = uint32_t(item.lParam);
  // A low half of zero marks a row that was inserted without an entry, or whose entry was taken
  // away after a delete.
  if ((value & 0xFFFF) == 0) return {};
  return {int(value >> 16), int(value & 0xFFFF) - 1};
}

void FitKindColumn(HWND list) {
  // The column only grows, so after the loop it suits the widest text, as far as the room allowed.
  for (int r = 0, n = RowCount(list); r < n; ++r) FitFirstColumnTo(list, WholeCell(list, r, 0));
}

void SetListViewPubItems_HARD_EX(HWND list, const HardCertDNList* hcl, int start, int hideExpired) {
  ReloadTables();
  int next = start;
  FillDnList(list, hcl, &next, hideExpired, true, kRowFromList);
}

void SetListViewPriItems_HARD_EX(HWND list, const HardCertNickNameList* hcnnl, const HardCertDNList* hpcl, int start,
                                 int hideExpired) {
  ReloadTables();
  int next = start;
  // A nickname list that is present is shown alone, even when it is empty; the private DN list is
  // used only when the pointer is null.
  if (!hcnnl) {
    FillDnList(list, hpcl, &next, hideExpired, false, kRowFromPrivateList);
    return;
  }
  const int n = ColumnCount(hcnnl);
  for (int i = 0; i < n; ++i) {
    Entry e;
    e.user = ListViewsBounded(Item(hcnnl->ppSubject, i), kListViewsNameField);
    e.issuerName = ListViewsBounded(Item(hcnnl->ppIssuer, i), kListViewsNameField);
    // A nameless entry is skipped and the rest still shown. Its index is used up all the same, so
    // later rows keep their true index in the list.
    if (e.user.empty() || e.issuerName.empty()) continue;
    e.validTo = ListViewsBounded(Item(hcnnl->ppExpireDateArr, i), 1024);
    e.policy = PolicyText(ListViewsBounded(Item(hcnnl->ppLabelArr, i), 1024).c_str());
    // These rows have no subject DN and no store type, so they are found by user, issuer name and
    // packed entry alone.
    AddEntry(list, e, &next, hideExpired, ListEntryParam(kRowFromNameList, i));
  }
}

void SetListViewPubItems_FILE_EX(HWND list, const FileCertList* fcl, int start, int hideExpired) {
  ReloadTables();
  int next = start;
  FillFileList(list, fcl, &next, hideExpired, kRowFromList);
}

void SetListViewPriItems_FILE_EX(HWND list, const FileCertPEMList* fcpl, const FileCertList* fpcl, int start,
                                 int hideExpired) {
  ReloadTables();
  int next = start;
  const int n = ColumnCount(fcpl);
  for (int i = 0; i < n; ++i) {
    Entry e;
    e.user = ListViewsBounded(Item(fcpl->ppNameArr, i), kListViewsNameField);
    e.issuerName = ListViewsBounded(Item(fcpl->ppIssuerNameArr, i), kListViewsNameField);
    e.validTo = ListViewsBounded(Item(fcpl->ppExpireDateArr, i), kListViewsNameField);
    std::string label = ListViewsBounded(Item(fcpl->ppLabelArr, i), 1024);
    // An entry that lacks one of its four texts ends the whole fill: later entries and the private
    // DN list below are then not shown.
    if (e.user.empty() || e.issuerName.empty() || e.validTo.empty() || label.empty()) return;
    e.policy = PolicyText(label.c_str());
    AddEntry(list, e, &next, hideExpired, ListEntryParam(kRowFromNameList, i));
  }
  // Continues at the row after the last one added. Both lists count from 0, and the list kind in
  // the packed entry keeps their equal indexes apart.
  FillFileList(list, fpcl, &next, hideExpired, kRowFromPrivateList);
}

void SetListViewICCardItems_EX(HWND list, const SmartCardCertList* l, int start, int hideExpired) {
  // The number is the limit for the count in the record, so it must not exceed the entries that
  // the record's arrays hold. The same goes for the other device fillers below.
  FillDeviceList(list, l, 12, start, hideExpired);
}
void SetListViewCSPItems_EX(HWND list, const CSPDNList* l, int start, int hideExpired) {
  FillDeviceList(list, l, 12, start, hideExpired);
}
void SetListViewVSCItems_EX(HWND list, const VirtualSmartCardList* l, int start, int hideExpired) {
  FillDeviceList(list, l, 12, start, hideExpired);
}
void SetListViewUSBTokenItems_EX(HWND list, const USBTokenCertList* l, int start, int hideExpired) {
  // A count of 6 would show entries 0 to 3 only.
  FillDeviceList(list, l, 4, start, hideExpired);
}
void SetListViewPKCS11Items_EX(HWND list, const PKCS11CertList* l, int start, int hideExpired) {
  FillDeviceList(list, l, 12, start, hideExpired);
}
void SetListViewMobilePhoneItems_EX(HWND list, const MobilePhoneCertList* l, int start, int hideExpired) {
  FillDeviceList(list, l, 4, start, hideExpired);
}

void SetListViewItem(HWND list, const char* policyOID, const char* subjectCN, const char* validTo,
                     const char* issuerCN, const char* subjectDN, int row, ListEntry entry) {
  AddSingle(list, policyOID, subjectCN, validTo, issuerCN, subjectDN, {}, row, entry);
}

void SetListViewItemEx(HWND list, const char* policyOID, const char* subjectCN, const char* validTo,
                       const char* issuerCN, const char* subjectDN, int number, int row, ListEntry entry) {
  // Zero means there is no number to show, and then no row is added at all; other values land in
  // the store type column as text.
  if (number == 0) return;
  AddSingle(list, policyOID, subjectCN, validTo, issuerCN, subjectDN, std::to_string(number), row, entry);
}

void SetListViewRecoverItem(HWND list, const char* policyOID, const char* subjectDN, const char* issuerDN,
                            const char* serial, const char* validTo, int row) {
  if (!subjectDN || !*subjectDN || !issuerDN || !*issuerDN || !validTo || !*validTo || !policyOID || !serial ||
      !*serial)
    return;
  ReloadTables();
  std::string dn = ListViewsBounded(subjectDN, 1024), idn = ListViewsBounded(issuerDN, 1024), valid = ListViewsBounded(validTo, 1024);
  std::string issuer = IssuerName(idn.c_str());
  // The returned text is released with ZRQV_Free, so it is copied first. A DN without this field
  // leaves the user column empty, and the row is still added.
  char* cn = ZRQV_GetRDNField(dn.c_str(), "cn", 1);
  std::string user = cn ? cn : "";
  ZRQV_Free(cn);
  int state = IsCertExpired(nullptr, nullptr, valid.c_str(), nullptr, 0);
  // Nine columns, and the eighth holds the issuer DN where certificate rows have the store type;
  // the serial number follows. Code that reads the store type column therefore must not be pointed
  // at this list.
  std::string cells[9] = {PolicyText(ListViewsBounded(policyOID, 1024).c_str()), StateText(state), user, valid,
                          IssuerText(issuer), issuer, dn, idn, ListViewsBounded(serial, kListViewsNameField)};
  // No entry is given, so ListEntryOf reports none for these rows.
  InsertRow(list, row, state, cells, 9);
}

void SetListViewCertList(HWND list, int count, KTO_Certificate** certs, int start) {
  SetListViewCertListEx(list, count, certs, nullptr, start);
}

void SetListViewCertListEx(HWND list, int count, KTO_Certificate** certs, KTO_BIN** ders, int start) {
  ReloadTables();
  int next = start;
  for (int i = 0; i < count; ++i) {
    // When certs is given, ders is ignored. A null or unencodable item in certs is skipped,
    // whereas a null item in ders ends the list.
    if (certs) {
      if (!certs[i]) continue;
      KTO_BIN der{};
      if (KTO_ASN_EncodePDU(&der, certs[i], kCertificatePdu) != 0) continue;
      bool more = AddCertInfoRow(list, der.data, int(der.length), &next, ListEntryParam(kRowFromList, i));
      // Released before the result is looked at, so the early return does not leak the encoding.
      // The row has its own copy of the texts.
      KTO_BIN_Reset(&der);
      if (!more) return;
    } else {
      const KTO_BIN* der = ders ? ders[i] : nullptr;
      if (!der || !AddCertInfoRow(list, der->data, int(der->length), &next, ListEntryParam(kRowFromList, i))) return;
    }
  }
}

void SetListViewSignerInfos(HWND list, int count, const KTO_CMS_SIGNER_INFO* first, int start) {
  ReloadTables();
  int row = start;
  const KTO_CMS_SIGNER_INFO* s = first;
  // Stops at the count or at the end of the chain, whichever comes first. The step to the next
  // signer is in the loop header, so it is taken also when an unreadable certificate is skipped.
  for (int i = 0; i < count && s; ++i, s = s->next) {
    auto info = std::make_unique<KTO_CERT_INFO>();
    if (KTO_ExtractCertInfo(0, nullptr, s->certificate.data, int(s->certificate.length), 1, info.get()) != 0) continue;
    std::string valid(plat::FieldText(info->notAfter));
    valid = valid.substr(0, valid.find(' '));
    std::string dn(plat::FieldText(info->subjectDN)), idn(plat::FieldText(info->issuerDN));
    std::string issuer = IssuerName(idn.c_str());
    int state = IsCertExpired(nullptr, nullptr, valid.c_str(), nullptr, 0);
    // The signing time takes column 4, so the issuer texts and the DN stand one further right than
    // in the certificate lists, at 5, 6 and 7. The column numbers of GetListViewSelectedItem do
    // not fit this layout.
    Cells cells{PolicyText(std::string(plat::FieldText(info->policyOID)).c_str()), StateText(state), IssuerName(dn.c_str()), valid,
                LocalTimeText(s->signingTime), IssuerText(issuer), issuer, dn};
    if (InsertRow(list, row, state, cells.data(), kColumns, ListEntryParam(kRowFromList, i)) >= 0) ++row;
  }
}

void SetListViewSignedFiles(HWND, HWND list, const SignedFileEntry* entries, int count, int start) {
  if (!entries) return;
  int row = start;
  for (int i = 0; i < count; ++i) {
    const SignedFileEntry& f = entries[i];
    // Both a length and data are needed to count as signed. The state column is filled only if the
    // signer's certificate can be read as well.
    bool signedFile = f.cms.length > 0 && f.cms.data;
    std::string state;
    if (signedFile && f.signers.certificate.length > 0) {
      auto info = std::make_unique<KTO_CERT_INFO>();
      if (KTO_ExtractCertInfo(0, nullptr, f.signers.certificate.data, int(f.signers.certificate.length), 1,
                              info.get()) == 0) {
        std::string valid(plat::FieldText(info->notAfter));
        state = StateText(IsCertExpired(nullptr, nullptr, valid.substr(0, valid.find(' ')).c_str(), nullptr, 0));
      }
    }
    std::string name(plat::FieldText(f.displayName));
    // An entry without a display name shows its path instead.
    if (name.empty()) name = std::string(plat::FieldText(f.path));
    std::string cells[5] = {name, state, std::to_string(f.size), LocalTimeText(f.time),
                            signedFile ? UiText(kSignedText) : std::string()};
    // The second row argument is the image index: each file has its own icon at its row number,
    // not one chosen by state.
    if (InsertRow(list, row, row, cells, 5) >= 0) ++row;
  }
}

// Returns the selected row, -1 for an empty list or -2 when nothing is selected; on a negative
// result the buffers are untouched. Any buffer may be null, but the others need room for 128
// bytes, except subjectDN, whose size is dnSize.
int GetListViewSelectedItem(HWND list, char* kind, char* user, char* validTo, char* issuer, char* issuerCN,
                            char* subjectDN, char* storeType, int dnSize) {
  if (RowCount(list) <= 0) return -1;
  int row = int(SendMessageA(list, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED));
  if (row < 0) return -2;
  CopyCell(list, row, 0, kind, kListViewsNameField);
  CopyCell(list, row, 2, user, kListViewsNameField);
  CopyCell(list, row, 3, validTo, kListViewsNameField);
  CopyCell(list, row, 4, issuer, kListViewsNameField);
  CopyCell(list, row, 5, issuerCN, kListViewsNameField);
  // A negative size becomes 0, so the DN is not written; a size above 4096 is used only up to
  // 4096.
  CopyCell(list, row, 6, subjectDN, size_t(std::clamp(dnSize, 0, int(kCellMax))));
  CopyCell(list, row, 7, storeType, kListViewsNameField);
  return row;
}

int GetListViewSelectedItem(HWND list, char* kind, char* user, char* validTo, char* issuer, char* issuerCN,
                            char* subjectDN, int dnSize) {
  return GetListViewSelectedItem(list, kind, user, validTo, issuer, issuerCN, subjectDN, nullptr, dnSize);
}

int OnListViewNotify(HWND dialog, NMHDR* header, int controlId, int, HWND*, SelectUserCertState* state) {
  if (!header) return 0;
  // Comes before the checks, so tooltips of other controls are answered too, also while a sort is
  // running.
  OnTooltipGetText(header);
  if (controlId != kCertListId || !state || state->listIdle != 1) return 0;
  if (header->code == UINT(LVN_ITEMACTIVATE)) {
    OnCommandView(dialog, state);
  } else if (header->code == UINT(LVN_COLUMNCLICK)) {
    int column = reinterpret_cast<NMLISTVIEW*>(header)->iSubItem;
    // Sort states are kept for the first eight columns only, so a click on the recovery list's
    // ninth does nothing.
    if (column < 0 || column >= kColumns) return 0;
    // Rewriting rows and moving the selection can send notifications back into this function.
    // While the flag is 0 they return early, so no second sort or viewer starts on half-written
    // rows.
    state->listIdle = 0;
    SortRows(dialog, header->hwndFrom ? header->hwndFrom : GetDlgItem(dialog, kCertListId), column, state);
    state->listIdle = 1;
  }
  return 0;
}

int OnCommandView(HWND dialog, SelectUserCertState* state) {
  SetDlgItemTextA(dialog, kSelectionStatus, "");
  if (!state) return 0;
  char user[kListViewsNameField] = "", issuerCN[kListViewsNameField] = "", dn[kCellMax] = "";
  HWND list = GetDlgItem(dialog, kCertListId);
  const int row = GetListViewSelectedItem(list, nullptr, user, nullptr, nullptr, issuerCN, dn, int(sizeof dn));
  if (row < 0) {
    SetDlgItemTextA(dialog, kSelectionStatus, UiText(kNoSelectionText).c_str());
    return 0;
  }
  KTO_BIN cert{};
  int code = 0;
  char text[1024] = "";
  int fetched = -1;
  {
    // The pin covers just the fetch and is gone before a message box or the viewer opens.
    const EntryPin pin(ListEntryOf(list, row));  // the row's own certificate
    fetched = FetchForView(state, user, issuerCN, dn, &cert, &code, text);
  }
  if (fetched < 0) {
    // A fetch that set no text (a cancelled password prompt) shows no box.
    if (*text) MessageBoxA(dialog, text, UiText(kErrorCaption).c_str(), MB_OK | MB_SYSTEMMODAL);
    SetDlgItemTextA(dialog, kSelectionStatus, text);
    return 0;
  }
  SetDlgItemTextA(dialog, kSelectionStatus, UiText(kShowingText).c_str());
  // The caller's viewer option is the viewer's address argument: whether one
  // is given chooses the validation flags. The last argument is unused.
  ZRGUI_Show_Certificate(ZRQV_GetLanguage(), dialog, &cert, static_cast<const char*>(state->viewerOption), 0);
  SetDlgItemTextA(dialog, kSelectionStatus, "");
  // The fetched bytes belong to this function and are needed until the viewer call has returned.
  ZRQV_Free(cert.data);
  return 0;
}

}  // namespace nimui

using namespace nimui;

// The Windows C library converts dates from 1970 to 3000 only: an entry's
// unreadable date ("****-**-**" of an encrypted certificate) reads as valid.
UI_API int IsCertExpired(const char*, const char*, const char* validTo, char* out, int size) {
  return plat::Guarded(0, [&] {
    // Defaults for missing parts: "2030" alone is read as 2030-01-01, and an empty or null date as
    // 2000-01-01, which counts as expired.
    int parts[3] = {2000, 1, 1};
    std::string copy = validTo ? std::string(plat::FieldText(validTo, 1024)) : std::string();
    int k = 0;
    for (size_t at = 0; k < 3 && at < copy.size();) {
      // Skips a run of hyphens, so the parts are just the texts between them and a leading minus
      // sign is never seen.
      size_t b = copy.find_first_not_of('-', at);
      if (b == std::string::npos) break;
      size_t e = copy.find('-', b);
      // atoi's reading (leading digits), bounded so that no date arithmetic overflows.
      std::string token = copy.substr(b, e == std::string::npos ? std::string::npos : e - b);
      // Reading stops at the first character that is not a digit, so "15 10:30" gives 15. "****"
      // gives 0, and a year of 0 fails the range test below, which leaves the state at 0.
      parts[k++] = int(std::clamp(std::strtol(token.c_str(), nullptr, 10), -100000L, 100000L));
      at = e == std::string::npos ? copy.size() : e;
    }
    int state = 0;
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::tm expiry{};
    expiry.tm_year = parts[0] - 1900;
    expiry.tm_mon = parts[1] - 1;
    expiry.tm_mday = parts[2];
    // Lets the C library work out summer time for that date.
    expiry.tm_isdst = -1;
    // Today's date is taken from UTC, but both dates go through mktime as local midnights. The
    // difference is thus one between days, without the time of day.
    std::tm today{};
    today.tm_year = utc.tm_year;
    today.tm_mon = utc.tm_mon;
    today.tm_mday = utc.tm_mday;
    today.tm_isdst = -1;
    bool inRange = parts[0] >= 1970 && parts[0] <= 3000;
    // Days and months that are too large carry over, so 2030-02-30 is taken as 2 March.
    std::time_t e = inRange ? std::mktime(&expiry) : std::time_t(-1);
    std::time_t t = std::mktime(&today);
    if (e != std::time_t(-1) && t != std::time_t(-1)) {
      double d = std::difftime(e, t);
      // On 1 June, a date of 1 July is 2592000 seconds away and gives 0, 30 June gives 2, 1 June
      // itself gives 2 because the difference is 0, and 31 May gives 1.
      state = d >= double(kSoonSeconds) ? 0 : d >= 0 ? 2 : 1;
    }
    // The text is optional; the calls in the fillers pass null and use just the number.
    if (out && size > 0) plat::FillField(std::span(out, size_t(size)), StateText(state));
    return state;
  });
}

// Makes an export that returns 0 out of a filler that returns nothing. The result does not tell
// how many rows were added.
#define NIMUI_WRAP(call) plat::Guarded(0, [&] { call; return 0; })

UI_API int SetListViewPubItems_HARD(HWND list, HardCertDNList* hcl, int start) {
  // The last 0 is hideExpired: these exported forms list expired certificates as well.
  return NIMUI_WRAP(SetListViewPubItems_HARD_EX(list, hcl, start, 0));
}
UI_API int SetListViewPriItems_HARD(HWND list, HardCertNickNameList* hcnnl, HardCertDNList* hpcl, int start) {
  return NIMUI_WRAP(SetListViewPriItems_HARD_EX(list, hcnnl, hpcl, start, 0));
}
// Callers look the function up by this exact spelling, so it has to stay as it is.
UI_API int SetListViewPubItmes_FILE(HWND list, FileCertList* fcl, int start) {
  return NIMUI_WRAP(SetListViewPubItems_FILE_EX(list, fcl, start, 0));
}
UI_API int SetListViewPriItem_FILE(HWND list, FileCertPEMList* fcpl, FileCertList* fpcl, int start) {
  return NIMUI_WRAP(SetListViewPriItems_FILE_EX(list, fcpl, fpcl, start, 0));
}
UI_API int SetListViewICCardItems(HWND list, SmartCardCertList* sccl, int start) {
  return NIMUI_WRAP(SetListViewICCardItems_EX(list, sccl, start, 0));
}
UI_API int SetListViewCSPItems(HWND list, CSPDNList* cspl, int start) {
  return NIMUI_WRAP(SetListViewCSPItems_EX(list, cspl, start, 0));
}
UI_API int SetListViewVSCItems(HWND list, VirtualSmartCardList* vscl, int start) {
  return NIMUI_WRAP(SetListViewVSCItems_EX(list, vscl, start, 0));
}
UI_API int SetListViewUSBTokenItems(HWND list, USBTokenCertList* usbl, int start) {
  return NIMUI_WRAP(SetListViewUSBTokenItems_EX(list, usbl, start, 0));
}
UI_API int SetListViewPKCS11Items(HWND list, PKCS11CertList* p11l, int start) {
  return NIMUI_WRAP(SetListViewPKCS11Items_EX(list, p11l, start, 0));
}
UI_API int SetListViewMobilePhoneItems(HWND list, MobilePhoneCertList* mpl, int start) {
  return NIMUI_WRAP(SetListViewMobilePhoneItems_EX(list, mpl, start, 0));
}
