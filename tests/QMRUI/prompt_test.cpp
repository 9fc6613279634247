// The password prompts: which dialog each call shows (modal with the given
// window's parent as owner, or on the worker thread), what the user can type,
// the busy mark, clearing from another thread, the pictures, and the
// password's memory.
#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <plat/gdi.h>
#include <plat/system.h>

#include "free_check.h"
#include "qmrui_test_util.h"

namespace {

using namespace qmrtest;

// A 24-bit BMP of one colour.
void WriteSolidBmp(const fs::path& p, int w, int h, COLORREF c) {
  // BMP rows are padded to a multiple of four bytes: width 41 needs 123 bytes and gets 124, width
  // 40 needs 120 and stays there.
  int row = (w * 3 + 3) & ~3;
  std::vector<uint8_t> data(size_t(row * h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* px = &data[size_t(y * row + x * 3)];
      px[0] = GetBValue(c), px[1] = GetGValue(c), px[2] = GetRValue(c);
    }
  // Writes the number least significant byte first, as BMP headers want it, whatever the byte
  // order of the machine.
  auto u32 = [](std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
  };
  std::vector<uint8_t> f = {'B', 'M'};
  // 54 is the 14-byte file header plus the 40-byte info header, and so also the offset of the
  // pixels. A 40 by 10 picture has 1200 pixel bytes and a file size of 1254.
  u32(f, uint32_t(54 + data.size()));
  u32(f, 0);
  u32(f, 54);
  u32(f, 40);
  u32(f, uint32_t(w));
  u32(f, uint32_t(h));
  // Two 16-bit fields, low byte first: one plane and 24 bits per pixel.
  f.insert(f.end(), {1, 0, 24, 0});
  u32(f, 0);
  u32(f, uint32_t(data.size()));
  for (int i = 0; i < 4; ++i) u32(f, 0);
  f.insert(f.end(), data.begin(), data.end());
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size()));
}

// The window a caller hands over: a child of a top-level window, recording
// the activation it gets.
struct OwnerWindows {
  static inline std::atomic<int> activations{0};
  static LRESULT CALLBACK Proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    // Counts activation by a mouse click alone; plain activation and deactivation also arrive as
    // WM_ACTIVATE and are left out.
    if (msg == WM_ACTIVATE && LOWORD(wp) == WA_CLICKACTIVE) ++activations;
    return DefWindowProcA(h, msg, wp, lp);
  }
  OwnerWindows() {
    WNDCLASSA wc{};
    wc.lpfnWndProc = Proc;
    wc.lpszClassName = "QmruiTestOwner";
    // The class is not unregistered with the object, so later objects meet it already registered;
    // the windows below need just its name.
    RegisterClassA(&wc);
    top = CreateWindowExA(0, "QmruiTestOwner", "top", WS_OVERLAPPEDWINDOW, 0, 0, 300, 200, 0, 0, 0, nullptr);
    child = CreateWindowExA(0, "QmruiTestOwner", "child", WS_CHILD | WS_VISIBLE, 0, 0, 100, 100, top, 0, 0, nullptr);
    // Reset last, so that messages sent while the windows are created do not count.
    activations = 0;
  }
  ~OwnerWindows() { DestroyWindow(top); }
  HWND top = 0, child = 0;
};

class Prompts : public ::testing::TestWithParam<LANGID> {
 protected:
  Prompts() : machine(Language(GetParam())) {}
  bool korean() const { return GetParam() == 1042; }
  nimbra::test::ScratchMachine machine;
  nimbra::test::TempDir dir;
};

