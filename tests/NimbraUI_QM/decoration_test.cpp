// The selection dialogs' decoration in pixels and controls: the dotted focus
// line, the location buttons with and without a skin, the banner and its
// fallbacks, the password row, the list columns, the tooltips in the system's
// language, and snapshots of the templates as a person looked at them.
#include <NimbraUI_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/comctl.h>
#include <plat/gdi.h>
#include <plat/test_operator.h>
#include <plat/text.h>
#include <plat/user.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "decoration.h"
#include "dialog_helpers.h"
#include "frame.h"
#include "golden.h"
#include "location_switch.h"
#include "machine_fixture.h"
#include "preview_dialog.h"
#include "select_state.h"
#include "templates.h"

namespace fs = std::filesystem;
using nimbra::test::MachineSpec;
using nimbra::test::ScratchMachine;
using plat::testop::Operator;
using plat::testop::Win;

namespace {

constexpr COLORREF kWhite = RGB(255, 255, 255), kBlack = RGB(0, 0, 0);
// The centres of the hard disk's platter and of the storage token's body.
constexpr COLORREF kHardDisk = RGB(0xCC, 0xD6, 0xE6), kStorageToken = RGB(0xE0, 0xA0, 0x20);
constexpr const char kDownload[] = "C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\Download\\default\\";

std::string A(const char* utf8) { return plat::Utf8ToAnsi(utf8); }

// A solid 24-bit BMP of w x h in colour c.
std::string SolidBmp(int w, int h, COLORREF c) {
  int row = (w * 3 + 3) & ~3;
  std::string b(54 + size_t(row) * h, '\0');
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = char(v >> (8 * i));
  };
  b[0] = 'B';
  b[1] = 'M';
  put32(2, uint32_t(b.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, uint32_t(w));
  put32(22, uint32_t(h));
  b[26] = 1;
  b[28] = 24;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      size_t at = 54 + size_t(y) * row + size_t(x) * 3;
      b[at] = char(GetBValue(c));
      b[at + 1] = char(GetGValue(c));
      b[at + 2] = char(GetRValue(c));
    }
  return b;
}

// A memory surface filled white.
struct Canvas {
  HDC dc;
  HBITMAP bmp;
  HGDIOBJ old;
  Canvas(int w, int h) {
    dc = CreateCompatibleDC(0);
    bmp = CreateBitmap(w, h, 1, 32, nullptr);
    old = SelectObject(dc, bmp);
    RECT r{0, 0, w, h};
    HBRUSH b = CreateSolidBrush(kWhite);
    FillRect(dc, &r, b);
    DeleteObject(b);
  }
  ~Canvas() {
    SelectObject(dc, old);
    DeleteObject(bmp);
    DeleteDC(dc);
  }
  std::vector<int> BlackAlongRow(int y, int from, int to) const {
    std::vector<int> xs;
    for (int x = from; x <= to; ++x)
      if (GetPixel(dc, x, y) == kBlack) xs.push_back(x);
    return xs;
  }
};

TEST(FocusLine, EveryOtherPixelFromTheSmallerCoordinateEndExcluded) {
  struct Case {
    int x0, y0, x1, y1;
    std::vector<int> along;  // black pixels along the major axis (row 2 or column 2)
  } cases[] = {
      {3, 2, 10, 2, {4, 6, 8}},
      {10, 2, 3, 2, {4, 6, 8}},  // right to left: the same pixels
      {2, 3, 2, 10, {4, 6, 8}},  // vertical
      {2, 10, 2, 3, {4, 6, 8}},
      {2, 2, 2, 2, {}},
  };
  for (const Case& c : cases) {
    Canvas canvas(16, 16);
    nimui::DrawDottedLine(canvas.dc, c.x0, c.y0, c.x1, c.y1);
    std::vector<int> got;
    for (int i = 0; i < 16; ++i) {
      COLORREF p = c.y0 == c.y1 ? GetPixel(canvas.dc, i, 2) : GetPixel(canvas.dc, 2, i);
      if (p == kBlack) got.push_back(i);
    }
    EXPECT_EQ(got, c.along) << c.x0 << "," << c.y0 << " to " << c.x1 << "," << c.y1;
  }
}

