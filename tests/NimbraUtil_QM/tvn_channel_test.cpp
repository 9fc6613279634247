// The session manager's channel: the window path against the stand-in as a
// second process, the TCP exchange against a fake peer on a free port, the
// connect retries on the channel's clock seam, and threads racing the mutex.
#include <NimbraUtil_QM.h>
#include <gtest/gtest.h>
#include <plat/ipc.h>
#include <plat/system.h>
#include <plat/user.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "machine_fixture.h"
#include "torvane_standin.h"
#include "session/tvn_channel.h"

namespace {

namespace fs = std::filesystem;
using nimbra::test::MachineSpec;
using nimbra::test::ScratchMachine;
using nimbra::test::torvane::Torvane;

MachineSpec Spec(DWORD integrity) {
  MachineSpec s;
  s.integrity = integrity;
  return s;
}

// Counts the channel's pauses instead of sleeping; a hook may act on them.
class ClockSeam {
 public:
  explicit ClockSeam(std::function<void(int)> onPause = {}) : on_(std::move(onPause)) {
    util::tvn::SetSleepForTests([this](DWORD ms) {
      EXPECT_EQ(ms, 500u);
      int n = ++pauses_;
      if (on_) on_(n);
    });
  }
  ~ClockSeam() { util::tvn::SetSleepForTests(nullptr); }
  int pauses() const { return pauses_; }

 private:
  std::function<void(int)> on_;
  std::atomic<int> pauses_{0};
};

// A peer on a free loopback port: takes one connection, reads the request
// (four lines), answers, and reads what the client sends after (until it closes).
class FakePeer {
 public:
  explicit FakePeer(std::string reply, bool listen = true) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (listen) Listen();
  }
  ~FakePeer() {
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  void Listen() {
    ::listen(fd_, 4);
    thread_ = std::thread([this] {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string in;
      char ch;
      int lines = 0;
      while (lines < 4 && recv(c, &ch, 1, 0) == 1) {
        in += ch;
        lines += ch == '\n';
      }
      request_ = in;
      (void)!send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      shutdown(c, SHUT_WR);
      std::string after;
      char buf[64];
      ssize_t n;
      while ((n = recv(c, buf, sizeof buf, 0)) > 0) after.append(buf, size_t(n));
      after_ = after;
      close(c);
    });
  }
  uint16_t port() const { return port_; }
  std::string request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }
  std::string after() {
    if (thread_.joinable()) thread_.join();
    return after_;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string reply_, request_, after_;
  std::thread thread_;
};

TEST(TvnRequest, CopyDataAndRequestTexts) {
  char abc[] = "abc";
  COPYDATASTRUCT cds{16, 3, abc};
  EXPECT_EQ(util::tvn::SendMessageRequest(74, 0, &cds), "SENDMESSAGE\nMSG=74\nPARAM=0\nCOPYDATA=16$3$abc\n");
  EXPECT_EQ(util::tvn::SendMessageRequest(1098, -1, nullptr), "SENDMESSAGE\nMSG=1098\nPARAM=-1\nCOPYDATA=NONE\n");
  // The text ends at its first zero byte; cbData is sent as given.
  char zero[] = "ab\0cd";
  COPYDATASTRUCT z{4, 6, zero};
  EXPECT_EQ(util::tvn::CopyDataText(&z), "4$6$ab");
  std::string big(5000, 'x');
  COPYDATASTRUCT b{2, DWORD(big.size()), big.data()};
  EXPECT_EQ(util::tvn::CopyDataText(&b).size(), 1023u);
}

TEST(TvnReply, ReplyLinesGiveTheResult) {
  struct Row {
    const char* name;
    std::string reply;
    int rc;
    const char* after;  // what the client sends after the reply
  } rows[] = {
      {"OK", "OK\n", 0, ""},
      {"OK with more", "OKAY then\n", 0, ""},
      {"a number", "ERROR\n 12 \r\n", 12, "OK\n"},
      {"a negative number", "NO\n-7\n", -7, "OK\n"},
      {"no number", "NO\nabc\n", 0, "OK\n"},
      // A reply the session manager's close cut is no reply: never a code of 0.
      {"no second line", "NO\n", -905, ""},
      {"a second line the close cut", "NO\n-7", -905, ""},
      {"OK the close cut", "OK", -905, ""},
      {"a first line of 2,000 characters", "OK" + std::string(1998, 'x') + "\n", -905, ""},
      {"empty first line", "\n", -905, ""},
      {"one character", "X\n", -905, ""},
      {"one byte and closed", "X", -905, ""},
      {"nothing", "", -905, ""},
  };
  ScratchMachine m;  // no window, no program: nothing to start
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakePeer peer(row.reply);
    std::string request = "SENDMESSAGE\nMSG=1098\nPARAM=0\nCOPYDATA=NONE\n";
    EXPECT_EQ(util::tvn::SocketConnect("127.0.0.1", peer.port(), request), row.rc);
    EXPECT_EQ(peer.request(), request);
    EXPECT_EQ(peer.after(), row.after);
  }
}

