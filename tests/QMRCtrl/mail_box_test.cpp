// The control writes each mail of the confinement table after its element in
// a trusted host page: the page's verdict, its element after the viewer and
// the viewer's global stay the host's, the verdict is drawn on top where it
// lies, page script never obtains the call key, and a benign mail keeps its
// formatting and its inline image.
#include "mail_box_page.h"
#include "page_fixture.h"

namespace {

using ctrltest::ControlPage;
namespace box = nimbra::test::mailbox;

// The host page with the control's element carrying the mail. A page that
// shows the mail itself (viewer type JSMulti: the control writes nothing)
// puts what GetMailMsg gives after the element.
std::string ControlHostPage(const box::MailRow& row, bool page_shows = false) {
  const auto [header, body] = box::SplitMail(box::RelatedMail(row.html, "part1"));
  const std::string viewer =
      "<object id=\"QMJViewer\" classid=\"clsid:0002F5D3-333A-4073-BC2E-7CDFD9FB83C3\" width=\"600\" height=\"60\">"
      "<param name=\"smime_header\" value=\"" + box::Base64(header) + "\"><param name=\"smime_body\" value=\"" +
      box::Attr(body) + "\"><param name=\"info_msg\" value=\"" + box::Base64("<b>info</b>") +
      "\"><param name=\"ui_desc\" value=\"mail\">" +
      (page_shows ? "<param name=\"viewer_type\" value=\"JSMulti\">" : "") + "</object>";
  const std::string show = page_shows ? "<div id=\"host-mail\"></div><script>document.getElementById('host-mail').innerHTML = "
                                        "QMJViewer.GetMailMsg(1);</script>"
                                      : "";
  return box::HostPage(viewer, "QMJViewer", show, row.thief);
}

TEST_F(ControlPage, NoMailRestylesCoversOrRenamesItsHostPageNorReachesTheCallKey) {
  for (const auto& row : box::kMailRows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(LoadPage(ControlHostPage(row)));
    ASSERT_NO_FATAL_FAILURE(ShowMail());
    ASSERT_NO_FATAL_FAILURE(box::PointAtHovered(view_, row));
    box::ExpectHostUntouched(view_);
    box::ExpectMailWithinReach(view_, "QMJViewer");
  }
}

TEST_F(ControlPage, ABenignMailKeepsItsFormattingAndItsInlineImage) {
  ASSERT_NO_FATAL_FAILURE(LoadPage(ControlHostPage(box::kBenignMail)));
  ASSERT_NO_FATAL_FAILURE(ShowMail());
  box::ExpectBenignMailDrawn(view_);
  box::ExpectHostUntouched(view_);
}

// The mail's inline image, named by its file address in what GetMailMsg
// gives, loads in the page that shows it.
TEST_F(ControlPage, APageShowingTheMailItselfKeepsItsFormattingAndItsInlineImage) {
  ASSERT_NO_FATAL_FAILURE(LoadPage(ControlHostPage(box::kBenignMail, true)));
  box::ExpectBenignMailDrawn(view_);
  box::ExpectHostUntouched(view_);
}

}  // namespace