TEST(TransparentPicture, RedIsLeftUnpaintedAndANullPictureRefused) {
  Canvas picture(4, 4), target(8, 8);
  RECT all{0, 0, 4, 4}, centre{1, 1, 3, 3};
  HBRUSH red = CreateSolidBrush(RGB(255, 0, 0)), green = CreateSolidBrush(RGB(0, 255, 0));
  FillRect(picture.dc, &all, red);
  FillRect(picture.dc, &centre, green);
  DeleteObject(red);
  DeleteObject(green);
  SelectObject(picture.dc, picture.old);  // the painter selects it itself
  nimui::DrawTransparentBitmap(target.dc, 2, 2, picture.bmp, RGB(255, 0, 0));
  EXPECT_EQ(GetPixel(target.dc, 2, 2), kWhite);
  EXPECT_EQ(GetPixel(target.dc, 3, 3), RGB(0, 255, 0));
  EXPECT_EQ(GetPixel(target.dc, 5, 5), kWhite);
  picture.old = SelectObject(picture.dc, picture.bmp);
  EXPECT_EQ(nimui::PaintTransparentBitmap(0, 0, 0, 0), -1);
}

class Decoration : public ::testing::Test {
 protected:
  explicit Decoration(LANGID language = 1042) : machine(Spec(language)) {
    std::memset(&state(), 0, sizeof state());
    state().hInstance = nimui::ModuleHandle();
    ZRQV_SetLanguage(language);
  }
  ~Decoration() override { nimui::FreeLocationBitmaps(&state().buttonImages); }
  static MachineSpec Spec(LANGID language) {
    MachineSpec s;
    s.language = language;
    return s;
  }
  static SelectUserCertState& state() { return nimui::sucSign; }
  // The picture a button of the given size shows at its centre.
  COLORREF Button(int id, int w = 40, int h = 40, UINT item_state = 0) {
    Canvas c(w, h);
    DRAWITEMSTRUCT item{};
    item.CtlType = ODT_BUTTON;
    item.CtlID = UINT(id);
    item.itemState = item_state;
    item.hDC = c.dc;
    item.rcItem = {0, 0, w, h};
    last_result = nimui::DrawLocationButton(&item, id, &state());
    return GetPixel(c.dc, w / 2, h / 2);
  }
  ScratchMachine machine;
  int last_result = 0;
};

TEST_F(Decoration, ASkinFolderWithOnlyTheStorageTokenPictureSkinsThatButtonAlone) {
  machine.PutFile("C:\\site\\banner.bmp", SolidBmp(8, 8, kBlack));
  machine.PutFile("C:\\site\\nimbra003.bmp", SolidBmp(32, 32, RGB(0x11, 0x99, 0x22)));
  nimui::GetSkinFolder(state().skinFolder, "C:\\site\\banner.bmp");
  ASSERT_STREQ(state().skinFolder, "C:\\site");
  nimui::LoadLocationBitmaps(state().hInstance, 0, &state().buttonImages, state().skinFolder);
  EXPECT_EQ(state().buttonImages.skinMode, 1);
  EXPECT_EQ(Button(3022), RGB(0x11, 0x99, 0x22));
  EXPECT_EQ(Button(3020), kHardDisk) << "no skin picture: the resource picture";
  EXPECT_EQ(last_result, 1);
}

TEST_F(Decoration, ButtonsDrawTheirPicturesCentredAndArrowsPressed) {
  nimui::LoadLocationBitmaps(state().hInstance, 0, &state().buttonImages, "");
  EXPECT_EQ(state().buttonImages.skinMode, 0);
  EXPECT_EQ(Button(3020), kHardDisk);
  EXPECT_EQ(Button(3022), kStorageToken);
  // The arrow picture is 16 x 32: its centre row holds the arrow's ink, and
  // the pressed picture has its own dark face.
  Canvas plain(16, 32), pressed(16, 32);
  for (auto [canvas, st] : {std::pair{&plain, 0u}, std::pair{&pressed, UINT(ODS_SELECTED)}}) {
    DRAWITEMSTRUCT item{};
    item.hDC = canvas->dc;
    item.itemState = st;
    item.rcItem = {0, 0, 16, 32};
    EXPECT_EQ(nimui::DrawLocationButton(&item, 3214, &state()), 1);
  }
  EXPECT_EQ(GetPixel(pressed.dc, 1, 1), RGB(0x40, 0x40, 0x40));
  EXPECT_EQ(GetPixel(pressed.dc, 8, 14), kWhite) << "the pressed arrow's ink";
  EXPECT_EQ(GetPixel(plain.dc, 8, 14), kBlack);
  // No on-screen keyboard: the keyboard button stays blank, as for request 16.
  EXPECT_EQ(Button(1016), kWhite);
  EXPECT_EQ(last_result, 0);
  EXPECT_EQ(Button(9999), kWhite);
  EXPECT_EQ(last_result, 0) << "not a decoration button";
  // A skinned button whose skin did not load keeps the resource picture.
  state().buttonImages.skinMode = 1;
  EXPECT_EQ(Button(3020), kHardDisk);
}

