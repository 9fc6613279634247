// The PIN dialogs through the test operator, without a card: texts by
// language, the OK check, the court variant, the banner dialog.
#include <QVSmartCard_QM.h>
#include <planted_library.h>

#include <cstring>

#include "dialog_fixture.h"
#include "free_check.h"
#include "pin.h"

using namespace zrsc_test;
using plat::testop::Win;

namespace {

class PinDialogTest : public DialogTest {
 protected:
  // The current PIN outlives a single call, so it is cleared here to keep one test's PIN out of
  // the next.
  void TearDown() override { ZRSC_SetPassword(""); }
};

TEST_F(PinDialogTest, OkRefusesAnEmptyOrNineCharacterPinAndAcceptsOneToEight) {
  std::string seen_caption, seen_prompt, seen_ok, seen_cancel;
  // The handlers are picked by the box's text and must be registered before the dialog runs,
  // because the boxes open while its handler is clicking OK.
  op_.OnMessageBox(Cp949("암호를 입력하십시오."), [](Win& b) { b.Click(IDOK); });
  op_.OnMessageBox(Cp949("암호는 8자리 이하입니다."), [](Win& b) { b.Click(IDOK); });
  op_.OnDialog(101, [&](Win& w) {
    seen_caption = w.Caption();
    seen_prompt = w.Text(1100);
    seen_ok = w.Text(IDOK);
    seen_cancel = w.Text(IDCANCEL);
    EXPECT_EQ(w.FocusId(), 1001);
    // One dialog goes through three attempts: empty, nine characters, then eight. The first two
    // bring up a box and leave the dialog open, the third closes it.
    w.Click(IDOK);  // empty
    EXPECT_EQ(w.FocusId(), 1001) << "the focus returns to the edit";
    w.Type(1001, "123456789");
    w.Click(IDOK);
    w.Clear(1001);
    w.Type(1001, "12345678");
    w.Click(IDOK);
  });
  char out[16];
  // The filler makes the comparison below fail if the terminator isn't written after the eight
  // characters.
  std::memset(out, 'x', sizeof out);
  ASSERT_EQ(ZRSC_GetPassword2(0, out), 0);
  EXPECT_STREQ(out, "12345678");
  EXPECT_EQ(zrsc::CurrentPin(), "12345678");
  EXPECT_EQ(seen_caption, Cp949("IC카드"));
  EXPECT_EQ(seen_prompt, Cp949("IC카드 암호를 입력하십시오."));
  EXPECT_EQ(seen_ok, Cp949("확인"));
  EXPECT_EQ(seen_cancel, Cp949("취소"));
  const auto& boxes = op_.MessageBoxes();
  // Two boxes for three clicks on OK, in the order of the mistakes: the accepted PIN raises none.
  ASSERT_EQ(boxes.size(), 2u);
  for (const auto& b : boxes) {
    EXPECT_EQ(b.caption, Cp949("IC카드"));
    EXPECT_TRUE(b.type & MB_SYSTEMMODAL);
  }
  EXPECT_EQ(boxes[0].text, Cp949("암호를 입력하십시오."));
  EXPECT_EQ(boxes[1].text, Cp949("암호는 8자리 이하입니다."));
}

TEST_F(PinDialogTest, CancelAnswersMinusOneAndLeavesNoPin) {
  // A PIN set beforehand shows that cancelling doesn't bring the old one back, and that the typed
  // "1234" isn't stored either.
  ASSERT_EQ(ZRSC_SetPassword("4321"), 0);
  op_.OnDialog(101, [](Win& w) {
    w.Type(1001, "1234");
    w.Click(IDCANCEL);
  });
  char out[16] = "untouched";
  EXPECT_EQ(ZRSC_GetPassword(out), -1);
  EXPECT_STREQ(out, "untouched");
  EXPECT_EQ(zrsc::CurrentPin(), "") << "the dialog clears the current PIN before it opens";
  // No handler is left for a dialog here: a null buffer is refused with -1 before one would open.
  EXPECT_EQ(ZRSC_GetPassword2(0, nullptr), -1);
}

// Only 1042 gives Korean texts; 1033 and 1041 both read English. The font must be the same in all
// three cases, since it follows the system and not the requested language.
TEST_F(PinDialogTest, TextsFollowTheDialogLanguageAndTheFontTheSystemLanguage) {
  struct Case {
    const char* what;
    int language;
    std::string caption, prompt, ok;
  } cases[] = {
      {"English asked on a Korean machine", 1033, "IC card", "Enter the IC card password.", "OK"},
      {"Korean", 1042, Cp949("IC카드"), Cp949("IC카드 암호를 입력하십시오."), Cp949("확인")},
      {"another language reads English", 1041, "IC card", "Enter the IC card password.", "OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string caption, prompt, ok;
    LOGFONTA font{};
    op_.OnDialog(101, [&](Win& w) {
      caption = w.Caption();
      prompt = w.Text(1100);
      ok = w.Text(IDOK);
      HFONT f = HFONT(SendMessageA(w.Item(IDOK), WM_GETFONT, 0, 0));
      // The font is copied out while the dialog is open, as its handle need not be valid once the
      // dialog has closed.
      GetObjectA(f, sizeof font, &font);
      w.Type(1001, "1");
      w.Click(IDOK);
    });
    char out[16];
    ASSERT_EQ(ZRSC_GetPassword2(c.language, out), 0);
    EXPECT_EQ(caption, c.caption);
    EXPECT_EQ(prompt, c.prompt);
    EXPECT_EQ(ok, c.ok);
    EXPECT_STREQ(font.lfFaceName, "Gulim") << "the system is Korean whatever the dialog's language";
    EXPECT_EQ(font.lfCharSet, HANGUL_CHARSET);
  }
}

// The caption and prompt are still Korean because they are part of the dialog template, while the
// message box takes its text and caption from the library and so gets empty strings.
TEST_F(PinDialogTest, WithoutLanguageLibrariesTheTemplateTextsStayAndTheBoxesAreEmpty) {
  RemoveLanguageLibraries();
  std::string caption, prompt;
  // Matches any message box, since the box has no text to be recognised by.
  op_.On([](Win& w) { return w.IsMessageBox(); }, [](Win& b) { b.Click(IDOK); });
  op_.OnDialog(101, [&](Win& w) {
    caption = w.Caption();
    prompt = w.Text(1100);
    w.Click(IDOK);
    w.Type(1001, "77");
    w.Click(IDOK);
  });
  char out[16];
  ASSERT_EQ(ZRSC_GetPassword2(1042, out), 0);
  EXPECT_EQ(caption, Cp949("IC카드"));
  EXPECT_EQ(prompt, Cp949("IC카드 암호를 입력하십시오."));
  ASSERT_EQ(op_.MessageBoxes().size(), 1u);
  EXPECT_EQ(op_.MessageBoxes()[0].text, "");
  EXPECT_EQ(op_.MessageBoxes()[0].caption, "");
}

// With the install's language libraries gone, a library of the English one's
// name in a folder a page or download can fill (the current folder, here the
// user's temp folder) never supplies the texts: the planted one answers in
// Korean, and the boxes stay empty.
TEST_F(PinDialogTest, ALanguageLibraryOfTheNameInTheCurrentFolderNeverRuns) {
  RemoveLanguageLibraries();
  // The Korean library is planted under the English one's name and English is requested, so
  // loading it would put text into the box, which is expected to be empty.
  nimbra::test::PlantedLibrary planted(machine_, nimbra::test::BuildLibDir() / "libNimbraLangKR_QM.so",
                                       "NimbraLangEN_QM.dll");
  ASSERT_TRUE(planted.ok());
  op_.On([](Win& w) { return w.IsMessageBox(); }, [](Win& b) { b.Click(IDOK); });
  op_.OnDialog(101, [&](Win& w) {
    w.Click(IDOK);  // empty: the box says so in the library's text
    w.Type(1001, "77");
    w.Click(IDOK);
  });
  char out[16];
  EXPECT_EQ(ZRSC_GetPassword2(1033, out), 0);
  ASSERT_EQ(op_.MessageBoxes().size(), 1u);
  EXPECT_EQ(op_.MessageBoxes()[0].text, "");
}

// No utility library here: option 0 with no keypad, so the protection's
// set-up fails; the court texts are set all the same.
TEST_F(PinDialogTest, TheCourtVariantHasItsOwnCaptionAndPrompt) {
  // English is requested, yet caption and prompt are the fixed Korean court texts. The message box
  // does follow the language, which shows that the variant replaces only the dialog's own texts.
  std::string caption, prompt;
  op_.OnMessageBox("The password has at most 8 characters.", [](Win& b) { b.Click(IDOK); });
  op_.OnDialog(101, [&](Win& w) {
    caption = w.Caption();
    prompt = w.Text(1100);
    // Nine characters, refused with the box registered above; after clearing, the six of "court1"
    // pass.
    w.Type(1001, "abcdefghi");
    w.Click(IDOK);
    w.Clear(1001);
    w.Type(1001, "court1");
    w.Click(IDOK);
  });
  char out[16];
  ASSERT_EQ(ZRSC_GetPassword4Court(1033, out), 0);
  EXPECT_STREQ(out, "court1");
  EXPECT_EQ(caption, Cp949("비밀번호"));
  EXPECT_EQ(prompt, Cp949("비밀번호를 입력하십시오."));
  ASSERT_EQ(op_.MessageBoxes().size(), 1u);
  EXPECT_EQ(op_.MessageBoxes()[0].caption, "IC card") << "the message caption stays text 1148";
}

// Opens the dialog twice, first with a prompt and a banner, then with null for both. One handler
// serves both runs and stores the prompt by run, while left and right hold the colours of the
// latest run.
TEST_F(PinDialogTest, TheBannerDialogKeepsPromptAndBannerBetweenCalls) {
  machine_.PutFile("C:\\banner.bmp", Bmp(100, 20, 0xFF0000, 0x0000FF));
  std::string prompts[2];
  COLORREF left = 0, right = 0;
  int run = 0;
  op_.OnMessageBox("Enter the password.", [](Win& b) { b.Click(IDOK); });
  op_.OnDialog(
      103,
      [&](Win& w) {
        prompts[run] = w.Text(1003);
        RECT area{};
        GetWindowRect(w.Item(1002), &area);
        int width = area.right - area.left, height = area.bottom - area.top;
        // GetWindowRect answers in screen coordinates, so only the size is taken from it. The
        // samples lie at a quarter and three quarters of the width, one in each colour half of the
        // stretched picture.
        left = plat::testop::ClientPixel(w.hwnd, 13 + width / 4, 10 + height / 2);
        right = plat::testop::ClientPixel(w.hwnd, 13 + 3 * width / 4, 10 + height / 2);
        // Done in the first run only, hence the single message box expected at the end.
        if (run == 0) w.Click(IDOK);  // empty: the banner dialog's own caption
        w.Type(1001, "1234");
        w.Click(IDOK);
        ++run;
      },
      2);
  char out[16];
  ASSERT_EQ(ZRSC_GetPassword3(1033, out, "Insert the court card", "C:\\banner.bmp"), 0);
  EXPECT_EQ(left, RGB(0xFF, 0, 0)) << "the banner is stretched over the banner area";
  EXPECT_EQ(right, RGB(0, 0, 0xFF));
  ASSERT_EQ(ZRSC_GetPassword3(1033, out, nullptr, nullptr), 0);
  EXPECT_EQ(prompts[0], "Insert the court card");
  EXPECT_EQ(prompts[1], "Insert the court card") << "a null prompt keeps the last one";
  // The second run has overwritten left by now, so this looks at the dialog opened with a null
  // path.
  EXPECT_EQ(left, RGB(0xFF, 0, 0)) << "a null path keeps the last banner";
  ASSERT_EQ(op_.MessageBoxes().size(), 1u);
  EXPECT_EQ(op_.MessageBoxes()[0].caption, "IC card");
}

// The caller's file doesn't exist and at first only the second default does. Later the first
// default is added and must win over the second.
TEST_F(PinDialogTest, TheBannerFallsBackToTheProductsDefaults) {
  std::string folder = std::string(kActiveX) + "Download\\default\\";
  machine_.PutFile(folder + "tarvok_big.bmp", Bmp(40, 8, 0x00FF00, 0x00FF00));
  COLORREF top_centre = 0, top_left = 0;
  auto read = [&](Win& w) {
    RECT client{};
    GetClientRect(w.hwnd, &client);
    top_centre = plat::testop::ClientPixel(w.hwnd, client.right / 2, 3);
    // The picture is 40 wide, so when centred it reaches 20 to either side. A point 25 left of the
    // centre is outside it, unless the picture was stretched.
    top_left = plat::testop::ClientPixel(w.hwnd, client.right / 2 - 25, 3);
    w.Type(1001, "1");
    w.Click(IDOK);
  };
  op_.OnDialog(103, read);
  char out[16];
  ASSERT_EQ(ZRSC_GetPassword3(1042, out, "", "C:\\missing.bmp"), 0);
  EXPECT_EQ(top_centre, RGB(0, 0xFF, 0)) << "the second default is drawn in its own size, centred at the top";
  EXPECT_NE(top_left, RGB(0, 0xFF, 0));
  // The first default, when present, is stretched like a caller's banner.
  machine_.PutFile(folder + "tarvokweb_big.bmp", Bmp(10, 10, 0x123456, 0x123456));
  COLORREF inside = 0;
  op_.OnDialog(103, [&](Win& w) {
    // Height 20 lies below a picture 10 high drawn in its own size at the top, so finding its
    // colour here means that it was stretched.
    inside = plat::testop::ClientPixel(w.hwnd, 40, 20);
    w.Type(1001, "1");
    w.Click(IDOK);
  });
  ASSERT_EQ(ZRSC_GetPassword3(1042, out, nullptr, nullptr), 0);
  EXPECT_EQ(inside, RGB(0x12, 0x34, 0x56));
}

TEST_F(PinDialogTest, NoFreedBlockHoldsTheTypedPin) {
  if (!nimbra::test::FreeChecker::available()) GTEST_SKIP() << "the sanitizer's allocator owns free()";
  // Static, so the handler below can use it without capturing anything.
  static const char kSecret[] = "Zq7#pN2x";
  nimbra::test::FreeChecker check(kSecret);
  // One handler for each dialog: 101 opens from ZRSC_GetPassword2, 103 from ZRSC_GetPassword3.
  for (int id : {101, 103}) {
    op_.OnDialog(id, [](Win& w) {
      w.Type(1001, kSecret);
      w.Click(IDOK);
    });
  }
  char out[16];
  ASSERT_EQ(ZRSC_GetPassword2(1042, out), 0);
  ASSERT_EQ(ZRSC_GetPassword3(1042, out, "p", ""), 0);
  // The stored PIN is cleared before the hits are read, so memory released by the clearing is
  // covered too.
  ZRSC_SetPassword("");
  std::memset(out, 0, sizeof out);
  EXPECT_EQ(check.hits(), 0u) << "a freed block of " << check.first_hit_size() << " bytes held the PIN";
}

}  // namespace

namespace {

// Snapshots compared with the images kept in golden/ (looked at once when
// made). NIMBRA_WRITE_GOLDEN=1 writes them afresh.
class PinDialogSnapshotTest : public DialogTest {
 protected:
  // Call it from a dialog handler, while the window is open. The picture goes to the temporary
  // directory and must equal the kept one with a difference of 0.
  void Compare(const Win& w, const std::string& name) {
    std::filesystem::path golden = nimbra::test::SourceDir() / "tests/QVSmartCard_QM/golden" / name;
    std::filesystem::path shot = tmp_.path() / name;
    ASSERT_TRUE(w.Snapshot(shot));
    // The kept image is replaced before the comparison, so with the variable set the test compares
    // the new image with itself.
    if (std::getenv("NIMBRA_WRITE_GOLDEN")) std::filesystem::copy_file(shot, golden, std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(plat::testop::PngDifference(shot, golden), 0) << shot << " differs from " << golden;
  }
};

TEST_F(PinDialogSnapshotTest, TheKoreanDialogsLookAsKept) {
  machine_.PutFile("C:\\banner.bmp", Bmp(205, 44, 0x3060C0, 0xE0E8F0));
  // The focus goes to OK first: a focused edit's caret would make the images
  // depend on whether the window system draws carets.
  op_.OnDialog(101, [&](Win& w) {
    // Typed before the picture is taken, so the kept image shows a filled edit. The 103 dialog
    // below is pictured with its edit still empty.
    w.Type(1001, "1234");
    SetFocus(w.Item(IDOK));
    Compare(w, "pin_101.png");
    w.Click(IDOK);
  });
  op_.OnDialog(103, [&](Win& w) {
    SetFocus(w.Item(IDOK));
    Compare(w, "pin_103.png");
    w.Type(1001, "1234");
    w.Click(IDOK);
  });
  char out[16];
  ASSERT_EQ(ZRSC_GetPassword2(1042, out), 0);
  ASSERT_EQ(ZRSC_GetPassword3(1042, out, "", "C:\\banner.bmp"), 0);
}

}  // namespace
