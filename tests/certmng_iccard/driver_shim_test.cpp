// The vendor driver shim: the registry search, loading, and each call over
// the fake driver (full, and lacking the random-value, key-management or
// release functions).
#include <gtest/gtest.h>
#include <plat/module.h>
#include <plat/registry.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "NimbraCertMng_QM.h"
#include "machine_fixture.h"
#include "planted_library.h"
#include "scoped_env.h"
#include "fake_calls.h"

namespace {

namespace fs = std::filesystem;
using nimbra::test::MachineSpec;
using nimbra::test::ScratchMachine;
using nimbra::test::TempDir;

// Ends in a backslash, so an entry name is appended as it is: kCards + "Default" is the key of the
// default entry.
const char kCards[] = "Software\\Brenmoor\\SmartCards\\";

MachineSpec Spec(DWORD integrity) {
  MachineSpec s;
  s.integrity = integrity;
  return s;
}

// The members are built in the order they stand in: log and store are made from tmp.path(), so tmp
// has to be declared before them.
class DriverShim : public ::testing::Test {
 protected:
  // High integrity by default, because the tests write their driver entries under
  // HKEY_LOCAL_MACHINE, which a lower level may only read.
  explicit DriverShim(DWORD integrity = plat::kIntegrityHigh) : machine(Spec(integrity)) {}
  ScratchMachine machine;
  TempDir tmp;
  fs::path log = tmp.path() / "calls.log";
  fs::path store = tmp.path() / "card.txt";

  // The drivers are loaded into the test's own process, so the environment tells them where to log
  // their calls and keep the card. It has to be set before the first driver call.
  void SetUp() override {
    setenv("NIMBRA_FAKE_LOG", log.c_str(), 1);
    setenv("NIMBRA_FAKE_ICCDRV_STORE", store.c_str(), 1);
  }
  // The environment outlives the fixture. A connect answer or a forced failure left set here would
  // change the driver's behaviour in the next test of the same process.
  void TearDown() override {
    for (const char* v : {"NIMBRA_FAKE_LOG", "NIMBRA_FAKE_ICCDRV_STORE", "NIMBRA_FAKE_ZRSC_ConnectCard",
                          "NIMBRA_FAKE_ZRSC_ConnectCard_libdrvA", "NIMBRA_FAKE_ZRSC_ConnectCard_libdrvB",
                          "NIMBRA_FAKE_ZRSC_KISAPutCertKeyKm"})
      unsetenv(v);
  }
  // Copies a driver variant to the Windows path "C:\Vendor\<name>.dll".
  std::string Place(const char* variant, const std::string& name) {
    // The registry gets the Windows name while the file gets the ELF one: for "drvA" the returned
    // path is C:\Vendor\drvA.dll and the copy is C:\Vendor\libdrvA.so on the host. The call log
    // therefore names the driver libdrvA.
    std::string win = "C:\\Vendor\\" + name + ".dll";
    fs::path to = machine.Host("C:\\Vendor\\lib" + name + ".so");
    fs::create_directories(to.parent_path());
    fs::copy_file(nimbra::test::BuildFakesDir() / (std::string("libfake_iccdrv_") + variant + ".so"), to,
                  fs::copy_options::overwrite_existing);
    return win;
  }
  // A null path creates the entry without its DLLPath value, which is how the tests make a broken
  // entry. The function returns void because ASSERT_EQ needs that.
  static void Register(const std::string& sub, const char* path) {
    HKEY k = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, (kCards + sub).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                              nullptr),
              ERROR_SUCCESS);
    // The length counts the terminating zero, so that zero is part of the stored value.
    if (path) RegSetValueExA(k, "DLLPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(path), DWORD(strlen(path) + 1));
    RegCloseKey(k);
  }
  // The Default entry's value bytes, or "(none)".
  static std::string DefaultValue() {
    HKEY k = 0;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kCards) + "Default").c_str(), 0, KEY_ALL_ACCESS, &k) !=
        ERROR_SUCCESS)
      return "(none)";
    char data[512] = {0};
    DWORD type = 0, size = sizeof data;
    LONG rc = RegQueryValueExA(k, "DLLPath", nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(k);
    // Built from the stored size and not as a C string, so that a terminating zero or zero padding
    // shows up in the comparison.
    return rc == ERROR_SUCCESS ? std::string(data, size) : "(none)";
  }
  std::string Calls() { return nimbra::test::CallLog(log); }
};

