// What the plug-in reads from the browser: attributes, arguments, member
// names, result code pages, user-agent rules and the mail HTML it returns.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "readers.h"
#include "variants.h"

namespace {

using namespace npqmr;

using namespace npvariant;

TEST(Readers, OnlyTheFourAttributesByExactNameAreTaken) {
  // The null name lies inside the count of 7, so the reader has to pass over it. SMIME_HEADER
  // stands before smime_header, so a match without regard to case that kept the first hit would
  // give "upper".
  const char* names[] = {"type", "SMIME_HEADER", "smime_header", "smime_body", "info_msg", "save_attach_mode", nullptr};
  const char* values[] = {"application/x", "upper", "SGVhZGVy", "body", "aW5mbw==", "TRUE", "x"};
  EmbedAttributes a = ReadAttributes(7, names, values);
  EXPECT_EQ(a.header, "SGVhZGVy");
  EXPECT_EQ(a.body, "body");
  EXPECT_EQ(a.info, "aW5mbw==");
  EXPECT_TRUE(a.saveMode);
  // Only the exact text TRUE turns the mode on; other case, a trailing blank, an empty value or 1
  // leaves it off.
  for (const char* mode : {"true", "TRUE ", "", "1"}) {
    const char* n[] = {"save_attach_mode"};
    const char* v[] = {mode};
    EXPECT_FALSE(ReadAttributes(1, n, v).saveMode) << '"' << mode << '"';
  }
  // Null arrays outweigh the count of 3: nothing is read through them and the header stays unset.
  EXPECT_FALSE(ReadAttributes(3, nullptr, nullptr).header);
}

TEST(Readers, NumberArgumentsAreIntegersCutTowardZeroAndAnythingElseIsMinusOne) {
  // NaN has no integer value and 1e12 is past the int maximum of 2147483647, so both must be
  // caught before the conversion. Double(-1.7) also gives -1, but by being cut toward zero.
  const struct {
    NPVariant arg;
    int want;
  } cases[] = {{Int(7), 7},
               {Int(-3), -3},
               {Double(1.7), 1},
               {Double(-1.7), -1},
               {Double(6.0), 6},
               {Double(std::nan("")), -1},
               {Double(1e12), -1},
               {Text("2"), -1},
               {Of(NPVariantType_Bool), -1},
               {Of(NPVariantType_Null), -1},
               {Of(NPVariantType_Void), -1}};
  for (const auto& c : cases) EXPECT_EQ(NumberArgument(&c.arg, 1, 0), c.want) << c.arg.type;
  EXPECT_EQ(NumberArgument(nullptr, 0, 0), -1);  // missing
  const NPVariant one = Int(1);
  // Index 1 is one past the single argument, so the count decides before the array is read.
  EXPECT_EQ(NumberArgument(&one, 1, 1), -1);
}

TEST(Readers, StringArgumentsAreCopiedAndOtherKindsAreRefused) {
  // The three bytes after "pass" are one Hangul syllable in UTF-8; they must come back unchanged,
  // not turned into a code page.
  const NPVariant args[] = {Text("pass\xED\x95\x9C"), Int(1)};
  EXPECT_EQ(StringArgument(args, 2, 0), "pass\xED\x95\x9C");
  EXPECT_FALSE(StringArgument(args, 2, 1));
  EXPECT_FALSE(StringArgument(args, 2, 2));
}

TEST(Readers, AGivenNameSelectsTheFirstMemberItBegins) {
  // The order matters, since results are indexes into this table: "Get" begins entries 0 and 1 and
  // takes 0, while "GetM" fits only 1. An empty name begins every entry, so it takes 0.
  constexpr std::array<const char*, 7> methods = {"GetInfoMsg",  "GetMailMsg",        "ShowQMMailInfo", "ShowQMMailAttach",
                                                  "QMMailPrint", "SaveAttachFileDlg", "SaveAttachAddDlg"};
  const struct {
    const char* given;
    int want;
  } cases[] = {{"Get", 0},        {"GetM", 1},         {"Show", 2},          {"ShowQMMailA", 3}, {"SaveAttach", 5},
               {"SaveAttachA", 6}, {"", 0},            {"getInfoMsg", -1},   {"GetInfoMsgX", -1}, {"QMMailPrint", 4},
               {"Print", -1}};
  for (const auto& c : cases) EXPECT_EQ(SelectMember(c.given, methods), c.want) << '"' << c.given << '"';
  // Only the first 259 bytes of a name count.
  EXPECT_EQ(SelectMember(std::string(300, 'G'), methods), -1);
  // Cut to 259 bytes, the name is still longer than "Get", and a member that merely begins the
  // given name is no match.
  constexpr std::array<const char*, 1> long_name = {"Get"};
  EXPECT_EQ(SelectMember(std::string("Get") + std::string(300, 'x'), long_name), -1);
}

TEST(Readers, CodePageChoicesAndAgentRules) {
  // NumberArgument's -1 for a non-number lands on 0 here, as do the other choices without a page
  // of their own; 0 is CP_ACP, the system's code page.
  const std::pair<int, unsigned> pages[] = {{1, 949}, {2, 65001}, {5, 65001}, {3, 932}, {4, 932}, {6, 0}, {-1, 0}, {0, 0}, {7, 0}};
  for (auto [n, cp] : pages) EXPECT_EQ(CodePageChoice(n), cp) << n;
  // The lower-case row shows that browser names are matched by case: it gets the same rules as an
  // empty agent.
  const struct {
    const char* agent;
    int thread;
    bool owner;
  } agents[] = {{"Opera/9.80 (Windows NT 6.1)", 1, true},
                {"Mozilla/5.0 (Windows NT 6.1; rv:52.0) Gecko/20100101 Firefox/52.0", 0, true},
                {"Mozilla/5.0 (Windows NT 6.1) AppleWebKit/537.36 Chrome/40.0", 0, false},
                {"", 0, false},
                {"opera firefox", 0, false}};
  for (const auto& a : agents) {
    AgentRules r = RulesForAgent(a.agent);
    EXPECT_EQ(r.dialogThread, a.thread) << a.agent;
    EXPECT_EQ(r.ownerIsPluginWindow, a.owner) << a.agent;
  }
}

}  // namespace
