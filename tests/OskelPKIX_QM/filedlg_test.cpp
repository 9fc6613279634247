// The workflow's file dialog through the operator (titles, filters, proposed
// name, several files joined, a list too long for the caller) and the move of
// a finished file (blocks, replaced target, one file spelt two ways, failures
// that keep the source).
#include <gtest/gtest.h>
#include <OskelPKIX_QM.h>
#include <plat/fs.h>
#include <plat/machine.h>
#include <plat/text.h>
#include <plat/winpath.h>
#include <plat/shell.h>
#include <plat/test_operator.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "machine_fixture.h"
#include "test_pki.h"
#include "write_fault.h"

using plat::testop::Operator;
using plat::testop::Win;

namespace {

std::string A(const char* utf8) { return plat::Utf8ToAnsi(utf8); }

class FilePath : public ::testing::Test {
 protected:
  FilePath() : machine_(Spec()) {
    machine_.PutFile("C:\\work\\a.cer", "a");
    machine_.PutFile("C:\\work\\b.der", "b");
    plat::SetCurrentDirectoryPath("C:\\");
    std::memset(name_, '#', sizeof name_);
    name_[0] = '\0';
  }
  static nimbra::test::MachineSpec Spec() {
    nimbra::test::MachineSpec s;
    s.language = 1042;
    s.integrity = plat::kIntegrityHigh;  // the dialog of this process; below high, the broker shows it
    return s;
  }
  static std::vector<std::string> Types(Win& w) {
    std::vector<std::string> rows;
    for (int i = 0; i < w.ListCount(PLAT_FILEDLG_TYPES); ++i) rows.push_back(w.ListText(PLAT_FILEDLG_TYPES, i));
    return rows;
  }
  // The caller's 1,024 bytes, then guard bytes that must stay untouched.
  void ExpectGuardsKept() {
    for (size_t i = KTO_FILEPATH_SIZE; i < sizeof name_; ++i) ASSERT_EQ(name_[i], '#') << i;
  }

