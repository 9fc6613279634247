// The library frame: error texts by code, language libraries and texts by id.
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <machine_fixture.h>
#include <planted_library.h>
#include <plat/fs.h>
#include <plat/module.h>
#ifdef OSKEL_TEST_HAVE_USER
#include <plat/user.h>
#endif

#include <cstring>
#include <filesystem>
#include <string>

namespace {

constexpr const char* kUndefined = "UnDefined Error Reason";

TEST(ErrReason, PartCasesAndEveryRange) {
  struct Case {
    int code, selector;
    const char* text;
  } cases[] = {
      {25096, 1, "Already Time Stamped."},
      {25097, 1, kUndefined},
      {2500, 1, kUndefined},
      {-1, 0, "Internal Error"},
      {25096, 2, kUndefined},
      {-1, 2, kUndefined},
      {0, 0, kUndefined},
      {25210, 0, "Unkown attribute id"},
      {27240, 1, "Invalid Certificate Serial"},
      {30999, 1, kUndefined},
      {32200, 1, "Certificate Extension is not Exist"},
      {32301, 1, "Invalid Directory Server Address ( CACert )"},
      {32405, 1, kUndefined},
      {32514, 1, "No Results ( ARL )"},
      {32608, 1, "Ldap connection timeout ( CTL )"},
      {34020, 1, kUndefined},  // between the LDAP range and the envelope table
      {34021, 1, kUndefined},
      {34250, 1, "Invalid RecipientInfo Type"},
      {34352, 1, "Recipient Info Not Exist"},
      {38300, 1, kUndefined},
      {38410, 1, "Invalide Time Stamp Token ContentType"},
      {38660, 1, "Can't Send TSP Response Msg"},
      {40129, 1, "Invalid 12PbeParam"},
      {40500, 1, "Failed to encode randomNum"},
      {43200, 1, kUndefined},
      // Toolkit ranges answer through the family's own reason call.
      {1003, 1, "Failed to Decode ASN.1 Data"},
      {8030, 0, "End of file"},
      {8032, 1, "File not found"},
      // The CMP client's codes lie clear of the time-stamp table.
      {42003, 1, "Operation or key algorithm not supported"},
      {42024, 1, "Answer too large"},
      {39003, 1, kUndefined},
      {41103, 1, "The token list signature does not verify"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(KTO_GetErrReason(c.code, c.selector), c.text);
  }
}

// Each table holds exactly its rows: count the codes of its range with a text.
TEST(ErrReason, TablesHoldTheirRowCounts) {
  struct Table {
    int first, last;
    int rows;
  } tables[] = {{25001, 25999, 27}, {27001, 30999, 14}, {32001, 32999, 47},
                {34021, 34999, 38}, {38346, 39999, 39}, {40001, 40999, 18}};
  for (const Table& t : tables) {
    SCOPED_TRACE(t.first);
    int rows = 0;
    for (int code = t.first; code <= t.last; ++code)
      if (std::strcmp(KTO_GetErrReason(code, 0), kUndefined) != 0) ++rows;
    EXPECT_EQ(rows, t.rows);
  }
}

TEST(MemFree, AcceptsNullAndToolkitMemory) {
  EXPECT_EQ(KTO_MemFree(nullptr), 0);
  char* copy = KTO_strdup("x");
  EXPECT_EQ(KTO_MemFree(copy), 0);
}

class LanguageTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(FreeNimbraLangLibrary(), 0); }
  void TearDown() override { FreeNimbraLangLibrary(); }
  static std::string Load(int language, int id) {
    char buf[256] = "unchanged";
    int n = ZRQV_LoadString(language, 0, id, 0, buf, sizeof(buf));
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "rc=" + std::to_string(n) + " " + buf;
  }
  static bool Loaded(const char* name) { return GetModuleHandleA(name) != 0; }

  nimbra::test::ScratchMachine machine_;
};

const std::string kOkKorean = "\xc8\xae\xc0\xce";  // "확인" in code page 949

TEST_F(LanguageTest, KoreanLoadsOnceAndEnglishReplacesIt) {
  EXPECT_EQ(ZRQV_SetLanguage(1042), 0);
  EXPECT_EQ(ZRQV_SetLanguage(1042), 0);
  EXPECT_EQ(ZRQV_GetLanguage(), 1042);
  EXPECT_EQ(Load(1042, 1107), kOkKorean);
  // Loaded once: one free releases it.
  ASSERT_EQ(FreeNimbraLangLibrary(), 0);
  EXPECT_FALSE(Loaded("NimbraLangKR_QM.dll"));

  EXPECT_EQ(ZRQV_SetLanguage(1042), 0);
  EXPECT_TRUE(Loaded("NimbraLangKR_QM.dll"));
  EXPECT_EQ(ZRQV_SetLanguage(1033), 0);
  EXPECT_FALSE(Loaded("NimbraLangKR_QM.dll"));
  EXPECT_TRUE(Loaded("NimbraLangEN_QM.dll"));
  EXPECT_EQ(Load(1033, 1107), "OK");
}

TEST_F(LanguageTest, OtherLanguagesGetEnglishAndKeepTheirId) {
  EXPECT_EQ(ZRQV_SetLanguage(1041), 0);
  EXPECT_EQ(ZRQV_GetLanguage(), 1041);
  EXPECT_TRUE(Loaded("NimbraLangEN_QM.dll"));
  // A loaded library answers whatever language the call names.
  EXPECT_EQ(Load(1042, 1107), "OK");
}