// Each medium has a picture of its own in colour; drawn disabled, the same
// shape in grey only, so that a medium the user cannot choose does not look
// as if he could.
TEST_F(Decoration, EveryMediumHasItsOwnPictureAndADisabledOneIsGrey) {
  nimui::LoadLocationBitmaps(state().hInstance, 0, &state().buttonImages, "");
  auto draw = [&](int id, UINT itemState) {
    Canvas c(32, 32);
    DRAWITEMSTRUCT item{};
    item.CtlType = ODT_BUTTON;
    item.itemState = itemState;
    item.hDC = c.dc;
    item.rcItem = {0, 0, 32, 32};
    EXPECT_EQ(nimui::DrawLocationButton(&item, id, &state()), 1);
    std::vector<COLORREF> px;
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) px.push_back(GetPixel(c.dc, x, y));
    return px;
  };
  auto coloured = [](COLORREF c) {
    int r = GetRValue(c), g = GetGValue(c), b = GetBValue(c);
    return std::max({r, g, b}) - std::min({r, g, b}) > 0x40;
  };
  std::vector<std::vector<COLORREF>> seen;
  for (int id : {3020, 3021, 3022, 3169, 3171, 1020}) {
    SCOPED_TRACE(id);
    const auto enabled = draw(id, 0), disabled = draw(id, ODS_DISABLED);
    EXPECT_TRUE(std::any_of(enabled.begin(), enabled.end(), coloured));
    EXPECT_TRUE(std::none_of(disabled.begin(), disabled.end(), coloured));
    int drawn = 0, greyed = 0;
    for (size_t i = 0; i < enabled.size(); ++i) {
      if (enabled[i] == kWhite) continue;
      ++drawn;
      if (disabled[i] != kWhite) ++greyed;
    }
    EXPECT_GT(drawn, 150) << "a picture, not a dot";
    EXPECT_EQ(greyed, drawn) << "the disabled picture keeps the shape";
    for (const auto& other : seen) EXPECT_NE(enabled, other) << "two media look alike";
    seen.push_back(enabled);
  }
}

