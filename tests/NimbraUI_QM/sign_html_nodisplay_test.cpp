// The HTML signing dialog where no display can be opened, and the texts it
// refuses before any window.
#include <NimbraUI_QM.h>
#include <gtest/gtest.h>
#include <plat/test_operator.h>

#include <cstdlib>
#include <string>

#include "languages.h"
#include "machine_fixture.h"

namespace {

using nimbra::test::kEnglish;

int RunHtml(const char* caList, const char* html, CertKeyDerData** record, int location = 0, int options = 0x10) {
  char csp[256] = "";
  return ZRGUI_Select_Cert_SignExHTML(kEnglish, 0, caList, nullptr, nullptr, nullptr, 0, 0, 3, 3, nullptr, nullptr,
                                      nullptr, csp, record, nullptr, &location, 0, nullptr, options, nullptr, nullptr,
                                      "", nullptr, nullptr, nullptr, nullptr, html, 1, nullptr, 1, 1, 1);
}

TEST(SignHtmlWithoutDisplay, TheViewCannotBeMadeAndTheResultIsMinusFive) {
  setenv("DISPLAY", ":65000", 1);
  unsetenv("WAYLAND_DISPLAY");
  nimbra::test::ScratchMachine machine;
  plat::testop::Operator op{{.on_failure = PLAT_GTEST_FAILURE}};
  CertKeyDerData* record = nullptr;
  EXPECT_EQ(RunHtml("", "<p>text</p>", &record), -5);
  EXPECT_EQ(record, nullptr);
  // Nor does the first medium's listing ask anything (a box here would fail
  // the operator): the content comes first, and without it nothing is listed.
  EXPECT_EQ(RunHtml("", "<p>text</p>", &record, 1, 0x10 | 0x20), -5);
  EXPECT_EQ(op.HandlersLeft(), 0);
}

TEST(SignHtmlWithoutDisplay, RefusedBeforeAnyWindow) {
  nimbra::test::ScratchMachine machine;
  plat::testop::Operator op{{.on_failure = PLAT_GTEST_FAILURE}};
  CertKeyDerData* record = nullptr;
  EXPECT_EQ(RunHtml(nullptr, "<p>x</p>", &record), -7);
  EXPECT_EQ(RunHtml("", nullptr, &record), -7);
  const std::string huge(1024 * 1024 + 1, 'a');
  EXPECT_EQ(RunHtml("", huge.c_str(), &record), -5) << "longer than the bound: refused, never shown cut";
  EXPECT_EQ(op.HandlersLeft(), 0);
}

}  // namespace