TEST_F(LanguageTest, LoadStringLoadsALibraryWithoutStoringTheLanguage) {
  WORD before = ZRQV_GetLanguage();
  EXPECT_EQ(Load(1042, 1108), "\xc3\xeb\xbc\xd2");  // "취소"
  EXPECT_EQ(ZRQV_GetLanguage(), before);
}

// A text loaded while no library is loaded brings in the library of the
// language it asks for (as the dialogs library's start does for the system's
// language after its last unload freed the library); the stored language is
// then another, and setting it again loads that language's library.
TEST_F(LanguageTest, SettingTheStoredLanguageReplacesALibraryATextBroughtInForAnother) {
  struct Row {
    int stored, asked;
    std::string storedText, askedText;
  } rows[] = {{1033, 1042, "OK", kOkKorean}, {1042, 1033, kOkKorean, "OK"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.stored);
    ASSERT_EQ(ZRQV_SetLanguage(r.stored), 0);
    ASSERT_EQ(FreeNimbraLangLibrary(), 0);
    EXPECT_EQ(Load(r.asked, 1107), r.askedText);
    EXPECT_EQ(ZRQV_GetLanguage(), r.stored);
    EXPECT_EQ(ZRQV_SetLanguage(r.stored), 0);
    EXPECT_EQ(Load(r.stored, 1107), r.storedText);
    ASSERT_EQ(FreeNimbraLangLibrary(), 0);
  }
}

TEST_F(LanguageTest, LoadStringResults) {
  ASSERT_EQ(ZRQV_SetLanguage(1033), 0);
  char buf[16] = "unchanged";
  EXPECT_EQ(ZRQV_LoadString(1033, 0, 99999, 0, buf, sizeof(buf)), -3);
  EXPECT_STREQ(buf, "unchanged");
  EXPECT_EQ(ZRQV_LoadString(1033, 0, 1107, 0, nullptr, 16), -4);
  // An item id with size 0 works from a 1,024-byte buffer and gives the length.
  EXPECT_EQ(ZRQV_LoadString(1033, 0, 1107, 4001, nullptr, 0), 2);
  // At most size - 1 characters.
  EXPECT_EQ(ZRQV_LoadString(1033, 0, 1108, 0, buf, 4), 3);
  EXPECT_STREQ(buf, "Can");
  EXPECT_EQ(ZRQV_LoadString(1033, 0, 1108, 0, buf, 0), -3);
}

#ifdef OSKEL_TEST_HAVE_USER
TEST_F(LanguageTest, ItemIdSetsTheDialogItemText) {
  ASSERT_EQ(ZRQV_SetLanguage(1033), 0);
  HWND dlg = CreateWindowExA(0, "Static", "dialog", WS_POPUP, 0, 0, 200, 100, 0, 0, 0, nullptr);
  ASSERT_NE(dlg, 0u);
  HWND item = CreateWindowExA(0, "Static", "before", WS_CHILD, 0, 0, 100, 20, dlg, static_cast<HMENU>(4001), 0, nullptr);
  ASSERT_NE(item, 0u);
  EXPECT_EQ(ZRQV_LoadString(1033, dlg, 1108, 4001, nullptr, 0), 6);
  char text[64] = {};
  GetDlgItemTextA(dlg, 4001, text, sizeof(text));
  EXPECT_STREQ(text, "Cancel");
  // A failure leaves the item as it was.
  EXPECT_EQ(ZRQV_LoadString(1033, dlg, 99999, 4001, nullptr, 0), -3);
  GetDlgItemTextA(dlg, 4001, text, sizeof(text));
  EXPECT_STREQ(text, "Cancel");
  DestroyWindow(dlg);
}
#endif

// A library of the English library's name in a folder a page or download can
// fill (the current folder, here the user's temp folder), or already loaded
// from there, never answers: the texts come from the library's own folder.
TEST_F(LanguageTest, ALanguageLibraryOfTheNameInTheCurrentFolderNeverRuns) {
  // The planted one answers in Korean, so its texts show where they came from.
  nimbra::test::PlantedLibrary planted(machine_, nimbra::test::BuildLibDir() / "libNimbraLangKR_QM.so",
                                       "NimbraLangEN_QM.dll");
  ASSERT_TRUE(planted.ok());
  struct {
    const char* name;
    bool preload, set_language;
  } cases[] = {{"a language without a library of its own", false, true},
               {"a text asked for before any language is set", false, false},
               {"the planted library already loaded", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HMODULE held = c.preload ? LoadLibraryExA(planted.path("NimbraLangEN_QM.dll").c_str(), 0, 0) : 0;
    if (c.preload) {
      ASSERT_NE(held, HMODULE{0});
    }
    ASSERT_EQ(FreeNimbraLangLibrary(), 0);
    if (c.set_language) {
      ASSERT_EQ(ZRQV_SetLanguage(1041), 0);
    }
    EXPECT_EQ(Load(1041, 1107), "OK");
    ASSERT_EQ(FreeNimbraLangLibrary(), 0);
    if (held) {
      EXPECT_TRUE(FreeLibrary(held));
    }
  }
}

TEST_F(LanguageTest, KoreanTextsAreCutOnCharacterBoundaries) {
  ASSERT_EQ(ZRQV_SetLanguage(1042), 0);
  char buf[8] = {};
  // "취소" is four bytes; three allowed bytes hold one whole character.
  EXPECT_EQ(ZRQV_LoadString(1042, 0, 1108, 0, buf, 4), 2);
  EXPECT_STREQ(buf, "\xc3\xeb");
}

}  // namespace
