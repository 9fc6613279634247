// Property sheets through the operator: a four-page wizard that opens on its
// second page, refuses a Next and jumps by template id, and a tabbed sheet
// without Apply whose pages rename OK and Cancel.
#include <gtest/gtest.h>
#include <plat/comctl.h>
#include <plat/module.h>
#include <plat/test_operator.h>
#include <plat/text.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ansi_text.h"
#include "machine_fixture.h"

using plat::testop::Operator;
using plat::testop::Win;
using plat::ui::DialogControl;
using plat::ui::DialogTemplate;

namespace {

const DialogControl kIntro[] = {{"STATIC", "인증서 가져오기 마법사입니다.", 5100, SS_LEFT, 7, 7, 200, 20}};
const DialogControl kFormat[] = {
    {"STATIC", "파일 형식을 고르십시오.", 5101, SS_LEFT, 7, 7, 200, 10},
    {"BUTTON", "PKCS#12", 5102, BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, 7, 22, 100, 10},
    {"BUTTON", "DER", 5103, BS_AUTORADIOBUTTON, 7, 35, 100, 10},
};
const DialogControl kFile[] = {
    {"STATIC", "파일:", 5104, SS_LEFT, 7, 7, 30, 10},
    {"EDIT", "", 5105, WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, 40, 6, 160, 12},
};
const DialogControl kDone[] = {{"STATIC", "마침을 누르십시오.", 5106, SS_LEFT, 7, 7, 200, 10}};
const DialogControl kGeneral[] = {
    {"STATIC", "발급 대상: 홍길동", 3101, SS_LEFT, 7, 7, 180, 10},
    {"EDIT", "", 3102, WS_BORDER | WS_TABSTOP, 7, 22, 180, 12},
};
const DialogControl kDetails[] = {{"STATIC", "자세히", 3103, SS_LEFT, 7, 7, 180, 10}};
const DialogTemplate kPropSheetTemplates[] = {
    {5007, "intro", WS_POPUP | WS_CAPTION, 0, 0, 220, 90, "굴림", 9, kIntro},
    {5009, "format", WS_POPUP | WS_CAPTION, 0, 0, 220, 90, "굴림", 9, kFormat},
    {5008, "file", WS_POPUP | WS_CAPTION, 0, 0, 220, 90, "굴림", 9, kFile},
    {5010, "done", WS_POPUP | WS_CAPTION, 0, 0, 220, 90, "굴림", 9, kDone},
    {3064, "일반", WS_POPUP | WS_CAPTION, 0, 0, 200, 80, "굴림", 9, kGeneral},
    {3065, "자세히", WS_POPUP | WS_CAPTION, 0, 0, 200, 80, "굴림", 9, kDetails},
};
PLAT_DIALOG_TEMPLATES(kPropSheetTemplates);

struct Log {
  std::vector<std::string> events;  // "<page>:<what>"
  bool skip_to_done = false;        // the format page jumps to the last page by template id
};
Log* g_log = nullptr;

const char* Name(UINT code) {
  switch (code) {
    case PSN_SETACTIVE: return "setactive";
    case PSN_KILLACTIVE: return "killactive";
    case PSN_WIZBACK: return "back";
    case PSN_WIZNEXT: return "next";
    case PSN_WIZFINISH: return "finish";
    case PSN_RESET: return "reset";
    case PSN_APPLY: return "apply";
    case PSN_QUERYCANCEL: return "querycancel";
  }
  return "other";
}

// One procedure for every wizard page, told apart by its template id (lParam of the page record).
INT_PTR WizardPage(HWND page, UINT msg, WPARAM, LPARAM lp) {
  static std::vector<std::pair<HWND, int>> ids;
  if (msg == WM_INITDIALOG) {
    ids.push_back({page, (int)reinterpret_cast<PROPSHEETPAGEA*>(lp)->lParam});
    return TRUE;
  }
  if (msg != WM_NOTIFY) return FALSE;
  int id = 0;
  for (auto& [h, i] : ids)
    if (h == page) id = i;
  auto* hdr = reinterpret_cast<NMHDR*>(lp);
  g_log->events.push_back(std::to_string(id) + ":" + Name(hdr->code));
  HWND sheet = GetParent(page);
  LONG_PTR answer = 0;
  switch (hdr->code) {
    case PSN_SETACTIVE:
      SendMessageA(sheet, PSM_SETWIZBUTTONS, 0,
                   id == 5007 ? PSWIZB_NEXT : id == 5010 ? (PSWIZB_BACK | PSWIZB_FINISH) : (PSWIZB_BACK | PSWIZB_NEXT));
      break;
    case PSN_WIZNEXT:
      if (id == 5008 && GetWindowTextLengthA(GetDlgItem(page, 5105)) == 0) {
        // The file page refuses: a warning, the page before it selected, so that the advance lands here again.
        MessageBoxA(sheet, A("파일을 선택하십시오.").c_str(), "Import", MB_OK | MB_ICONWARNING | MB_SYSTEMMODAL);
        SendMessageA(sheet, PSM_SETCURSELID, 0, 5009);
        SendMessageA(sheet, PSM_SETWIZBUTTONS, 0, PSWIZB_BACK | PSWIZB_NEXT);
      }
      if (id == 5009 && g_log->skip_to_done) answer = 5010;
      break;
  }
  SetWindowLongPtrA(page, DWLP_MSGRESULT, answer);
  return TRUE;
}

std::vector<PROPSHEETPAGEA> WizardPages(std::vector<std::string>& titles) {
  const int ids[] = {5007, 5009, 5008, 5010};
  std::vector<PROPSHEETPAGEA> pages(4);
  titles.clear();
  for (int i = 0; i < 4; ++i) titles.push_back(A("인증서 가져오기") + " " + std::to_string(i + 1) + "/4");
  for (int i = 0; i < 4; ++i) {
    PROPSHEETPAGEA& p = pages[i];
    p.dwSize = 48;  // as the callers fill it
    p.dwFlags = PSP_USETITLE;
    p.hInstance = GetModuleHandleA(nullptr);
    p.pszTemplate = MAKEINTRESOURCE(ids[i]);
    p.pszTitle = titles[i].c_str();
    p.pfnDlgProc = WizardPage;
    p.lParam = ids[i];
  }
  return pages;
}

INT_PTR RunWizard() {
  std::vector<std::string> titles;
  auto pages = WizardPages(titles);
  std::string caption = A("인증서 가져오기");
  PROPSHEETHEADERA h{};
  h.dwSize = 52;
  h.dwFlags = PSH_PROPSHEETPAGE | PSH_WIZARD | PSH_NOAPPLYNOW;
  h.hInstance = GetModuleHandleA(nullptr);
  h.pszCaption = caption.c_str();
  h.nPages = 4;
  h.nStartPage = 1;  // opens on the format page; the introduction is reached with Back
  h.ppsp = pages.data();
  return PropertySheetA(&h);
}

class SheetTest : public ::testing::Test {
 protected:
  nimbra::test::ScratchMachine machine;
  Log log;
  void SetUp() override {
    InitCommonControls();
    g_log = &log;
  }
  void TearDown() override { g_log = nullptr; }
};

TEST_F(SheetTest, AWizardOpensOnItsStartPageRefusesANextAndFinishes) {
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  op.OnSheetPage(5009, [](Win& w) {
    EXPECT_EQ(w.Caption(), A("인증서 가져오기") + " 2/4");
    EXPECT_TRUE(w.Enabled(IDC_PS_BACK));
    w.Click(IDC_PS_BACK);
  });
  op.OnSheetPage(5007, [](Win& w) {
    EXPECT_FALSE(w.Enabled(IDC_PS_BACK));
    w.Click(IDC_PS_NEXT);
  });
  op.OnSheetPage(5009, [](Win& w) { w.Click(IDC_PS_NEXT); });
  op.OnSheetPage(5008, [](Win& w) { w.Click(IDC_PS_NEXT); });  // empty file name: refused
  op.OnMessageBox(A("파일을 선택하십시오."), [](Win& b) { b.Click(IDOK); });
  op.OnSheetPage(5008, [](Win& w) {
    EXPECT_EQ(w.Caption(), A("인증서 가져오기") + " 3/4");
    w.Type(5105, "signCert.der");
    w.Key(VK_RETURN);  // Enter presses Next
  });
  op.OnSheetPage(5010, [](Win& w) {
    EXPECT_FALSE(w.Visible(IDC_PS_NEXT));
    EXPECT_TRUE(w.Visible(IDC_PS_FINISH));
    w.Click(IDC_PS_FINISH);
  });
  EXPECT_EQ(RunWizard(), 1);
  EXPECT_EQ(op.HandlersLeft(), 0);
  auto& e = log.events;
  auto at = [&](const std::string& s) { return std::find(e.begin(), e.end(), s) != e.end(); };
  EXPECT_EQ(e.front(), "5009:setactive");
  EXPECT_TRUE(at("5009:back"));
  EXPECT_TRUE(at("5008:next"));
  EXPECT_TRUE(at("5010:finish"));
  EXPECT_FALSE(at("5010:reset"));
  // The refused Next: the format page was selected and the advance landed on the file page again.
  auto next = std::find(e.begin(), e.end(), "5008:next");
  ASSERT_TRUE(next != e.end());
  EXPECT_EQ(std::vector<std::string>(next, next + 4),
            (std::vector<std::string>{"5008:next", "5008:killactive", "5009:setactive", "5009:killactive"}));
  EXPECT_EQ(*(next + 4), "5008:setactive");
}

TEST_F(SheetTest, AWizardPageJumpsByTemplateIdAndCancelResetsEveryPage) {
  log.skip_to_done = true;
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  op.OnSheetPage(5009, [](Win& w) { w.Click(IDC_PS_NEXT); });
  op.OnSheetPage(5010, [](Win& w) { w.Click(IDCANCEL); });
  EXPECT_EQ(RunWizard(), 0);
  auto& e = log.events;
  EXPECT_EQ(std::count(e.begin(), e.end(), "5008:setactive"), 0);  // never shown
  EXPECT_EQ(std::count(e.begin(), e.end(), "5009:reset"), 1);
  EXPECT_EQ(std::count(e.begin(), e.end(), "5010:reset"), 1);
}

TEST_F(SheetTest, AWizardNobodyAnswersEndsLikeAStalledDialog) {
  std::vector<std::string> failures;
  Operator op({.on_failure = [&](const std::string& d) { failures.push_back(d); }});
  EXPECT_EQ(RunWizard(), plat::testop::kStalled);
  EXPECT_EQ(failures.size(), 1u);
}

INT_PTR TabPage(HWND page, UINT msg, WPARAM, LPARAM lp) {
  if (msg == WM_INITDIALOG) {
    auto* psp = reinterpret_cast<PROPSHEETPAGEA*>(lp);
    SetWindowLongPtrA(page, GWLP_USERDATA, psp->lParam);
    HWND sheet = GetParent(page);
    SetDlgItemTextA(sheet, IDOK, A("확인").c_str());  // pages rename the sheet's buttons
    SetDlgItemTextA(sheet, IDCANCEL, A("닫기").c_str());
    return TRUE;
  }
  if (msg == WM_NOTIFY) {
    auto* hdr = reinterpret_cast<NMHDR*>(lp);
    g_log->events.push_back(std::to_string(GetWindowLongPtrA(page, GWLP_USERDATA)) + ":" + Name(hdr->code));
    SetWindowLongPtrA(page, DWLP_MSGRESULT, 0);
    return TRUE;
  }
  return FALSE;
}

TEST_F(SheetTest, ATabbedSheetWithoutApplySwitchesPagesAndClosesWithOk) {
  nimbra::test::TempDir tmp;
  const char* keep = getenv("PLAT_SNAPSHOT_DIR");
  std::filesystem::path dir = keep ? std::filesystem::path(keep) : tmp.path();
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  op.OnSheetPage(3064, [&](Win& w) {
    EXPECT_EQ(w.Caption(), A("인증서 보기"));
    EXPECT_EQ(w.SheetTabs(), (std::vector<std::string>{A("일반"), A("자세히")}));
    EXPECT_EQ(w.Text(IDCANCEL), A("닫기"));
    EXPECT_EQ(GetDlgItem(w.hwnd, IDC_PS_APPLYNOW), 0u);
    EXPECT_TRUE(w.Snapshot(dir / "sheet-tabbed.png"));
    ASSERT_TRUE(w.ClickTab(1));
    EXPECT_EQ(w.SheetPage(), 3065);
    EXPECT_FALSE(w.Visible(3101));
    ASSERT_TRUE(w.ClickTab(0));
    EXPECT_EQ(w.SheetPage(), 3064);
    w.Click(IDOK);
  });
  std::vector<PROPSHEETPAGEA> pages(2);
  std::string titles[2] = {A("일반"), A("자세히")};
  for (int i = 0; i < 2; ++i) {
    pages[i].dwSize = sizeof(PROPSHEETPAGEA);
    pages[i].dwFlags = PSP_USETITLE;
    pages[i].hInstance = GetModuleHandleA(nullptr);
    pages[i].pszTemplate = MAKEINTRESOURCE(3064 + i);
    pages[i].pszTitle = titles[i].c_str();
    pages[i].pfnDlgProc = TabPage;
    pages[i].lParam = 3064 + i;
  }
  std::string caption = A("인증서 보기");
  PROPSHEETHEADERA h{};
  h.dwSize = sizeof h;
  h.dwFlags = PSH_PROPSHEETPAGE | PSH_NOAPPLYNOW;
  h.hInstance = GetModuleHandleA(nullptr);
  h.pszCaption = caption.c_str();
  h.nPages = 2;
  h.ppsp = pages.data();
  EXPECT_EQ(PropertySheetA(&h), 1);
  auto& e = log.events;
  EXPECT_EQ(e, (std::vector<std::string>{"3064:setactive", "3064:killactive", "3065:setactive", "3065:killactive",
                                         "3064:setactive", "3064:killactive", "3064:apply", "3065:apply"}));
  // Bad headers are refused before anything shows.
  PROPSHEETHEADERA bad = h;
  bad.dwSize = 12;
  EXPECT_EQ(PropertySheetA(&bad), -1);
  bad = h;
  bad.nPages = 0;
  EXPECT_EQ(PropertySheetA(&bad), -1);
  pages[1].pszTemplate = MAKEINTRESOURCE(9999);
  EXPECT_EQ(PropertySheetA(&h), -1);
}

TEST_F(SheetTest, SnapshotOfAWizardPage) {
  nimbra::test::TempDir tmp;
  const char* keep = getenv("PLAT_SNAPSHOT_DIR");
  std::filesystem::path png = (keep ? std::filesystem::path(keep) : tmp.path()) / "wizard.png";
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  op.OnSheetPage(5009, [&](Win& w) {
    EXPECT_TRUE(w.Snapshot(png));
    w.Click(IDCANCEL);
  });
  EXPECT_EQ(RunWizard(), 0);
}

}  // namespace
