// The session manager stand-in, driven as the system drives it: TCP requests,
// the mailslot and window messages, each from outside its process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <machine_fixture.h>
#include <netinet/in.h>
#include <plat/ipc.h>
#include <poll.h>
#include <plat/user.h>
#include <plat/machine.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "torvane_standin.h"

namespace {

using namespace nimbra::test::torvane;

class TorvaneTest : public ::testing::Test {
 protected:
  nimbra::test::ScratchMachine machine_;
  nimbra::test::TempDir dir_;
};

// Each request word reads the answer configured for it; the request and the
// client's acknowledgement are recorded.
TEST_F(TorvaneTest, EveryRequestWordGetsItsConfiguredAnswer) {
  struct Word {
    const char* word;
    const char* names;  // the name lines the system sends after the word
  } words[] = {
      {"CONNECT_ENC", "PATH=/a\nSESSIONINFO=h:1:77\nPID=77\nLIMITPWD=3;5\nSECOPTION=FALSE;0;0;0;0;NULL;NULL;\n"},
      {"CONNECTDIRECT_ENC", "PATH=/a\nSESSIONINFO=h:1:77\nPID=77\nSECOPTION=x\n"},
      {"CONNECTPROXY_ENC", "PATH=/a\nSESSIONINFO=h:1:77\nPID=77\nSECOPTION=x\n"},
      {"CONNECTRESET_ENC", "PATH=/a\nSESSIONINFO=h:1:77\nPID=77\nSECOPTION=x\n"},
      {"CONNECT_ENC_2", "PATH=/a\nSESSIONINFO=h:1\nPID=77\nSECOPTION=x\n"},
      {"CONNECTDIRECT_ENC_2", "PATH=/a\nSESSIONINFO=h:1\nPID=77\nSECOPTION=x\n"},
      {"CONNECTPROXY_ENC_2", "PATH=/a\nSESSIONINFO=h:1\nPID=77\nSECOPTION=x\n"},
      {"CONNECTRESET_ENC_2", "PATH=/a\nSESSIONINFO=h:1\nPID=77\nSECOPTION=x\n"},
      {"FETCH_ENC", "SESSIONINFO=h:1:77\n"},
      {"CONNECT_ENC_ASYNC", "PATH=/a\nSESSIONINFO=h:1:77\nPID=77\nSECOPTION=x\n"},
      {"CONNECTDIRECT_ENC_ASYNC", "PATH=/a\nSESSIONINFO=h:1:77\nPID=77\nSECOPTION=x\n"},
      {"FETCH_ENC_ASYNC", "PATH=/a\nSESSIONINFO=h:1:77\nPID=77\nSECOPTION=x\n"},
      {"GET_SEQ_NUM_ASYNC", "SESSIONINFO=h:1:77\n"},
      {"SEARCH_ENC", "SESSIONINFO=h:1:77\n"},
      {"SETSESSIONINFO", "SESSIONINFO=h:1:77\nSUBJECT=cn=a\nISSUER=cn=b\nLOCATION=0\nENCPWD=00ff\nENCICCARDPWD=\n"},
      {"DELETE", "SESSIONINFO=h:1:77\n"},
      {"SHOWCERTMANAGER", ""},
      {"REQUESTRANDOM", "MODE=12\n"},
      {"TVNVISIBLE", ""},
      {"TVNINVISIBLE", "PID=77\n"},
      {"PROCESSDIE", "PID=77\n"},
      {"SENDMESSAGE", "MSG=1098\nPARAM=0\nCOPYDATA=NONE\n"},
  };
  fs::path answers = dir_.path() / "answers.txt";
  {
    std::ofstream out(answers);
    for (const auto& w : words) out << "[" << w.word << "]\nOK\nWORD=" << w.word << "\nENCRANDKEY=ff\n";
  }
  Torvane tvn(dir_.path(), {"--port", "0", "--answers", answers.string()});
  ASSERT_GT(tvn.port(), 0);
  for (const auto& w : words) {
    SCOPED_TRACE(w.word);
    std::string request = std::string(w.word) + "\n" + w.names;
    auto lines = tvn.Exchange(request);
    EXPECT_EQ(lines, (std::vector<std::string>{"OK", std::string("WORD=") + w.word, "ENCRANDKEY=ff"}));
    auto e = tvn.WaitFor({{"channel", "tcp"}, {"word", w.word}});
    ASSERT_TRUE(e.has_value());
    // Password values never reach the record.
    std::string recorded = request;
    for (const char* secret : {"LIMITPWD=3;5", "ENCPWD=00ff"})
      if (auto at = recorded.find(secret); at != std::string::npos)
        recorded.replace(at, strlen(secret), std::string(secret, strchr(secret, '=') + 1) + "***");
    EXPECT_EQ(e->at("request"), recorded);
    EXPECT_TRUE(tvn.WaitFor({{"channel", "ack"}, {"word", w.word}, {"ack", "OK"}}).has_value());
  }
}

TEST_F(TorvaneTest, TheRecordIsTheUsersAloneAndHoldsNoPassword) {
  Torvane tvn(dir_.path(), {"--port", "0"});
  ASSERT_GT(tvn.port(), 0);
  tvn.Exchange("SETSESSIONINFO\nSESSIONINFO=h:1:7\nENCPWD=c0ffee\nPassword=hunter2\nENCICCARDPWD=\n", "OK\n");
  auto e = tvn.WaitFor({{"channel", "tcp"}, {"word", "SETSESSIONINFO"}});
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->at("request"), "SETSESSIONINFO\nSESSIONINFO=h:1:7\nENCPWD=***\nPassword=***\nENCICCARDPWD=\n");
  struct stat st;
  ASSERT_EQ(stat((dir_.path() / "record.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A client that trickles its request one byte at a time holds up nobody: a
// real client beside it is answered at once, well within its time-out.
TEST_F(TorvaneTest, ASlowClientBesideARealOne) {
  Torvane tvn(dir_.path(), {"--port", "0"});
  ASSERT_GT(tvn.port(), 0);
  int slow = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(tvn.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(slow, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    // A byte every second, within the per-line pause the stand-in allows.
    const char text[] = "CONNECT_ENC\nPATH=/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
    for (size_t i = 0; i < sizeof text - 1 && !done; ++i) {
      if (send(slow, text + i, 1, MSG_NOSIGNAL) != 1) break;
      pollfd p{slow, POLLIN, 0};
      if (poll(&p, 1, 1000) > 0) break;  // closed by the stand-in
    }
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(tvn.Exchange("DELETE\nSESSIONINFO=h:1:2\n", "OK\n"), (std::vector<std::string>{"OK"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  done = true;
  trickle.join();
  close(slow);
}

TEST_F(TorvaneTest, DefaultAnswersRefusalsAndAbruptClients) {
  Torvane tvn(dir_.path(), {"--port", "0"});
  ASSERT_GT(tvn.port(), 0);
  auto lines = tvn.Exchange("REQUESTRANDOM\nMODE=12\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "OK");
  EXPECT_EQ(lines[1].rfind("RANDOM=", 0), 0u);
  EXPECT_LE(lines[1].size() - 7, 39u);
  EXPECT_EQ(tvn.Exchange("NO_SUCH_WORD\nA=1\n", nullptr), (std::vector<std::string>{"ERROR", "-1"}));
  lines = tvn.Exchange("CONNECT_ENC\nPATH=/\nSESSIONINFO=h\nPID=1\nSECOPTION=x\n");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "OK");
  EXPECT_EQ(lines.back().rfind("ENCRANDKEY", 0), 0u);
  // A client that sends half a request and leaves does not stop the stand-in.
  tvn.Exchange("CONNECT_ENC\nPATH=/", nullptr);
  EXPECT_EQ(tvn.Exchange("DELETE\nSESSIONINFO=h:1:2\n"), (std::vector<std::string>{"OK"}));
}

TEST_F(TorvaneTest, ProcessDieThroughTheMailslotAndThroughTcp) {
  Torvane tvn(dir_.path(), {"--port", "0"});
  ASSERT_GT(tvn.port(), 0);
  // As the web security API writes it: the text and its terminating zero in one write.
  HANDLE slot = PlatIpcOpenMailslot("\\\\.\\mailslot\\MAILSLOT_TARVOKWEB");
  ASSERT_NE(slot, INVALID_HANDLE_VALUE);
  const char text[] = "PROCESSDIE\nPID=4242:NO_PROCCHECK\n";
  DWORD put = 0;
  ASSERT_TRUE(PlatIpcWrite(slot, text, sizeof text, &put));
  EXPECT_EQ(put, sizeof text);
  CloseHandle(slot);
  EXPECT_TRUE(tvn.WaitFor({{"channel", "processdie"}, {"pid", "4242"}, {"noproccheck", "1"}, {"via", "mailslot"}}));

  EXPECT_EQ(tvn.Exchange("PROCESSDIE\nPID=99\n"), (std::vector<std::string>{"OK"}));
  EXPECT_TRUE(tvn.WaitFor({{"channel", "processdie"}, {"pid", "99"}, {"noproccheck", "0"}, {"via", "tcp"}}));
}

TEST_F(TorvaneTest, WindowMessagesAndCopyDataArriveWithTheirKinds) {
  Torvane tvn(dir_.path(), {"--port", "0"});
  ASSERT_GT(tvn.port(), 0);
  HANDLE w = PlatIpcFindWindowA("Torvane", "Torvane");
  ASSERT_NE(w, HANDLE(0));
  struct Msg {
    UINT msg;
    WPARAM wparam;
  } msgs[] = {{1094, 1042}, {1097, WPARAM(-1)}, {1098, 0}, {1099, 0}};
  for (const auto& m : msgs) {
    SCOPED_TRACE(m.msg);
    DWORD_PTR r = 0;
    EXPECT_NE(PlatIpcSendMessageTimeoutA(w, m.msg, m.wparam, 0, SMTO_NORMAL, 500, &r), 0);
    EXPECT_TRUE(tvn.WaitFor({{"channel", "window"},
                             {"msg", std::to_string(m.msg)},
                             {"wparam", std::to_string(int64_t(m.wparam))},
                             {"via", "window"}}));
  }
  for (int kind : {2, 4, 16, 32, 64, 128}) {
    SCOPED_TRACE(kind);
    std::string data = kind == 128 ? "TRUE" : "data-" + std::to_string(kind);
    COPYDATASTRUCT cds{ULONG_PTR(kind), DWORD(data.size() + 1), data.data()};
    DWORD_PTR r = 0;
    EXPECT_NE(PlatIpcSendMessageTimeoutA(w, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_NORMAL, 500, &r), 0);
    EXPECT_TRUE(tvn.WaitFor({{"channel", "copydata"},
                             {"kind", std::to_string(kind)},
                             {"data", data + std::string(1, '\0')},
                             {"via", "window"}}));
  }
  CloseHandle(w);

  // The same messages through SENDMESSAGE, for a caller below high integrity.
  EXPECT_EQ(tvn.Exchange("SENDMESSAGE\nMSG=74\nPARAM=0\nCOPYDATA=16$3$abc\n"), (std::vector<std::string>{"OK"}));
  EXPECT_TRUE(tvn.WaitFor({{"channel", "copydata"}, {"kind", "16"}, {"data", "abc"}, {"via", "tcp"}}));
  EXPECT_TRUE(tvn.WaitFor({{"channel", "sendmessage"}, {"msg", "74"}, {"length", "3"}}));
  EXPECT_EQ(tvn.Exchange("SENDMESSAGE\nMSG=1094\nPARAM=1033\nCOPYDATA=NONE\n"), (std::vector<std::string>{"OK"}));
  EXPECT_TRUE(tvn.WaitFor({{"channel", "window"}, {"msg", "1094"}, {"wparam", "1033"}, {"via", "tcp"}}));
}

TEST_F(TorvaneTest, PortComesFromTorvaneCfgAndOneInstanceRuns) {
  // The port goes into the configuration file; another process may take a
  // port that was free when picked, so a stand-in that cannot listen (exit 4)
  // is tried again on a new one.
  std::unique_ptr<Torvane> tvn;
  int port = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    port = nimbra::test::PickFreePort();
    ASSERT_GT(port, 0);
    machine_.PutFile(plat::ProfilePath() + "\\AppData\\LocalLow\\Brenmoor\\TarvokWeb\\ActiveX\\conf\\Torvane.cfg",
                     "LogLevel   3\nTVNPort\t" + std::to_string(port) + "\nLang 1\n");
    tvn = std::make_unique<Torvane>(dir_.path(), std::vector<std::string>{});
    if (tvn->port() != 0) break;
    ASSERT_EQ(tvn->ExitCode(), 4);  // only a lost port race is tried again
    tvn.reset();
  }
  ASSERT_TRUE(tvn);
  ASSERT_EQ(tvn->port(), port);
  EXPECT_EQ(tvn->Exchange("TVNVISIBLE\n", nullptr), (std::vector<std::string>{"OK"}));

  nimbra::test::TempDir other;
  Torvane second(other.path(), {"--port", "0"}, /*wait=*/false);
  EXPECT_EQ(second.ExitCode(), 3);
}

// Its own port 3303 (no configuration file) is the host port the machine
// serves it on, as for the product's processes.
TEST_F(TorvaneTest, TheFixedPortIsTheOneTheMachineServesItOn) {
  std::unique_ptr<Torvane> tvn;
  int port = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    port = nimbra::test::PickFreePort();
    ASSERT_GT(port, 0);
    machine_.config().loopback_ports[3303] = port;
    machine_.Apply();
    tvn = std::make_unique<Torvane>(dir_.path(), std::vector<std::string>{});
    if (tvn->port() != 0) break;
    ASSERT_EQ(tvn->ExitCode(), 4);  // only a lost port race is tried again
    tvn.reset();
  }
  ASSERT_TRUE(tvn);
  EXPECT_EQ(tvn->port(), port);
  EXPECT_EQ(tvn->Exchange("TVNVISIBLE\n", nullptr), (std::vector<std::string>{"OK"}));
}

}  // namespace

// The window calls of the window system reach the stand-in in its own process,
// as the web security libraries call them.
TEST_F(TorvaneTest, WindowSystemCallsReachTheStandInsWindow) {
  Torvane tvn(dir_.path(), {"--port", "0"});
  ASSERT_GT(tvn.port(), 0);
  HWND w = FindWindowA("Torvane", "Torvane");
  ASSERT_NE(w, HWND(0));
  EXPECT_EQ(FindWindowA("torvane", nullptr), w);  // the same handle each time
  EXPECT_TRUE(IsWindow(w));
  std::string data = "SESSIONINFO=host:443";
  COPYDATASTRUCT cds{ULONG_PTR(16), DWORD(data.size()), data.data()};
  SendMessageA(w, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds));
  EXPECT_TRUE(tvn.WaitFor({{"channel", "copydata"}, {"kind", "16"}, {"data", data}, {"via", "window"}}));
  DWORD_PTR r = 0;
  EXPECT_NE(SendMessageTimeoutA(w, 1098, 0, 0, SMTO_NORMAL, 2000, &r), 0);
  EXPECT_TRUE(tvn.WaitFor({{"channel", "window"}, {"msg", "1098"}, {"via", "window"}}));
  EXPECT_TRUE(PostMessageA(w, 1094, 1042, 0));
  EXPECT_TRUE(tvn.WaitFor({{"channel", "window"}, {"msg", "1094"}, {"wparam", "1042"}, {"via", "window"}}));
  EXPECT_FALSE(PostMessageA(w, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds)));  // refused, as on Windows
  EXPECT_EQ(FindWindowA("NoSuchClass", nullptr), HWND(0));
}
