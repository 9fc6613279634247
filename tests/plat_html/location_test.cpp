// Machine-root locations to the view's own addresses and back.
#include <gtest/gtest.h>
#include <plat/text.h>

#include "html_internal.h"

namespace {

using plat::html::MapLocation;
using plat::html::WinPathOfAddress;

struct Case {
  const char* location;
  const char* address;  // nullptr: refused
};

TEST(HtmlLocation, MachineRootFormsMapAndEverythingElseIsRefused) {
  // The drive letter comes out in lower case while the rest of the path keeps its case. An escape
  // in a file: location stays single, so My%20Docs remains My%20Docs, but in a plain path the
  // percent sign itself is escaped.
  const Case cases[] = {
      {"file:///C|/Program Files/view/page.html", "nimbra://c/Program%20Files/view/page.html"},
      {"file:///c:/a/b.htm", "nimbra://c/a/b.htm"},
      {"file://D|\\docs\\x.html", "nimbra://d/docs/x.html"},
      {"C:\\Temp\\Bd1.html", "nimbra://c/Temp/Bd1.html"},
      {"C:/Temp/a%20b.html", "nimbra://c/Temp/a%2520b.html"},  // a plain path is not decoded
      {"file:///C|/My%20Docs/m.html", "nimbra://c/My%20Docs/m.html"},
      {"http://example.invalid/page.html", nullptr},
      {"javascript:alert(1)", nullptr},
      {"about:blank", nullptr},
      {"\\\\server\\share\\a.html", nullptr},
      {"page.html", nullptr},
      {"C:", nullptr},
      {"file:///C|/a%00b.html", nullptr},
      {"file:///C|/a%zz.html", nullptr},
  };
  for (const auto& c : cases) {
    auto got = MapLocation(c.location);
    if (c.address) {
      // Leaves the whole test on failure, so the next line never dereferences an empty result.
      ASSERT_TRUE(got) << c.location;
      EXPECT_EQ(*got, c.address) << c.location;
    } else {
      // The streamed text is evaluated only when the check fails, that is, when got holds a value
      // to dereference.
      EXPECT_FALSE(got) << c.location << " -> " << *got;
    }
  }
}

TEST(HtmlLocation, KoreanNamesSurviveTheRoundTrip) {
  const std::string win = plat::Utf8ToAnsi("C:\\메일\\본문.html");
  auto address = MapLocation(win);
  ASSERT_TRUE(address);
  // Korean bytes must arrive percent-escaped: npos means no character outside this ASCII set was
  // found.
  EXPECT_EQ(address->find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~%/:"),
            std::string::npos);
  EXPECT_EQ(WinPathOfAddress(*address), win);
}

TEST(HtmlLocation, AddressesOtherThanADriveHaveNoPath) {
  // The query and fragment are dropped, and the drive letter returns in upper case.
  EXPECT_EQ(WinPathOfAddress("nimbra://c/a/b.html?x=1#top"), "C:\\a\\b.html");
  EXPECT_FALSE(WinPathOfAddress("nimbra://mem/1"));
  EXPECT_FALSE(WinPathOfAddress("file:///etc/passwd"));
  EXPECT_FALSE(WinPathOfAddress("nimbra://c/a%00.html"));
}

}  // namespace
