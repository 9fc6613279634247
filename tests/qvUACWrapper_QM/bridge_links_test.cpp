// Links placed in the folders a medium-integrity process may write do not lead
// the real broker out: symbolic links to other folders and files, dangling
// links, a linked root folder, and hard links to protected files.
#include <sys/stat.h>
#include <unistd.h>

#include "bridge_support.h"

using bridge_test::MakeMachine;
using bridge_test::ReadHost;
namespace fs = std::filesystem;

namespace {

// The roots a medium-integrity process can write into.
const char* const kWritableRoots[] = {
    "C:\\Users\\user\\AppData\\LocalLow\\NPKI",
    "C:\\Users\\user\\AppData\\LocalLow\\Brenmoor",
    "C:\\TarvokSSL",
};

int WriteBin(const std::string& path, const char* text) {
  bridge_test::FakeBin b{uint32_t(strlen(text)), (unsigned char*)text};
  return KTO_File_WriteBin4Vista(path.c_str(), b.get());
}

class BrokerLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_ = MakeMachine();
    machine_->PutFile("C:\\Windows\\System32\\kernel.dll", "system");
    outside_file_ = outside_.path() / "host.txt";
    std::ofstream(outside_file_) << "host";
    fs::permissions(outside_file_, fs::perms(0644));
    ASSERT_EQ(qvUACInitialize(), 0);
  }
  void TearDown() override {
    while (GetpIUAC()) qvUACUnInitialize();
  }
  fs::path Host(const std::string& win) { return machine_->Host(win); }

  // Every way the broker changes a file, through `path`; all must fail.
  void ExpectEveryOperationRefused(const std::string& path) {
    EXPECT_EQ(KTO_File_Create4Vista(path.c_str()), -1);
    EXPECT_EQ(KTO_File_Open4Vista(path.c_str(), 0x8302), -1);  // read-write, create, truncate
    EXPECT_EQ(KTO_File_Open4Vista(path.c_str(), 0x8002), -1);
    EXPECT_EQ(WriteBin(path, "overwritten"), -1);
    KeyDBCertRecord cert;
    KeyDBKeyRecord key;
    std::memset(&cert, 'c', sizeof cert);
    std::memset(&key, 'k', sizeof key);
    EXPECT_EQ(ZRQV_ChangePwd_File_Drv_ZRCA4Vista(path.c_str(), &cert, &key), -1);
    EXPECT_EQ(KTO_File_Delete4Vista(path.c_str()), 0);
  }

  std::unique_ptr<nimbra::test::ScratchMachine> machine_;
  nimbra::test::TempDir outside_;
  fs::path outside_file_;
};

TEST_F(BrokerLinks, SymbolicLinksInWritableRootsLeadNowhere) {
  fs::path system32 = Host("C:\\Windows\\System32");
  for (const char* root : kWritableRoots) {
    SCOPED_TRACE(root);
    std::string r = root;
    fs::create_directories(Host(r));
    fs::create_symlink(system32, Host(r + "\\sys"));
    fs::create_symlink(outside_.path(), Host(r + "\\out"));
    fs::create_symlink(outside_file_, Host(r + "\\file.txt"));
    fs::create_symlink(outside_.path() / "created.txt", Host(r + "\\dangling.txt"));

    for (const char* name : {"\\sys\\kernel.dll", "\\sys\\new.dll", "\\out\\host.txt", "\\out\\new.txt", "\\file.txt",
                             "\\dangling.txt"}) {
      SCOPED_TRACE(name);
      ExpectEveryOperationRefused(r + name);
    }
    EXPECT_EQ(KTO_Directory_Create4Vista((r + "\\sys\\sub").c_str()), -1);
    EXPECT_EQ(KTO_Directory_Create4Vista((r + "\\out\\sub").c_str()), -1);
    // Reading through a link is refused too: the broker answers for its folders only.
    EXPECT_EQ(KTO_File_Open4Vista((r + "\\file.txt").c_str(), 0x8000), -1);
    EXPECT_EQ(KTO_File_Open4Vista((r + "\\file.txt").c_str(), 0x8108), -1);  // would make it read-only
    EXPECT_TRUE(fs::is_symlink(Host(r + "\\file.txt")));
  }
  EXPECT_EQ(ReadHost(system32 / "kernel.dll"), "system");
  EXPECT_EQ(ReadHost(outside_file_), "host");
  EXPECT_EQ(fs::status(outside_file_).permissions(), fs::perms(0644));
  EXPECT_EQ(std::distance(fs::directory_iterator(outside_.path()), fs::directory_iterator()), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(system32), fs::directory_iterator()), 1);
}

TEST_F(BrokerLinks, ARootThatIsItselfALinkIsRefused) {
  fs::create_directories(Host("C:\\Users\\user\\AppData\\LocalLow"));
  fs::create_symlink(Host("C:\\Windows\\System32"), Host("C:\\Users\\user\\AppData\\LocalLow\\NPKI"));
  ExpectEveryOperationRefused("C:\\Users\\user\\AppData\\LocalLow\\NPKI\\kernel.dll");
  ExpectEveryOperationRefused("C:\\Users\\user\\AppData\\LocalLow\\NPKI\\new.dll");
  EXPECT_EQ(ReadHost(Host("C:\\Windows\\System32\\kernel.dll")), "system");
  EXPECT_FALSE(fs::exists(Host("C:\\Windows\\System32\\new.dll")));
}