// The short form of a Default value written by the search: the path filled with zeros to a fixed
// size. C:\Vendor\drvA.dll has 18 characters, so 82 zeros follow in 100 bytes. A path longer than
// size would be cut.
std::string Padded(const std::string& path, size_t size) {
  std::string s = path;
  s.resize(size, '\0');
  return s;
}

// A probe of any driver would leave its own connect line in the log. The only line expected is the
// one from the test's ZR_ConnectCard, and it names the default driver.
TEST_F(DriverShim, ADefaultEntryIsTakenWithoutProbingTheInstalledDrivers) {
  std::string a = Place("full", "drvA");
  std::string b = Place("full", "drvB");
  Register("Default", b.c_str());
  Register("Alpha", a.c_str());
  char path[256] = {0};
  EXPECT_EQ(GetSmartCardDllFromRegistry(path), 1);
  EXPECT_EQ(std::string(path), b);
  char msg[64] = "";
  HMODULE h = ZRSCLoadLibrary(msg);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(ZR_ConnectCard(h), 0);
  EXPECT_EQ(ZRSCUnloadLibrary(h), 0);
  EXPECT_EQ(Calls(), "ZRSC_ConnectCard libdrvB\n") << "nothing but the caller's connect";
}

// The search does not fall back to Alpha, although that driver would load: the empty log shows it
// was not even asked.
TEST_F(DriverShim, ADefaultEntryWithoutPathStopsTheSearch) {
  Register("Default", nullptr);
  Register("Alpha", Place("full", "drvA").c_str());
  char msg[64] = "";
  EXPECT_EQ(ZRSCLoadLibrary(msg), 0u);
  EXPECT_STREQ(msg, "GetSmartCardDllFromRegistry fail");
  EXPECT_EQ(Calls(), "");
}

TEST_F(DriverShim, WithoutTheSmartCardsKeyNothingIsFound) {
  // Filled beforehand, so that a write to the buffer by a failed search would be noticed.
  char path[256] = "as it was";
  EXPECT_EQ(GetSmartCardDllFromRegistry(path), 0);
  EXPECT_STREQ(path, "as it was");
  char msg[64] = "";
  EXPECT_EQ(ZRSCLoadLibrary(msg), 0u);
  EXPECT_STREQ(msg, "GetSmartCardDllFromRegistry fail");
  // Unloading a null handle counts as success, so a caller may unload after a failed load.
  EXPECT_EQ(ZRSCUnloadLibrary(0), 0);
  EXPECT_EQ(ZRSCUnloadLibrary(HMODULE(0x7777)), -1) << "a handle that is no module";
}

// The search succeeds here and only the load fails, hence a message different from that of a
// failed search.
TEST_F(DriverShim, APathThatDoesNotLoadIsReported) {
  Register("Default", "C:\\Vendor\\absent.dll");
  char msg[64] = "";
  EXPECT_EQ(ZRSCLoadLibrary(msg), 0u);
  EXPECT_STREQ(msg, "load library fail!");
}

// The registry names a driver by its full path. A name alone, or a path
// relative to the current folder, is never searched for: a library of that
// name in the current folder (the user's temp folder, which a page or a
// download can fill) never runs, through the search or the default entry.
TEST_F(DriverShim, ADriverOfTheRegisteredNameInTheCurrentFolderNeverRuns) {
  // The planted library's trace: if this file exists at the end, the library's code has run.
  const fs::path mark = tmp.path() / "loaded";
  nimbra::test::ScopedEnv marked("NIMBRA_FAKE_PLANTED_MARK", mark.string());
  nimbra::test::PlantedLibrary planted(machine, nimbra::test::BuildFakesDir() / "libfake_planted.so", "vendor.dll");
  ASSERT_TRUE(planted.ok());
  for (const char* registered : {"vendor.dll", ".\\vendor.dll"}) {
    SCOPED_TRACE(registered);
    // The second round overwrites the path of the same entry, so each round has one candidate to
    // probe.
    Register("1Alpha", registered);
    char path[256] = {0};
    // The search still answers 1 and gives the path it read, but a driver that could not be loaded
    // does not become the default.
    EXPECT_EQ(GetSmartCardDllFromRegistry(path), 1);
    EXPECT_EQ(DefaultValue(), "(none)");
    // Now the other route: a Default entry is taken without a probe, so the name goes straight to
    // the load.
    Register("Default", registered);
    char msg[64] = "";
    EXPECT_EQ(ZRSCLoadLibrary(msg), 0u);
    EXPECT_STREQ(msg, "load library fail!");
    // Without this the next round's search would stop at the Default entry and never probe 1Alpha.
    ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, (std::string(kCards) + "Default").c_str()), ERROR_SUCCESS);
  }
  EXPECT_FALSE(fs::exists(mark)) << "the planted library was loaded";
}

