// The certificate viewer: a two-page sheet of the validation and names
// (general) and the certificate's fields (details). The policy button opens
// the CPS address only through the browser helper (http and https alone).
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/comctl.h>
#include <plat/gdi.h>
#include <plat/guard.h>
#include <plat/text.h>
#include <plat/user.h>
#include <tarvok/certinfo.h>
#include <tarvok/constants.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <strings.h>

#include "decoration.h"
#include "dialog_helpers.h"
#include "frame.h"
#include "viewer_text.h"

namespace nimui {
namespace {

using plat::ui::DialogControl;
using plat::ui::DialogTemplate;

// The page numbers join three places: the dialog templates below, the ids array in ViewerShow and
// the dialog procedure at the same index there. Control ids and bitmap resources are separate
// number spaces, so kCaretSink and the header picture 3072 do not clash.
constexpr int kGeneralPage = 3064, kDetailsPage = 3065;
constexpr int kGeneralText = 3071, kViewerPolicyButton = 3100, kCaretSink = 3072;
constexpr int kFieldList = 3038, kFieldValue = 3039;
constexpr int kFieldImages = 3067;
constexpr COLORREF kHeaderTransparent = RGB(128, 0, 128);
constexpr int kInfoLabel = 1008;
// Where the header's verdict goes: right of the emblem, above the rule (the
// picture at 10, 15 is 360 by 44 pixels; its emblem 44 wide, its rule at 34).
constexpr RECT kHeadline = {10 + 50, 15 + 2, 10 + 356, 15 + 32};

// Positions are in dialog units, unlike kHeadline, which is in pixels. The texts are blank because
// GeneralProc fills them in the viewer's language at WM_INITDIALOG.
const DialogControl kGeneral[] = {
    {"STATIC", "", kInfoLabel, SS_LEFT, 7, 36, 200, 8},
    {"EDIT", "", kGeneralText, ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL | WS_BORDER, 7, 46, 236, 150},
    {"STATIC", "", kCaretSink, SS_BITMAP, 0, 0, 0, 0, 0, true},
    {"BUTTON", "", kViewerPolicyButton, BS_PUSHBUTTON | WS_TABSTOP, 163, 200, 80, 14},
};
const DialogControl kDetails[] = {
    {"STATIC", "", 1010, SS_LEFT, 7, 7, 200, 8},
    // The viewer, not the list, frees the image strip when the sheet closes.
    {WC_LISTVIEWA, "", kFieldList, LVS_REPORT | LVS_SINGLESEL | LVS_SHAREIMAGELISTS | WS_BORDER | WS_TABSTOP, 7, 18,
     236, 110},
    {"STATIC", "", 1011, SS_LEFT, 7, 132, 200, 8},
    {"EDIT", "", kFieldValue, ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL | WS_BORDER, 7, 142, 236, 72},
};
constexpr DWORD kPageStyle = WS_CHILD | WS_CAPTION;
// The titles given here do not reach the tabs: ViewerShow sets PSP_USETITLE, so the sheet takes
// pszTitle from the language texts instead.
const DialogTemplate kViewerTemplates[] = {
    {kGeneralPage, "일반", kPageStyle, 0, 0, 250, 220, "굴림", 9, kGeneral},
    {kDetailsPage, "자세히", kPageStyle, 0, 0, 250, 220, "굴림", 9, kDetails},
};
PLAT_DIALOG_TEMPLATES(kViewerTemplates);

// The viewer's state: one viewer at a time, as the sheet is modal.
struct Viewer {
  // Filled by ViewerShow before the sheet opens; both pages read it.
  KTO_CERT_INFO info{};
  // Filled later than info, by FillDetails when the details page is created.
  KTO_CERT_INFO_EX ex{};
  // The viewer's own copy of the encoded certificate. FillDetails parses it again for the
  // authority key text and the extended fields.
  std::string der;
  char verifyText[1024] = "";
  // Selects the header picture: 0, 1, or anything else (see HeaderPicture).
  int verifyKind = 0;
  HIMAGELIST images = 0;
  ~Viewer() {
    if (images) ImageList_Destroy(images);
  }
};
// Set only while PropertySheetA runs. The page procedures dereference it without a null check,
// GeneralProc on every message, so it must be set before the sheet is created and cleared only
// after the sheet has closed.
Viewer* g_viewer = nullptr;

// Returns an empty string for a null or empty DN and for an attribute that is not found. The
// library's text is copied before it is freed, so callers own nothing but the string.
std::string ViewerField(const char* dn, const char* attr) {
  char* v = dn && *dn ? ZRQV_GetRDNField(dn, attr, 1) : nullptr;
  std::string out = v ? v : "";
  ZRQV_Free(v);
  return out;
}
// Falls back to the ou when the DN has no cn; with neither, the result is empty.
std::string ViewerNameOf(const char* dn) {
  std::string cn = ViewerField(dn, "cn");
  return cn.empty() ? ViewerField(dn, "ou") : cn;
}
// The language text itself is the printf format, so each text used here may hold at most one %s
// and no other conversion. A result longer than 1023 bytes is cut.
std::string Format(int textId, const char* value) {
  char out[1024];
  std::snprintf(out, sizeof out, UiText(textId).c_str(), value);
  return out;
}
// A string of blanks alone comes out empty: the first erase gets npos and removes everything, then
// the second search gives npos, and npos + 1 wraps to 0, which is a valid position in an empty
// string.
std::string Trim(std::string s) {
  const char* ws = " \t\r\n";
  s.erase(0, s.find_first_not_of(ws));
  s.erase(s.find_last_not_of(ws) + 1);
  return s;
}

// A multi-line edit control breaks lines at \r\n, not at a lone \n, so all the page's text uses
// the pair.
const std::string kSeparator = "\r\n" + std::string(84, '.') + "\r\n\r\n";

}  // namespace

// The general page's text, the clock read once at the call.
std::string GeneralText(const KTO_CERT_INFO& info, const char* verifyText, std::time_t now) {
  std::string t = "\r\n";
  t += verifyText;
  t += kSeparator;
  t += "[" + UiText(1154) + "] : " + ViewerNameOf(info.subjectDN);
  const std::string issuer = ViewerNameOf(info.issuerDN);
  t += "\r\n\r\n[" + UiText(1199) + "] : " + issuer;
  // For these two issuers the bank's name is looked up from the subject DN and put in brackets
  // after the issuer. If the lookup fails or gives an empty name, the issuer stands alone.
  if (strcasecmp(issuer.c_str(), "yessignCA") == 0 || strcasecmp(issuer.c_str(), "SignKorea CA") == 0) {
    char bank[32] = "";
    if (GetBankName(info.subjectDN, bank, sizeof bank) == 0 && bank[0]) t += std::string("(") + bank + ")";
  }
  t += kSeparator;
  // The validity is kept in UTC; it is shown in the PC time's zone, so the two compare as they read.
  const bool korean = ZRQV_GetLanguage() == 1042;
  // Texts 1378 and 1379 each wrap one date, and joined they form the validity period on one line.
  t += "[" + UiText(1377) + "] : " + Format(1378, KoreanTimeOf(info.notBefore).c_str()) +
       Format(1379, KoreanTimeOf(info.notAfter).c_str());
  t += "\r\n\r\n[" + PcTimeLabel(korean) + "] : " + PcTimeText(now);
  t += "\r\n\r\n" + TimeZoneNote(korean);
  return t;
}

namespace {

// Decides whether the policy button is enabled. GeneralProc relies on it: when the button can be
// pressed and there is no user notice, the CPS address is known to be present.
bool HasPolicyNotice(const KTO_CERT_INFO& info) { return info.policyUserNotice[0] || info.policyCPS[0]; }

// The header picture of a verification kind in the viewer's language.
int HeaderPicture(int kind) {
  // 1042 is the Windows language id for Korean; any other language gets the English set. For
  // example, kind 1 gives 3071 in Korean and 3074 otherwise, and a kind outside 0 and 1 falls to
  // the default pair.
  const bool korean = ZRQV_GetLanguage() == 1042;
  switch (kind) {
    case 0: return korean ? 3072 : 3075;
    case 1: return korean ? 3071 : 3074;
    default: return korean ? 3070 : 3073;
  }
}

// The verdict beside the emblem, above the rule, in the bold of the page's
// text font: one line, cut with an ellipsis where it is longer than the rule.
void PaintHeadline(HWND page, HDC dc, const char* text) {
  if (!text || !*text) return;
  LOGFONTA lf{};
  // The headline borrows the label's font and changes only the weight. WM_GETFONT returns null for
  // a control that was given no font, and then no headline is drawn.
  HFONT base = HFONT(SendMessageA(GetDlgItem(page, kInfoLabel), WM_GETFONT, 0, 0));
  if (!base || GetObjectA(base, sizeof lf, &lf) == 0) return;
  lf.lfWeight = FW_BOLD;
  HFONT bold = CreateFontIndirectA(&lf);
  if (!bold) return;
  HGDIOBJ old = SelectObject(dc, bold);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(0, 0, 0));
  // DrawTextA takes a writable rectangle, so the constant is copied. The band runs from 60, 17 to
  // 366, 47. DT_VCENTER works only together with DT_SINGLELINE, and DT_NOPREFIX keeps an ampersand
  // in the text visible.
  RECT band = kHeadline;
  DrawTextA(dc, text, -1, &band, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
  // The old font goes back first, because a font must not be deleted while it is selected into a
  // device context.
  SelectObject(dc, old);
  DeleteObject(bold);
}

// BeginPaint and EndPaint must both run, as they validate the page's dirty area; otherwise Windows
// would keep sending WM_PAINT. The headline is drawn after the picture so that it lies on top of
// it.
void PaintHeader(HWND page, int kind, const char* text) {
  PAINTSTRUCT ps{};
  HDC dc = BeginPaint(page, &ps);
  // Loaded anew at each paint without LR_SHARED, so this function owns the bitmap and has to
  // delete it.
  HBITMAP picture = HBITMAP(LoadImageA(ModuleHandle(), MAKEINTRESOURCEA(HeaderPicture(kind)), IMAGE_BITMAP, 0, 0, 0));
  DrawTransparentBitmap(dc, 10, 15, picture, kHeaderTransparent);
  if (picture) DeleteObject(picture);
  PaintHeadline(page, dc, text);
  EndPaint(page, &ps);
  // The hidden control takes the focus, so the read-only text shows no caret.
  SetFocus(GetDlgItem(page, kCaretSink));
}

INT_PTR CALLBACK GeneralProc(HWND page, UINT msg, WPARAM wp, LPARAM lp) {
  (void)lp;
  Viewer& v = *g_viewer;
  switch (msg) {
    case WM_INITDIALOG: {
      HWND sheet = GetParent(page);
      SetDlgItemTextA(page, kViewerPolicyButton, UiText(1270).c_str());
      // OK and Cancel belong to the property sheet, the page's parent, so they are relabelled
      // through that window rather than the page.
      SetDlgItemTextA(sheet, IDOK, UiText(1107).c_str());
      SetDlgItemTextA(sheet, IDCANCEL, UiText(1108).c_str());
      SetDlgItemTextA(page, kInfoLabel, UiText(1427).c_str());
      for (int id : {kInfoLabel, kGeneralText, kViewerPolicyButton}) ApplyDefaultFont(GetDlgItem(page, id));
      EnableWindow(GetDlgItem(page, kViewerPolicyButton), HasPolicyNotice(v.info));
      SetDlgItemTextA(page, kGeneralText, GeneralText(v.info, v.verifyText, std::time(nullptr)).c_str());
      return TRUE;
    }
    case WM_PAINT:
      PaintHeader(page, v.verifyKind, v.verifyText);
      return TRUE;
    // A read-only edit control asks for its colours with WM_CTLCOLORSTATIC, not WM_CTLCOLOREDIT,
    // hence both cases. The returned brush paints the background; being a stock object, it is
    // never deleted.
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT:
      if (HWND(lp) != GetDlgItem(page, kGeneralText)) return FALSE;
      SetTextColor(HDC(wp), RGB(0, 0, 0));
      return INT_PTR(GetStockObject(WHITE_BRUSH));
    case WM_COMMAND:
      if (LOWORD(wp) != kViewerPolicyButton) return FALSE;
      // With a user notice, the issuer dialog shows it together with the CPS address; with the
      // address alone, the browser opens directly.
      if (!v.info.policyUserNotice[0])
        OpenUrlInDefaultBrowser(page, v.info.policyCPS);
      else
        ShowIssuerInfo(WORD(ZRQV_GetLanguage()), page, v.info.policyUserNotice, v.info.policyCPS);
      return TRUE;
    default:
      return FALSE;
  }
}

// An empty value adds no row, so FillDetails can pass every field without checking whether the
// certificate has it. The list copies the texts while handling the messages, so local strings are
// enough.
void ViewerAddRow(HWND list, int label, const std::string& value) {
  if (value.empty()) return;
  std::string name = UiText(label);
  LVITEMA item{};
  item.mask = LVIF_TEXT | LVIF_IMAGE;
  // Using the current count as the index appends the row, so the list keeps the order of the calls
  // in FillDetails.
  item.iItem = int(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0));
  item.pszText = name.data();
  item.iImage = 0;
  const int row = int(SendMessageA(list, LVM_INSERTITEMA, 0, LPARAM(&item)));
  LVITEMA sub{};
  sub.iSubItem = 1;
  std::string text = value;
  sub.pszText = text.data();
  SendMessageA(list, LVM_SETITEMTEXTA, WPARAM(row), LPARAM(&sub));
}

void FillDetails(HWND list, Viewer& v) {
  const KTO_CERT_INFO& i = v.info;
  ViewerAddRow(list, 1250, std::to_string(i.version));
  ViewerAddRow(list, 1251, i.serial);
  ViewerAddRow(list, 1252, i.signatureAlgorithm);
  ViewerAddRow(list, 1253, i.issuerDN);
  // The validity in the general page's zone, named, so the two pages agree.
  const bool korean = ZRQV_GetLanguage() == 1042;
  ViewerAddRow(list, 1254, ValidityWithZone(i.notBefore, korean));
  ViewerAddRow(list, 1255, ValidityWithZone(i.notAfter, korean));
  ViewerAddRow(list, 1256, i.subjectDN);
  if (i.publicKeyAlgorithm[0]) {
    char key[128];
    // The length is held in bytes: 256 is shown as 2048 Bits.
    std::snprintf(key, sizeof key, "%s (%d Bits)", i.publicKeyAlgorithm, i.publicKeyLength * 8);
    ViewerAddRow(list, 1263, key);
  }
  ViewerAddRow(list, 1257, std::string(plat::FieldText(i.publicKey)));
  ViewerAddRow(list, 1258, std::string(plat::FieldText(i.subjectKeyId)));
  if (i.authorityKeyId[0]) {
    std::string aki(4096, '\0');
    // Borrows the bytes of v.der without copying them; v.der must stay unchanged during the call.
    KTO_BIN der{uint32_t(v.der.size()), reinterpret_cast<unsigned char*>(v.der.data())};
    BuildAuthorityKeyText(&der, aki.data(), int(aki.size()));
    // Passing c_str() ends the text at its first zero byte; passing the string itself would carry
    // the whole 4096-byte buffer along.
    ViewerAddRow(list, 1265, aki.c_str());
  }
  ViewerAddRow(list, 1259, std::string(plat::FieldText(i.policyOID)));
  ViewerAddRow(list, 1260, std::string(plat::FieldText(i.keyUsage)));
  ViewerAddRow(list, 1264, std::string(plat::FieldText(i.extKeyUsage)));
  ViewerAddRow(list, 1268, Trim(std::string(plat::FieldText(i.subjectAltName))));
  ViewerAddRow(list, 1269, Trim(std::string(plat::FieldText(i.issuerAltName))));
  ViewerAddRow(list, 1266, std::string(plat::FieldText(i.basicConstraints)));
  ViewerAddRow(list, 1267, Trim(std::string(plat::FieldText(i.authorityInfoAccess))));
  ViewerAddRow(list, 1270, std::string(plat::FieldText(i.policyUserNotice)));
  ViewerAddRow(list, 1271, std::string(plat::FieldText(i.policyCPS)));
  ViewerAddRow(list, 1272, Trim(std::string(plat::FieldText(i.crlDistributionPoints))));
  // The result is not checked. The structure starts zeroed, so a field this call leaves untouched
  // is empty and gets no row.
  KTO_ExtractCertInfoEx(0, nullptr, reinterpret_cast<const unsigned char*>(v.der.data()), int(v.der.size()), 1, &v.ex);
  ViewerAddRow(list, 1273, std::string(plat::FieldText(v.ex.registeredNumber)));
  ViewerAddRow(list, 1274, std::string(plat::FieldText(v.ex.representativeName)));
  ViewerAddRow(list, 1275, std::string(plat::FieldText(v.ex.representativeTitle)));
  ViewerAddRow(list, 1275, std::string(plat::FieldText(v.ex.corporationName)));
}

// The field names stand whole: the name column (sized for the Korean names)
// grows to the widest name with its icon, as the English names are longer;
// the value column then fills the rest of the list.
void FitFieldColumn(HWND list) {
  HDC dc = GetDC(list);
  // A fresh device context holds the system font, so the list's own font is selected to measure
  // the names as they are drawn.
  HGDIOBJ old = SelectObject(dc, HGDIOBJ(SendMessageA(list, WM_GETFONT, 0, 0)));
  int widest = 0;
  const int rows = int(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0));
  for (int i = 0; i < rows; ++i) {
    char name[256] = "";
    LVITEMA item{};
    item.pszText = name;
    item.cchTextMax = sizeof name;
    SendMessageA(list, LVM_GETITEMTEXTA, WPARAM(i), LPARAM(&item));
    SIZE size{};
    GetTextExtentPoint32A(dc, name, int(std::strlen(name)), &size);
    widest = std::max(widest, int(size.cx));
  }
  SelectObject(dc, old);
  ReleaseDC(list, dc);
  int icon = 0, unused = 0;
  if (HIMAGELIST images = HIMAGELIST(SendMessageA(list, LVM_GETIMAGELIST, LVSIL_SMALL, 0)))
    ImageList_GetIconSize(images, &icon, &unused);
  constexpr int kCellPadding = 10;  // the list's margins around the icon and the text
  // With a widest name of 150, a 20-pixel icon and the padding, want is 180, which widens a column
  // of 130. The column is never narrowed.
  const int want = widest + icon + kCellPadding;
  if (want > int(SendMessageA(list, LVM_GETCOLUMNWIDTH, 0, 0))) SendMessageA(list, LVM_SETCOLUMNWIDTH, 0, want);
  // The values take the room the list leaves right of the two columns, so a
  // validity reads with its zone.
  RECT client{};
  GetClientRect(list, &client);
  // Read again because the name column may just have grown. With a client width of 400 and columns
  // of 180 and 190, the values get 220; where there is no spare room, their width stays as it is.
  const int names = int(SendMessageA(list, LVM_GETCOLUMNWIDTH, 0, 0));
  const int values = int(SendMessageA(list, LVM_GETCOLUMNWIDTH, 1, 0));
  if (client.right > names + values) SendMessageA(list, LVM_SETCOLUMNWIDTH, 1, client.right - names);
}