TEST_F(BrokerLinks, HardLinksToOtherFilesAreNeitherChangedNorDeleted) {
  fs::path protected_file = Host("C:\\Windows\\System32\\kernel.dll");
  for (const char* root : kWritableRoots) {
    SCOPED_TRACE(root);
    std::string r = root;
    fs::create_directories(Host(r));
    fs::create_hard_link(protected_file, Host(r + "\\linked.dll"));
    ExpectEveryOperationRefused(r + "\\linked.dll");
    EXPECT_TRUE(fs::exists(Host(r + "\\linked.dll")));
  }
  EXPECT_EQ(ReadHost(protected_file), "system");
  EXPECT_EQ(fs::hard_link_count(protected_file), 1u + std::size(kWritableRoots));
}

// A finished file takes its target's place only within one confined folder:
// never through a link, over a file with another hard link, into another
// folder or out of the roots; an ordinary pair is replaced whole.
TEST_F(BrokerLinks, AReplaceStaysInItsFolderAndFollowsNoLink) {
  const std::string r = "C:\\TarvokSSL";
  fs::path kernel = Host("C:\\Windows\\System32\\kernel.dll");
  fs::create_directories(Host(r + "\\Sub"));
  fs::create_symlink(kernel.parent_path(), Host(r + "\\sys"));
  fs::create_symlink(outside_file_, Host(r + "\\file.txt"));
  fs::create_hard_link(kernel, Host(r + "\\linked.dll"));
  ASSERT_EQ(WriteBin(r + "\\new.tmp", "new"), 0);
  struct {
    const char *from, *to;
  } const refused[] = {
      {"\\new.tmp", "\\file.txt"},                            // a link to a file outside
      {"\\new.tmp", "\\sys\\kernel.dll"},                     // through a linked folder
      {"\\new.tmp", "\\linked.dll"},                          // a file with another hard link
      {"\\new.tmp", "\\Sub\\new.tmp"},                        // another folder
      {"\\new.tmp", "\\Sub\\..\\..\\Windows\\System32\\kernel.dll"},  // a way out
      {"\\file.txt", "\\moved.txt"},                          // a link as the file moved
      {"\\linked.dll", "\\moved.dll"},
      {"\\sys\\kernel.dll", "\\moved.dll"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    EXPECT_EQ(KTO_File_Replace4Vista((r + c.from).c_str(), (r + c.to).c_str()), -1);
  }
  EXPECT_EQ(KTO_File_Replace4Vista((r + "\\new.tmp").c_str(), "C:\\Windows\\System32\\kernel.dll"), -1);
  EXPECT_EQ(ReadHost(kernel), "system");
  EXPECT_EQ(fs::hard_link_count(kernel), 2u);
  EXPECT_EQ(ReadHost(outside_file_), "host");
  EXPECT_TRUE(fs::is_symlink(Host(r + "\\file.txt")));
  EXPECT_FALSE(fs::exists(Host(r + "\\moved.txt")) || fs::exists(Host(r + "\\moved.dll")));
  EXPECT_FALSE(fs::exists(Host(r + "\\Sub\\new.tmp")));

  ASSERT_EQ(WriteBin(r + "\\doc.txt", "old"), 0);
  EXPECT_EQ(KTO_File_Replace4Vista((r + "\\new.tmp").c_str(), (r + "\\DOC.txt").c_str()), 0);
  EXPECT_EQ(ReadHost(Host(r + "\\doc.txt")), "new");
  EXPECT_FALSE(fs::exists(Host(r + "\\new.tmp")));
}

TEST_F(BrokerLinks, OrdinaryFilesInTheSameRootsStillWork) {
  for (const char* root : kWritableRoots) {
    SCOPED_TRACE(root);
    std::string r = root;
    fs::create_directories(Host(r));
    EXPECT_EQ(KTO_Directory_Create4Vista((r + "\\Sub").c_str()), 0);
    EXPECT_EQ(WriteBin(r + "\\sub\\a.txt", "abc"), 0);  // found without regard to case
    EXPECT_EQ(ReadHost(Host(r + "\\Sub\\a.txt")), "abc");
    int fd = KTO_File_Open4Vista((r + "\\Sub\\b.txt").c_str(), 0x8101);  // write-only, create
    ASSERT_GE(fd, 0);
    EXPECT_EQ(KTO_File_Write4Vista(fd, "xy", 2), 0);
    EXPECT_EQ(KTO_File_Close4Vista(fd), 0);
    EXPECT_EQ(fs::status(Host(r + "\\Sub\\b.txt")).permissions() & fs::perms::owner_write, fs::perms::none);
    EXPECT_NE(KTO_File_Delete4Vista((r + "\\Sub\\a.txt").c_str()), 0);
  }
}

}  // namespace