struct SearchCase {
  const char* name;
  const char* answer_a;  // connect answers of the two installed drivers
  const char* answer_b;
  const char* expect;    // driver stem the search gives
  // The stem written to the Default entry, or an empty string when no Default entry may appear.
  const char* expect_default;
  const char* expect_calls;
};

class RegistrySearch : public DriverShim, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(RegistrySearch, TheFirstDriverThatReachesACardBecomesDefault) {
  const SearchCase& c = GetParam();
  std::string a = Place("full", "drvA");
  // This variant lacks the random-value and key-management functions, yet it can win: the probe
  // only asks for a connect.
  std::string b = Place("nokisa", "drvB");
  // The digits give the entries a sorted order. The expected logs rely on drvA being tried before
  // drvB.
  Register("1Alpha", a.c_str());
  Register("2Beta", b.c_str());
  Register("3Broken", nullptr);  // no path: skipped
  setenv("NIMBRA_FAKE_ZRSC_ConnectCard_libdrvA", c.answer_a, 1);
  setenv("NIMBRA_FAKE_ZRSC_ConnectCard_libdrvB", c.answer_b, 1);
  char path[256] = {0};
  // Success even when no driver reaches a card. In that case the path is the last one read, drvB,
  // because 3Broken has none to give.
  EXPECT_EQ(GetSmartCardDllFromRegistry(path), 1);
  std::string expect = std::string("C:\\Vendor\\") + c.expect + ".dll";
  EXPECT_EQ(std::string(path), expect);
  EXPECT_EQ(DefaultValue(), *c.expect_default ? Padded(std::string("C:\\Vendor\\") + c.expect_default + ".dll", 100)
                                              : std::string("(none)"));
  EXPECT_EQ(Calls(), c.expect_calls);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegistrySearch,
    ::testing::Values(
        SearchCase{"first_answers", "0", "0", "drvA", "drvA", "ZRSC_ConnectCard libdrvA\n"},
        SearchCase{"second_answers", "-1001", "0", "drvB", "drvB",
                   "ZRSC_ConnectCard libdrvA\nZRSC_ConnectCard libdrvB\n"},
        SearchCase{"none_answers_last_read_is_given", "-1001", "-1001", "drvB", "",
                   "ZRSC_ConnectCard libdrvA\nZRSC_ConnectCard libdrvB\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriverShim, WhereDefaultCannotBeWrittenTheAnsweringDriverIsKept) {
  Register("1Alpha", Place("full", "drvA").c_str());
  Register("2Beta", Place("full", "drvB").c_str());
  // Lowered only after both entries are registered, since Register needs to write to the same part
  // of the registry.
  machine.config().integrity = plat::kIntegrityMedium;  // Windows 7: HKLM is read-only here
  machine.Apply();
  char msg[64] = "";
  HMODULE h = ZRSCLoadLibrary(msg);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(ZR_ConnectCard(h), 0);
  ZRSCUnloadLibrary(h);
  EXPECT_EQ(DefaultValue(), "(none)");
  // The first connect is the search's probe, the second the test's own. Had the last path read
  // been loaded, the second line would name libdrvB.
  EXPECT_EQ(Calls(), "ZRSC_ConnectCard libdrvA\nZRSC_ConnectCard libdrvA\n")
      << "the driver that answered is loaded, not the last one read";
}

TEST_F(DriverShim, ALongPathBecomesDefaultWhole) {
  std::string name = "drv" + std::string(100, 'x');
  std::string path = Place("full", name);
  ASSERT_GE(path.size(), 100u);
  Register("Alpha", path.c_str());
  char found[256] = {0};
  EXPECT_EQ(GetSmartCardDllFromRegistry(found), 1);
  // Neither cut nor padded: 117 characters and one terminating zero.
  EXPECT_EQ(DefaultValue(), path + std::string(1, '\0'));
  char again[256] = {0};
  // The second search reads the Default entry written by the first, so the whole path must survive
  // the round trip.
  GetSmartCardDllFromRegistry(again);
  EXPECT_EQ(std::string(again), path);
}

// A loaded driver variant as the only installed one.
class DriverCalls : public DriverShim {
 protected:
  // Registered as Default so that the search makes no probe and the log starts empty. The caller
  // must keep the result in h, or TearDown will not unload it.
  HMODULE Load(const char* variant) {
    Register("Default", Place(variant, std::string("drv_") + variant).c_str());
    char msg[64] = "";
    return ZRSCLoadLibrary(msg);
  }
  // Unloads before the base class clears the environment, so the driver still has its log and card
  // paths while it goes.
  void TearDown() override {
    if (h) {
      EXPECT_EQ(ZRSCUnloadLibrary(h), 0);
    }
    DriverShim::TearDown();
  }
  // A file that does not exist reads as an empty string, so an empty result also covers a card
  // that was never written.
  std::string Card() {
    std::ifstream f(store);
    return {std::istreambuf_iterator<char>(f), {}};
  }
  HMODULE h = 0;
};

// The five values all differ, so a buffer returned in the wrong place fails the comparison. They
// are handed over and compared as plain bytes.
const unsigned char kCert[] = {0x30, 0x01, 0xAA};
const unsigned char kKey[] = {0x30, 0x02, 0xBB};
const unsigned char kRandom[] = {0x11, 0x22};
const unsigned char kKmCert[] = {0x30, 0x03};
const unsigned char kKmKey[] = {0x30, 0x04};

// Every call with its driver function missing (nokisa lacks the random-value
// and key-management functions), and -1 without a driver.
TEST_F(DriverCalls, EachCallAnswersItsOwnCodeWhenTheDriverLacksItsFunction) {
  h = Load("nokisa");
  ASSERT_NE(h, 0u);
  unsigned char* p[5] = {};
  int n[5] = {};
  char* text = nullptr;
  // Lambdas without captures convert to plain function pointers, so calls with quite different
  // arguments fit one table. Each takes what it needs from the shared output arrays.
  struct Row {
    const char* name;
    int (*call)(HMODULE, unsigned char**, int*, char**);
    // The answer expected with the driver loaded. In the last three rows the function exists: the
    // -1 for the delete comes from trying it on an empty card, as a missing delete would give -12.
    int missing;
  };
  const Row rows[] = {
      {"KISAPutCertKey",
       [](HMODULE m, unsigned char**, int*, char**) {
         return ZR_KISAPutCertKey(m, "cn=a", kCert, 3, kKey, 3, kRandom, 2, nullptr, 0);
       },
       -11},
      {"KISAPutCertKeyKm",
       [](HMODULE m, unsigned char**, int*, char**) {
         return ZR_KISAPutCertKeyKm(m, "cn=a", kKmCert, 2, kKmKey, 2, nullptr, 0, nullptr, 0);
       },
       -11},
      {"PutCertKey2",
       [](HMODULE m, unsigned char**, int*, char**) {
         return ZR_PutCertKey2(m, "cn=a", kCert, 3, kKey, 3, kRandom, 2, nullptr, 0, nullptr, 0);
       },
       -11},
      {"GetCertKeyByIndex2",
       [](HMODULE m, unsigned char** q, int* l, char**) {
         return ZR_GetCertKeyByIndex2(m, 0, &q[0], &l[0], &q[1], &l[1], &q[2], &l[2], &q[3], &l[3], &q[4], &l[4]);
       },
       -16},
      {"KISAGetCertKeyByIndexKm",
       [](HMODULE m, unsigned char** q, int* l, char**) {
         return ZR_KISAGetCertKeyByIndexKm(m, 0, &q[0], &l[0], &q[1], &l[1], &q[2], &l[2], &q[3], &l[3]);
       },
       -16},
      {"KISAGetCertKeyByDN",
       [](HMODULE m, unsigned char** q, int* l, char**) {
         return ZR_KISAGetCertKeyByDN(m, "cn=a", &q[0], &l[0], &q[1], &l[1], &q[2], &l[2], &q[3], &l[3]);
       },
       -17},
      {"KISAGetCertKeyByDNKm",
       [](HMODULE m, unsigned char** q, int* l, char**) {
         return ZR_KISAGetCertKeyByDNKm(m, "cn=a", &q[0], &l[0], &q[1], &l[1], &q[2], &l[2], &q[3], &l[3]);
       },
       -17},
      {"ConnectCard", [](HMODULE m, unsigned char**, int*, char**) { return ZR_ConnectCard(m); }, 0},
      {"DeleteCertKeyByIndex", [](HMODULE m, unsigned char**, int*, char**) { return ZR_DeleteCertKeyByIndex(m, 0); },
       -1},
      {"GetErrorMsg", [](HMODULE m, unsigned char**, int*, char** t) { return ZR_GetErrorMsg(m, 5, t); }, 0},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.call(h, p, n, &text), r.missing) << r.name;
    // A null handle is refused before the outputs are touched: text still holds the message of the
    // call above when it is compared after the loop.
    EXPECT_EQ(r.call(0, p, n, &text), -1) << r.name << " without a driver";
  }
  EXPECT_STREQ(text, "driver error 5");
  ZRC_Free(h, text);
  EXPECT_EQ(Card(), "") << "nothing was written";
}

// Drivers that export nothing of the contract: every call's code for a
// missing function.
TEST_F(DriverCalls, ALibraryWithoutTheContractGivesEachMissingCode) {
  // The error-text double exports none of the driver's names.
  Register("Default", "C:\\Vendor\\empty.dll");
  // The x is only there to be dropped by parent_path(), which leaves the Vendor folder.
  fs::create_directories(machine.Host("C:\\Vendor\\x").parent_path());
  fs::copy_file(nimbra::test::BuildFakesDir() / "libfake_NimbraUI_QM.so", machine.Host("C:\\Vendor\\libempty.so"));
  char msg[64] = "";
  h = ZRSCLoadLibrary(msg);
  // Loading does not check the exports. A library without them gives a valid handle, and the lack
  // shows call by call.
  ASSERT_NE(h, 0u);
  unsigned char* c = nullptr;
  unsigned char* k = nullptr;
  int cl = 0, kl = 0, count = 0;
  char* text = nullptr;
  // The codes run from -10 to -18, one for each operation, so a caller can tell which function was
  // missing.
  EXPECT_EQ(ZR_ConnectCard(h), -10);
  EXPECT_EQ(ZR_PutCertKey(h, "cn=a", kCert, 3, kKey, 3), -11);
  EXPECT_EQ(ZR_DeleteCertKeyByIndex(h, 0), -12);
  EXPECT_EQ(ZR_DeleteCertKeyByDN(h, "cn=a"), -13);
  EXPECT_EQ(ZR_GetCertListNumber(h, &count), -14);
  EXPECT_EQ(ZR_GetCertDN(h, 0, &text), -15);
  EXPECT_EQ(ZR_GetCertKeyByIndex(h, 0, &c, &cl, &k, &kl), -16);
  EXPECT_EQ(ZR_GetCertKeyByDN(h, "cn=a", &c, &cl, &k, &kl), -17);
  EXPECT_EQ(ZR_GetErrorMsg(h, 1, &text), -18);
  ZRC_Free(h, nullptr);  // no release function: nothing happens
  ZRC_Free(0, nullptr);
}

TEST_F(DriverCalls, BothPairsAreWrittenAndReadBackWithTheRandomValue) {
  h = Load("full");
  ASSERT_NE(h, 0u);
  // One call stores the signing pair, its random value and the key-management pair. They form a
  // single card entry, so the count below is 1.
  ASSERT_EQ(ZR_PutCertKey2(h, "cn=a", kCert, 3, kKey, 3, kRandom, 2, kKmCert, 2, kKmKey, 2), 0);
  int count = 0;
  EXPECT_EQ(ZR_GetCertListNumber(h, &count), 0);
  EXPECT_EQ(count, 1);
  unsigned char* q[5] = {};
  int l[5] = {};
  ASSERT_EQ(ZR_GetCertKeyByIndex2(h, 0, &q[0], &l[0], &q[1], &l[1], &q[2], &l[2], &q[3], &l[3], &q[4], &l[4]), 0);
  // In the order of the outputs: certificate, key, random value, then the key-management
  // certificate and key.
  const std::vector<std::vector<unsigned char>> want = {
      {kCert, kCert + 3}, {kKey, kKey + 3}, {kRandom, kRandom + 2}, {kKmCert, kKmCert + 2}, {kKmKey, kKmKey + 2}};
  for (int i = 0; i < 5; ++i) {
    ASSERT_NE(q[i], nullptr) << i;
    EXPECT_EQ(std::vector<unsigned char>(q[i], q[i] + l[i]), want[i]) << i;
    // The buffers belong to the driver and go back through it, after the comparison has read them.
    ZRC_Free(h, q[i]);
  }
  // The driver's further buffers went back to it unread: three of them, plus the five above.
  std::string calls = Calls();
  size_t frees = 0;
  // Stepping one character past each match keeps find from returning the same one again.
  for (size_t at = 0; (at = calls.find("ZRSC_Free", at)) != std::string::npos; ++at) ++frees;
  EXPECT_EQ(frees, 8u);
}

TEST_F(DriverCalls, AFailedKeyManagementWriteLeavesNoSigningPair) {
  h = Load("full");
  ASSERT_NE(h, 0u);
  // Only the second of the two writes fails. The driver's own code is passed on, and the signing
  // pair must not stay behind on the card.
  setenv("NIMBRA_FAKE_ZRSC_KISAPutCertKeyKm", "-1007", 1);
  EXPECT_EQ(ZR_PutCertKey2(h, "cn=a", kCert, 3, kKey, 3, kRandom, 2, kKmCert, 2, kKmKey, 2), -1007);
  EXPECT_EQ(Card(), "");
  // Without a key-management pair only the signing pair is written.
  EXPECT_EQ(ZR_PutCertKey2(h, "cn=b", kCert, 3, kKey, 3, kRandom, 2, kKmCert, 0, kKmKey, 2), 0);
  // The last two fields are empty because a zero length means no key-management pair, even with a
  // pointer given. The forced failure is still set, so the 0 above also shows that the second
  // write was not tried.
  EXPECT_NE(Card().find("cn=b|3001aa|3002bb|1122||\n"), std::string::npos) << Card();
}

TEST_F(DriverCalls, AMissingKeyManagementWriteWritesNothing) {
  h = Load("nokm");
  ASSERT_NE(h, 0u);
  // The code for a missing write function, here for the second pair: the caller gets an error and
  // no half-written entry.
  EXPECT_EQ(ZR_PutCertKey2(h, "cn=a", kCert, 3, kKey, 3, kRandom, 2, kKmCert, 2, kKmKey, 2), -11);
  EXPECT_EQ(Card(), "");
  unsigned char* q[5] = {};
  int l[5] = {};
  EXPECT_EQ(ZR_GetCertKeyByIndex2(h, 0, &q[0], &l[0], &q[1], &l[1], &q[2], &l[2], &q[3], &l[3], &q[4], &l[4]), -16)
      << "the key-management read is looked up before anything is read";
}

TEST_F(DriverCalls, ADriverWithoutReleaseIsNotReadThroughTheCombinedRead) {
  h = Load("nofree");
  ASSERT_NE(h, 0u);
  // Writing needs no release function, so this variant stores the signing pair normally.
  ASSERT_EQ(ZR_PutCertKey2(h, "cn=a", kCert, 3, kKey, 3, kRandom, 2, nullptr, 0, nullptr, 0), 0);
  unsigned char* q[5] = {};
  int l[5] = {};
  // The combined read gives buffers back to the driver itself. Without a release function it
  // refuses with the code of a missing function and leaves the outputs null.
  EXPECT_EQ(ZR_GetCertKeyByIndex2(h, 0, &q[0], &l[0], &q[1], &l[1], &q[2], &l[2], &q[3], &l[3], &q[4], &l[4]), -16);
  EXPECT_EQ(q[0], nullptr);
  char* dn = nullptr;
  ASSERT_EQ(ZR_GetCertDN(h, 0, &dn), 0);
  EXPECT_STREQ(dn, "cn=a");
  ZRC_Free(h, dn);  // nothing happens: the driver has no release function
  // The text is still allocated, so the test frees it itself. This works only because ZRC_Free
  // left it alone; otherwise it would be freed twice.
  std::free(dn);
  EXPECT_EQ(ZR_DeleteCertKeyByDN(h, "cn=a"), 0);
  EXPECT_EQ(Card(), "");
}

}  // namespace
