// The utility exports: provider lists and provider.tbl, the update library
// through its double, the window check, the version tests, conversions and
// the user data kept per server.
#include <gtest/gtest.h>

#include <NimbraCS_QM.h>
#include <NimbraUtil_QM.h>
#include <machine_fixture.h>
#include <plat/module.h>
#include <plat/registry.h>
#include <plat/text.h>
#include <plat/user.h>
#include <tarvok/mem.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "qv_common/torvane_config.h"
#include "qv_util/environment.h"
#include "scoped_env.h"
#include "test_pki.h"
#include "tvn_peer.h"
#include "tvn_requests/requests.h"
#include "write_fault.h"

namespace {

namespace fs = std::filesystem;
using tvntest::Peer;

using nimbra::test::ReadText;

class UtilExports : public ::testing::Test {
 protected:
  nimbra::test::ScratchMachine machine_;
  std::unique_ptr<QVSession> s_ = std::make_unique<QVSession>();
  const std::string activeX_ = "C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\";

  void SetUp() override {
    // Zeroing makes the starting state known: later checks rely on flags such as bIssuerTableSet
    // being 0 before the first call.
    memset(s_.get(), 0, sizeof *s_);
    auto& c = qvcs::TheTorvaneConfig();
    strcpy(c.TVNIP, "127.0.0.1");
    c.TVNPort = 3303;
  }
  void TearDown() override { qvcs::SetTvnPortForTest(3303); }
};

// The 300-character name comes first in the list yet takes none of the forty places: p1 to p40 are
// all written, and p41 to p45 are dropped while the call still returns 0.
TEST_F(UtilExports, ProviderTableKeepsFortyNamesAndSkipsLongOnes) {
  machine_.config().integrity = plat::kIntegrityHigh;
  machine_.Apply();
  std::string list = std::string(300, 'L') + ";";
  std::string want;
  for (int i = 1; i <= 45; ++i) {
    list += "p" + std::to_string(i) + ";";
    if (i <= 40) want += "p" + std::to_string(i) + "\n";
  }
  fs::create_directories(machine_.Host(activeX_ + "conf"));
  EXPECT_EQ(0, QV_SetProvider(s_.get(), list.data()));
  EXPECT_EQ(want, ReadText(machine_.Host(activeX_ + "conf\\provider.tbl")));
  // The file is replaced, never appended to.
  char one[] = "only";
  EXPECT_EQ(0, QV_SetProvider(s_.get(), one));
  EXPECT_EQ("only\n", ReadText(machine_.Host(activeX_ + "conf\\provider.tbl")));
  // With the conf folder gone the call does not create it; it fails with the same -2003 as a
  // failed write.
  fs::remove_all(machine_.Host(activeX_ + "conf"));
  EXPECT_EQ(-1, QV_SetProvider(s_.get(), one));
  EXPECT_EQ(-2003, QV_LastErrCode(s_.get()));
}

// The disk fills while the list is written: the old provider.tbl stays byte
// for byte and the call fails with the file's code.
TEST_F(UtilExports, AProviderTableWriteFailingMidwayKeepsTheOldFile) {
  machine_.config().integrity = plat::kIntegrityHigh;
  machine_.Apply();
  machine_.PutFile(activeX_ + "conf\\provider.tbl", "old1\nold2\n");
  const auto conf = machine_.Host(activeX_ + "conf\\provider.tbl").parent_path();
  // The snapshot covers the folder, not just the table, so a temporary file left beside
  // provider.tbl would fail the comparison too.
  const auto before = nimbra::test::TreeBytes(conf);
  std::string list;
  // Ten names of 9 characters and thirty of 10, each with its separator, make 430 characters,
  // enough text for the write to break off partway.
  for (int i = 0; i < 40; ++i) list += "provider" + std::to_string(i) + ";";
  {
    // The fault lives only for this block, so the later reading of the folder runs without it.
    nimbra::test::ScopedWriteFault fault({0, 100, false});
    EXPECT_EQ(-1, QV_SetProvider(s_.get(), list.data()));
  }
  EXPECT_EQ(-2003, QV_LastErrCode(s_.get()));
  EXPECT_EQ(nimbra::test::TreeBytes(conf), before);
}

// The number picks the list. 3 names neither of the two lists and is accepted with 0, and list 1
// still reads back as "a;b" afterwards.
TEST_F(UtilExports, SessionProviderLists) {
  EXPECT_EQ(0, QV_SetProviders(s_.get(), "a;b", 1));
  EXPECT_EQ(0, QV_SetProviders(s_.get(), std::string(2000, 'z').c_str(), 2));
  EXPECT_EQ(0, QV_SetProviders(s_.get(), "ignored", 3));
  char out[8] = {};
  EXPECT_EQ(0, QV_GetProviders(s_.get(), 1, out, sizeof out));
  EXPECT_STREQ("a;b", out);
  // The 2000 characters are cut to 1023 plus a terminator, and the caller is not told: the call
  // above returned 0.
  EXPECT_EQ(1023u, strlen(s_->szProviders2));
  EXPECT_EQ(-1, QV_SetProviders(s_.get(), nullptr, 1));
  EXPECT_EQ(-851, QV_LastErrCode(s_.get()));
  // The null list has just left -851, so the code is changed here; otherwise the check after the
  // zero-sized buffer could pass on the old value.
  QV_SetErrorCodeMsg(s_.get(), 0, -905, nullptr);
  EXPECT_EQ(-1, QV_GetProviders(s_.get(), 1, out, 0));
  EXPECT_EQ(-851, QV_LastErrCode(s_.get()));
}

TEST_F(UtilExports, UpdateLibraryFromTheProductFolder) {
  nimbra::test::TempDir dir;
  const fs::path log = dir.path() / "calls.txt";
  nimbra::test::ScopedEnv logEnv("NIMBRA_FAKE_LOG", log.string());
  // Absent: -2004.
  EXPECT_EQ(-1, QV_SetUpdateInfoString(s_.get(), "a", "b", "v"));
  EXPECT_EQ(-2004, QV_LastErrCode(s_.get()));
  // The double arrives only after one failed call. The calls below succeed in reaching it, so a
  // missing library is looked for again and not remembered as absent.
  fs::copy_file(nimbra::test::BuildFakesDir() / "libfake_NimbraUpdate.so", machine_.Host(activeX_ + "libNimbraUpdate.so"));
  for (auto [answer, result] : {std::pair{"0", 0}, std::pair{"1", -1}}) {
    SCOPED_TRACE(answer);
    nimbra::test::ScopedEnv script("NIMBRA_FAKE_SetUpdateInfo", answer);
    QV_SetErrorCodeMsg(s_.get(), 0, -905, nullptr);
    EXPECT_EQ(result, QV_SetUpdateInfoString(s_.get(), "product", "1.2.3", "value"));
    // Success leaves the planted -905 alone, so the code means something only after a result of
    // -1.
    EXPECT_EQ(result ? -2004 : -905, QV_LastErrCode(s_.get()));
  }
  // Two lines, one per scripted answer: the refused call reached the library with the same
  // arguments, and the call made before the copy left no trace.
  EXPECT_EQ("SetUpdateInfo product|1.2.3|value\nSetUpdateInfo product|1.2.3|value\n", ReadText(log));
}

// With both lists empty the class name itself is handed out. With a list, the first text allows
// and the second denies, each by prefix. The result is 0 in all three cases, so the verdict must
// be read from the text.
TEST_F(UtilExports, WindowCheckOrClassName) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "Internet Explorer_Server";
  RegisterClassA(&wc);
  s_->hParentWnd = CreateWindowExA(0, "Internet Explorer_Server", "page", WS_POPUP, 0, 0, 10, 10, 0, 0, 0, nullptr);
  ASSERT_NE(0u, s_->hParentWnd);
  char* out = nullptr;
  int len = 0;
  EXPECT_EQ(0, QV_ValidateWB(s_.get(), "", "", &out, &len));
  ASSERT_NE(nullptr, out);
  EXPECT_STREQ("Internet Explorer_Server", out);
  // The length leaves out the terminator: 8 + 1 + 8 + 1 + 6 = 24.
  EXPECT_EQ(24, len);
  QV_Free(out);
  // Denied by its class prefix, allowed by it.
  EXPECT_EQ(0, QV_ValidateWB(s_.get(), "", "Internet", &out, &len));
  EXPECT_STREQ("INVALID", out);
  QVCS_Free(out);
  EXPECT_EQ(0, QV_ValidateWB(s_.get(), "Internet", "", &out, &len));
  EXPECT_STREQ("OK", out);
  EXPECT_EQ(2, len);
  QVCS_Free(out);
  QVCS_Free(nullptr);
  DestroyWindow(s_->hParentWnd);
}