// Every location radio and every caption under a picture shows its text
// whole, in both languages and all four selection templates: the text as the
// control breaks it fits its rectangle, and no two of a row overlap.
// Each label whole, apart from its neighbours, inside the group: as the
// dialog opens and again once a removable drive is chosen (its caption then
// names the drive). Captions keep a margin that a slightly wider font or
// text would not eat.
TEST_F(Decoration, EveryLocationLabelShowsWholeInBothLanguages) {
  constexpr int kCaptionMargin = 6;
  auto placed = [](HWND dlg, HWND c) {
    RECT r{};
    GetWindowRect(c, &r);
    POINT a{r.left, r.top}, b{r.right, r.bottom};
    ScreenToClient(dlg, &a);
    ScreenToClient(dlg, &b);
    return RECT{a.x, a.y, b.x, b.y};
  };
  // The text's rectangle as the control draws it (past the radio's circle).
  auto drawn = [](HWND c, RECT room, UINT format) {
    char text[256] = "";
    GetWindowTextA(c, text, sizeof text);
    HDC dc = GetDC(c);
    HGDIOBJ old = SelectObject(dc, HGDIOBJ(SendMessageA(c, WM_GETFONT, 0, 0)));
    RECT calc = room;
    DrawTextA(dc, text, -1, &calc, format | DT_CALCRECT);
    SelectObject(dc, old);
    ReleaseDC(c, dc);
    return calc;
  };
  auto checkRows = [&](HWND dlg) {
    const RECT group = placed(dlg, GetDlgItem(dlg, 3237));
    for (const auto& row : {std::vector<int>{3048, 3049, 3050, 3170, 3172, 1018},
                            std::vector<int>{3232, 3233, 3234, 3235, 3236, 3238}}) {
      LONG lastRight = group.left, lastTextRight = group.left - kCaptionMargin;
      for (int control : row) {
        HWND c = GetDlgItem(dlg, control);
        if (!c) continue;
        const RECT r = placed(dlg, c);
        const bool radio = control < 3200 || control == 1018;
        // A radio's text stays on one line: the dialog grows for it instead.
        if (radio) {
          EXPECT_FALSE(GetWindowLongA(c, GWL_STYLE) & BS_MULTILINE) << control << " breaks its text";
        }
        const bool wraps = !radio || (GetWindowLongA(c, GWL_STYLE) & BS_MULTILINE);
        const LONG w = r.right - r.left, h = r.bottom - r.top;
        const RECT text = drawn(c, {radio ? 17 : 0, 0, w, h}, wraps ? DT_WORDBREAK : DT_SINGLELINE);
        EXPECT_TRUE(text.right <= w && text.bottom <= h) << control << " cuts its text";
        EXPECT_GE(r.left, lastRight) << control << " overlaps the one before";
        EXPECT_LE(r.right, group.right) << control;
        EXPECT_LE(r.bottom, group.bottom) << control;
        lastRight = r.right;
        if (!radio) {  // centred: where its text starts and ends
          const LONG start = r.left + (w - text.right) / 2;
          EXPECT_GE(start - lastTextRight, kCaptionMargin) << control << " nearly touches the caption before";
          lastTextRight = start + text.right;
        }
      }
    }
  };
  for (LANGID language : {LANGID(1042), LANGID(1033)}) {
    ZRQV_SetLanguage(language);
    for (int id : {nimui::kSelectDialog, nimui::kSelectDialogCloud, nimui::kHtmlSelectDialog,
                   nimui::kHtmlSelectDialogCloud}) {
      SCOPED_TRACE(testing::Message() << language << " " << id);
      HWND dlg = CreateDialogParamA(nimui::ModuleHandle(), MAKEINTRESOURCEA(id), 0, nimui::test::PreviewProc, 0);
      ASSERT_NE(dlg, 0u);
      checkRows(dlg);
      {
        SCOPED_TRACE("a removable drive chosen");
        nimui::OnDlgCommandRemovable(dlg, &state(), 6, "E:\\");
        ASSERT_NE(Win(dlg).Text(3233).find("(E:)"), std::string::npos);
        checkRows(dlg);
      }
      DestroyWindow(dlg);
      nimui::FreeLocationBitmaps(&state().buttonImages);
    }
  }
}

// The banner: the given picture stretched at (15, 10) over the banner area;
// else the default banner so; else the fallback centred at the top; else none.
TEST_F(Decoration, BannerAndItsFallbacks) {
  HWND dlg = CreateDialogParamA(nimui::ModuleHandle(), MAKEINTRESOURCEA(nimui::kSelectDialog), 0, nullptr, 0);
  ASSERT_NE(dlg, 0u);
  RECT client{}, area{};
  GetClientRect(dlg, &client);
  GetClientRect(GetDlgItem(dlg, 3027), &area);
  const COLORREF site = RGB(200, 0, 0), def = RGB(0, 200, 0), fallback = RGB(0, 0, 200);
  const std::string def_path = std::string(kDownload) + "tarvokweb_big.bmp";
  const std::string fallback_path = std::string(kDownload) + "tarvok_big.bmp";
  char field[1024];
  auto draw = [&](const char* given, Canvas& c) {
    std::memset(field, 0, sizeof field);
    std::strcpy(field, given);
    nimui::DrawBanner(dlg, c.dc, field);
  };
  {
    Canvas c(client.right, client.bottom);
    draw("", c);
    EXPECT_EQ(c.BlackAlongRow(12, 0, client.right - 1).size(), 0u);
    EXPECT_EQ(GetPixel(c.dc, 20, 12), kWhite) << "no banner at all: nothing drawn";
    EXPECT_EQ(std::string(field), fallback_path);
  }
  machine.PutFile(fallback_path, SolidBmp(40, 6, fallback));
  {
    Canvas c(client.right, client.bottom);
    draw("C:\\missing.bmp", c);
    int left = client.right / 2 - 20;
    EXPECT_EQ(GetPixel(c.dc, left, 0), fallback);
    EXPECT_EQ(GetPixel(c.dc, left - 1, 0), kWhite);
    EXPECT_EQ(GetPixel(c.dc, left + 39, 5), fallback);
    EXPECT_EQ(GetPixel(c.dc, left, 6), kWhite) << "centred, unscaled";
    EXPECT_EQ(std::string(field), fallback_path);
  }
  machine.PutFile(def_path, SolidBmp(10, 3, def));
  machine.PutFile("C:\\site\\banner.bmp", SolidBmp(7, 2, site));
  for (auto [given, colour, kept] : {std::tuple{"C:\\missing.bmp", def, def_path},
                                     std::tuple{"", def, def_path},
                                     std::tuple{"C:\\site\\banner.bmp", site, std::string("C:\\site\\banner.bmp")}}) {
    SCOPED_TRACE(given);
    Canvas c(client.right, client.bottom);
    draw(given, c);
    EXPECT_EQ(GetPixel(c.dc, 15, 10), colour);
    EXPECT_EQ(GetPixel(c.dc, 14, 10), kWhite);
    EXPECT_EQ(GetPixel(c.dc, 15, 9), kWhite);
    EXPECT_EQ(GetPixel(c.dc, 15 + area.right - 1, 10 + area.bottom - 1), colour) << "stretched over the area";
    EXPECT_EQ(GetPixel(c.dc, 15 + area.right, 10), kWhite);
    EXPECT_EQ(std::string(field), kept);
  }
  DestroyWindow(dlg);
}

