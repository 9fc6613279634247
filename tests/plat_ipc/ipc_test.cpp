// Mailslots and the window-message bus between two processes.
#include <gtest/gtest.h>
#include <child_process.h>
#include <machine_fixture.h>
#include <plat/ipc.h>
#include <plat/hostio.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <latch>
#include <mutex>
#include <thread>

#include "peer_process.h"

namespace {

// Opens a latch a window's handler waits on, also when an assertion leaves
// early, so the window's thread can end.
struct ReleaseOnExit {
  std::latch& latch;
  ~ReleaseOnExit() {
    if (!latch.try_wait()) latch.count_down();
  }
};

class IpcTest : public ::testing::Test {
 protected:
  nimbra::test::ScratchMachine machine_;
};

TEST_F(IpcTest, MailslotCarriesOneMessagePerWriteFromAnotherProcess) {
  HANDLE slot = CreateMailslotA("\\\\.\\mailslot\\MAILSLOT_TARVOKWEB", 0, 2000, nullptr);
  ASSERT_NE(slot, INVALID_HANDLE_VALUE);
  EXPECT_EQ(CreateMailslotA("\\\\.\\MailSlot\\mailslot_tarvokweb", 0, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));

  // Another process, another spelling of the name.
  ASSERT_EQ(peer::Run({"write", "//./mailslot/Mailslot_TarvokWeb", "PROCESSDIE\nPID=12:NO_PROCCHECK\n"}).exit_code, 0);
  ASSERT_EQ(peer::Run({"write", "\\\\.\\mailslot\\MAILSLOT_TARVOKWEB", "second"}).exit_code, 0);
  DWORD next = 0, count = 0;
  ASSERT_TRUE(GetMailslotInfo(slot, nullptr, &next, &count, nullptr));
  EXPECT_EQ(next, 32u);
  EXPECT_EQ(count, 1u);

  char small[8];
  DWORD got = 0;
  EXPECT_FALSE(PlatIpcRead(slot, small, sizeof small, &got));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  char buf[64];
  ASSERT_TRUE(PlatIpcRead(slot, buf, sizeof buf, &got));
  EXPECT_EQ(std::string(buf, got), std::string("PROCESSDIE\nPID=12:NO_PROCCHECK\n\0", 32));  // the zero byte too
  ASSERT_TRUE(PlatIpcRead(slot, buf, sizeof buf, &got));
  EXPECT_EQ(std::string(buf, got), std::string("second\0", 7));

  ASSERT_TRUE(SetMailslotInfo(slot, 50));
  EXPECT_FALSE(PlatIpcRead(slot, buf, sizeof buf, &got));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SEM_TIMEOUT));
  ASSERT_TRUE(GetMailslotInfo(slot, nullptr, &next, nullptr, nullptr));
  EXPECT_EQ(next, MAILSLOT_NO_MESSAGE);

  CloseHandle(slot);
  EXPECT_EQ(peer::Run({"write", "\\\\.\\mailslot\\MAILSLOT_TARVOKWEB", "late"}).exit_code, 2);
  EXPECT_EQ(PlatIpcOpenMailslot("\\\\.\\mailslot\\MAILSLOT_TARVOKWEB"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  // The name is free again.
  slot = CreateMailslotA("\\\\.\\mailslot\\MAILSLOT_TARVOKWEB", 0, 0, nullptr);
  EXPECT_NE(slot, INVALID_HANDLE_VALUE);
  CloseHandle(slot);
  EXPECT_FALSE(PlatIpcIsMailslotName("C:\\mailslot\\x"));
  EXPECT_EQ(CreateMailslotA("\\\\.\\mailslot\\", 0, 0, nullptr), INVALID_HANDLE_VALUE);
}

TEST_F(IpcTest, LongMailslotNamesThatDifferLateStayApart) {
  const std::string stem = "\\\\.\\mailslot\\" + std::string(120, 'n');
  const std::string a = stem + "_A", b = stem + "_B";
  HANDLE sa = CreateMailslotA(a.c_str(), 0, 0, nullptr);
  ASSERT_NE(sa, INVALID_HANDLE_VALUE);
  HANDLE sb = CreateMailslotA(b.c_str(), 0, 0, nullptr);
  ASSERT_NE(sb, INVALID_HANDLE_VALUE) << GetLastError();
  // Letter case still does not matter for a long name.
  ASSERT_EQ(peer::Run({"write", stem + "_b", "to b"}).exit_code, 0);
  char buf[16];
  DWORD got = 0;
  EXPECT_FALSE(PlatIpcRead(sa, buf, sizeof buf, &got));
  ASSERT_TRUE(PlatIpcRead(sb, buf, sizeof buf, &got));
  EXPECT_EQ(std::string(buf, got), std::string("to b\0", 5));
  CloseHandle(sa);
  CloseHandle(sb);
}

struct Recorder {
  std::mutex mu;
  std::vector<plat::ipc::WindowMessage> got;
  LRESULT Handle(const plat::ipc::WindowMessage& m) {
    std::lock_guard<std::mutex> l(mu);
    got.push_back(m);
    return LRESULT(m.msg) * 10 + LRESULT(m.wparam);
  }
};

TEST_F(IpcTest, WindowMessagesAndCopyDataArriveFromAnotherProcess) {
  Recorder rec;
  auto win = plat::ipc::PublishedWindow::Publish("Torvane", "Torvane",
                                                 [&](const plat::ipc::WindowMessage& m) { return rec.Handle(m); });
  ASSERT_NE(win, nullptr);
  auto r = peer::Run({"send", "torvane", "TORVANE", "1094", "1042"});
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "11982\n");
  r = peer::Run({"send", "Torvane", "Torvane", "74", "0", "16", "abc"});
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(peer::Run({"send", "Torvane", "Other", "1098", "0"}).exit_code, 2);

  std::lock_guard<std::mutex> l(rec.mu);
  ASSERT_EQ(rec.got.size(), 2u);
  EXPECT_EQ(rec.got[0].msg, 1094u);
  EXPECT_EQ(rec.got[0].wparam, WPARAM(1042));
  EXPECT_FALSE(rec.got[0].copydata);
  EXPECT_EQ(rec.got[1].msg, UINT(WM_COPYDATA));
  EXPECT_TRUE(rec.got[1].copydata);
  EXPECT_EQ(rec.got[1].kind, 16u);
  EXPECT_EQ(std::string(rec.got[1].data.begin(), rec.got[1].data.end()), std::string("abc\0", 4));
  EXPECT_NE(rec.got[1].sender_pid, DWORD(getpid()));
}