// A result of 1 means acceptable. On Windows 98 only the name Win2000 is refused here, while the
// newer WinXP passes, so the names are not simply ranked by age.
TEST(UtilVersions, OperatingSystemAndBrowser) {
  using Os = nimbra::test::MachineSpec::Os;
  struct Case {
    Os os;
    const char* name;
    int result;
  } cases[] = {{Os::Win98, "Win2000", 0}, {Os::Win98, "Win95", 1}, {Os::Win98, "WinXP", 1},
               {Os::WinXP, "Win2000", 1}, {Os::Win7, "anything", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(nimbra::test::OsName(c.os)) + " " + c.name);
    nimbra::test::ScratchMachine m({.os = c.os});
    EXPECT_EQ(c.result, IsAcceptableOSVersion(c.name));
  }
  nimbra::test::ScratchMachine m;
  // No version has been written to this machine's registry yet, and the answer is then 0 for a
  // version as low as 6.0.
  EXPECT_EQ(0, IsAcceptableIEVersion("6.0"));
  m.config().integrity = plat::kIntegrityHigh;
  m.Apply();
  HKEY key = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Internet Explorer\\Version Vector", 0,
                                           nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
  const char v[] = "8.0000";
  // sizeof counts the terminator, which REG_SZ data should include.
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "IE", 0, REG_SZ, reinterpret_cast<const BYTE*>(v), sizeof v));
  RegCloseKey(key);
  EXPECT_EQ(1, IsAcceptableIEVersion("6.0"));
  // The comparison is by value, not by text: "8" is met by the stored "8.0000".
  EXPECT_EQ(1, IsAcceptableIEVersion("8"));
  EXPECT_EQ(0, IsAcceptableIEVersion("9.0"));
}

