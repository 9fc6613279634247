// The bridge against the real elevated servers in a second process.
#include <errno.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <plat/fs.h>

#include <thread>

#include "bridge_support.h"

using bridge_test::MakeMachine;
using bridge_test::ReadHost;

namespace {

// The web product's download folder: a data folder the broker writes.
const char kDownload[] = "C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\Download";

bool NoChildLeft() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

class BridgeConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_ = MakeMachine();
    machine_->PutFile(std::string(kDownload) + "\\keep.txt", "x");
  }
  void TearDown() override {
    while (GetpIUAC()) qvUACUnInitialize();
  }
  std::string Path(const char* name) { return std::string(kDownload) + "\\" + name; }
  std::unique_ptr<nimbra::test::ScratchMachine> machine_;
};

TEST_F(BridgeConnection, DirectWriteIsRefusedAndTheBrokerWritesIt) {
  ASSERT_EQ(CheckVista(1), 1);
  HANDLE h = CreateFileA(Path("direct.bin").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, 0);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));

  EXPECT_EQ(GetpIUAC(), nullptr);
  ASSERT_EQ(qvUACInitialize(), 0);
  ASSERT_NE(GetpIUAC(), nullptr);
  int fd = KTO_File_Create4Vista(Path("brokered.bin").c_str());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(KTO_File_Write4Vista(fd, "hello world", 11), 0);
  EXPECT_EQ(KTO_File_Close4Vista(fd), 0);

  // Read it back through the broker with the file layer's result codes.
  fd = KTO_File_Open4Vista(Path("brokered.bin").c_str(), 0x8000);
  ASSERT_GE(fd, 0);
  char buf[16] = {};
  EXPECT_EQ(KTO_File_Read4Vista(fd, buf, 5), 0);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(KTO_SeekFilePos4Vista(fd, -4, 2), 7);
  EXPECT_EQ(KTO_File_Read4Vista(fd, buf, 10), -1);  // only 4 bytes left: a short read fails
  EXPECT_EQ(KTO_File_Read4Vista(fd, buf, 4), 8030);  // at the end
  EXPECT_EQ(KTO_File_Close4Vista(fd), 0);
  EXPECT_EQ(KTO_File_Read4Vista(fd, buf, 1), -1);    // closed descriptor

  EXPECT_EQ(qvUACUnInitialize(), 0);
  EXPECT_EQ(GetpIUAC(), nullptr);
  EXPECT_EQ(ReadHost(machine_->Host(Path("brokered.bin"))), "hello world");
  EXPECT_TRUE(NoChildLeft());
}

TEST_F(BridgeConnection, WholeFileDirectoryDeleteAndKeyPairFile) {
  ASSERT_EQ(qvUACInitialize(), 0);
  EXPECT_EQ(KTO_Directory_Create4Vista(Path("sub").c_str()), 0);
  struct {
    uint32_t length;
    unsigned char* data;
  } bin{3, (unsigned char*)"abc"};
  EXPECT_EQ(KTO_File_WriteBin4Vista(Path("sub\\whole.bin").c_str(), reinterpret_cast<KTO_BIN*>(&bin)), 0);
  EXPECT_EQ(ReadHost(machine_->Host(Path("sub\\whole.bin"))), "abc");

  KeyDBCertRecord cert;
  KeyDBKeyRecord key;
  std::memset(&cert, 'c', sizeof cert);
  std::memset(&key, 'k', sizeof key);
  EXPECT_EQ(ZRQV_ChangePwd_File_Drv_ZRCA4Vista(Path("sub\\certkey.rzb").c_str(), &cert, &key), 0);
  EXPECT_EQ(ReadHost(machine_->Host(Path("sub\\certkey.rzb"))), std::string(5250, 'c') + std::string(2217, 'k'));

  EXPECT_NE(KTO_File_Delete4Vista(Path("sub\\whole.bin").c_str()), 0);
  EXPECT_EQ(KTO_File_Delete4Vista(Path("sub\\whole.bin").c_str()), 0);  // already gone
  EXPECT_FALSE(std::filesystem::exists(machine_->Host(Path("sub\\whole.bin"))));
  qvUACUnInitialize();
}