// The group's focus rectangle: dotted edges inset by 3 and 15 (left, top) and
// 5 (right, bottom) on the group box itself, gone again after the erase.
TEST_F(Decoration, FocusRectangleOnTheLocationGroupAndItsErase) {
  Operator op({.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }});
  std::vector<COLORREF> drawn, erased;
  op.OnDialog(nimui::kSelectDialog, [&](Win& w) {
    HWND group = w.Item(3237);
    RECT rc{};
    GetClientRect(group, &rc);
    auto read = [&](std::vector<COLORREF>& out) {
      HDC dc = GetDC(group);
      for (POINT p : {POINT{3, 16}, POINT{3, 17}, POINT{4, rc.bottom - 5}, POINT{rc.right - 5, 18},
                      POINT{6, 15}})
        out.push_back(GetPixel(dc, p.x, p.y));
      ReleaseDC(group, dc);
    };
    EXPECT_EQ(DrawFocusRectangle(w.hwnd, 3237), 1);
    read(drawn);
    EXPECT_EQ(EraseFocusRectangle(w.hwnd, 3237), 1);
    read(erased);
    w.Click(1017);
  });
  DialogBoxParamA(nimui::ModuleHandle(), MAKEINTRESOURCEA(nimui::kSelectDialog), 0, nimui::test::PreviewProc, 0);
  ASSERT_EQ(drawn.size(), 5u);
  EXPECT_EQ(drawn[0], kBlack) << "left edge, even row";
  EXPECT_NE(drawn[1], kBlack) << "left edge, odd row";
  EXPECT_EQ(drawn[2], kBlack) << "bottom edge";
  EXPECT_EQ(drawn[3], kBlack) << "right edge";
  EXPECT_EQ(drawn[4], kBlack) << "top edge";
  for (COLORREF c : erased) EXPECT_NE(c, kBlack);
}

TEST_F(Decoration, PasswordRowFollowsTheLocation) {
  HWND dlg = CreateDialogParamA(nimui::ModuleHandle(), MAKEINTRESOURCEA(nimui::kSelectDialog), 0, nullptr, 0);
  ASSERT_NE(dlg, 0u);
  struct Case {
    int location, disable;
    bool shown, enabled;
    int note;
  } cases[] = {{0, 0, true, true, 1184},  {1, 1, true, false, 1184}, {3, 0, false, false, 1185},
               {8, 0, false, false, 1185}, {12, 0, false, false, 1185}, {10, 0, false, false, 1184},
               {2, 0, true, true, 1184}};  // a shown row is enabled again after a disabled one
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    EXPECT_EQ(nimui::ShowPasswordRow(c.location, c.disable, dlg, nimui::ModuleHandle()), 0);
    for (int id : {3013, 3044, 1016}) {
      bool shown = (GetWindowLongA(GetDlgItem(dlg, id), GWL_STYLE) & WS_VISIBLE) != 0;
      EXPECT_EQ(shown, c.shown) << id;
    }
    if (c.shown) {
      EXPECT_EQ(IsWindowEnabled(GetDlgItem(dlg, 3013)) != 0, c.enabled);
    }
    char note[1024] = "", want[1024] = "";
    GetDlgItemTextA(dlg, 3045, note, sizeof note);
    ZRQV_LoadString(1042, 0, c.note, 0, want, sizeof want);
    EXPECT_STREQ(note, want);
  }
  DestroyWindow(dlg);
}

