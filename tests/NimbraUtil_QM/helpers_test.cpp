// The exported string, code-page and DN helpers and the internal readers.
#include <NimbraUtil_QM.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "machine_fixture.h"
#include "texts/util_internal.h"

namespace {

// Copies the returned string and frees it with the library's own function. Null turns into
// "(null)", so a missing field can be told from an empty one.
std::string Take(char* p) {
  std::string s = p ? p : "(null)";
  ZRQV_Free(p);
  return s;
}

// The number counts occurrences from 1, so 0 finds nothing and the second ou in "cn=a,ou=b,ou=c"
// is "c". Attribute names match in any ASCII case but not across a blank: after ", " the name is "
// ou" and does not match.
TEST(UtilHelpers, RdnFieldsMatchWholeAttributeNamesOnly) {
  struct Case {
    const char* dn;
    const char* attr;
    int n;
    const char* want;
  } cases[] = {{"cn=a,ou=b,ou=c", "OU", 2, "c"}, {"cn=a,ou=b,ou=c", "ou", 3, "(null)"},
               {"cn=a, ou=b", "ou", 1, "(null)"}, {"cnx=a,cn=b", "cn", 1, "b"},
               {"cn=a", "cn", 0, "(null)"},        {"cn=,o=x", "cn", 1, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dn) + " " + c.attr);
    EXPECT_EQ(Take(ZRQV_GetRDNField(c.dn, c.attr, c.n)), c.want);
  }
  WCHAR* w = ZRQV_GetRDNFieldW(u"cn=a,ou=b,ou=c", u"OU", 2);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(std::u16string(w), u"c");
  ZRQV_Free(w);
}

TEST(UtilHelpers, TrimsNickNamesAndCodePages) {
  // The functions work in place, so the text must be a writable array. trim cuts the end alone,
  // and the leading blank stays until trim_leading removes it.
  char t[] = " a b \t\r\n";
  trim(t);
  EXPECT_STREQ(t, " a b");
  trim_leading(t);
  EXPECT_STREQ(t, "a b");
  char16_t w[] = u"\t x \n";
  trimW(w);
  trim_leadingW(w);
  EXPECT_EQ(std::u16string(w), u"x");
  char r[] = "ab";
  reverse(r);
  EXPECT_STREQ(r, "ba");
  // The split is at the last hyphen: item 0 is what stands before it and item 1 what follows.
  // Without a hyphen the result is null.
  EXPECT_EQ(Take(ZRQV30_Get_Item_From_Nickname("kim-gil-yessign", 0)), "kim-gil");
  EXPECT_EQ(Take(ZRQV30_Get_Item_From_Nickname("kim-gil-yessign", 1)), "yessign");
  EXPECT_EQ(Take(ZRQV30_Get_Item_From_Nickname("nohyphen", 0)), "(null)");
  std::string longer = std::string(3000, 'n') + " - tail";
  EXPECT_EQ(Take(ZRQV30_Get_Item_From_Nickname(longer.c_str(), 1)), "tail");  // split whole
  // The blank before the hyphen is cut off as well, otherwise the size would be 3001.
  EXPECT_EQ(Take(ZRQV30_Get_Item_From_Nickname(longer.c_str(), 0)).size(), 3000u);

  nimbra::test::ScratchMachine m;
  // "홍길동 갂" in code page 949 against UTF-16.
  const char cp949[] = "\xc8\xab\xb1\xe6\xb5\xbf \x81\x41";
  // Four two-byte characters and a blank, 9 bytes, become 5 UTF-16 units. Converting back must
  // give the same bytes, including the trail byte 0x41 that looks like an ASCII letter.
  WCHAR* wide = xMultiByteToWideChar(cp949);
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(std::u16string(wide), u"홍길동 갂");
  EXPECT_EQ(Take(xWideCharToMultiByte(wide)), cp949);
  ZRQV_Free(wide);
  EXPECT_EQ(xWideCharToMultiByte(nullptr), nullptr);
}

// Case folding has to step over two-byte characters as units. Folded byte by byte, 0x41 would
// become 0x61 and two different Korean names would compare equal.
TEST(UtilHelpers, ListIndexIgnoresAsciiCaseButNeverFoldsATrailByte) {
  auto card = std::make_unique<SmartCardCertList>();
  std::memset(card.get(), 0, sizeof *card);
  std::strcpy(card->szSubjectDN[0], "cn=\x81\x41");  // 갂: trail byte 0x41 is 'A'
  std::strcpy(card->szIssuerDN[0], "cn=CA");
  std::strcpy(card->szSubjectDN[1], "cn=Kim");
  std::strcpy(card->szIssuerDN[1], "cn=CA");
  card->nCount = 2;
  // Subject and issuer must both match. The two entries share their issuer, so the subject decides
  // and gives index 1.
  EXPECT_EQ(GetMatchedListIndex_ICCARD(card.get(), "CN=KIM", "cn=ca"), 1);
  EXPECT_EQ(GetMatchedListIndex_ICCARD(card.get(), "cn=\x81\x61", "cn=CA"), -1);  // 갵 is another character
  EXPECT_EQ(GetMatchedListIndex_ICCARD(card.get(), "cn=\x81\x41", "cn=CA"), 0);
  EXPECT_EQ(GetMatchedListIndex_ICCARD(card.get(), nullptr, "cn=CA"), -1);
  card->nCount = 99;  // never read past the list
  EXPECT_EQ(GetMatchedListIndex_ICCARD(card.get(), "cn=none", "cn=CA"), -1);

  FileCertList* file = nullptr;
  // The list is allocated with room for two entries, but its count is set by hand below, and it
  // has to go back through ZRQV_FreeFileCertList.
  ASSERT_EQ(ZRQV_InitFileCertList(2, &file), 0);
  std::strcpy(file->ppDNArr[1], "cn=lee");
  std::strcpy(file->ppIssuerDNArr[1], "cn=ca");
  file->nCount = 2;
  EXPECT_EQ(GetMatchedListIndex_FILE(file, "cn=LEE", "CN=CA"), 1);
  ZRQV_FreeFileCertList(file);
  // Zeroing leaves slots 0 to 2 as empty strings, which the search must pass over to reach index
  // 3. The phone list below has a count of 0, so nothing can match.
  USBTokenCertList usb{};
  std::strcpy(usb.szSubjectDN[3], "cn=x");
  std::strcpy(usb.szIssuerDN[3], "cn=y");
  usb.nCount = 4;
  EXPECT_EQ(GetMatchedListIndex_USBTOKEN(&usb, "cn=x", "cn=y"), 3);
  MobilePhoneCertList phone{};
  EXPECT_EQ(GetMatchedListIndex_MobilePhone(&phone, "cn=x", "cn=y"), -1);
}