// A file the broker makes has what open(2) gives under the caller's umask; a
// key-pair file is the user's alone whatever the umask.
TEST_F(BridgeConnection, NewFilesTakeTheUmaskAndKeyPairFilesAreTheUsersAlone) {
  KeyDBCertRecord cert;
  KeyDBKeyRecord key;
  std::memset(&cert, 'c', sizeof cert);
  std::memset(&key, 'k', sizeof key);
  struct {
    mode_t umask;
    std::filesystem::perms plain, pair;
  } const cases[] = {
      {077, std::filesystem::perms(0600), std::filesystem::perms(0600)},
      {022, std::filesystem::perms(0644), std::filesystem::perms(0600)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.umask);
    const std::string tag = std::to_string(c.umask);
    const mode_t before = ::umask(c.umask);  // the broker starts with its caller's umask
    const int connected = qvUACInitialize();
    ::umask(before);
    ASSERT_EQ(connected, 0);
    struct {
      uint32_t length;
      unsigned char* data;
    } bin{3, (unsigned char*)"abc"};
    ASSERT_EQ(KTO_File_WriteBin4Vista(Path(("plain" + tag).c_str()).c_str(), reinterpret_cast<KTO_BIN*>(&bin)), 0);
    ASSERT_EQ(ZRQV_ChangePwd_File_Drv_ZRCA4Vista(Path(("pair" + tag).c_str()).c_str(), &cert, &key), 0);
    qvUACUnInitialize();
    EXPECT_EQ(std::filesystem::status(machine_->Host(Path(("plain" + tag).c_str()))).permissions(), c.plain);
    EXPECT_EQ(std::filesystem::status(machine_->Host(Path(("pair" + tag).c_str()))).permissions(), c.pair);
  }
}