TEST_F(IpcTest, ASlowWindowTimesOutAndAWithdrawnOneIsGone) {
  // The window answers only once the test has seen the time-out; the release
  // also runs when an assertion leaves early, so the window's thread can end.
  std::latch answered_late{1};
  auto slow = plat::ipc::PublishedWindow::Publish("Slow", "Slow", [&](const plat::ipc::WindowMessage&) -> LRESULT {
    answered_late.wait();
    return 1;
  });
  ASSERT_NE(slow, nullptr);
  ReleaseOnExit release{answered_late};
  auto w = plat::ipc::FindWindow("slow", nullptr);
  ASSERT_TRUE(w.has_value());
  LRESULT res = 0;
  EXPECT_FALSE(plat::ipc::SendMessageTo(*w, 1099, 0, 0, nullptr, 100, &res));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_TIMEOUT));
  answered_late.count_down();
  slow.reset();  // withdrawn: no longer found, and a held reference fails
  EXPECT_FALSE(plat::ipc::FindWindow("Slow", "Slow").has_value());
  EXPECT_FALSE(plat::ipc::SendMessageTo(*w, 1099, 0, 0, nullptr, 100, &res));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
}

TEST_F(IpcTest, AProcessThatDiesLeavesNoWindowBehind) {
  auto ghost = peer::Start({"publish", "Ghost", "Ghost"});
  ASSERT_TRUE(ghost->started());
  std::string line;
  ASSERT_TRUE(ghost->NextLine(&line));
  ASSERT_EQ(line, "ready");
  HANDLE h = PlatIpcFindWindowA("Ghost", "Ghost");
  ASSERT_NE(h, HANDLE(0));
  DWORD_PTR answer = 0;
  EXPECT_NE(PlatIpcSendMessageTimeoutA(h, 1098, 0, 0, SMTO_NORMAL, 500, &answer), 0);
  EXPECT_EQ(answer, 7u);
  kill(ghost->pid(), SIGKILL);  // no chance to withdraw
  ghost->Wait();
  EXPECT_EQ(PlatIpcSendMessageTimeoutA(h, 1098, 0, 0, SMTO_NORMAL, 500, &answer), 0);
  CloseHandle(h);
  EXPECT_EQ(PlatIpcFindWindowA("Ghost", "Ghost"), HANDLE(0));
}

}  // namespace

