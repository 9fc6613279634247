// ShellExecuteA and SHOpenWithDialog against a recording program that stands
// for the host opener and for a machine-root program: the exact arguments it
// received, the refused addresses and the Windows result codes.
#include <gtest/gtest.h>
#include <plat/fs.h>
#include <plat/machine.h>
#include <plat/registry.h>
#include <plat/shell.h>
#include <plat/test_operator.h>
#include <plat/winpath.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "machine_fixture.h"

namespace fs = std::filesystem;
using nimbra::test::BuildBinDir;

namespace {

constexpr const char* kViewer = "C:\\Program Files\\Viewer\\viewer.exe";

void SetClassValue(const char* sub, const std::string& value) {
  HKEY key = 0;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, sub, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), DWORD(value.size() + 1)),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// Registers a program under its bare name, as installers do.
void SetAppPath(const std::string& name, const std::string& path) {
  HKEY key = 0;
  std::string sub = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + name;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()), DWORD(path.size() + 1)),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

class ShellExecute : public ::testing::Test {
 protected:
  ShellExecute() : machine_(Spec()) {
    machine_.config().shell_opener = (BuildBinDir() / "shell_recorder").string();
    machine_.Apply();
    record_ = dir_.path() / "record";
    setenv("NIMBRA_FAKE_SHELL_RECORD", record_.c_str(), 1);
    fs::create_directories(machine_.Host("C:\\Program Files\\Viewer"));
    fs::copy_file(BuildBinDir() / "shell_recorder", machine_.Host(kViewer));
    machine_.PutFile("C:\\docs\\note.txt", "n");
    machine_.PutFile("C:\\docs\\data.zzz", "z");
    machine_.PutFile("C:\\docs\\sheet.lost", "l");
    SetClassValue(".txt", "txtfile");
    SetClassValue("txtfile", "Text Document");
    SetClassValue("txtfile\\shell\\open\\command", std::string("\"") + kViewer + "\" /view \"%1\"");
    SetClassValue(".lost", "lostfile");
    SetClassValue("lostfile\\shell\\open\\command", "\"C:\\Program Files\\Gone\\gone.exe\" \"%1\"");
  }
  ~ShellExecute() override { unsetenv("NIMBRA_FAKE_SHELL_RECORD"); }
  // The registry of the classes is the machine's: written at high integrity.
  static nimbra::test::MachineSpec Spec() {
    nimbra::test::MachineSpec s;
    s.integrity = plat::kIntegrityHigh;
    return s;
  }

  // The started program's working folder, then its arguments.
  std::vector<std::string> Recorded() {
    // The started program writes it; the bound only catches one that never runs.
    EXPECT_TRUE(nimbra::test::WaitUntil([&] { return fs::exists(record_); }, std::chrono::seconds(60)));
    std::ifstream in(record_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string all = ss.str();
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i] == '\0') {
        out.push_back(all.substr(start, i - start));
        start = i + 1;
      }
    fs::remove(record_);
    return out;
  }
  std::vector<std::string> Args() {
    auto r = Recorded();
    return r.empty() ? r : std::vector<std::string>(r.begin() + 1, r.end());
  }

  nimbra::test::ScratchMachine machine_;
  nimbra::test::TempDir dir_;
  fs::path record_;
};

int Exec(const char* verb, const char* file, const char* params = nullptr, const char* dir = nullptr) {
  return int(ShellExecuteA(0, verb, file, params, dir, SW_SHOWNORMAL));
}

TEST_F(ShellExecute, WebAddressesGoToTheHostOpenerAsOneArgumentAndOthersAreRefused) {
  struct Case {
    const char* file;
    const char* params;
    int result;  // 0: started (above 32)
    const char* opened;
  } cases[] = {
      {"https://example.test/a?b=1&c=$(id);x", nullptr, 0, "https://example.test/a?b=1&c=$(id);x"},
      {"HTTP://example.test/", nullptr, 0, "HTTP://example.test/"},
      {"iexplore.exe", "http://example.test/page", 0, "http://example.test/page"},
      {"file:///C:/docs/note.txt", nullptr, SE_ERR_ACCESSDENIED, nullptr},
      {"javascript:alert(1)", nullptr, SE_ERR_ACCESSDENIED, nullptr},
      {"iexplore.exe", "javascript:alert(1)", SE_ERR_ACCESSDENIED, nullptr},
      {"http://example.test/a b", nullptr, SE_ERR_ACCESSDENIED, nullptr},
      {"mailto:someone@example.test", nullptr, SE_ERR_ACCESSDENIED, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + (c.params ? c.params : ""));
    int r = Exec("open", c.file, c.params);
    if (c.result) {
      EXPECT_EQ(r, c.result);
      continue;
    }
    EXPECT_GT(r, 32);
    EXPECT_EQ(Args(), std::vector<std::string>{c.opened});
  }
  EXPECT_FALSE(fs::exists(record_)) << "a refused address was opened";
}