TEST_P(Prompts, EachCallShowsItsDialogInItsFormAndReturnsWhatWasTyped) {
  struct Case {
    bool with_id;
    int style;
    bool in_thread;
    int tmpl;
  } cases[] = {
      {false, 0, false, 3041}, {false, 0, true, 3041}, {false, 1, false, 3158}, {false, 1, true, 3158},
      {false, 7, false, 3041},  // other styles act as 0
      {true, 0, false, 3147},  {true, 0, true, 3147},  {true, 1, false, 3147},  {true, 1, true, 3147},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "id " << c.with_id << " style " << c.style << " thread " << c.in_thread);
    OwnerWindows owner;
    Operator op({.on_failure = PLAT_GTEST_FAILURE});
    // A start value of 0 would match the worker-thread cases even if the handler never ran.
    HWND seen_owner = 1;
    bool on_caller_thread = false;
    const DWORD caller = GetCurrentThreadId();
    op.OnDialog(c.tmpl, [&](Win& w) {
      seen_owner = GetWindow(w.hwnd, GW_OWNER);
      on_caller_thread = GetWindowThreadProcessId(w.hwnd, nullptr) == caller;
      if (c.with_id) {
        EXPECT_EQ(w.FocusId(), 3129);
        w.Type(3129, "alice");
      }
      w.Type(3013, "pw-1");
      w.Click(IDOK);
    });
    // The plain password call takes no ID buffer, so id must still read old-id after it, while pw
    // is replaced in every case.
    char id[128] = "old-id", pw[51] = "old-pw";
    int rc = c.with_id ? ZRGUI_QMJ_GetSingleIDPWD(owner.child, nullptr, nullptr, id, pw, "", c.style, c.in_thread)
                       : ZRGUI_QMJ_GetSinglePWD(owner.child, nullptr, nullptr, pw, "", c.style, c.in_thread);
    EXPECT_EQ(rc, 1);
    EXPECT_STREQ(pw, "pw-1");
    EXPECT_STREQ(id, c.with_id ? "alice" : "old-id");
    // The caller passes the child, but the modal form must be owned by its top-level window. The
    // worker-thread form has no owner, and the caller's windows get no click activation from it.
    EXPECT_EQ(seen_owner, c.in_thread ? HWND(0) : owner.top);
    EXPECT_EQ(on_caller_thread, !c.in_thread);
    EXPECT_EQ(OwnerWindows::activations.load(), c.in_thread ? 0 : 1);
    EXPECT_TRUE(IsWindow(owner.child) && IsWindow(owner.top));  // never destroyed by the library
    EXPECT_EQ(op.HandlersLeft(), 0);
  }
}

TEST_P(Prompts, CancelLeavesTheBuffersAndEscapeCancels) {
  for (bool in_thread : {false, true}) {
    Operator op({.on_failure = PLAT_GTEST_FAILURE});
    op.OnDialog(3041, [](Win& w) {
      w.Type(3013, "typed");
      w.Click(IDCANCEL);
    });
    op.OnDialog(3147, [](Win& w) {
      w.Type(3129, "x");
      w.Key(VK_ESCAPE);
    });
    // Something is typed before each cancel, so unchanged buffers show that the typed text was
    // dropped, not that there was none.
    char id[128] = "keep-id", pw[51] = "keep-pw";
    EXPECT_EQ(ZRGUI_QMJ_GetSinglePWD(0, nullptr, nullptr, pw, "", 0, in_thread), 0);
    EXPECT_EQ(ZRGUI_QMJ_GetSingleIDPWD(0, nullptr, nullptr, id, pw, "", 0, in_thread), 0);
    EXPECT_STREQ(pw, "keep-pw");
    EXPECT_STREQ(id, "keep-id");
  }
}

TEST_P(Prompts, CaptionAndPromptReplaceTheDefaults) {
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  std::string prompt_shown, caption_shown, default_prompt;
  op.OnDialog(3041, [&](Win& w) {
    caption_shown = w.Caption();
    prompt_shown = w.Text(3015);
    w.Click(IDCANCEL);
  });
  op.OnDialog(3041, [&](Win& w) {
    default_prompt = w.Text(3015);
    w.Click(IDCANCEL);
  });
  char pw[51] = "";
  ZRGUI_QMJ_GetSinglePWD(0, "My caption", "Line one\nline two", pw, "", 0, 0);
  ZRGUI_QMJ_GetSinglePWD(0, "", nullptr, pw, "", 0, 0);
  EXPECT_EQ(caption_shown, "My caption");
  EXPECT_EQ(prompt_shown, "Line one\nline two");
  EXPECT_EQ(default_prompt,
            korean() ? Cp("   이 메일은 암호화된 메일 입니다. \n\n   이 메일을 확인 하시려면 패스워드를 입력해주세요. \n\n  "
                          "주민번호 앞6자리(생년월일)를 입력하세요. \n\n ※개인/법인 사업자는 사업자번호 10자리를 입력하세요.")
                     : "This is enveloped mail with password registered before.\n\nIf  you want to open the mail, please "
                       "enter the password.");
}