namespace {

std::filesystem::path WindowsDir(const nimbra::test::ScratchMachine& m) { return m.root() / "ipc" / "windows"; }

// A raw client of a published window's socket.
int Connect(const std::filesystem::path& sock) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string s = sock.string();
  if (s.size() >= sizeof a.sun_path) return -1;
  memcpy(a.sun_path, s.data(), s.size());
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// True when the server closed the connection within ms.
bool ClosedWithin(int fd, int ms) {
  if (!plat::WaitReadable(fd, ms)) return false;
  char c;
  return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

}  // namespace

// A window's process id is the one the kernel gives its socket: an entry whose
// name claims another process, or that others could have written, is not believed.
TEST_F(IpcTest, ForgedBusEntriesAreNotBelieved) {
  auto real = plat::ipc::PublishedWindow::Publish("Torvane", "Torvane", [](const plat::ipc::WindowMessage&) { return LRESULT(1); });
  ASSERT_NE(real, nullptr);
  auto found = plat::ipc::FindWindow("Torvane", "Torvane");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->pid, DWORD(getpid()));
  auto forger = peer::Start({"publish", "Decoy", "Decoy"});
  std::string ready;
  ASSERT_TRUE(forger->NextLine(&ready));  // printed once the window is published
  auto decoy = plat::ipc::FindWindow("Decoy", "Decoy");
  ASSERT_TRUE(decoy.has_value());
  std::filesystem::path dir = WindowsDir(machine_);
  std::string claim = "pid=" + std::to_string(getpid()) + "\nclass=Torvane\ntitle=Torvane\n";
  // The forger's own socket behind an entry that claims our process id.
  for (const char* id : {"0-forged", "0-open", "0-theirs"}) {
    std::ofstream(dir / (std::string(id) + ".win")) << claim;
    std::filesystem::create_symlink(dir / (decoy->id + ".sock"), dir / (std::string(id) + ".sock"));
  }
  chmod((dir / "0-open.win").c_str(), 0666);
  passwd* other = getpwnam("nobody");
  bool as_root = geteuid() == 0 && other;
  if (as_root) {
    ASSERT_EQ(chown((dir / "0-theirs.win").c_str(), other->pw_uid, other->pw_gid), 0);
  }

  for (const auto& w : plat::ipc::ListWindows()) {
    SCOPED_TRACE(w.id);
    if (w.pid == DWORD(getpid())) {
      EXPECT_EQ(w.id, found->id);
    }
    EXPECT_NE(w.id, "0-open");
    EXPECT_FALSE(as_root && w.id == "0-theirs");
    EXPECT_NE(w.id, "0-forged");
  }
}

// A forger's entries name the real window's process, each behind a socket of
// the forger's own: every message for the session manager still reaches the
// real window, however the folder happens to list.
TEST_F(IpcTest, AForgerOnTheBusGetsNoneOfTheSessionManagersMessages) {
  std::atomic<int> reached{0};
  auto real = plat::ipc::PublishedWindow::Publish("Torvane", "Torvane", [&](const plat::ipc::WindowMessage& m) {
    if (m.copydata) ++reached;
    return LRESULT(1);
  });
  ASSERT_NE(real, nullptr);
  auto found = plat::ipc::FindWindow("Torvane", "Torvane");
  ASSERT_TRUE(found.has_value());
  auto forger = peer::Start({"forge", WindowsDir(machine_).string(), "Torvane", "Torvane", std::to_string(getpid()), "8"});
  std::string ready;
  ASSERT_TRUE(forger->NextLine(&ready));
  ASSERT_EQ(ready, "ready");

  for (const auto& w : plat::ipc::ListWindows()) {
    SCOPED_TRACE(w.id);
    EXPECT_EQ(w.id, found->id);
  }
  constexpr int kRounds = 10;
  for (int i = 0; i < kRounds; ++i) {
    auto w = plat::ipc::FindWindow("Torvane", "Torvane");
    ASSERT_TRUE(w.has_value());
    const char line[] = "SESSION 1";
    COPYDATASTRUCT cds{1, sizeof line, const_cast<char*>(line)};
    LRESULT r = 0;
    EXPECT_TRUE(plat::ipc::SendMessageTo(*w, WM_COPYDATA, 0, 0, &cds, 2000, &r)) << GetLastError();
    EXPECT_EQ(r, 1) << "round " << i << " answered by " << w->id;
  }
  EXPECT_EQ(reached.load(), kRounds);
}

