// The store's text rules: folder names, ASCII-only folding, character-boundary
// search and column cuts over code-page (949) text.
#include <gtest/gtest.h>

#include <string>

#include "helpers/folder_name.h"
#include "npki/core.h"

namespace {

using namespace certmng;
using namespace certmng::npki;

TEST(NpkiText, FolderNamesRefuseWhatWouldLeaveOrBreakAFolder) {
  struct Row {
    std::string name;
    bool ok;
  };
  for (const Row& r : {Row{"cn=hong()0012345,ou=XYZ,o=yessign,c=KR", true},
                       Row{"yessign", true},
                       Row{"\xc8\xab\xb1\xe6\xb5\xbf", true},  // Korean
                       Row{"\x81\x5c", false},                 // no trail byte: the backslash would stand on its own
                       Row{"\x81\x41", true},
                       Row{"\x81\x61", true},
                       Row{"", false},
                       Row{".", false},
                       Row{"..", false},
                       Row{"...", true},
                       Row{"a\\b", false},
                       Row{"a/b", false},
                       Row{"c:", false},
                       Row{"a*", false},
                       Row{"a?", false},
                       Row{"\"a\"", false},
                       Row{"<a>", false},
                       Row{"a|b", false},
                       Row{"a\tb", false},
                       Row{std::string("a\0b", 3), false},
                       Row{"\xb0", false}}) {
    EXPECT_EQ(IsFolderName(std::string_view(r.name)), r.ok) << r.name;
    if (r.name.find_first_of("\x80\x81\xb0\xc8") == std::string::npos) {
      EXPECT_EQ(IsFolderName(std::u16string(r.name.begin(), r.name.end())), r.ok) << r.name;
    }
  }
}

TEST(NpkiText, FoldingAndSearchNeverTouchATrailByte) {
  EXPECT_EQ(FoldAscii(std::string_view("O=YesSign,\x81\x41\x81\x61")), "o=yessign,\x81\x41\x81\x61");
  EXPECT_TRUE(Contains(std::string_view("cn=a,o=yessign,c=KR"), std::string_view("o=yessign,")));
  // "o" (0x6F) as the trail byte of a character is not the start of "o=".
  EXPECT_FALSE(Contains(std::string_view("cn=\x81o=yessign,c=KR"), std::string_view("o=yessign,")));
  EXPECT_TRUE(Contains(std::string_view("cn=\x81\x41o=yessign,c=KR"), std::string_view("o=yessign,")));
}

}  // namespace
