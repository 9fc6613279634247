// The hardware-information collectors, run against fakes of the two vendor
// libraries: what each is given, what the operation takes from it, and how a
// late or failing collector is left without harm.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <plat/module.h>
#include <plat/registry.h>
#include <plat/user.h>

#include <NimbraCMP_QM.h>

#include "cert_yessign_hwinfo/hwinfo.h"
#include "child_process.h"
#include "machine_fixture.h"
#include "scoped_env.h"
#include "test_pki.h"

namespace {

using namespace nimbra::cmp;
using nimbra::test::ScopedEnv;

using nimbra::test::ReadText;

nimbra::test::MachineSpec HighIntegrity() {
  nimbra::test::MachineSpec s;
  s.integrity = plat::kIntegrityHigh;  // the test writes the HKLM settings
  return s;
}

// Members are built in the order they are declared, and log_ takes its path from dir_, so dir_
// must stay declared above it. The fakes write their calls to that file and Calls reads them back.
class HwInfo : public ::testing::Test {
 protected:
  // The collectors are installed in the product's folder; the search path
  // holds nothing.
  HwInfo() : machine_(HighIntegrity()), log_("NIMBRA_FAKE_LOG", (dir_.path() / "calls.log").string()) {
    // Host gives the place on the real disk that stands for the Windows path. The folder must
    // exist before the copies, since copy_file does not create it.
    std::filesystem::path to = machine_.Host(kActiveX);
    std::filesystem::create_directories(to);
    for (const auto& f : std::filesystem::directory_iterator(FakesDir()))
      std::filesystem::copy_file(f.path(), to / f.path().filename(),
                                 std::filesystem::copy_options::overwrite_existing);
  }
  static std::filesystem::path FakesDir() { return nimbra::test::BuildDir() / "fakes" / "hwinfo"; }
  static constexpr char kActiveX[] = "C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX";

  void SetDword(const char* name, DWORD v) { Set(name, REG_DWORD, &v, 4); }
  // The size counts the closing null, as REG_SZ data should: "ab12" is stored as 5 bytes.
  void SetText(const char* name, const std::string& v) { Set(name, REG_SZ, v.c_str(), DWORD(v.size() + 1)); }
  // A failed ASSERT here leaves this helper but not the test that called it, so such a test runs
  // on with the setting missing and the failure recorded.
  void Set(const char* name, DWORD type, const void* data, DWORD size) {
    HKEY k = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenmoor\\NimbraCMP", 0, nullptr, 0,
                                             KEY_WRITE, nullptr, &k, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(k, name, 0, type, static_cast<const BYTE*>(data), size));
    RegCloseKey(k);
  }
  // A log that no fake has written must read as empty text; the planted-library test relies on it.
  std::string Calls() { return ReadText(dir_.path() / "calls.log"); }

  nimbra::test::ScratchMachine machine_;
  nimbra::test::TempDir dir_;
  ScopedEnv log_;
};

struct Case {
  const char* name;
  uint32_t options;
  // Given to the fakes through NIMBRA_FAKE_HWINFO. What follows "text:" is the text to hand back,
  // so "text:first" gives "first".
  const char* mode;
  const char* text;    // what the operation takes; empty: no hardware information
  const char* called;  // which collector saw the call: "ip", "np" or ""
};

class HwInfoCases : public HwInfo, public ::testing::WithParamInterface<Case> {};

TEST_P(HwInfoCases, TheOperationTakesWhatTheChosenCollectorGave) {
  const Case& c = GetParam();
  ScopedEnv mode("NIMBRA_FAKE_HWINFO", c.mode);
  HwInfoRun run;
  run.Start(0, c.options);
  // Asked before Finish ends the run. A collector that goes on to fail still counts as running
  // here: FirstFails expects a call to "ip" and yet an empty text.
  EXPECT_EQ(std::string(c.called).empty(), !run.running());
  EXPECT_EQ(c.text, run.Finish());
  std::string calls = Calls();
  // Comparing two truths checks both directions: the marker must be in the log when this collector
  // was chosen and absent when it was not. With 0x3000 this shows that the second collector was
  // left alone.
  EXPECT_EQ(std::string(c.called) == "ip", calls.find("in 100f0001 3000 00010001") != std::string::npos) << calls;
  EXPECT_EQ(std::string(c.called) == "np", calls.find("initKFTCLog=") != std::string::npos) << calls;
  // A library loaded for the collection is gone after it.
  EXPECT_EQ(0u, GetModuleHandleA("I3GManager.dll"));
  EXPECT_EQ(0u, GetModuleHandleA("nplogcollectorw.dll"));
}