// The broker acts only inside the product folders and stores.
TEST_F(BridgeConnection, PathsOutsideTheProductFoldersAreRefused) {
  ASSERT_EQ(qvUACInitialize(), 0);
  const char* refused[] = {
      "C:\\Program Files\\Brenmoor\\TarvokWeb\\..\\..\\..\\Windows\\evil.dll",
      "C:\\Program Files\\Brenmoor\\..\\BrenmoorX\\a.txt",
      "C:\\Program Files\\Brenmoor\\a\\...\\b.txt",
      "C:\\Program Files\\Brenmoor\\a\\. .\\b.txt",
      "C:\\Windows\\System32\\evil.dll",
      "C:\\Program Files\\BrenmoorX\\a.txt",
      "D:\\NPKI\\a.txt",
      "\\\\server\\share\\a.txt",
      "Brenmoor\\relative.txt",
      "C:\\Program Files\\Brenmoor\\a.txt:stream",
      "C:\\Program Files\\Brenmoor\\*.txt",
      "",
  };
  for (const char* p : refused) {
    SCOPED_TRACE(p);
    EXPECT_EQ(KTO_File_Create4Vista(p), -1);
    EXPECT_EQ(KTO_File_Open4Vista(p, 0x8302), -1);
    EXPECT_EQ(KTO_Directory_Create4Vista(p), -1);
    EXPECT_EQ(KTO_File_Delete4Vista(p), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(machine_->Host("C:\\Windows\\evil.dll")));
  EXPECT_FALSE(std::filesystem::exists(machine_->Host("C:\\Windows\\System32\\evil.dll")));
  // The stores are inside.
  EXPECT_EQ(KTO_Directory_Create4Vista("C:\\Program Files\\NPKI"), 0);
  int fd = KTO_File_Create4Vista("c:/program files/npki/Root.der");
  EXPECT_GE(fd, 0);
  EXPECT_EQ(KTO_File_Close4Vista(fd), 0);
  qvUACUnInitialize();
}

TEST_F(BridgeConnection, RootCaDeletesStayInTheStore) {
  machine_->PutFile("C:\\Program Files\\NPKI\\RootCA\\KISA_5.der", "root");
  machine_->PutFile("C:\\Program Files\\NPKI\\GPKI\\Root\\cert_0a1b.der", "root");
  machine_->PutFile("C:\\Program Files\\NPKI\\keep_5.der", "keep");
  ASSERT_EQ(qvUACInitialize(), 0);
  // Names that would climb out or switch folders are refused before the broker is asked.
  EXPECT_EQ(KTO_DeleteCertificateFromStorage_forRootCA4Vista("C:\\Program Files\\NPKI", "..", "NPKI\\keep", 5), -1);
  EXPECT_EQ(KTO_DeleteCertificateFromStorage_forRootCA4Vista("C:\\Program Files\\NPKI", "RootCA", "..\\keep", 5), -1);
  EXPECT_EQ(KTO_DeleteCertificateFromStorage_forRootCA4Vista("C:\\Program Files\\NPKI", "C:", "keep", 5), -1);
  EXPECT_EQ(KTO_DeleteCertificateFromStorage_forGPKIRootCA4Vista("C:\\Program Files\\NPKI", "GPKI", "..", "x"), -1);
  EXPECT_EQ(KTO_DeleteCertificateFromStorage_forGPKIRootCA4Vista("C:\\Program Files\\NPKI", "GPKI", "Root", "\\..\\x"),
            -1);
  EXPECT_TRUE(std::filesystem::exists(machine_->Host("C:\\Program Files\\NPKI\\keep_5.der")));

  EXPECT_EQ(KTO_DeleteCertificateFromStorage_forRootCA4Vista("C:\\Program Files\\NPKI", "RootCA", "KISA", 5), 0);
  EXPECT_FALSE(std::filesystem::exists(machine_->Host("C:\\Program Files\\NPKI\\RootCA\\KISA_5.der")));
  EXPECT_EQ(KTO_DeleteCertificateFromStorage_forRootCA4Vista("C:\\Program Files\\NPKI", "RootCA", "KISA", 5), -1);
  EXPECT_EQ(KTO_DeleteCertificateFromStorage_forGPKIRootCA4Vista("C:\\Program Files\\NPKI", "GPKI", "Root", "0a1b"), 0);
  EXPECT_FALSE(std::filesystem::exists(machine_->Host("C:\\Program Files\\NPKI\\GPKI\\Root\\cert_0a1b.der")));
  qvUACUnInitialize();
}

TEST_F(BridgeConnection, OperationsOfLaterLibrariesAnswerFailureWithAText) {
  ASSERT_EQ(qvUACInitialize(), 0);
  int code = 77;
  char text[1024] = "untouched";
  EXPECT_EQ(ZRQV30_Delete_Key4Vista("nick", 0, &code, text), -1);
  EXPECT_EQ(code, 77);
  EXPECT_STRNE(text, "untouched");
  qvUACUnInitialize();
}

TEST_F(BridgeConnection, PhoneSessionDataIsStoredByTheBroker) {
  ASSERT_EQ(qvUACInitialize(), 0);
  EXPECT_EQ(SetMPhoneDataExForUAC4Vista("10.1.1.1:443&a&b&c&hello", 0x10), 0);
  EXPECT_EQ(SetMPhoneDataExForUAC4Vista("127.0.0.0&a&b&c&d", 0x11), 0);
  // No utility library on this machine: a coded key cannot be decoded.
  EXPECT_EQ(SetMPhoneDataExForUAC4Vista(";;QUJD&a", 0x10), -1);
  qvUACUnInitialize();
}

TEST_F(BridgeConnection, ReconnectingReplacesTheConnectionAndCspServerPairs) {
  ASSERT_EQ(qvUACInitialize(), 0);
  ASSERT_EQ(qvUACInitialize(), 0);
  EXPECT_NE(GetpIUAC(), nullptr);
  qvUACUnInitialize();
  EXPECT_EQ(GetpIUAC(), nullptr);
  qvUACUnInitialize();

  EXPECT_EQ(GetpICSPSvr(), nullptr);
  ASSERT_EQ(CSPVistaSvrInitialize(), 0);
  ASSERT_EQ(CSPVistaSvrInitialize(), 0);
  EXPECT_NE(GetpICSPSvr(), nullptr);
  EXPECT_EQ(CSPVistaSvrUnInitialize(), 0);
  EXPECT_EQ(GetpICSPSvr(), nullptr);
  CoUninitialize();  // the second initialise's COM count
  EXPECT_TRUE(NoChildLeft());
}

// The broker session of one call uses a connection its caller holds and leaves
// it, with the caller's open files; it ends only a connection it made, unless
// told to keep it.
TEST_F(BridgeConnection, ASessionUsesTheCallersConnectionAndEndsOnlyItsOwn) {
  {
    qvuac::BridgeSession own;
    ASSERT_TRUE(own.Ensure());
    EXPECT_NE(GetpIUAC(), nullptr);
  }
  EXPECT_EQ(GetpIUAC(), nullptr);
  EXPECT_TRUE(NoChildLeft());

  ASSERT_EQ(qvUACInitialize(), 0);
  void* held = GetpIUAC();
  int fd = KTO_File_Create4Vista(Path("held.bin").c_str());
  ASSERT_GE(fd, 0);
  {
    qvuac::BridgeSession call;
    ASSERT_TRUE(call.Ensure());
  }
  EXPECT_EQ(GetpIUAC(), held);
  EXPECT_EQ(KTO_File_Write4Vista(fd, "kept", 4), 0);
  EXPECT_EQ(KTO_File_Close4Vista(fd), 0);
  EXPECT_EQ(qvUACUnInitialize(), 0);
  EXPECT_EQ(ReadHost(machine_->Host(Path("held.bin"))), "kept");

  {
    qvuac::BridgeSession kept;
    ASSERT_TRUE(kept.Ensure());
    kept.Keep();
  }
  EXPECT_NE(GetpIUAC(), nullptr);
}

TEST_F(BridgeConnection, ThreadInMultithreadedApartmentCannotConnect) {
  std::thread t([] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(qvUACInitialize(), -1);
    EXPECT_EQ(GetpIUAC(), nullptr);
    CoUninitialize();
  });
  t.join();
}