TEST(UtilText, ConversionsByCodePage) {
  nimbra::test::ScratchMachine m;
  // The literal is UTF-8, so it is first brought to the ANSI code page, which is what code page 0
  // reads in the next call.
  const std::string korean = plat::Utf8ToAnsi("한글 text");
  WCHAR* wide = QVCS_ToWideChar(korean.c_str(), 0);
  ASSERT_NE(nullptr, wide);
  EXPECT_EQ(u"한글 text", std::u16string(wide));
  // -1 gives the same ANSI bytes as xOLE2T below, while 65001 is the Windows number for UTF-8.
  // Each result is its own buffer, and wide is freed last because all three conversions read it.
  char* back = QVCS_ToMultiChar(wide, -1);
  ASSERT_NE(nullptr, back);
  EXPECT_EQ(korean, back);
  QVCS_Free(back);
  char* utf8 = QVCS_ToMultiChar(wide, 65001);
  EXPECT_STREQ("한글 text", utf8);
  QVCS_Free(utf8);
  char* ansi = xOLE2T(wide);
  EXPECT_EQ(korean, ansi);
  QVCS_Free(ansi);
  QVCS_Free(wide);
}

TEST_F(UtilExports, UserDataNeedsALiveSession) {
  // Nobody answers the lookup: nothing is stored.
  qvcs::SetTvnPortForTest(tvntest::FreePort());
  char note[] = "note";
  EXPECT_EQ(-1, QV_PutUserData(s_.get(), "bank:443", note));
  EXPECT_EQ(-2009, QV_LastErrCode(s_.get()));
  char* out = nullptr;
  int len = 0;
  EXPECT_EQ(-1, QV_GetUserData(s_.get(), "bank:443", &out, &len));
  EXPECT_EQ(nullptr, out);
  // Each call makes its own look-up, so each round gets a new peer on a new port with one answer.
  // That answer carries no note, so the text read in round 1 was kept on the client's side.
  for (int round = 0; round < 2; ++round) {
    Peer peer;
    qvcs::SetTvnPortForTest(peer.port());
    peer.Serve(0, "OK\nENCRANDKEY=\n");
    if (round == 0) {
      EXPECT_EQ(0, QV_PutUserData(s_.get(), "bank:443", note));
    } else {
      EXPECT_EQ(0, QV_GetUserData(s_.get(), "bank:443", &out, &len));
    }
    peer.Join();
  }
  ASSERT_NE(nullptr, out);
  EXPECT_STREQ("note", out);
  EXPECT_EQ(4, len);
  QV_Free(out);
  EXPECT_EQ(-1, QV_MapHostName(s_.get(), "", "", "", ""));
  EXPECT_EQ(-1500, QV_LastErrCode(s_.get()));
}