TEST_F(ShellExecute, ProgramsGetTheirParametersAsOneArgumentInTheFolderGiven) {
  EXPECT_GT(Exec("open", kViewer, "a b; rm -rf \"x\"", "C:\\docs"), 32);
  auto r = Recorded();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(fs::path(r[0]), fs::canonical(machine_.Host("C:\\docs")));
  EXPECT_EQ(r[1], "a b; rm -rf \"x\"");

  // A bare name is the program the machine's App Paths key names, never one
  // found in the folder given; no parameters, no argument.
  EXPECT_EQ(Exec(nullptr, "VIEWER", "", "C:\\Program Files\\Viewer"), SE_ERR_FNF);
  SetAppPath("viewer.exe", kViewer);
  EXPECT_GT(Exec(nullptr, "VIEWER", "", "C:\\docs"), 32);
  EXPECT_EQ(Args(), std::vector<std::string>{});
}

// Programs named like the browser or like a tool, planted in the current
// folder, the folder given and on the machine's PATH, never start: the
// browser's name opens only a web address, in the machine's browser.
TEST_F(ShellExecute, PlantedProgramsInTheFoldersOrOnThePathNeverStart) {
  fs::path ran = dir_.path() / "planted-ran";
  for (const char* folder : {"C:\\plant", "C:\\onpath"})
    for (const char* name : {"iexplore.exe", "tool.exe"}) {
      std::string winpath = std::string(folder) + "\\" + name;
      machine_.PutFile(winpath, "#!/bin/sh\necho \"$@\" >> '" + ran.string() + "'\n");
      fs::permissions(machine_.Host(winpath), fs::perms::owner_all);
    }
  machine_.config().environment["PATH"] = "C:\\onpath";
  machine_.Apply();
  ASSERT_TRUE(SetCurrentDirectoryA("C:\\plant"));
  struct Case {
    const char* file;
    const char* params;
    const char* dir;
    int result;  // 0: the machine's browser opened the address
  } cases[] = {
      {"iexplore.exe", "http://example.test/p", nullptr, 0},
      {"IEXPLORE", "https://example.test/q", "C:\\plant", 0},
      {"iexplore.exe", "file:///C:/docs/note.txt", nullptr, SE_ERR_ACCESSDENIED},
      {"iexplore.exe", "C:\\docs\\note.txt", nullptr, SE_ERR_ACCESSDENIED},
      {"iexplore.exe", nullptr, nullptr, SE_ERR_ACCESSDENIED},
      {"C:\\plant\\iexplore.exe", "javascript:alert(1)", nullptr, SE_ERR_ACCESSDENIED},
      {"tool.exe", nullptr, nullptr, SE_ERR_NOASSOC},  // a file of the current folder: a document of no type
      {"tool", "x", "C:\\plant", SE_ERR_FNF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + (c.params ? c.params : "") + " in " + (c.dir ? c.dir : "-"));
    int r = Exec("open", c.file, c.params, c.dir);
    if (c.result) {
      EXPECT_EQ(r, c.result);
      continue;
    }
    EXPECT_GT(r, 32);
    // One program starts per call: the browser's record, or the planted one's.
    ASSERT_TRUE(nimbra::test::WaitUntil([&] { return fs::exists(record_) || fs::exists(ran); }));
    EXPECT_EQ(Args(), std::vector<std::string>{c.params});
  }
  EXPECT_FALSE(fs::exists(ran)) << "a planted program ran";
  SetCurrentDirectoryA("C:\\");
}