TEST_P(Prompts, WhatTheFieldsRefuse) {
  const std::string box103 = korean() ? Cp("비밀번호를 입력하여 주십시오.") : "Enter the password.";
  const std::string box106 = korean() ? Cp("아이디를 입력하여 주십시오.") : "Enter the ID.";
  // There is no English text for this one: the box is expected to come up empty.
  const std::string box107 = korean() ? Cp("허용된 패스워드 길이를 초과 하였습니다.") : "";
  // Fifty characters plus the terminator fill pw[51] exactly.
  const std::string fifty(50, 'p');
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  std::vector<std::string> boxes;
  // Queues an answer for one box and records the text it showed, so the comparison after the
  // prompt checks both the order and the number of boxes.
  auto box = [&](const std::string& text) {
    op.OnMessageBox(text, [&](Win& w) {
      boxes.push_back(w.MessageText());
      EXPECT_EQ(w.Caption(), std::string("TarvokVelmora\xA8\xD5"));
      w.Click(IDOK);
    });
  };
  // Password prompt: OK with nothing, then the 51st character, then 50.
  box(box103);
  box(box107);
  op.OnDialog(3041, [&](Win& w) {
    w.Click(IDOK);
    EXPECT_EQ(w.FocusId(), 3013);
    // Here the 51st character itself brings the box and empties the field, before OK is pressed.
    // Exactly fifty are then accepted.
    w.Type(3013, fifty + "q");
    EXPECT_EQ(w.Text(3013), "");
    EXPECT_EQ(w.FocusId(), 3013);
    w.Type(3013, fifty);
    w.Click(IDOK);
  });
  char pw[51] = "";
  EXPECT_EQ(ZRGUI_QMJ_GetSinglePWD(0, nullptr, nullptr, pw, "", 0, 1), 1);
  EXPECT_EQ(std::string(pw), fifty);
  EXPECT_EQ(boxes, (std::vector<std::string>{box103, box107}));

  // ID prompt: empty ID, empty password, a long password on OK; the ID
  // field stops at 127 characters.
  boxes.clear();
  box(box106);
  box(box103);
  box(box107);
  op.OnDialog(3147, [&](Win& w) {
    w.Click(IDOK);
    EXPECT_EQ(w.FocusId(), 3129);
    // 130 characters are typed and 127 stay, which with the terminator fill id[128].
    w.Type(3129, std::string(130, 'i'));
    w.Click(IDOK);
    EXPECT_EQ(w.FocusId(), 3013);
    // Unlike the prompt above, this one refuses the 51 characters at OK. Had typing already
    // emptied the field, OK would bring the empty-password box a second time and the recorded list
    // would differ.
    w.Type(3013, fifty + "q");
    w.Click(IDOK);
    EXPECT_EQ(w.Text(3013), "");
    w.Type(3013, "ok");
    w.Click(IDOK);
  });
  char id[128] = "";
  EXPECT_EQ(ZRGUI_QMJ_GetSingleIDPWD(0, nullptr, nullptr, id, pw, "", 0, 0), 1);
  EXPECT_EQ(std::string(id), std::string(127, 'i'));
  EXPECT_STREQ(pw, "ok");
  EXPECT_EQ(boxes, (std::vector<std::string>{box106, box103, box107}));
}

TEST_P(Prompts, ASecondPromptIsRefusedAndAClearFromAnotherThreadEndsTheOpenOne) {
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  int second = 99, second_id = 99;
  op.OnDialog(3041, [&](Win& w) {
    // Joined inside the handler, so both calls must be refused without waiting for the open
    // prompt. The busy mark is shared: the ID prompt is refused too, although the open one is a
    // plain password prompt.
    std::thread([&] {
      char pw[51] = "", id[128] = "";
      second = ZRGUI_QMJ_GetSinglePWD(0, nullptr, nullptr, pw, "", 0, 1);
      second_id = ZRGUI_QMJ_GetSingleIDPWD(0, nullptr, nullptr, id, pw, "", 0, 1);
    }).join();
    EXPECT_TRUE(IsWindow(w.hwnd));  // the open prompt is untouched
    w.Type(3013, "typed but cleared");
    // The handler clicks nothing: Clear alone ends the prompt, which then returns 0 like a cancel
    // and drops the typed text.
    std::thread([] { ZRGUI_QMJ_Clear(); }).join();
  });
  char pw[51] = "keep";
  EXPECT_EQ(ZRGUI_QMJ_GetSinglePWD(0, nullptr, nullptr, pw, "", 0, 1), 0);
  EXPECT_STREQ(pw, "keep");
  EXPECT_EQ(second, -1);
  EXPECT_EQ(second_id, -1);
  // The mark is free again.
  op.OnDialog(3041, [](Win& w) {
    w.Type(3013, "again");
    w.Click(IDOK);
  });
  // This time the prompt runs on the caller's thread, so the mark must be free for that form as
  // well.
  EXPECT_EQ(ZRGUI_QMJ_GetSinglePWD(0, nullptr, nullptr, pw, "", 0, 0), 1);
}

