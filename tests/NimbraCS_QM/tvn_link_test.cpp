// The session-manager link: the answer framing against scripted answers, and
// the TCP transport against a listener of the test's own on a free port.
#include <gtest/gtest.h>

#include <machine_fixture.h>
#include <plat/ipc.h>
#include <plat/module.h>
#include <plat/system.h>
#include <plat/user.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "tvn_link/link.h"
#include "tvn_link/tvn_process.h"
#include "tvn_peer.h"

namespace {

using namespace qvcs::tvn;
using tvntest::FreePort;
using tvntest::Peer;

// Hands out the lines of a scripted answer and records what is sent back.
class ScriptChannel : public LineChannel {
 public:
  explicit ScriptChannel(std::vector<std::string> lines) : lines_(std::move(lines)) {}
  int ReadLine(char* buf) override {
    if (next_ == lines_.size()) {
      buf[0] = 0;
      return 0;
    }
    const std::string& l = lines_[next_++];
    memcpy(buf, l.data(), l.size());
    buf[l.size()] = 0;
    return static_cast<int>(l.size());
  }
  int Send(const char* data, int length) override {
    sent += std::string(data, static_cast<size_t>(length));
    return length;
  }
  std::string sent;

 private:
  std::vector<std::string> lines_;
  size_t next_ = 0;
};

std::string Hex(const std::vector<unsigned char>& plain) {
  std::string out(plain.size() * 4 + 64, '\0');
  EXPECT_EQ(0, ZRQV_Encryption_Hex(out.data(), plain.data(), static_cast<int>(plain.size())));
  out.resize(strlen(out.c_str()));
  return out;
}

struct Spec {
  std::array<unsigned char, 20> mac{};
  std::array<unsigned char, 40> key{}, iv{};
  std::array<unsigned char, 32> cr{}, sr{};
  QVCipherSpec spec{255, 255, mac.data(), key.data(), iv.data(), cr.data(), sr.data(), 0};
};

struct Targets {
  char sid[128] = {}, subject[512] = {}, issuer[512] = {}, path[1024] = {};
  char pwd[1024] = {}, card[1024] = {}, rnd[1024] = {};
  int location = -1;
  Spec keys;
  AnswerTargets View() {
    return {sid, subject, issuer, &location, path, &keys.spec, pwd, card, rnd};
  }
};

TEST(TvnAnswer, KeyAnswerFillsEveryTarget) {
  std::vector<unsigned char> mac(20, 0xA1), key(16, 0xB2), iv(16, 0xC3), cr(32, 0xD4), sr(32, 0xE5);
  ScriptChannel ch({"OK", "BLOCK_ALGORITHM=33", "HASH_ALGORITHM=11", "CLIENT_MAC_KEY=" + Hex(mac),
                    "CLIENT_KEY=" + Hex(key) + "  ", "CLIENT_INIT_VECTOR=" + Hex(iv), "CLIENT_RANDOM=" + Hex(cr),
                    "SERVER_RANDOM=" + Hex(sr), "SERVER_KEY=ignored", "SEQUENCE_NUM=258",
                    "SID=" + std::string(80, 'S'), "SUBJECT=cn=a,o=b", "ISSUER=cn=ca", "LOCATION=3",
                    "OFNPATH=C:\\x\\y", "ENCPWD=ab12", "ENCICCARDPWD=cd34", "ENCRANDKEY=ef56 "});
  Targets t;
  EXPECT_EQ(0, ReadAnswer(ch, USE_NORMAL, t.View()));
  EXPECT_EQ("OK\n", ch.sent);
  EXPECT_EQ(33, t.keys.spec.block_algorithm);
  EXPECT_EQ(11, t.keys.spec.hash_algorithm);
  EXPECT_EQ(0, memcmp(t.keys.mac.data(), mac.data(), 20));
  EXPECT_EQ(0, memcmp(t.keys.key.data(), key.data(), 16));
  EXPECT_EQ(0, memcmp(t.keys.iv.data(), iv.data(), 16));
  EXPECT_EQ(0, memcmp(t.keys.cr.data(), cr.data(), 32));
  EXPECT_EQ(0, memcmp(t.keys.sr.data(), sr.data(), 32));
  EXPECT_EQ(htons(258), t.keys.spec.sequence_num);
  EXPECT_EQ(std::string(64, 'S'), t.sid);
  EXPECT_STREQ("cn=a,o=b", t.subject);
  EXPECT_STREQ("cn=ca", t.issuer);
  EXPECT_EQ(3, t.location);
  EXPECT_STREQ("C:\\x\\y", t.path);
  EXPECT_STREQ("ab12", t.pwd);
  EXPECT_STREQ("cd34", t.card);
  EXPECT_STREQ("ef56", t.rnd);
}

TEST(TvnAnswer, FramingFaultsAndUseTypes) {
  struct Case {
    const char* name;
    int useType;
    std::vector<std::string> lines;
    int result;
    const char* acks;
    const char* sid;
  };
  const Case cases[] = {
      {"refusal code", USE_NORMAL, {"NO", " -201 "}, -201, "OK\n", "-201"},
      // A refusal is never a success, whatever its code line holds.
      {"refusal coded 0", USE_NORMAL, {"NO", "0"}, -907, "OK\n", "0"},
      {"refusal coded in words", USE_NORMAL, {"NO", "busy"}, -907, "OK\n", "busy"},
      {"refusal coded positive", USE_NORMAL, {"NO", "12"}, -907, "OK\n", "12"},
      {"refusal code with words after it", USE_NORMAL, {"NO", "-201 busy"}, -907, "OK\n", "-201 busy"},
      {"refusal code past an int", USE_NORMAL, {"NO", "-99999999999"}, -907, "OK\n", "-99999999999"},
      {"first line too short", USE_NORMAL, {"O"}, -905, "", ""},
      {"nothing at all", USE_DELETE, {}, -905, "", ""},
      {"ends after SID", USE_NORMAL, {"OK", "SID=abc"}, -905, "ERROR\n", "abc"},
      {"unknown key", USE_NORMAL, {"OK", "COLOR=red", "ENCRANDKEY=1"}, -906, "ERROR\n", ""},
      {"name compared exactly", USE_NORMAL, {"OK", "sid=1"}, -906, "ERROR\n", ""},
      {"line without =", USE_NORMAL, {"OK", "ENCRANDKEY"}, -906, "ERROR\n", ""},
      {"random", USE_RANDOM, {"OK", "RANDOM=1234 "}, 0, "OK\n", "1234"},
      {"random under another name", USE_RANDOM, {"OK", "RAND=1"}, -906, "ERROR\n", ""},
      {"random missing", USE_RANDOM, {"OK"}, -905, "ERROR\n", ""},
      {"visible is not acknowledged", USE_VISIBLE, {"OK"}, 0, "", ""},
      {"delete", USE_DELETE, {"OK"}, 0, "OK\n", ""},
      {"show certificate manager", USE_SHOWCERTMANAGER, {"OKAY"}, 0, "OK\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptChannel ch(c.lines);
    Targets t;
    EXPECT_EQ(c.result, ReadAnswer(ch, c.useType, t.View()));
    EXPECT_EQ(c.acks, ch.sent);
    EXPECT_STREQ(c.sid, t.sid);
  }
}

// The key buffers are fixed: a value that would overrun one is refused and
// nothing is written into it.
TEST(TvnAnswer, OversizedKeyValueIsRefusedUnwritten) {
  const std::pair<const char*, size_t> keys[] = {
      {"MAC_KEY", 21}, {"KEY", 41}, {"INIT_VECTOR", 41}, {"CLIENT_RANDOM", 33}, {"SERVER_RANDOM", 33}};
  for (auto [name, size] : keys) {
    SCOPED_TRACE(name);
    ScriptChannel ch({"OK", std::string(name) + "=" + Hex(std::vector<unsigned char>(size, 0x77))});
    Targets t;
    EXPECT_EQ(-906, ReadAnswer(ch, USE_NORMAL, t.View()));
    EXPECT_EQ("ERROR\n", ch.sent);
    for (auto* buf : {t.keys.mac.data(), t.keys.key.data(), t.keys.iv.data(), t.keys.cr.data(), t.keys.sr.data()})
      EXPECT_EQ(0, buf[0]);
  }
  ScriptChannel bad({"OK", "KEY=not-hex"});
  Targets t;
  EXPECT_EQ(-906, ReadAnswer(bad, USE_NORMAL, t.View()));
}

TEST(TvnAnswer, TextTargetsAreCutAtACharacterBoundary) {
  // 510 ASCII bytes then a double-byte character: it would end past byte 511.
  std::string subject = std::string(510, 'a') + "\xB0\xA1";
  ScriptChannel ch({"OK", "SUBJECT=" + subject, "ENCRANDKEY="});
  Targets t;
  EXPECT_EQ(0, ReadAnswer(ch, USE_NORMAL, t.View()));
  EXPECT_EQ(std::string(510, 'a'), t.subject);
}

TEST(TvnAnswer, ShortAnswerOfAStoreRequest) {
  ScriptChannel ok({"OK"});
  EXPECT_EQ(0, ReadShortAnswer(ok));
  EXPECT_EQ("", ok.sent);
  ScriptChannel no({"ERR", "-202"});
  EXPECT_EQ(-202, ReadShortAnswer(no));
  EXPECT_EQ("OK\n", no.sent);
  ScriptChannel none({});
  EXPECT_EQ(-905, ReadShortAnswer(none));
  ScriptChannel zero({"ERR", "0"});
  EXPECT_EQ(-907, ReadShortAnswer(zero));
}

class TvnLink : public ::testing::Test {
 protected:
  nimbra::test::ScratchMachine machine_;
  void TearDown() override { SetLineWaitMs(kLineWaitMs); }
};

TEST_F(TvnLink, ExchangesOverTcpWithCrLfLines) {
  for (auto connect : {&SocketConnect, &SocketConnectNB}) {
    SCOPED_TRACE(connect == &SocketConnect ? "blocking" : "non-blocking");
    Peer peer;
    const std::string req = "SEARCH_ENC\nSESSIONINFO=host:443\n";
    peer.Serve(req.size(), "OK\r\nSID=s1\r\nLOCATION=2\r\nENCRANDKEY=99\r\n");
    Targets t;
    EXPECT_EQ(0, connect(USE_NORMAL, "127.0.0.1", peer.port(), req.c_str(), t.View()));
    peer.Join();
    EXPECT_EQ(req, peer.request);
    EXPECT_EQ("OK\n", peer.acks);
    EXPECT_STREQ("s1", t.sid);
    EXPECT_EQ(2, t.location);
    EXPECT_STREQ("99", t.rnd);
  }
}

TEST_F(TvnLink, StoreRequestRefusedAndEarlyClose) {
  {
    Peer peer;
    peer.Serve(4, "NO\n-201\n");
    EXPECT_EQ(-201, SocketConnect2(USE_NORMAL, "127.0.0.1", peer.port(), "SET\n"));
    peer.Join();
    EXPECT_EQ("OK\n", peer.acks);
  }
  {
    Peer peer;
    peer.Serve(4, "", true);  // closes after the request
    EXPECT_EQ(-905, SocketConnect2(USE_NORMAL, "127.0.0.1", peer.port(), "SET\n"));
  }
}

// An answer the session manager's close cut, or a line longer than the
// buffer, is no answer: the exchange ends with -905 instead of taking what
// arrived for the whole (a refusal's code, a key answer, an OK).
TEST_F(TvnLink, ACutAnswerIsNoAnswer) {
  struct Case {
    const char* name;
    std::string answer;
    bool keyAnswer;
  } cases[] = {
      {"a refusal whose code line the close cut", "NO\n-201", false},
      {"an OK the close cut", "OK", false},
      {"a key answer whose last line the close cut", "OK\nSID=s1\nENCRANDKEY=99", true},
      {"a first line of 2,000 characters", "OK" + std::string(1998, 'x') + "\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    peer.Serve(4, c.answer, true);
    Targets t;
    EXPECT_EQ(-905, c.keyAnswer ? SocketConnect(USE_NORMAL, "127.0.0.1", peer.port(), "GET\n", t.View())
                                : SocketConnect2(USE_NORMAL, "127.0.0.1", peer.port(), "SET\n"));
    peer.Join();
    EXPECT_EQ(std::string::npos, peer.acks.find("OK")) << "a cut answer is never acknowledged";
  }
}

// A session manager that accepts and never answers no longer holds the
// caller forever: the line wait runs out and the exchange gives -905.
TEST_F(TvnLink, SilentPeerIsBounded) {
  SetLineWaitMs(200);
  Peer peer;
  peer.Serve(4, "OK\n");  // then silence: no key lines
  Targets t;
  EXPECT_EQ(-905, SocketConnect(USE_NORMAL, "127.0.0.1", peer.port(), "GET\n", t.View()));
  peer.Join();
  EXPECT_EQ("ERROR\n", peer.acks);
}

// A forged session manager that says OK and then never ends its answer: a
// key sent again is refused at once, and distinct keys trickled inside each
// line's wait still end once the lines after the first used up one wait.
TEST_F(TvnLink, AnAnswerWithoutEndIsCutOff) {
  const std::vector<std::string> distinct = {
      "BLOCK_ALGORITHM=1\n", "HASH_ALGORITHM=1\n", "SEQUENCE_NUM=1\n", "SERVER_MAC_KEY=\n", "SERVER_KEY=\n",
      "SERVER_INIT_VECTOR=\n", "SID=a\n", "SUBJECT=x\n", "ISSUER=y\n", "LOCATION=1\n", "OFNPATH=p\n",
      "ENCPWD=e\n", "ENCICCARDPWD=f\n"};
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    int everyMs, lineWaitMs, rc;
    const char* ack;
  } cases[] = {
      {"one key over and over", {"SUBJECT=x\n"}, 5, 2000, -906, "ERROR\n"},
      {"every key, each inside its line's wait", distinct, 150, 400, -905, "ERROR\n"},
  };
  for (const auto& c : cases) {
    for (auto connect : {&SocketConnect, &SocketConnectNB}) {
      SCOPED_TRACE(std::string(c.name) + (connect == &SocketConnect ? ", blocking" : ", non-blocking"));
      SetLineWaitMs(c.lineWaitMs);
      Peer peer;
      peer.Trickle(4, "OK\n", c.lines, c.everyMs);
      Targets t;
      auto started = std::chrono::steady_clock::now();
      EXPECT_EQ(c.rc, connect(USE_NORMAL, "127.0.0.1", peer.port(), "GET\n", t.View()));
      auto took = std::chrono::steady_clock::now() - started;
      peer.Join();
      EXPECT_EQ(c.ack, peer.acks);
      // Well before the peer would have run out of keys to send once each.
      EXPECT_LT(took, std::chrono::milliseconds(2 * c.lineWaitMs + 200)) << peer.sent << " lines were read";
    }
  }
}

TEST_F(TvnLink, NobodyListening) {
  const int port = FreePort();
  Targets t;
  // A PROCESSDIE to nobody is done at once.
  EXPECT_EQ(0, SocketConnect(USE_PROCESSDIE, "127.0.0.1", port, "PROCESSDIE\n", t.View()));
  EXPECT_EQ(0, SocketConnect2(USE_PROCESSDIE, "127.0.0.1", port, "PROCESSDIE\n"));
  // No window and no program: -904 without a start.
  EXPECT_EQ(-904, SocketConnect(USE_NORMAL, "127.0.0.1", port, "GET\n", t.View()));
  EXPECT_EQ(-904, SocketConnect2(USE_NORMAL, "127.0.0.1", port, "SET\n"));
}

// A session manager whose window is up but which takes no connection: each
// variant spends its whole budget of tries (the pause shortened, never the
// count) and gives -904.
TEST_F(TvnLink, BudgetsRunOutWithTheWindowUp) {
  HANDLE window = PlatIpcPublishWindow("Torvane", "Torvane", [](void*, UINT, WPARAM, LPARAM) -> LRESULT { return 0; },
                                       nullptr);
  ASSERT_NE(0u, window);
  SetRetryPauseDivisor(1000);
  const int port = FreePort();
  Targets t;
  EXPECT_EQ(-904, SocketConnect(USE_NORMAL, "127.0.0.1", port, "GET\n", t.View()));
  EXPECT_EQ(-904, SocketConnectNB(USE_NORMAL, "127.0.0.1", port, "GET\n", t.View()));
  EXPECT_EQ(-904, SocketConnect2(USE_NORMAL, "127.0.0.1", port, "SET\n"));
  SetRetryPauseDivisor(1);
  CloseHandle(window);
}

// The session manager's program in the product folder: a launcher that runs
// the stand-in on the test's port with its record and ready files.
class TvnStart : public TvnLink {
 protected:
  nimbra::test::TempDir dir_;
  int port_ = FreePort();
  std::string program_ = HelperProgramPath("Torvane.exe");

  void PutLauncher() {
    const auto bin = nimbra::test::BuildBinDir() / "Torvane";
    machine_.PutFile(program_, "#!/bin/sh\nexec '" + bin.string() + "' --port " + std::to_string(port_) + " --record '" +
                                   (dir_.path() / "record.txt").string() + "' --ready '" + (dir_.path() / "ready.txt").string() +
                                   "'\n");
    std::filesystem::permissions(machine_.Host(program_), std::filesystem::perms::owner_all);
  }
  DWORD RecordedPid() {
    std::ifstream in(machine_.Host(TvnIdPath()));
    DWORD pid = 0;
    in >> pid;
    return pid;
  }
  void TearDown() override {
    // Whatever the library left running is ended here, by its id.
    if (DWORD pid = RecordedPid()) ::kill(static_cast<pid_t>(pid), SIGKILL);
    TvnLink::TearDown();
  }
};

TEST_F(TvnStart, BlockingConnectStartsTheProgramAndKillTvnEndsIt) {
  PutLauncher();
  Targets t;
  EXPECT_EQ(0, SocketConnect(USE_NORMAL, "127.0.0.1", port_, "CONNECT_ENC\n", t.View()));
  EXPECT_STREQ("standin", t.sid);
  const DWORD pid = RecordedPid();
  ASSERT_NE(0u, pid);
  HANDLE p = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
  ASSERT_NE(0u, p);
  char name[64] = {};
  GetModuleBaseNameA(p, 0, name, sizeof name);
  EXPECT_STREQ("Torvane.exe", name);
  // A second exchange finds it listening: no second start, same id.
  EXPECT_EQ(0, SocketConnect(USE_NORMAL, "127.0.0.1", port_, "CONNECT_ENC\n", t.View()));
  EXPECT_EQ(pid, RecordedPid());

  KillTVN();
  EXPECT_FALSE(std::filesystem::exists(machine_.Host(TvnIdPath())));
  EXPECT_TRUE(nimbra::test::WaitUntil([&] { return GetModuleBaseNameA(p, 0, name, sizeof name) == 0; }));
  CloseHandle(p);
}

// A started session manager that never takes a connection is stopped when
// the blocking connect's budget runs out.
TEST_F(TvnStart, SessionManagerThatNeverListensIsStopped) {
  std::filesystem::copy_file("/bin/sleep", dir_.path() / "Torvane");
  machine_.PutFile(program_, "#!/bin/sh\nexec '" + (dir_.path() / "Torvane").string() + "' 600\n");
  std::filesystem::permissions(machine_.Host(program_), std::filesystem::perms::owner_all);
  SetRetryPauseDivisor(1000);
  Targets t;
  EXPECT_EQ(-904, SocketConnect(USE_NORMAL, "127.0.0.1", port_, "GET\n", t.View()));
  SetRetryPauseDivisor(1);
  EXPECT_FALSE(std::filesystem::exists(machine_.Host(TvnIdPath())));
  // No process named Torvane is left from this test's start (once reaped).
  auto left = [] {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32 pe{};
    pe.dwSize = sizeof pe;
    bool found = false;
    for (BOOL ok = Process32First(snap, &pe); ok; ok = Process32Next(snap, &pe))
      found = found || (pe.th32ParentProcessID == GetCurrentProcessId() && std::string(pe.szExeFile) == "Torvane.exe");
    CloseHandle(snap);
    return found;
  };
  EXPECT_TRUE(nimbra::test::WaitUntil([&] { return !left(); }));
}

TEST_F(TvnStart, KillTvnSparesAProgramThatIsNotTheSessionManager) {
  nimbra::test::ChildProcess other({.args = {"sleep", "600"}});
  ASSERT_TRUE(other.started());
  machine_.PutFile(TvnIdPath(), std::to_string(other.pid()));
  KillTVN();
  EXPECT_FALSE(std::filesystem::exists(machine_.Host(TvnIdPath())));
  EXPECT_TRUE(other.Running());
}

TEST_F(TvnStart, StartFailureAndMissingProgram) {
  Targets t;
  for (auto variant : {0, 1, 2}) {
    SCOPED_TRACE(variant);
    auto run = [&] {
      return variant == 0   ? SocketConnect(USE_NORMAL, "127.0.0.1", port_, "GET\n", t.View())
             : variant == 1 ? SocketConnectNB(USE_NORMAL, "127.0.0.1", port_, "GET\n", t.View())
                            : SocketConnect2(USE_NORMAL, "127.0.0.1", port_, "SET\n");
    };
    std::filesystem::remove(machine_.Host(program_));
    EXPECT_EQ(-904, run());
    machine_.PutFile(program_, "not a program");
    EXPECT_EQ(-903, run());
  }
}

// Both readers hand out only whole lines: one longer than the buffer, or one
// the peer's close cut before its LF, is -1 with the buffer empty.
TEST(TvnReadln, LineRules) {
  nimbra::test::ScratchMachine machine;
  for (bool pumping : {false, true}) {
    SCOPED_TRACE(pumping ? "readlnNB" : "readln");
    auto read = [&](int fd, char* buf, int waitMs) {
      return pumping ? readlnNB(fd, buf, kLineMax, waitMs) : readln(fd, buf, kLineMax, waitMs);
    };
    struct Case {
      const char* name;
      std::string sent;
      bool close;
      int result;
      const char* text;
    } cases[] = {
        {"CR LF", "OK\r\n", false, 2, "OK"},
        {"a line of exactly the buffer", std::string(kLineMax, 'x') + "\n", false, kLineMax, nullptr},
        {"a line longer than the buffer", std::string(1030, 'x') + "\n", false, -1, ""},
        {"no LF yet: the wait runs out", "last", false, -1, ""},
        {"the close cuts the line", "OK 12345", true, -1, ""},
        {"a close with nothing", "", true, 0, ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      int sv[2];
      ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
      if (pumping) {
        ASSERT_EQ(0, ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK));
      }
      ASSERT_EQ(static_cast<ssize_t>(c.sent.size()), ::send(sv[1], c.sent.data(), c.sent.size(), 0));
      if (c.close) ::close(sv[1]);
      char buf[kLineMax + 1];
      EXPECT_EQ(c.result, read(sv[0], buf, 50));
      if (c.text) {
        EXPECT_STREQ(c.text, buf);
      }
      ::close(sv[0]);
      if (!c.close) ::close(sv[1]);
    }
  }
}

// The page's window while the non-blocking read waits: what reached it.
std::vector<std::pair<UINT, WPARAM>> g_seen;
int g_answerSock = -1;
constexpr UINT kSendAnswer = WM_APP + 1;

LRESULT CALLBACK PageProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_KEYDOWN || (m >= 513 && m <= 518) || m == WM_MOUSEWHEEL || m == 1100) g_seen.emplace_back(m, wp);
  if (m == kSendAnswer) ::send(g_answerSock, "OK\n", 3, 0);
  return DefWindowProcA(h, m, wp, lp);
}