  nimbra::test::ScratchMachine machine_;
  Operator op_{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
  char name_[KTO_FILEPATH_SIZE + 16];
};

struct KindCase {
  int language, kind;
  const char* caption;  // UTF-8; the machine's own "Save As" for kinds without a title
  const char* ok;       // the button says whether it is an open or a save dialog
};

TEST_F(FilePath, EachKindHasItsTitleFilterAndDialogInBothLanguages) {
  const KindCase cases[] = {
      {1042, 0, "파일 선택", "열기(&O)"},
      {1042, 1, "다운로드할 파일 다른 이름으로 저장", "저장(&S)"},
      {1042, 2, "서명 파일 저장", "저장(&S)"},
      {1042, 3, "원문 파일 저장", "저장(&S)"},
      {1042, 4, "암호화된 파일 저장", "저장(&S)"},
      {1042, 5, "원문 파일 저장", "저장(&S)"},
      {1042, 6, "압축 파일 저장", "저장(&S)"},
      {1042, 7, "인증서 선택", "열기(&O)"},
      {1042, 8, "다른 이름으로 저장", "저장(&S)"},
      {1033, 0, "Select file", "열기(&O)"},
      {1033, 1, "Downloading file", "저장(&S)"},
      {1033, 2, "Save signed file", "저장(&S)"},
      {1033, 3, "Save content file", "저장(&S)"},
      {1033, 4, "Saved enveloped file", "저장(&S)"},
      {1033, 5, "Save content file", "저장(&S)"},
      {1033, 6, "Save zipped file", "저장(&S)"},
      {1033, 7, "Select certificate", "열기(&O)"},
      {1033, 42, "다른 이름으로 저장", "저장(&S)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.language << " kind " << c.kind);
    std::string caption, ok;
    std::vector<std::string> types;
    op_.OnFileDialog([&](Win& w) {
      caption = w.Caption();
      ok = w.Text(IDOK);
      types = Types(w);
      w.Click(IDCANCEL);
    });
    std::strcpy(name_, "x.bin");
    EXPECT_EQ(KTO_GetFilePath(c.language, 0, c.kind, 0, "C:\\work", name_), 0);
    EXPECT_STREQ(name_, "");  // cancelled: the name is emptied
    EXPECT_EQ(caption, A(c.caption));
    EXPECT_EQ(ok, A(c.ok));
    EXPECT_EQ(types, std::vector<std::string>{c.language == 1042 ? A("모든 파일 (*.*)") : "all files (*.*)"});
  }
}

TEST_F(FilePath, TheLongFilterListBelongsToTheDownloadDialogOnly) {
  std::vector<std::string> ko, en, other;
  op_.OnFileDialog([&](Win& w) { ko = Types(w); w.Click(IDCANCEL); });
  op_.OnFileDialog([&](Win& w) { en = Types(w); w.Click(IDCANCEL); });
  op_.OnFileDialog([&](Win& w) { other = Types(w); w.Click(IDCANCEL); });
  KTO_GetFilePath(1042, 0, 1, KTO_FILEPATH_OFFICE_FILTERS, "C:\\work", name_);
  KTO_GetFilePath(1033, 0, 1, KTO_FILEPATH_OFFICE_FILTERS, "C:\\work", name_);
  KTO_GetFilePath(1033, 0, 2, KTO_FILEPATH_OFFICE_FILTERS, "C:\\work", name_);
  EXPECT_EQ(ko, (std::vector<std::string>{A("모든 파일 (*.*)"), A("Word 문서(*.doc)"), A("Microsoft Excel 파일(*.xls)"),
                                          A("PowerPoint 프리젠테이션 파일(*.ppt;*.pps)"), A("Xml 파일(*.xml)"),
                                          A("텍스트 문서(*.txt)")}));
  EXPECT_EQ(en, (std::vector<std::string>{"all files (*.*)", "Word Files(*.doc)", "Microsoft Excel Files(*.xls)",
                                          "PowerPoint Presentation Files(*.ppt;*.pps)", "Xml Files(*.xml)",
                                          "Text Files(*.txt)"}));
  EXPECT_EQ(other.size(), 1u);
}

TEST_F(FilePath, SaveProposesTheNameCompletesItsExtensionAndKeepsTheWorkingFolder) {
  std::string shown;
  op_.OnFileDialog([&](Win& w) {
    shown = w.Text(PLAT_FILEDLG_NAME);
    w.Clear(PLAT_FILEDLG_NAME);
    w.Type(PLAT_FILEDLG_NAME, "signed");  // no extension: the proposed one is added
    w.Click(IDOK);
  });
  std::strcpy(name_, "report.txt.p7s");
  EXPECT_NE(KTO_GetFilePath(1042, 0, 2, 0, "C:\\work", name_), 0);
  EXPECT_EQ(shown, "report.txt.p7s");
  EXPECT_STREQ(name_, "C:\\work\\signed.p7s");
  EXPECT_EQ(plat::CurrentDirectory(), "C:\\");
  ExpectGuardsKept();
}

TEST_F(FilePath, OpenDialogsIgnoreTheCallersTextAsAProposal) {
  std::string shown;
  op_.OnFileDialog([&](Win& w) {
    shown = w.Text(PLAT_FILEDLG_NAME);
    w.Type(PLAT_FILEDLG_NAME, "b.der");
    w.Click(IDOK);
  });
  std::strcpy(name_, "stale.cer");
  EXPECT_NE(KTO_GetFilePath(1033, 0, 7, 0, "C:\\work", name_), 0);
  EXPECT_EQ(shown, "");
  EXPECT_STREQ(name_, "C:\\work\\b.der");
}

TEST_F(FilePath, SeveralChosenFilesComeBackAsFullPathsJoinedByBars) {
  struct {
    const char* typed;
    const char* want;
  } cases[] = {
      {"\"a.cer\" \"b.der\"", "C:\\work\\a.cer|C:\\work\\b.der"},
      {"a.cer", "C:\\work\\a.cer"},  // one file: its path alone
  };
  for (const auto& c : cases) {
    op_.OnFileDialog([&](Win& w) {
      w.Type(PLAT_FILEDLG_NAME, c.typed);
      w.Click(IDOK);
    });
    EXPECT_NE(KTO_GetFilePath(1042, 0, 0, KTO_FILEPATH_MULTISELECT, "C:\\work", name_), 0) << c.typed;
    EXPECT_STREQ(name_, c.want);
    ExpectGuardsKept();
  }
}

TEST_F(FilePath, AJoinedListLongerThanTheCallersBufferFailsEmptyWithAnExtendedError) {
  // 40 names of 20 bytes: the dialog's own list fits, the joined one (40 x 29) does not.
  std::string typed;
  for (int i = 0; i < 40; ++i) {
    std::string file = "file_" + std::string(11, char('a' + i % 26)) + std::to_string(i % 10) + ".cer";
    file = file.substr(0, 20);
    machine_.PutFile("C:\\work\\" + file, "x");
    typed += "\"" + file + "\" ";
  }
  op_.OnFileDialog([&](Win& w) {
    w.Type(PLAT_FILEDLG_NAME, typed);
    w.Click(IDOK);
  });
  std::strcpy(name_, "old");
  EXPECT_EQ(KTO_GetFilePath(1042, 0, 0, KTO_FILEPATH_MULTISELECT, "C:\\work", name_), 0);
  EXPECT_STREQ(name_, "");
  EXPECT_NE(CommDlgExtendedError(), 0u);
  ExpectGuardsKept();
}

// ---- the move ----

class CopyFile : public ::testing::Test {
 protected:
  std::string Read(const std::string& winpath) {
    auto host = plat::HostPath(winpath);
    return nimbra::test::ReadText(*host);
  }
  bool Exists(const std::string& winpath) { return GetFileAttributesA(winpath.c_str()) != INVALID_FILE_ATTRIBUTES; }

  nimbra::test::ScratchMachine machine_;
};

TEST_F(CopyFile, MovesInBlocksAndReplacesAnExistingTarget) {
  std::string body;
  for (int i = 0; i < 20000; ++i) body += char('A' + i % 53);  // more than two blocks, not a multiple
  machine_.PutFile("C:\\tmp\\out.bin", body);
  machine_.PutFile("C:\\docs\\out.bin", "older and longer than nothing");
  EXPECT_EQ(KTO_CopyFile("C:\\tmp\\out.bin", "C:\\docs\\out.bin"), 0);
  EXPECT_EQ(Read("C:\\docs\\out.bin"), body);
  EXPECT_FALSE(Exists("C:\\tmp\\out.bin"));
  machine_.PutFile("C:\\tmp\\empty", "");
  EXPECT_EQ(KTO_CopyFile("C:\\tmp\\empty", "C:\\docs\\empty"), 0);
  EXPECT_EQ(Read("C:\\docs\\empty"), "");
}

// The disk fills after 50,000 bytes of a 200 KB file: the user's earlier file
// of that name stays byte for byte with nothing beside it, the source stays,
// and the move fails; at high integrity (this process copies) and at medium
// (the bridge's route, into a folder this process may write).
TEST(CopyFileFailing, AWriteFailingMidwayKeepsTheEarlierTarget) {
  std::string body;
  for (int i = 0; i < 200000; ++i) body += char('a' + i % 26);
  for (const DWORD integrity : {plat::kIntegrityHigh, plat::kIntegrityMedium}) {
    SCOPED_TRACE(integrity);
    nimbra::test::ScratchMachine machine(nimbra::test::MachineSpec{.integrity = integrity});
    machine.PutFile("C:\\tmp\\plain.bin", body);
    machine.PutFile("C:\\docs\\plain.bin", "the user's earlier file of this name");
    const auto docs = machine.Host("C:\\docs\\plain.bin").parent_path();
    const auto before = nimbra::test::TreeBytes(docs);
    {
      nimbra::test::ScopedWriteFault fault({0, 50000, false});
      EXPECT_EQ(KTO_CopyFile("C:\\tmp\\plain.bin", "C:\\docs\\plain.bin"), -1);
    }
    EXPECT_EQ(nimbra::test::TreeBytes(docs), before);
    EXPECT_EQ(nimbra::test::ReadText(machine.Host("C:\\tmp\\plain.bin")), body);
    // Without the fault the same move replaces it.
    EXPECT_EQ(KTO_CopyFile("C:\\tmp\\plain.bin", "C:\\docs\\plain.bin"), 0);
    EXPECT_EQ(nimbra::test::ReadText(machine.Host("C:\\docs\\plain.bin")), body);
  }
}

// Files of 2 GiB and more (sparse), the disk filling after 1 MiB: each move
// is tried on the file's whole size and fails with the source kept, on the
// bridge's route (medium) as on the direct one. A 32-bit seek sized the
// bridge's source: the 3 GiB file was refused unread, and the one of 4 GiB
// and 5 bytes moved as 5 bytes and was deleted.
TEST(CopyFileFailing, AFileOf2GiBOrMoreIsMovedWholeOrNotAtAll) {
  for (const DWORD integrity : {plat::kIntegrityHigh, plat::kIntegrityMedium}) {
    for (const uint64_t size : {(3ull << 30) + 5, (4ull << 30) + 5}) {
      SCOPED_TRACE(std::to_string(integrity) + " " + std::to_string(size));
      nimbra::test::ScratchMachine machine(nimbra::test::MachineSpec{.integrity = integrity});
      machine.PutFile("C:\\tmp\\big.bin", "");
      const auto source = machine.Host("C:\\tmp\\big.bin");
      std::filesystem::resize_file(source, size);
      const auto docs = machine.Host("C:\\docs\\big.bin").parent_path();
      {
        nimbra::test::ScopedWriteFault fault({0, 1 << 20, false});
        EXPECT_EQ(KTO_CopyFile("C:\\tmp\\big.bin", "C:\\docs\\big.bin"), -1);
      }
      EXPECT_EQ(std::filesystem::file_size(source), size);
      EXPECT_TRUE(nimbra::test::TreeBytes(docs).empty());
    }
  }
}

TEST_F(CopyFile, OneFileSpeltTwoWaysIsLeftInPlace) {
  machine_.PutFile("C:\\a.txt", "keep me");
  for (const char* other : {"C:\\a.txt", "c:/A.TXT", "C:\\docs\\..\\a.txt"}) {
    EXPECT_EQ(KTO_CopyFile("C:\\a.txt", other), 1) << other;
    EXPECT_EQ(Read("C:\\a.txt"), "keep me") << other;
  }
}

TEST_F(CopyFile, FailuresKeepTheSourceAndLeaveNoPartialTarget) {
  machine_.PutFile("C:\\tmp\\s.bin", "payload");
  EXPECT_EQ(KTO_CopyFile("C:\\tmp\\missing.bin", "C:\\docs\\t.bin"), -1);
  EXPECT_FALSE(Exists("C:\\docs\\t.bin"));
  EXPECT_EQ(KTO_CopyFile("C:\\tmp\\s.bin", "C:\\nofolder\\t.bin"), -1);
  EXPECT_EQ(Read("C:\\tmp\\s.bin"), "payload");
  // A target that cannot be removed is a failure; it keeps its bytes.
  machine_.PutFile("C:\\docs\\ro.bin", "locked");
  ASSERT_TRUE(SetFileAttributesA("C:\\docs\\ro.bin", FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(KTO_CopyFile("C:\\tmp\\s.bin", "C:\\docs\\ro.bin"), -1);
  EXPECT_EQ(Read("C:\\docs\\ro.bin"), "locked");
  EXPECT_EQ(Read("C:\\tmp\\s.bin"), "payload");
  EXPECT_EQ(KTO_CopyFile(nullptr, "C:\\docs\\x"), -1);
}

}  // namespace