TEST_P(Prompts, TheImagePromptDrawsBothPicturesAndNeverShowsItsPromptAsText) {
  const fs::path banner = dir.path() / "banner.bmp", image = dir.path() / "msg.bmp";
  WriteSolidBmp(banner, 40, 10, RGB(0x20, 0x40, 0xC0));
  WriteSolidBmp(image, 40, 10, RGB(0xC0, 0x30, 0x30));
  // Gives the middle of a control in the dialog's client coordinates, as ClientPixel is asked for
  // them below; GetWindowRect answers in screen coordinates, hence ScreenToClient.
  auto centre = [](HWND dlg, int id) {
    RECT r{};
    GetWindowRect(GetDlgItem(dlg, id), &r);
    POINT p{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    ScreenToClient(dlg, &p);
    return p;
  };
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  op.OnDialog(3158, [&](Win& w) {
    EXPECT_EQ(w.Caption(), Cp("메일 확인 비밀번호 입력"));
    POINT a = centre(w.hwnd, 3027), b = centre(w.hwnd, 3028);
    // Paints at once, as pixels read before painting would not show the pictures yet.
    plat::ui::PaintNow(w.hwnd);
    EXPECT_EQ(plat::testop::ClientPixel(w.hwnd, a.x, a.y), RGB(0x20, 0x40, 0xC0));
    EXPECT_EQ(plat::testop::ClientPixel(w.hwnd, b.x, b.y), RGB(0xC0, 0x30, 0x30));
    CompareSnapshot(w, "prompt_3158.png");
    w.Type(3013, "x");
    w.Click(IDOK);
  });
  op.OnDialog(3147, [&](Win& w) {
    // No ID field in the image prompt: the ID prompt with its own text and the banner.
    EXPECT_EQ(w.Text(3015).find(image.string()), std::string::npos);
    EXPECT_FALSE(w.Text(3015).empty());
    POINT a = centre(w.hwnd, 3027);
    plat::ui::PaintNow(w.hwnd);
    EXPECT_EQ(plat::testop::ClientPixel(w.hwnd, a.x, a.y), RGB(0x20, 0x40, 0xC0));
    w.Type(3129, "me");
    w.Type(3013, "x");
    w.Click(IDOK);
  });
  const std::string banner_win = "C:\\banner.bmp", image_win = "C:\\msg.bmp";
  // The temporary ifstream lives to the end of the whole statement, so its buffer is still there
  // while the string is filled. The calls below name the pictures by their paths on the scratch
  // machine.
  machine.PutFile(banner_win, std::string(std::istreambuf_iterator<char>(std::ifstream(banner, std::ios::binary).rdbuf()), {}));
  machine.PutFile(image_win, std::string(std::istreambuf_iterator<char>(std::ifstream(image, std::ios::binary).rdbuf()), {}));
  char id[128] = "", pw[51] = "";
  EXPECT_EQ(ZRGUI_QMJ_GetSinglePWD(0, nullptr, image_win.c_str(), pw, banner_win.c_str(), 1, 1), 1);
  EXPECT_EQ(ZRGUI_QMJ_GetSingleIDPWD(0, nullptr, image_win.c_str(), id, pw, banner_win.c_str(), 1, 1), 1);
  // Missing pictures draw nothing; the dialog still works.
  op.OnDialog(3158, [](Win& w) {
    w.Type(3013, "y");
    w.Click(IDOK);
  });
  EXPECT_EQ(ZRGUI_QMJ_GetSinglePWD(0, nullptr, "C:\\none.bmp", pw, "C:\\none2.bmp", 1, 0), 1);
}

TEST_P(Prompts, TemplatesLookAsKept) {
  const std::string lang = korean() ? "ko" : "en";
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  for (int tmpl : {3041, 3147}) {
    // tmpl is captured by value because the handler runs after the loop, when the loop variable is
    // gone. The other captures outlive both prompts.
    op.OnDialog(tmpl, [&, tmpl](Win& w) {
      // With the focus on OK no edit field shows a blinking caret, which could change the picture
      // from run to run.
      SetFocus(w.Item(IDOK));
      CompareSnapshot(w, "prompt_" + std::to_string(tmpl) + "_" + lang + ".png");
      w.Click(IDCANCEL);
    });
  }
  char id[128] = "", pw[51] = "";
  ZRGUI_QMJ_GetSinglePWD(0, nullptr, nullptr, pw, "", 0, 0);
  ZRGUI_QMJ_GetSingleIDPWD(0, nullptr, nullptr, id, pw, "", 0, 0);
}

INSTANTIATE_TEST_SUITE_P(Languages, Prompts, ::testing::Values(LANGID(1042), LANGID(1033)),
                         [](const auto& info) { return info.param == 1042 ? "Korean" : "English"; });

// Every copy of a typed password that the library frees is wiped first; so
// is every copy of the ID that the library itself made (the ID field is a
// plain edit, whose own copies the window system keeps as any text).
TEST(PromptSecrets, NoUnwipedCopyOfThePasswordOrIdIsFreed) {
  if (!nimbra::test::FreeChecker::available()) GTEST_SKIP() << "the sanitizer's allocator is in charge";
  // Long, unusual texts, so that a match in a freed block is not chance; both have 30 characters
  // and fit their fields uncut. Being static, they can be used in the handlers without a capture.
  static const char kSecret[] = "Pw-7f3a9c1e-unique-secret-text";
  static const char kId[] = "id-b6d2e0a4-unique-user-name-x";
  nimbra::test::ScratchMachine machine(Language(1042));
  char id[128] = "", pw[51] = "";
  {
    Operator op({.on_failure = PLAT_GTEST_FAILURE});
    nimbra::test::FreeChecker check(kSecret);
    op.OnDialog(3041, [](Win& w) {
      w.Type(3013, kSecret);
      w.Click(IDOK);
    });
    op.OnDialog(3147, [](Win& w) {
      w.Type(3129, kId);
      w.Type(3013, kSecret);
      w.Click(IDOK);
    });
    EXPECT_EQ(ZRGUI_QMJ_GetSinglePWD(0, nullptr, nullptr, pw, "", 0, 1), 1);
    EXPECT_EQ(ZRGUI_QMJ_GetSingleIDPWD(0, nullptr, nullptr, id, pw, "", 0, 0), 1);
    EXPECT_EQ(check.hits(), 0u) << "password: first unwiped block of " << check.first_hit_size() << " bytes";
  }
  // Shows that both texts did pass through the library, without which zero hits would prove
  // nothing.
  EXPECT_STREQ(pw, kSecret);
  EXPECT_STREQ(id, kId);
  // The ID from the moment the edit holds it: what the library reads out and keeps.
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  // Held by pointer because checking has to start in the middle of the handler and go on until the
  // prompt has returned.
  std::unique_ptr<nimbra::test::FreeChecker> check;
  op.OnDialog(3147, [&](Win& w) {
    // Sets the text directly instead of typing it, and before the checker exists, so that what is
    // freed while the edit takes it in is not counted.
    SetWindowTextA(w.Item(3129), kId);
    w.Type(3013, "pw");
    check = std::make_unique<nimbra::test::FreeChecker>(kId);
    w.Click(IDOK);
  });
  EXPECT_EQ(ZRGUI_QMJ_GetSingleIDPWD(0, nullptr, nullptr, id, pw, "", 0, 0), 1);
  // Still null if the dialog never came up, so the test stops before the pointer is used.
  ASSERT_TRUE(check);
  EXPECT_EQ(check->hits(), 0u) << "id: first unwiped block of " << check->first_hit_size() << " bytes";
}

}  // namespace
