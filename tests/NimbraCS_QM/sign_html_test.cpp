// The sign core's HTML road: with 0x200000 and a shown text the page's HTML
// appears in the real HTML sign dialog (its own Xvfb, the test operator),
// the plain bytes are signed, and a body changed behind the user's back
// becomes the page's -2013.
#include <OskelPKIX_QM.h>
#include <plat/html.h>

#include "gtk_display.h"
#include "real_dialogs.h"

namespace {

using namespace signtest;

constexpr int kHtmlDialog = 3281, kContentBox = 1014, kTick = 800;

// The document view the dialog embedded in its content box.
HWND ViewOf(const Win& w) {
  HWND box = w.Item(kContentBox);
  return box ? FindWindowExA(box, 0, PLAT_HTML_CLASS, nullptr) : 0;
}

std::string Body(HWND view) {
  char buf[4096] = "";
  DWORD needed = 0;
  return PlatHtmlReadBody(view, buf, sizeof buf, &needed) == PLAT_HTML_EQUAL ? buf : "<unreachable>";
}

class SignHtml : public RealDialogs {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nimbra::test::GtkDisplay::Ensure()) << "Xvfb or the GTK display did not start";
    RealDialogs::SetUp();
  }
  int Sign(const std::string& plain, int option, const char* html, blocktest::Out& out) {
    return QV_SignDataEx(s_.get(), gate_.c_str(), "", "", 0, reinterpret_cast<const unsigned char*>(plain.data()),
                         int(plain.size()), "", option, "Confirm", 3, nullptr, html, &out.p, &out.n);
  }
};

// The HTML dialog shows the text itself: no confirmation comes first even
// with 0x1 (one would fail the test: it has no handler).
TEST_F(SignHtml, ThePagesHtmlIsShownAndThePlainBytesAreSigned) {
  std::string shown;
  op.OnDialog(kHtmlDialog, [&](Win& w) {
    HWND view = ViewOf(w);
    ASSERT_TRUE(view);
    shown = Body(view);
    op.Advance(kTick * 2);
    w.Type(kPassword, kPass);
    w.Click(kDialogOk);
  });
  blocktest::Out out;
  ASSERT_EQ(0, Sign("pay 100 won", 0x1 | 0x100 | 0x200000, "<p>Pay <b>100</b> won</p>", out)) << ErrMsg();
  EXPECT_NE(std::string::npos, shown.find("Pay <b>100</b> won")) << shown;
  EXPECT_EQ("pay 100 won", CmsVerify(Unbase64(std::string(out.p, size_t(out.n)), dir_.path())));
  EXPECT_EQ(0, op.HandlersLeft());
  EXPECT_TRUE(boxes_.empty());
  ASSERT_TRUE(tvn_->WaitFor({{"channel", "window"}, {"msg", "1099"}}));
  EXPECT_EQ((std::vector<std::string>{"1098", "1098", "1099"}), Notices());
}

TEST_F(SignHtml, ABodyChangedBeforeOkIsThePagesMinus2013) {
  op.OnDialog(kHtmlDialog, [&](Win& w) {
    op.Advance(kTick);
    ASSERT_TRUE(PlatHtmlInsertAfter(ViewOf(w), "t", "<p>added</p>"));
    w.Type(kPassword, kPass);
    w.Click(kDialogOk);
  });
  blocktest::Out out;
  EXPECT_EQ(-1, Sign("text", 0x200000, "<p id=t>text</p>", out));
  EXPECT_EQ(-2013, LastCode());
  EXPECT_EQ(nullptr, out.p);
  ASSERT_TRUE(tvn_->WaitFor({{"channel", "window"}, {"msg", "1099"}}));
  EXPECT_EQ((std::vector<std::string>{"1098", "1098", "1099"}), Notices());
}

// Without a shown text the plain sign dialog opens, even with 0x200000.
TEST_F(SignHtml, WithoutAShownTextThePlainDialogOpens) {
  op.OnDialog(3016, [&](Win& w) {
    w.Type(kPassword, kPass);
    w.Click(kDialogOk);
  });
  blocktest::Out out;
  ASSERT_EQ(0, Sign("plain", 0x200000, nullptr, out)) << ErrMsg();
  EXPECT_EQ("plain", CmsVerify(Unhex(std::string(out.p, size_t(out.n)))));
}

}  // namespace