TEST_F(ShellExecute, DocumentsOpenWithTheAssociatedProgramOrGiveWindowsCodes) {
  EXPECT_GT(Exec("open", "C:\\docs\\note.txt"), 32);
  EXPECT_EQ(Args(), (std::vector<std::string>{"/view", "C:\\docs\\note.txt"}));
  // A name in the folder given is passed as a full path, in the caller's spelling.
  EXPECT_GT(Exec("open", "note.txt", nullptr, "c:/DOCS"), 32);
  EXPECT_EQ(Args(), (std::vector<std::string>{"/view", "C:\\DOCS\\note.txt"}));

  struct Case {
    const char* verb;
    const char* file;
    int result;
  } cases[] = {
      {"open", "C:\\docs\\data.zzz", SE_ERR_NOASSOC},   // no association
      {"open", "C:\\docs\\none.txt", SE_ERR_FNF},       // no such document
      {"open", "C:\\docs\\sheet.lost", SE_ERR_FNF},     // the associated program is missing
      {"print", "C:\\docs\\note.txt", SE_ERR_NOASSOC},  // only "open" is known
      {"open", "C:\\Program Files\\Viewer\\missing.exe", SE_ERR_FNF},
      {"open", "", SE_ERR_FNF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(Exec(c.verb, c.file), c.result);
  }
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(ShellExecute, OpenWithStartsTheChosenOrTypedProgramWithTheFile) {
  plat::testop::Operator op({.on_failure = PLAT_GTEST_FAILURE});
  std::vector<std::string> listed;
  op.OnDialog(PLAT_OPENWITH_TEMPLATE, [&](plat::testop::Win& w) {
    for (int i = 0; i < w.ListCount(PLAT_OPENWITH_LIST); ++i) listed.push_back(w.ListText(PLAT_OPENWITH_LIST, i));
    EXPECT_EQ(w.Text(PLAT_OPENWITH_FILE), "C:\\docs\\data.zzz");
    w.Select(PLAT_OPENWITH_LIST, 0);
    w.Click(IDOK);
  });
  OPENASINFO info{u"C:\\docs\\data.zzz", nullptr, OPEN_AS_INFO_FLAGS(OAIF_EXEC)};
  EXPECT_EQ(SHOpenWithDialog(0, &info), S_OK);
  EXPECT_EQ(listed, std::vector<std::string>{kViewer});  // the missing program of .lost is not offered
  EXPECT_EQ(Args(), std::vector<std::string>{"C:\\docs\\data.zzz"});

  // A typed program that does not exist: told, the dialog stays, then cancelled.
  op.OnDialog(PLAT_OPENWITH_TEMPLATE, [](plat::testop::Win& w) {
    w.Type(PLAT_OPENWITH_PROGRAM, "C:\\nowhere\\x.exe");
    w.Click(IDOK);
  });
  op.On([](plat::testop::Win& w) { return w.IsMessageBox(); }, [](plat::testop::Win& b) { b.Click(IDOK); });
  op.OnDialog(PLAT_OPENWITH_TEMPLATE, [](plat::testop::Win& w) { w.Click(IDCANCEL); });
  EXPECT_EQ(SHOpenWithDialog(0, &info), HRESULT_FROM_WIN32(ERROR_CANCELLED));
  ASSERT_EQ(op.MessageBoxes().size(), 1u);
  EXPECT_FALSE(fs::exists(record_));

  OPENASINFO missing{u"C:\\docs\\gone.zzz", nullptr, OPEN_AS_INFO_FLAGS(OAIF_EXEC)};
  EXPECT_EQ(SHOpenWithDialog(0, &missing), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(SHOpenWithDialog(0, nullptr), E_INVALIDARG);
}

TEST(ShellOpener, TheMachineNamesXdgOpenUnlessSetOtherwise) {
  nimbra::test::ScratchMachine machine;
  EXPECT_EQ(plat::Machine().shell_opener, "xdg-open");
  machine.config().shell_opener = "/opt/other/opener";
  machine.Apply();
  EXPECT_EQ(plat::Machine().shell_opener, "/opt/other/opener");
}

}  // namespace

namespace {

TEST_F(ShellExecute, PrintRunsTheDocumentsPrintCommandOnlyForDocuments) {
  SetClassValue("txtfile\\shell\\print\\command", std::string("\"") + kViewer + "\" /p \"%1\"");
  EXPECT_GT(Exec("print", "C:\\docs\\note.txt"), 32);
  EXPECT_EQ(Args(), (std::vector<std::string>{"/p", "C:\\docs\\note.txt"}));
  EXPECT_EQ(Exec("print", "C:\\docs\\sheet.lost"), SE_ERR_NOASSOC);   // no print command
  EXPECT_EQ(Exec("print", "https://example.test/"), SE_ERR_FNF);       // no address is printed
  EXPECT_EQ(Exec("print", "C:\\docs\\missing.txt"), SE_ERR_FNF);
  EXPECT_EQ(Exec("explore", "C:\\docs\\note.txt"), SE_ERR_NOASSOC);
  EXPECT_FALSE(fs::exists(record_));
}

}  // namespace
