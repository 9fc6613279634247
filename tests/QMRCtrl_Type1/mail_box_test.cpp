// The first edition shows each mail of the confinement table in its own
// document control over a trusted host page: the host page stays as its
// owner made it, page script never obtains the call key, a mail's fixed box
// never pins itself at the top of the control's document (under its strip),
// and a benign mail keeps its formatting and its inline image.
#include "mail_box_page.h"
#include "t1_fixture.h"

namespace {

using t1test::T1Page;
namespace box = nimbra::test::mailbox;

// The host page with the control's element carrying the mail. This edition
// matches a Content-ID without its first character (the '<').
std::string T1HostPage(const box::MailRow& row) {
  const auto [header, body] = box::SplitMail(box::RelatedMail(row.html, "<part1>"));
  const std::string viewer =
      "<object id=\"QMJViewer\" classid=\"clsid:1B73CEBD-94BB-476F-8AF2-D365EBFDD96A\" width=\"600\" height=\"300\">"
      "<param name=\"smime_header\" value=\"" + box::Base64(header) + "\"><param name=\"smime_body\" value=\"" +
      box::Attr(body) + "\"><param name=\"ui_desc\" value=\"mail\"></object>";
  return box::HostPage(viewer, "QMJViewer", "", row.thief);
}

TEST_F(T1Page, NoMailRestylesCoversOrRenamesItsHostPageNorReachesTheCallKey) {
  for (const auto& row : box::kMailRows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(LoadPage(T1HostPage(row)));
    ASSERT_TRUE(Shows("mailtext")) << ShownBody();
    ASSERT_NO_FATAL_FAILURE(box::PointAtHovered(viewer_->browser(), row));
    box::ExpectHostUntouched(view_);
    box::ExpectMailWithinReach(viewer_->browser());
    if (std::string(row.html).find("position:fixed") != std::string::npos) box::ExpectNoBoxPinnedAtTheTop(viewer_->browser());
  }
}

TEST_F(T1Page, ABenignMailKeepsItsFormattingAndItsInlineImage) {
  ASSERT_NO_FATAL_FAILURE(LoadPage(T1HostPage(box::kBenignMail)));
  ASSERT_TRUE(Shows("mailtext")) << ShownBody();
  box::ExpectBenignMailDrawn(viewer_->browser());
  box::ExpectHostUntouched(view_);
}

}  // namespace