// Bit 0x1000 chooses the first collector and 0x2000 the second; with both set the first wins, and
// 0x0001 chooses neither. In SecondText the closing # comes back as one three-byte UTF-8
// character, so text beyond ASCII is covered too.
INSTANTIATE_TEST_SUITE_P(
    Collectors, HwInfoCases,
    ::testing::Values(Case{"NoBit", 0x0001, "text:never", "", ""},
                      Case{"FirstText", 0x1000, "text:cpu=1;mac=00", "cpu=1;mac=00", "ip"},
                      Case{"FirstFails", 0x1000, "fail", "", "ip"},
                      Case{"FirstLengthZero", 0x1000, "zero", "", "ip"},
                      Case{"FirstEmptyText", 0x1000, "empty", "", "ip"},
                      Case{"FirstOverTheBuffer", 0x1000, "long", "", "ip"},
                      Case{"BothBitsTakeTheFirst", 0x3000, "text:first", "first", "ip"},
                      Case{"SecondText", 0x2000, "text:ip=10.0.0.1#", "ip=10.0.0.1\xED\x95\x9C", "np"},
                      Case{"SecondEmpty", 0x2000, "text:", "", "np"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(HwInfo, SecondCollectorGetsFiveCallsInOrderWithTheSettingsOrTheirDefaults) {
  ScopedEnv mode("NIMBRA_FAKE_HWINFO", "text:x");
  {
    HwInfoRun run;
    run.Start(0, 0x2000);
    EXPECT_EQ("x", run.Finish());
  }
  // Nothing is set in the registry yet, so these are the built-in defaults.
  EXPECT_EQ(
      "setCurUrl=http://www.example.com/\n"
      "setRltvUrlRealIP=http://bank.example.kr/quics?asfilecode=12031\n"
      "setTimeOut=3000\nsetBorun=0\ninitKFTCLog=ys00\n",
      Calls());
  // The settings change between two runs in one process, so the second run passes only if they are
  // read again at its start.
  SetText("HwInfoCurrentUrl", "https://ca.test/page");
  SetText("HwInfoRelativeUrl", "https://bank.test/quics?asfilecode=12031");
  SetText("HwInfoSiteCode", "ab12");
  // Without this the second comparison would also see the five lines of the first run.
  std::filesystem::remove(dir_.path() / "calls.log");
  HwInfoRun run;
  run.Start(0, 0x2000);
  run.Finish();
  EXPECT_EQ(
      "setCurUrl=https://ca.test/page\n"
      "setRltvUrlRealIP=https://bank.test/quics?asfilecode=12031\n"
      "setTimeOut=3000\nsetBorun=0\ninitKFTCLog=ab12\n",
      Calls());
}

TEST_F(HwInfo, ALibraryTheProcessHadLoadedStaysLoaded) {
  ScopedEnv mode("NIMBRA_FAKE_HWINFO", "text:kept");
  // The test holds its own reference to the module. If the run released more than it took, the
  // handle looked up after Finish would no longer be this one.
  HMODULE mine = LoadLibraryA((std::string(kActiveX) + "\\I3GManager.dll").c_str());
  ASSERT_NE(0u, mine);
  HwInfoRun run;
  run.Start(0, 0x1000);
  EXPECT_EQ("kept", run.Finish());
  EXPECT_EQ(mine, GetModuleHandleA("I3GManager.dll"));
  FreeLibrary(mine);
}

// A library of a collector's name on the search path, or loaded from
// another folder, is never run: only the product folder's copy is.
TEST_F(HwInfo, ACollectorPlantedOutsideTheProductFolderIsNotLoaded) {
  ScopedEnv mode("NIMBRA_FAKE_HWINFO", "text:planted");
  // With the product's copy gone, the fakes can be found only through the search path set next.
  std::filesystem::remove_all(machine_.Host(kActiveX));
  ScopedEnv path("NIMBRA_MODULE_PATH", FakesDir().string());
  {
    HwInfoRun run;
    run.Start(0, 0x1000);
    EXPECT_FALSE(run.running());
    EXPECT_EQ("", run.Finish());
  }
  // This load by bare name succeeds, which shows that the search path does reach the fakes. A
  // module with the right name but from the wrong folder is now in the process, and a lookup by
  // name alone would run it.
  HMODULE planted = LoadLibraryA("nplogcollectorw.dll");
  ASSERT_NE(0u, planted);
  HwInfoRun run;
  run.Start(0, 0x2000);
  EXPECT_EQ("", run.Finish());
  FreeLibrary(planted);
  EXPECT_EQ("", Calls());
}

bool g_dispatched = false;
// Other messages must go on to DefWindowProcA, or CreateWindowExA would fail while the window is
// being made.
LRESULT CALLBACK Probe(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_USER + 7) g_dispatched = true;
  return DefWindowProcA(h, msg, wp, lp);
}

TEST_F(HwInfo, ALateCollectorIsLeftToEndAloneWritingOnlyItsOwnCollection) {
  // The wait is cut to 300 ms, while the fake stays blocked until a byte arrives in the pipe, so
  // Finish is sure to give up first.
  SetDword("HwInfoWaitMs", 300);
  int gate[2];
  ASSERT_EQ(0, pipe(gate));
  ScopedEnv mode("NIMBRA_FAKE_HWINFO", "slow:late text");
  ScopedEnv fd("NIMBRA_FAKE_HWINFO_GATE", std::to_string(gate[0]));
  WNDCLASSA wc{};
  wc.lpfnWndProc = Probe;
  wc.lpszClassName = "HwInfoProbe";
  ASSERT_TRUE(RegisterClassA(&wc) || GetLastError() == ERROR_CLASS_ALREADY_EXISTS);  // a case run again
  HWND probe = CreateWindowExA(0, "HwInfoProbe", "", WS_OVERLAPPED, 0, 0, 10, 10, 0, 0, 0, nullptr);
  ASSERT_TRUE(probe);

  HwInfoRun late;
  late.Start(probe, 0x1000);
  ASSERT_TRUE(late.running());
  // Taken while the late run is still the current one. The next Start replaces it, and the test
  // needs this collection later to see what the late collector wrote.
  auto lateCollection = CurrentCollection();
  // Posted, not sent: it stays in the queue until somebody pumps messages. The test has no loop of
  // its own, so only the wait in Finish can deliver it.
  ASSERT_TRUE(PostMessageA(probe, WM_USER + 7, 0, 0));
  EXPECT_EQ("", late.Finish());
  EXPECT_TRUE(g_dispatched) << "messages flow while the operation waits";
  EXPECT_NE(0u, GetModuleHandleA("I3GManager.dll")) << "not unloaded under a running collector";

  // The next operation runs no collector while the late one is inside its library.
  HwInfoRun next;
  next.Start(0, 0x1000);
  EXPECT_FALSE(next.running());

  ASSERT_EQ(1, write(gate[1], "x", 1));
  // The buffer is written by the collector while the test runs on, so it may be read only once the
  // state has become 1.
  EXPECT_TRUE(nimbra::test::WaitUntil([&] { return lateCollection->gnStateGetHwInfo.load() == 1; }));
  EXPECT_TRUE(nimbra::test::WaitUntil([] { return GetModuleHandleA("I3GManager.dll") == 0; }))
      << "the late collector unloads its library when it ends";
  EXPECT_EQ("late text", std::string(lateCollection->buffer, lateCollection->length));
  char buf[kHwInfoSize];
  uint32_t len = 0;
  // The current collection now belongs to the next operation, which ran no collector. A result
  // here would mean that the late text had leaked into it.
  EXPECT_EQ(-1, yessign_getHwInfo(buf, &len)) << "the later operation's state is untouched";
  EXPECT_EQ("", next.Finish());
  close(gate[0]);
  close(gate[1]);
  DestroyWindow(probe);

  // With the late one ended, collections run again.
  ScopedEnv again("NIMBRA_FAKE_HWINFO", "text:again");
  HwInfoRun after;
  after.Start(0, 0x1000);
  EXPECT_EQ("again", after.Finish());
}

// A window procedure that calls the library again while a request waits for
// its collector.
int g_reentryCode = 0;
int g_reentryResult = 0;
// Makes its call from inside the waiting request, on the same thread, and keeps the result and
// code for the test to read afterwards.
LRESULT CALLBACK Reenter(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_USER + 8) {
    char host[] = "127.0.0.1", ref[] = "r", code[] = "c", text[1024];
    CertKeyPair* list = nullptr;
    g_reentryResult = ZRQV_CERT_Recover(0, 1, host, 1, ref, code, &list, nullptr, &g_reentryCode, text);
    return 0;
  }
  return DefWindowProcA(h, msg, wp, lp);
}

TEST_F(HwInfo, ACallFromAMessageDispatchedDuringTheCollectorWaitIsRefused) {
  SetDword("HwInfoWaitMs", 300);
  int gate[2];
  ASSERT_EQ(0, pipe(gate));
  ScopedEnv mode("NIMBRA_FAKE_HWINFO", "slow:late text");
  ScopedEnv fd("NIMBRA_FAKE_HWINFO_GATE", std::to_string(gate[0]));
  WNDCLASSA wc{};
  wc.lpfnWndProc = Reenter;
  wc.lpszClassName = "CmpReentry";
  ASSERT_TRUE(RegisterClassA(&wc) || GetLastError() == ERROR_CLASS_ALREADY_EXISTS);  // a case run again
  HWND page = CreateWindowExA(0, "CmpReentry", "", WS_OVERLAPPED, 0, 0, 10, 10, 0, 0, 0, nullptr);
  ASSERT_TRUE(page);
  // Queued before the request starts, so it is delivered when the request pumps messages during
  // its collector wait.
  ASSERT_TRUE(PostMessageA(page, WM_USER + 8, 0, 0));
  auto before = CurrentCollection();

  char host[] = "127.0.0.1", ref[] = "r", code[] = "c", third[] = "0000", text[1024] = {};
  int err = 0;
  EXPECT_EQ(-1, ZRQV_CERT_RequestEx(page, 1, 0, host, 1, ref, code, third, nullptr, nullptr, 0x1000, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &err, text));
  EXPECT_EQ(210, err);  // the request itself went on to its connection
  // Both globals start at 0, so these checks also fail if the message was never dispatched.
  EXPECT_EQ(-1, g_reentryResult);
  EXPECT_EQ(NIMBRACMP_ERR_BUSY, g_reentryCode);

  auto late = CurrentCollection();
  // The request must have begun a collection of its own; otherwise the wait below would watch an
  // older one.
  ASSERT_NE(before, late);
  ASSERT_EQ(1, write(gate[1], "x", 1));
  EXPECT_TRUE(nimbra::test::WaitUntil([&] { return late->gnStateGetHwInfo.load() == 1; }));
  EXPECT_TRUE(nimbra::test::WaitUntil([] { return GetModuleHandleA("I3GManager.dll") == 0; }));
  // Closed only after the library has gone, since the fake may be reading from the pipe until
  // then.
  close(gate[0]);
  close(gate[1]);
  DestroyWindow(page);
}

TEST_F(HwInfo, UnloadForgetsHandlesItDidNotLoad) {
  // Handle 0 means that nothing is loaded: unloading it still reports 1, and afterwards there is
  // no text to fetch.
  EXPECT_EQ(1, yessign_hwinfo_unloadlibrary(0));
  EXPECT_EQ(0u, yessign_hwinfo_loadlibrary(0));
  char buf[kHwInfoSize];
  uint32_t len = 0;
  EXPECT_EQ(-1, yessign_getHwInfo(buf, &len));
}

}  // namespace
