// The HTML signing dialog: ZRGUI_Select_Cert_SignExHTML and what Sign_DlgProc
// adds while its HTML behaviour is on. The content is shown in a document view
// (scripts dropped, no navigation), so the page cannot change what the user
// sees; the body read back at the start is held whole and compared whole at
// every tick and at confirmation, and anything but "equal" counts as changed.
#include "sign_html.h"

#include <NimbraUI_QM.h>
#include <plat/gdi.h>
#include <plat/guard.h>
#include <plat/html.h>
#include <plat/module.h>
#include <plat/secure.h>
#include <plat/user.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "neighbours.h"
#include "select_state.h"
#include "sign_dialog.h"
#include "templates.h"
#include "zrqv_log.h"

namespace nimui {
namespace {

constexpr int kBox = 1014, kViewId = 1015;
constexpr UINT_PTR kTimer = 1;
constexpr UINT kPeriodMs = 800;

struct HtmlState {
  bool exportActive = false;
  bool flag = false;
  std::string text;  // the caller's HTML, code-page text
  std::string body;  // the body's inner HTML as read back at the start
  HWND view = 0;
};

HtmlState& Html() {
  static HtmlState state;
  return state;
}

// The document control, bound when the HTML variant first needs it and kept
// loaded (neighbours.h).
const neighbours::HtmlApi* Api() { return neighbours::Html(); }

void WipeString(std::string& s) {
  if (!s.empty()) plat::Wipe(s.data(), s.size());
  s.clear();
}

// The body whole; false when the view cannot be read.
bool ReadBody(HWND view, std::string& out) {
  DWORD needed = 0;
  char probe[1] = "";
  int r = Api()->readBody(view, probe, sizeof probe, &needed);
  if (r == PLAT_HTML_EQUAL) return out.clear(), true;
  if (r != PLAT_HTML_TOOSMALL || needed < 2) return false;
  // The body can grow between the two reads: ask again with what it needs now.
  for (int attempt = 0; attempt < 3; ++attempt) {
    out.assign(needed, '\0');
    r = Api()->readBody(view, out.data(), DWORD(out.size()), &needed);
    if (r == PLAT_HTML_EQUAL) {
      out.resize(std::strlen(out.c_str()));
      return true;
    }
    if (r != PLAT_HTML_TOOSMALL) break;
  }
  out.clear();
  return false;
}

// Clears the HTML state on every way out of the export.
struct ExportScope {
  explicit ExportScope(const char* html) {
    HtmlState& h = Html();
    h.exportActive = true;
    h.text = html;
    h.flag = !h.text.empty();
  }
  ~ExportScope() {
    HtmlState& h = Html();
    h.exportActive = false;
    h.flag = false;
    WipeString(h.text);
  }
};

}  // namespace

bool HtmlExportActive() { return Html().exportActive; }
bool HtmlMode() { return Html().flag; }

int SignTemplate(int locationOptions, int plain, int cloud) {
  const bool wide = locationOptions > 0 && (locationOptions & 0x8000);
  if (HtmlExportActive()) return wide ? kHtmlSelectDialogCloud : kHtmlSelectDialog;
  return wide ? cloud : plain;
}

int HtmlSetUp(HWND dialog, SelectUserCertState* s) {
  HtmlState& h = Html();
  if (!h.flag) return 0;
  HWND box = GetDlgItem(dialog, kBox);
  RECT rc{};
  GetClientRect(box, &rc);
  h.view = box && Api() ? CreateWindowExA(0, PLAT_HTML_CLASS, "", WS_CHILD | WS_VISIBLE, 0, 0, rc.right - rc.left,
                                 rc.bottom - rc.top, box, HMENU(intptr_t(kViewId)), 0, nullptr)
               : 0;
  if (!h.view) {
    ZRQV_LOG(ZRQV_WARN, "[Sign_DlgProc] the HTML view could not be embedded");
    h.flag = false;
    return -5;
  }
  WipeString(h.body);
  // A text that is not written or not read back leaves the body empty; the
  // first comparison then sees the shown body differ and ends the dialog.
  if (!Api()->write(h.view, h.text.c_str()) || !ReadBody(h.view, h.body))
    ZRQV_LOG(ZRQV_WARN, "[Sign_DlgProc] the HTML text could not be shown and read back");
  SetTimer(dialog, kTimer, kPeriodMs, nullptr);
  HtmlKeepBodyCopy(s);
  return 0;
}

void HtmlKeepBodyCopy(SelectUserCertState* s) {
  HtmlState& h = Html();
  if (!h.flag) return;
  if (s->htmlBodyCopy) {
    plat::WipeText(s->htmlBodyCopy);
    std::free(s->htmlBodyCopy);
  }
  s->htmlBodyCopy = static_cast<char*>(std::malloc(h.body.size() + 1));
  if (s->htmlBodyCopy) std::memcpy(s->htmlBodyCopy, h.body.c_str(), h.body.size() + 1);
}

bool HtmlBodyChanged() {
  HtmlState& h = Html();
  if (!h.flag) return false;
  return !IsWindow(h.view) || Api()->compareBody(h.view, h.body.c_str()) != PLAT_HTML_EQUAL;
}

bool HtmlTimer(HWND dialog, UINT_PTR timer) {
  if (timer != kTimer || !HtmlMode()) return false;
  if (HtmlBodyChanged()) {
    KillTimer(dialog, kTimer);
    ZRQV_LOG(ZRQV_WARN, "[Sign_DlgProc] the shown HTML body changed");
    EndDialog(dialog, -4);
  }
  return true;
}

void HtmlDestroy(HWND dialog) {
  HtmlState& h = Html();
  KillTimer(dialog, kTimer);
  if (h.view && IsWindow(h.view)) DestroyWindow(h.view);
  h.view = 0;
}

bool HtmlCtlColor(HWND dialog, HDC dc, HWND control, INT_PTR* result) {
  if (!control || control != GetDlgItem(dialog, kBox)) return false;
  SetBkMode(dc, TRANSPARENT);
  *result = INT_PTR(GetStockObject(NULL_BRUSH));
  return true;
}

}  // namespace nimui

using namespace nimui;

UI_API int ZRGUI_Select_Cert_SignExHTML(WORD language, HWND owner, const char* caList, const char* subject,
                                        const char* issuer, const char* certSerial, int listMode, int needRandom,
                                        int limitPassword, int limitPin, void* viewerOption, const char* dsIp,
                                        const char* bannerPath, char* cspName, CertKeyDerData** out, char* filePath,
                                        int* location, int dialogKind, const char* givenPassword,
                                        int locationOptions, char* icCard1, const char* icCard2, const char* xaddr,
                                        KTO_PKCS11_CTX* pkcs11Ctx, void* optionBlock, const char* providerList2,
                                        const char* providerList1, const char* html, int pidFlag,
                                        const char* mobiSignData, int focusPassword, int mobiSignMode,
                                        int phoneMenuOrder) {
  return plat::Guarded(-1, [&] {
    if (!caList || !html) return -7;
    // A text past the bound is refused whole rather than shown cut.
    if (std::strlen(html) > kHtmlTextMax) return -5;
    ExportScope scope(html);
    return SelectCertSign(language, owner, caList, subject, issuer, certSerial, listMode, needRandom, limitPassword,
                          limitPin, viewerOption, dsIp, bannerPath, cspName, out, filePath, location, dialogKind,
                          givenPassword, locationOptions, icCard1, icCard2, xaddr, pkcs11Ctx, optionBlock,
                          providerList2, providerList1, pidFlag, mobiSignData, focusPassword, mobiSignMode,
                          phoneMenuOrder);
  });
}