// One slow client does not hold the window up for the others, and gets a
// deadline for its whole request; connections beyond the cap are closed at once.
TEST_F(IpcTest, SlowClientsHoldUpNobody) {
  auto win = plat::ipc::PublishedWindow::Publish("Busy", "Busy", [](const plat::ipc::WindowMessage&) { return LRESULT(5); });
  ASSERT_NE(win, nullptr);
  auto w = plat::ipc::FindWindow("Busy", "Busy");
  ASSERT_TRUE(w.has_value());
  std::filesystem::path sock = WindowsDir(machine_) / (w->id + ".sock");

  int stalled = Connect(sock);
  ASSERT_GE(stalled, 0);
  ASSERT_EQ(send(stalled, "\x10", 1, MSG_NOSIGNAL), 1);  // a length begun, never finished
  LRESULT r = 0;
  EXPECT_TRUE(plat::ipc::SendMessageTo(*w, 1099, 0, 0, nullptr, 1000, &r)) << GetLastError();
  EXPECT_EQ(r, 5);

  // A byte now and then does not stretch the deadline.
  int trickle = Connect(sock);
  ASSERT_GE(trickle, 0);
  bool cut = false;
  for (int i = 0; i < 20 && !cut; ++i) {
    if (send(trickle, "\x01", 1, MSG_NOSIGNAL) != 1) break;
    cut = ClosedWithin(trickle, 400);  // paces the trickle; the server's answer ends it
  }
  EXPECT_TRUE(cut);
  close(trickle);
  EXPECT_TRUE(ClosedWithin(stalled, 5000));
  close(stalled);

  // Many idle connections: the ones past the cap are closed long before any deadline.
  std::vector<int> idle;
  for (int i = 0; i < 64; ++i) idle.push_back(Connect(sock));
  auto closed_now = [&] {
    int n = 0;
    for (int fd : idle)
      if (fd >= 0 && ClosedWithin(fd, 0)) ++n;
    return n;
  };
  EXPECT_TRUE(nimbra::test::WaitUntil([&] { return closed_now() >= 16; }, std::chrono::milliseconds(1500)));
  int closed_early = closed_now();
  EXPECT_GE(closed_early, 16);
  for (int fd : idle) close(fd);
}

// A window withdrawn while its handler runs (a dialog that the message itself
// closes) still answers that message: the sender learns it arrived. A request
// that was only waiting is refused, as the window is gone.
TEST_F(IpcTest, AWindowWithdrawnWhileItsHandlerRunsStillAnswersThatMessage) {
  std::latch entered{1}, release{1};
  auto win = plat::ipc::PublishedWindow::Publish("Closing", "Closing", [&](const plat::ipc::WindowMessage&) -> LRESULT {
    entered.count_down();
    release.wait();
    return 7;
  });
  ASSERT_NE(win, nullptr);
  ReleaseOnExit release_on_exit{release};
  auto w = plat::ipc::FindWindow("Closing", "Closing");
  ASSERT_TRUE(w.has_value());
  // An idle connection, accepted before the message's: its end shows that
  // the withdrawal has reached the open connections.
  int idle = Connect(WindowsDir(machine_) / (w->id + ".sock"));
  ASSERT_GE(idle, 0);
  bool sent = false;
  LRESULT r = 0;
  std::thread sender([&] { sent = plat::ipc::SendMessageTo(*w, 1099, 0, 0, nullptr, 20000, &r); });
  entered.wait();
  std::thread withdraw([&] { win.reset(); });
  ClosedWithin(idle, 5000);  // or its own request deadline ends it: either way, answer now
  close(idle);
  release.count_down();
  withdraw.join();
  sender.join();
  EXPECT_TRUE(sent) << GetLastError();
  EXPECT_EQ(r, 7);
}