TEST_F(UtilExports, DisplayTablesFromThePage) {
  // Before NT 6 the tables lie in the product folder itself.
  nimbra::test::ScratchMachine xp(nimbra::test::MachineSpec{.os = nimbra::test::MachineSpec::Os::WinXP});
  const std::string conf = activeX_ + "conf";
  fs::create_directories(xp.Host(conf));
  char one[] = "Page CA", two[] = "Second";
  EXPECT_EQ(0, QV_SetIssuerConvertTableFirst(s_.get(), "CA1", one, nullptr));
  EXPECT_EQ(0, QV_SetIssuerConvertTableNext(s_.get(), "CA2", two, "x"));
  // The flag turns to 1 only with the Final call; until then the session does not count the table
  // as set.
  EXPECT_EQ(0, s_->bIssuerTableSet);
  EXPECT_EQ(0, QV_SetIssuerConvertTableFinal(s_.get()));
  EXPECT_EQ(1, s_->bIssuerTableSet);
  // A null last argument leaves out its colon as well, so the first line has two fields and the
  // second three.
  EXPECT_EQ("CA1:Page CA\nCA2:Second:x\n", ReadText(xp.Host(conf + "\\issuer.tbl.tmp")));
  char policy[] = "Policy";
  EXPECT_EQ(0, QV_SetPolicyConvertTableFirst(s_.get(), 1, "1.2.3", policy, nullptr));
  EXPECT_EQ(0, QV_SetPolicyConvertTableNext(s_.get(), "1.2.4", policy, nullptr));
  EXPECT_EQ(0, QV_SetPolicyConvertTableFinal(s_.get(), 0));
}