TEST(UtilHelpers, IssuerLocationsAndConfigurationLines) {
  util::IssuerLocation loc;
  // The host runs from "://" to the next slash and keeps its port; the dn follows and ends at the
  // question mark. In the "DN=" form there is no host and the field holds the text "DN". That form
  // needs a line end and fails without one.
  ASSERT_EQ(util::ParseIssuerLocation("x URL=ldap://HOST:389/cn=CA,o=X?cACertificate\nmore", &loc), 0);
  EXPECT_STREQ(loc.scheme, "ldap");
  EXPECT_STREQ(loc.host, "HOST:389");
  EXPECT_STREQ(loc.dn, "cn=CA,o=X");
  ASSERT_EQ(util::ParseIssuerLocation("URL=http://host.example\nnext", &loc), 0);
  EXPECT_STREQ(loc.host, "host.example");
  EXPECT_STREQ(loc.dn, "");
  ASSERT_EQ(util::ParseIssuerLocation("DN=cn=CA,o=X?binary\n", &loc), 0);
  EXPECT_STREQ(loc.host, "DN");
  EXPECT_STREQ(loc.dn, "cn=CA,o=X");
  EXPECT_EQ(util::ParseIssuerLocation("URL=nothing", &loc), -1);
  EXPECT_EQ(util::ParseIssuerLocation("DN=no line end", &loc), -1);
  // A dn longer than its field fills it, unterminated, and nothing beyond.
  std::string longdn = "URL=ldap://h/" + std::string(400, 'd');
  ASSERT_EQ(util::ParseIssuerLocation(longdn.c_str(), &loc), 0);
  // The string is built from the field's size because a full field has no terminator, and reading
  // it as a C string would run past its end.
  EXPECT_EQ(std::string(loc.dn, sizeof loc.dn), std::string(256, 'd'));

  char line[] = "LogLevel\t3 \r\n";
  // The tab becomes a blank and the line end is removed, but the blank before it stays.
  // GetCfgLineValue takes that one off, returning "3".
  util::trim_cfg_line(line);
  EXPECT_STREQ(line, "LogLevel 3 ");
  char out[1024] = "kept";
  // The key must be the whole first word. "Log" is just the start of "LogLevel", so the buffer
  // keeps its earlier content.
  util::GetCfgLineValue(out, line, "Log");
  EXPECT_STREQ(out, "kept");
  util::GetCfgLineValue(out, line, "LogLevel");
  EXPECT_STREQ(out, "3");
  std::string huge = "Key " + std::string(5000, 'v');
  util::GetCfgLineValue(out, huge.c_str(), "Key");
  // The value of 5000 characters is cut to fit the buffer of 1024 with its terminator.
  EXPECT_EQ(std::strlen(out), 1023u);
}

TEST(UtilHelpers, KoreanTimeCarriesIntoTheNextDayAndYear) {
  // Room for 19 characters and the terminator. Korean time is nine hours ahead of UTC, so 20:30
  // becomes 05:30 on the next day, and from 31 December that also moves the month and the year.
  char out[20];
  util::KoreanTime(1420057800, out);  // 2014-12-31 20:30:00 UTC
  EXPECT_STREQ(out, "2015-01-01 05:30:00");
  util::KoreanTime(1434400200, out);  // 2015-06-15 20:30:00 UTC
  EXPECT_STREQ(out, "2015-06-16 05:30:00");
}

TEST(UtilHelpers, FoldersAndPlatform) {
  nimbra::test::MachineSpec spec;
  spec.system_drive = 'D';
  // Without the environment variable the folder must be derived from the system drive. Choosing D
  // shows that the drive letter is not simply assumed to be C.
  spec.program_files_env = false;
  nimbra::test::ScratchMachine m(spec);
  char pf[MAX_PATH];
  GetProgramFilesDir(pf);
  EXPECT_STREQ(pf, "D:\\Program Files");
  EXPECT_EQ(IsUnicodeSupported(), 1);
}

}  // namespace