// Keys and clicks queued while the answer is awaited never reach the page;
// once the session manager posts 1100 they do again.
TEST(TvnReadlnNB, PageIsDeafUntil1100) {
  nimbra::test::ScratchMachine machine;
  WNDCLASSA wc{};
  wc.lpfnWndProc = PageProc;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.lpszClassName = "TvnPage";
  RegisterClassA(&wc);
  HWND page = CreateWindowExA(0, "TvnPage", "page", WS_POPUP, 0, 0, 50, 20, 0, 0, 0, nullptr);
  ASSERT_NE(0u, page);
  SetForegroundWindow(page);
  int sv[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  ASSERT_EQ(0, ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK));
  g_answerSock = sv[1];
  g_seen.clear();
  PostMessageA(page, WM_KEYDOWN, 1, 0);
  PostMessageA(page, WM_LBUTTONDOWN, 0, 0);
  PostMessageA(page, WM_MOUSEWHEEL, 0, 0);
  PostMessageA(page, 1100, 0, 0);
  PostMessageA(page, WM_KEYDOWN, 2, 0);
  PostMessageA(page, kSendAnswer, 0, 0);
  char buf[kLineMax + 1];
  EXPECT_EQ(2, readlnNB(sv[0], buf, kLineMax));
  EXPECT_STREQ("OK", buf);
  const std::vector<std::pair<UINT, WPARAM>> expected{{1100u, 0u}, {static_cast<UINT>(WM_KEYDOWN), 2u}};
  EXPECT_EQ(expected, g_seen);
  // A silent peer: the pumping read is bounded too.
  EXPECT_EQ(-1, readlnNB(sv[0], buf, kLineMax, 50));
  ::close(sv[0]);
  ::close(sv[1]);
  DestroyWindow(page);
}

}  // namespace