TEST(TvnConnect, NoWindowAndNoProgramFailsAtOnce) {
  ScratchMachine m;
  ClockSeam clock;
  FakePeer closed("", /*listen=*/false);
  EXPECT_EQ(util::tvn::SocketConnect("127.0.0.1", closed.port(), "X\n"), -904);
  EXPECT_EQ(clock.pauses(), 0);
}

// A window of the session manager's class and title in this process.
struct TorvaneWindow {
  TorvaneWindow() {
    WNDCLASSA wc{};
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "Torvane";
    RegisterClassA(&wc);
    w = CreateWindowExA(0, "Torvane", "Torvane", WS_POPUP, 0, 0, 10, 10, 0, 0, 0, nullptr);
  }
  ~TorvaneWindow() { DestroyWindow(w); }
  HWND w;
};

TEST(TvnConnect, WindowPresentRetries120TimesThenGivesUp) {
  ScratchMachine m;
  TorvaneWindow win;
  ASSERT_NE(win.w, HWND(0));
  ClockSeam clock;
  FakePeer closed("", false);
  EXPECT_EQ(util::tvn::SocketConnect("127.0.0.1", closed.port(), "X\n"), -904);
  EXPECT_EQ(clock.pauses(), 120);
}

TEST(TvnConnect, APeerThatStartsListeningDuringTheRetries) {
  ScratchMachine m;
  TorvaneWindow win;
  FakePeer peer("OK\n", false);
  ClockSeam clock([&](int n) {
    if (n == 3) peer.Listen();
  });
  EXPECT_EQ(util::tvn::SocketConnect("127.0.0.1", peer.port(), "SENDMESSAGE\nMSG=1\nPARAM=0\nCOPYDATA=NONE\n"), 0);
  EXPECT_EQ(clock.pauses(), 3);
}

// Threads hold the connect mutex for a whole retry sequence: the pauses of one
// thread never interleave with another's.
TEST(TvnConnect, ThreadsTakeTurnsForTheirRetries) {
  ScratchMachine m;
  TorvaneWindow win;
  std::mutex mu;
  std::vector<std::thread::id> order;
  ClockSeam clock([&](int) {
    std::lock_guard<std::mutex> lock(mu);
    order.push_back(std::this_thread::get_id());
  });
  FakePeer closed("", false);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] { EXPECT_EQ(util::tvn::SocketConnect("127.0.0.1", closed.port(), "X\n"), -904); });
  for (auto& t : threads) t.join();
  ASSERT_EQ(order.size(), 360u);
  int switches = 0;
  for (size_t i = 1; i < order.size(); ++i) switches += order[i] != order[i - 1];
  EXPECT_EQ(switches, 2);
}

class WindowPath : public ::testing::Test {
 protected:
  ScratchMachine m{Spec(plat::kIntegrityHigh)};  // high integrity: the window path
  nimbra::test::TempDir dir;
};