// With no token driver on the machine every read fails the same way: the
// token's code and text after "[Error Code] ", and no buffer handed out.
TEST_F(UtilExports, TokenSerialFailuresAreReported) {
  // A non-null start value makes the null check below prove that the failing call cleared the
  // pointer.
  char* out = reinterpret_cast<char*>(1);
  EXPECT_EQ(-1, QV_GetUSBTokenSerial(s_.get(), 3, &out));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(-1705, QV_LastErrCode(s_.get()));
  EXPECT_EQ(0u, std::string(s_->szErrMsg).find("[Error Code] "));
  EXPECT_EQ(-1, QV_VerifySerialForToken(s_.get(), "KB77", 1));
  EXPECT_EQ(-1705, QV_LastErrCode(s_.get()));
  // Kind 3 still returns -1 but leaves -905 in place, whereas kind 2 goes on to the token and
  // replaces it with -1705.
  QV_SetErrorCodeMsg(s_.get(), 0, -905, nullptr);
  EXPECT_EQ(-1, QV_GetHSMTokenSerial(s_.get(), 3, 0, &out));
  EXPECT_EQ(-905, QV_LastErrCode(s_.get())) << "another kind reports nothing";
  EXPECT_EQ(-1, QV_GetHSMTokenSerial(s_.get(), 2, 0, &out));
  EXPECT_EQ(-1705, QV_LastErrCode(s_.get()));
}

// A session's cached key data goes with its address (named with this
// process's id), and every session's with no address.
TEST_F(UtilExports, ClearCacheBySessionOrAll) {
  const std::string pid = std::to_string(ZRQV_GetCurrentProcessId());
  const std::string bank = "bank:443:" + pid, other = "other:443:" + pid;
  ASSERT_EQ(0, SetCertLocation(bank.c_str(), 3));
  ASSERT_EQ(0, SetCertLocation(other.c_str(), 2));
  EXPECT_EQ(0, QV_ClearCache(s_.get(), "bank:443", 0));
  int location = -1;
  EXPECT_EQ(-1, GetCertLocation(bank.c_str(), &location));
  ASSERT_EQ(0, GetCertLocation(other.c_str(), &location));
  EXPECT_EQ(2, location);
  EXPECT_EQ(0, QV_ClearCache(s_.get(), nullptr, 0));
  EXPECT_EQ(-1, GetCertLocation(other.c_str(), &location));
}

// The environment text is kept cut to its 255 characters.
TEST_F(UtilExports, EnvironmentTextIsKeptBounded) {
  const std::string text(300, 'e');
  EXPECT_EQ(0, QV_SetEnvVar(s_.get(), text.c_str(), "v"));
  EXPECT_EQ(std::string(255, 'e'), qvcs::EnvironmentCopy());
  // A null session is accepted because the text is not kept in the session, and the shorter text
  // leaves no tail of the 255 characters before it.
  EXPECT_EQ(0, QV_SetEnvVar(nullptr, "short", "v"));
  EXPECT_STREQ("short", qvcs::EnvironmentCopy());
}

// The client's version block: a field handed out with its length; a
// missing module or field is reported and nothing handed out.
TEST_F(UtilExports, VersionInformationOfTheClientModule) {
  char* out = reinterpret_cast<char*>(1);
  int len = 7;
  EXPECT_EQ(-1, QV_GetVerInfo(s_.get(), 0, &out, &len));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(0, len);
  EXPECT_EQ(-2000, QV_LastErrCode(s_.get()));
  EXPECT_EQ(-1, QV_GetVerInfo(nullptr, 0, &out, &len));

  fs::copy_file(nimbra::test::BuildFakesDir() / "libfake_NimbraCLT.so", machine_.Host(activeX_ + "libNimbraCLT.so"));
  // The file lies there as libNimbraCLT.so but is loaded by its Windows name, and it stays loaded
  // until every version query below is done.
  HMODULE client = LoadLibraryA((activeX_ + "NimbraCLT.dll").c_str());
  ASSERT_NE(0u, client);
  for (auto [field, want] : {std::pair{0, "5.2.0.17"}, std::pair{3, "Brenmoor"}}) {
    ASSERT_EQ(0, QV_GetVerInfo(s_.get(), field, &out, &len)) << field;
    EXPECT_STREQ(want, out);
    EXPECT_EQ(int(strlen(want)), len);
    KTO_free(out);
  }
  EXPECT_EQ(-1, QV_GetVerInfo(s_.get(), 11, &out, &len));  // no Comments in the block
  EXPECT_EQ(nullptr, out);
  FreeLibrary(client);
}

}  // namespace