TEST_F(Decoration, ListColumnsOfTheSelectionList) {
  Operator op({.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }});
  Win::ListData list;
  op.OnDialog(nimui::kSelectDialog, [&](Win& w) {
    list = w.ReadList(3024);
    w.Click(1017);
  });
  EXPECT_EQ(DialogBoxParamA(nimui::ModuleHandle(), MAKEINTRESOURCEA(nimui::kSelectDialog), 0, nimui::test::PreviewProc, 0), 1017);
  EXPECT_EQ(list.headers, (std::vector<std::string>{A("구분"), A("유효 기간"), A("사용자"), A("만료일"), A("발급자"),
                                                    A("발급자"), A("주체 DN"), "etc."}));
  EXPECT_EQ(list.widths, (std::vector<int>{95, 0, 130, 75, 80, 0, 0, 0}));
}

class EnglishMachine : public Decoration {
 protected:
  EnglishMachine() : Decoration(1033) {}
};

// The tooltips were loaded in the system's language; the dialog shows the
// caller's.
TEST_F(EnglishMachine, TooltipsFollowTheSystemLanguageInAKoreanDialog) {
  FreeNimbraLangLibrary();
  nimui::LoadTooltipTexts();
  ZRQV_SetLanguage(1042);
  Operator op({.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }});
  std::string label, tip, tip_view;
  op.OnDialog(nimui::kSelectDialog, [&](Win& w) {
    label = w.Text(3232);
    w.Hover(3020);
    op.Advance(500);
    tip = plat::testop::ShownTooltip();
    w.Hover(3073);
    op.Advance(500);
    tip_view = plat::testop::ShownTooltip();
    w.Click(1017);
  });
  DialogBoxParamA(nimui::ModuleHandle(), MAKEINTRESOURCEA(nimui::kSelectDialog), 0, nimui::test::PreviewProc, 0);
  EXPECT_EQ(label, A("하드 디스크"));
  EXPECT_EQ(tip, "Certificates on the hard disk");
  EXPECT_EQ(tip_view, "View the selected certificate");
}

TEST_F(Decoration, TheKoreanTemplatesLookAsKept) {
  nimbra::test::TempDir tmp;
  machine.PutFile("C:\\site\\banner.bmp", SolidBmp(300, 40, RGB(0x30, 0x60, 0xC0)));
  std::strcpy(state().bannerPath, "C:\\site\\banner.bmp");
  auto compare = [&](const Win& w, const std::string& name) { nimui::test::ExpectLooksAsKept(w, tmp.path(), name); };
  Operator op({.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }});
  for (int id : {nimui::kSelectDialog, nimui::kSelectDialogCloud}) {
    op.OnDialog(id, [&, id](Win& w) {
      SetFocus(w.Item(1007));  // no caret in the picture
      compare(w, "select_" + std::to_string(id) + ".png");
      w.Click(1017);
    });
    EXPECT_EQ(DialogBoxParamA(nimui::ModuleHandle(), MAKEINTRESOURCEA(id), 0, nimui::test::PreviewProc, 0), 1017);
    nimui::FreeLocationBitmaps(&state().buttonImages);
  }
  op.OnDialog(nimui::kProgressDialog, [&](Win& w) {
    compare(w, "progress_3142.png");
    w.Click(IDCANCEL);
  });
  DialogBoxParamA(nimui::ModuleHandle(), MAKEINTRESOURCEA(nimui::kProgressDialog), 0,
                  [](HWND dlg, UINT msg, WPARAM wp, LPARAM) -> INT_PTR {
                    if (msg == WM_COMMAND && LOWORD(wp) == IDCANCEL) EndDialog(dlg, IDCANCEL);
                    return msg == WM_INITDIALOG;
                  },
                  0);
}

}  // namespace