INT_PTR CALLBACK DetailsProc(HWND page, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_INITDIALOG: {
      HWND list = GetDlgItem(page, kFieldList);
      if (g_viewer->images) SendMessageA(list, LVM_SETIMAGELIST, LVSIL_SMALL, LPARAM(g_viewer->images));
      for (int id : {kFieldList, 1010, 1011, kFieldValue}) ApplyDefaultFont(GetDlgItem(page, id));
      SetDlgItemTextA(page, 1010, UiText(1427).c_str());
      SetDlgItemTextA(page, 1011, UiText(1431).c_str());
      SendMessageA(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
      int col = 0;
      // The columns must exist before FillDetails writes into column 1 and before FitFieldColumn
      // reads both widths. The widths here are starting values in pixels.
      for (auto [text, width] : {std::pair{1248, 130}, std::pair{1249, 190}}) {
        std::string t = UiText(text);
        LVCOLUMNA c{};
        c.mask = LVCF_TEXT | LVCF_WIDTH;
        c.cx = width;
        c.pszText = t.data();
        SendMessageA(list, LVM_INSERTCOLUMNA, WPARAM(col++), LPARAM(&c));
      }
      FillDetails(list, *g_viewer);
      FitFieldColumn(list);
      return TRUE;
    }
    case WM_NOTIFY: {
      auto* n = reinterpret_cast<const NMLISTVIEW*>(lp);
      // The id and code are tested before iItem because other notifications carry a different
      // structure behind the same header. An iItem of -1 refers to no single row.
      if (n->hdr.idFrom != UINT_PTR(kFieldList) || n->hdr.code != UINT(LVN_ITEMCHANGED) || n->iItem < 0) return FALSE;
      // The value is read back from the list rather than from the certificate, and at most 4095
      // bytes of it are shown.
      char value[4096] = "";
      LVITEMA item{};
      item.iSubItem = 1;
      item.pszText = value;
      item.cchTextMax = sizeof value;
      SendMessageA(n->hdr.hwndFrom, LVM_GETITEMTEXTA, WPARAM(n->iItem), LPARAM(&item));
      SetDlgItemTextA(page, kFieldValue, value);
      return TRUE;
    }
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT:
      if (HWND(lp) == GetDlgItem(page, kFieldValue)) {
        SetTextColor(HDC(wp), RGB(0, 0, 0));
        return INT_PTR(GetStockObject(WHITE_BRUSH));
      }
      if (HWND(lp) == GetDlgItem(page, 1010) || HWND(lp) == GetDlgItem(page, 1011)) {
        // The two labels paint no background of their own, so the tab page shows through behind
        // them.
        SetBkMode(HDC(wp), TRANSPARENT);
        return INT_PTR(GetStockObject(NULL_BRUSH));
      }
      return FALSE;
    default:
      return FALSE;
  }
}