TEST_F(BridgeConnection, CoCreateInstanceAsAdminAnswersHresults) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  void* p = nullptr;
  GUID unknown = uac::CLSID_UAC;
  unknown.Data1 ^= 1;
  EXPECT_EQ(CoCreateInstanceAsAdmin(0, &unknown, &uac::IID_IUAC, &p), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(p, nullptr);
  ASSERT_EQ(CoCreateInstanceAsAdmin(0, &uac::CLSID_UAC, &uac::IID_IUAC, &p), S_OK);
  ASSERT_NE(p, nullptr);
  static_cast<uac::IUAC*>(p)->Release();
  CoUninitialize();
  EXPECT_TRUE(NoChildLeft());
}

// Consent refused or no elevation at all: no connection, and every forwarder fails.
class BridgeWithoutConsent : public ::testing::TestWithParam<const char*> {};

TEST_P(BridgeWithoutConsent, InitializeFailsAndForwardersAnswerMinusOne) {
  auto machine = MakeMachine(GetParam());
  EXPECT_EQ(qvUACInitialize(), -1);
  EXPECT_EQ(GetpIUAC(), nullptr);
  char text[1024] = "untouched";
  int code = 5;
  EXPECT_EQ(KTO_File_Create4Vista("C:\\Program Files\\Brenmoor\\a"), -1);
  EXPECT_EQ(ZRQV30_Delete_Key4Vista("n", 0, &code, text), -1);
  EXPECT_EQ(KTO_File_Close4Vista(3), 0);
  EXPECT_STREQ(text, "untouched");
  EXPECT_EQ(qvUACUnInitialize(), 0);
}

// A session whose connection fails leaves neither a broker nor the thread's COM
// initialisation behind.
TEST_P(BridgeWithoutConsent, ASessionThatCannotConnectLeavesNothingOpen) {
  auto machine = MakeMachine(GetParam());
  std::thread t([] {
    qvuac::BridgeSession s;
    EXPECT_FALSE(s.Ensure());
    EXPECT_EQ(GetpIUAC(), nullptr);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    CoUninitialize();
  });
  t.join();
}

INSTANTIATE_TEST_SUITE_P(Settings, BridgeWithoutConsent, ::testing::Values("refuse", "absent"));

}  // namespace

// A thread its caller put in a multithreaded apartment cannot connect (the
// bridge joins only a single-threaded one). The uninitialise the caller pairs
// with that failed initialise, directly or through a BridgeSession, leaves the
// caller's apartment as it found it.
TEST_F(BridgeConnection, AFailedConnectLeavesTheCallersOwnApartment) {
  std::thread([] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(qvUACInitialize(), -1);
    EXPECT_EQ(qvUACUnInitialize(), 0);
    EXPECT_EQ(CSPVistaSvrInitialize(), -1);
    EXPECT_EQ(CSPVistaSvrUnInitialize(), 0);
    {
      qvuac::BridgeSession session;
      EXPECT_FALSE(session.Ensure());
    }
    // Still the caller's apartment: one more initialise of its kind is counted, not new.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK) << "the caller's apartment was not its own to end";
    CoUninitialize();
  }).join();
  EXPECT_TRUE(NoChildLeft());
}

// A key record the broker cannot act on is refused for what it is, not as a
// path outside the stores.
TEST_F(BridgeConnection, AMissingKeyIdIsRefusedForWhatItIs) {
  ASSERT_EQ(qvUACInitialize(), 0);
  int code = 0;
  char text[1024] = "";
  EXPECT_EQ(ZRQV30_Link_Key_Cert4Vista(nullptr, "nick", 0, &code, text), -1);
  EXPECT_STREQ(text, "The key identifier is not the 16 bytes of a key's digest.");
  std::memset(text, 0, sizeof text);
  EXPECT_EQ(ZRQV30_Write_Key4Vista(nullptr, "PEM", "nick", 0, &code, text), -1);
  EXPECT_STREQ(text, "The key identifier is not the 16 bytes of a key's digest.");
  EXPECT_EQ(qvUACUnInitialize(), 0);
}