TEST_F(WindowPath, MessagesPassFilteredAndShaped) {
  Torvane tvn(dir.path(), {"--port", "0"});
  ASSERT_GT(tvn.port(), 0);
  EXPECT_EQ(ZRQV_SendMsgToTVN(1000, 1, nullptr), 0);  // not a channel message: dropped
  EXPECT_EQ(ZRQV_SendMsgToTVN(TORVANE_MSG_LANGUAGE, 1042, nullptr), 0);
  EXPECT_EQ(ZRQV_SendMsgToTVN(TORVANE_MSG_SKS_OPTION, -1, nullptr), 0);
  EXPECT_EQ(ZRQV_SendMsgToTVN(TORVANE_MSG_PROMPT_BEGIN, 5, nullptr), 0);
  char abc[] = "abc";
  COPYDATASTRUCT cds{TORVANE_DATA_MPHONE, 3, abc};
  EXPECT_EQ(ZRQV_SendMsgToTVN(TORVANE_MSG_COPYDATA, 9, &cds), 0);
  EXPECT_EQ(ZRQV_SendMsgToTVN(TORVANE_MSG_PROMPT_END, 0, nullptr), 0);
  ASSERT_TRUE(tvn.WaitFor({{"channel", "window"}, {"msg", "1099"}, {"via", "window"}}));
  std::vector<std::string> seen;
  for (auto& e : tvn.Events()) {
    if (e["channel"] == "window") seen.push_back(e["msg"] + "/" + e["wparam"]);
    if (e["channel"] == "copydata") seen.push_back("copy " + e["kind"] + "/" + e["data"]);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1094/1042", "1097/-1", "1098/0", "copy 16/abc", "1099/0"}));
}

TEST_F(WindowPath, PhoneDataGoesToTheSessionManagerNotTheTable) {
  Torvane tvn(dir.path(), {"--port", "0"});
  ASSERT_GT(tvn.port(), 0);
  std::string mphone = "MPHONE:abc", mobisign = "MOBISIGN:xyz";
  EXPECT_EQ(SetSessionUserData("host:443", mphone.data(), 0), 0);
  EXPECT_EQ(SetSessionUserData("host:443", mobisign.data(), 0), 0);
  EXPECT_TRUE(tvn.WaitFor({{"channel", "copydata"}, {"kind", "16"}, {"data", "abc"}}));
  EXPECT_TRUE(tvn.WaitFor({{"channel", "copydata"}, {"kind", "32"}, {"data", "xyz"}}));
  char out[64];
  EXPECT_EQ(GetSessionUserData("host:443", out, sizeof out), -1);
  std::string lower = "mphone:abc";  // the prefix counts case: plain data
  EXPECT_EQ(SetSessionUserData("host:443", lower.data(), 0), 0);
  EXPECT_EQ(GetSessionUserData("host:443", out, sizeof out), 0);
  ClearSessionUserData(nullptr);
}

TEST_F(WindowPath, NoWindowAndNoProgramSendsNothing) {
  ClockSeam clock;
  EXPECT_EQ(ZRQV_SendMsgToTVN(TORVANE_MSG_PROMPT_BEGIN, 0, nullptr), 0);
  EXPECT_EQ(clock.pauses(), 0);
}

// The stand-in copied as Torvane.exe into the ActiveX folder is started when
// its window is missing, and the message reaches it.
TEST_F(WindowPath, StartsTheSessionManagerFromTheActiveXFolder) {
  fs::path exe = m.Host("C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\Torvane.exe");
  fs::create_directories(exe.parent_path());
  fs::copy_file(nimbra::test::BuildBinDir() / "Torvane", exe);
  // Its port comes from its configuration: a free one, not 3303.
  m.PutFile("C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\conf\\Torvane.cfg",
            "TVNPort " + std::to_string(nimbra::test::PickFreePort()) + "\n");
  // The start-up pause waits until the new window is published on the bus.
  fs::path windows = m.root() / "ipc" / "windows";
  ASSERT_EQ(FindWindowA("Torvane", "Torvane"), HWND(0));  // none yet; the look lays out the bus folder
  ASSERT_TRUE(fs::is_directory(windows));
  nimbra::test::torvane::FolderWatch watch(windows);
  ClockSeam clock([&](int) { watch.WaitFor([] { return FindWindowA("Torvane", "Torvane") != 0; }, -1); });
  EXPECT_EQ(ZRQV_SendMsgToTVN(TORVANE_MSG_PROMPT_BEGIN, 0, nullptr), 0);
  EXPECT_EQ(clock.pauses(), 1);
  EXPECT_NE(FindWindowA("Torvane", "Torvane"), HWND(0));
  // The started stand-in is this process's child: stopped by its id.
  DWORD pid = 0;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32 e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Process32First(snap, &e); ok; ok = Process32Next(snap, &e))
    if (e.th32ParentProcessID == DWORD(getpid()) && std::string(e.szExeFile) == "Torvane.exe") pid = e.th32ProcessID;
  CloseHandle(snap);
  ASSERT_GT(pid, 0u);
  kill(pid_t(pid), SIGTERM);
}

}  // namespace