// Returns -1 before any window opens when the certificate is missing, empty or cannot be decoded
// or read. Otherwise it returns 0 after the sheet closes, whichever button closed it.
int ViewerShow(WORD language, HWND parent, const KTO_BIN* cert, const char* address) {
  ZRQV_SetLanguage(language);
  if (!cert || !cert->data || cert->length == 0) return -1;
  auto v = std::make_unique<Viewer>();
  tarvok::OwnedPdu<KTO_Certificate> decoded;
  if (tarvok::DecodePdu({cert->data, cert->length}, KTO_PDU_CERTIFICATE, decoded) != 0) return -1;
  if (KTO_ExtractCertInfo(0, nullptr, cert->data, int(cert->length), 1, &v->info) != 0) return -1;
  v->der.assign(reinterpret_cast<const char*>(cert->data), cert->length);
  char* storage = ZRQV_Get_CertStorage_Root();
  char* npki = ZRQV_Get_NPKI_Root();
  // Sets both halves of the verdict: the return value picks the picture, and verifyText receives
  // the words for the headline and the general page. The two store paths are needed only for this
  // call and are freed right after it.
  v->verifyKind = VerifyViewedCertificate(storage, npki, decoded.get(), address, 0, v->verifyText);
  ZRQV_Free(storage);
  ZRQV_Free(npki);
  decoded.reset();
  // Cuts the strip into images 20 pixels wide. If loading fails, the handle is null and the list
  // simply gets no icons.
  v->images = ImageList_LoadImageA(ModuleHandle(), MAKEINTRESOURCEA(kFieldImages), 20, 3, CLR_DEFAULT, IMAGE_BITMAP,
                                   LR_LOADTRANSPARENT);

  // The page and header structures keep pointers to these buffers, so they must live until
  // PropertySheetA returns.
  char caption[101] = "", general[101] = "", details[101] = "";
  plat::FillField(std::span(caption), UiText(1104));
  plat::FillField(std::span(general), UiText(1346));
  plat::FillField(std::span(details), UiText(1347));
  PROPSHEETPAGEA pages[2]{};
  const int ids[2] = {kGeneralPage, kDetailsPage};
  const char* titles[2] = {general, details};
  DLGPROC procs[2] = {&GeneralProc, &DetailsProc};
  for (int i = 0; i < 2; ++i) {
    pages[i].dwSize = sizeof(PROPSHEETPAGEA);
    pages[i].dwFlags = PSP_USETITLE;
    pages[i].hInstance = ModuleHandle();
    pages[i].pszTemplate = MAKEINTRESOURCEA(ids[i]);
    pages[i].pszTitle = titles[i];
    pages[i].pfnDlgProc = procs[i];
  }
  PROPSHEETHEADERA h{};
  h.dwSize = sizeof h;
  // PSH_PROPSHEETPAGE tells Windows that ppsp is an array of page structures; without it the same
  // field would be read as page handles. PSH_NOAPPLYNOW removes the Apply button.
  h.dwFlags = PSH_PROPSHEETPAGE | PSH_NOAPPLYNOW;
  h.hwndParent = parent;
  h.hInstance = ModuleHandle();
  h.pszCaption = caption;
  h.nPages = 2;
  h.ppsp = pages;
  // PropertySheetA creates the first page before it returns, and that page's WM_INITDIALOG already
  // needs the viewer. As the sheet is modal, the pointer can be cleared straight afterwards,
  // before v frees the state and the icons.
  g_viewer = v.get();
  PropertySheetA(&h);
  g_viewer = nullptr;
  return 0;
}

}  // namespace
}  // namespace nimui

// The last parameter is accepted for the signature's sake and has no effect.
UI_API int ZRGUI_Show_Certificate(WORD language, HWND parent, const KTO_BIN* cert, const char* address,
                                  int /*ignored*/) {
  return plat::Guarded(-1, [&] { return nimui::ViewerShow(language, parent, cert, address); });
}
