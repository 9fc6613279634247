// The browser restart through a stand-in of the restart helper on its fixed
// port: the request, both exchange types with the user's choice, the browser
// version and the paths that are refused before anything is sent.
#include <gtest/gtest.h>

#include <NimbraCS_QM.h>
#include <OskelPKIX_QM.h>
#include <arpa/inet.h>
#include <machine_fixture.h>
#include <netinet/in.h>
#include <plat/module.h>
#include <plat/registry.h>
#include <plat/system.h>
#include <plat/test_operator.h>
#include <plat/user.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

// The program reports itself as the browser whose version the registry names.
// Written out rather than through the macro: the libraries carry their own
// block of this name, which AddressSanitizer would take for an ODR violation.
#if defined(__clang__)
#define RESTART_TEST_NO_ASAN __attribute__((no_sanitize("address")))
#else
#define RESTART_TEST_NO_ASAN
#endif
extern "C" __attribute__((visibility("default"))) RESTART_TEST_NO_ASAN const PlatModuleVersion plat_module_version = {
    PLAT_VERSION_MAGIC, {6, 0, 2900, 5512}, 0x0412, 949, "Microsoft Corporation", "Restart test",
    "Microsoft Internet Explorer", "", "", "", "", ""};

namespace {

// The helper's stand-in: one connection on 127.0.0.1:15151; reads the request
// up to its WARNING line, answers, and records what the client sends after.
class Helper {
 public:
  explicit Helper(std::string answer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(15151);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A port someone else holds must end the case at once: listen() on the
    // unbound socket would pick a random port and accept() would wait forever.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 2) != 0) {
      error = std::string("cannot listen on 127.0.0.1:15151: ") + std::strerror(errno);
      return;
    }
    thread_ = std::thread([this, answer] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char b;
      while (request.find("WARNING=") == std::string::npos || request.back() != '\n') {
        if (::recv(c, &b, 1, 0) <= 0) break;
        request.push_back(b);
      }
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      while (::recv(c, &b, 1, 0) > 0) acks.push_back(b);
      ::close(c);
    });
  }
  ~Helper() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  std::string request, acks, error;

 private:
  int fd_ = -1;
  std::thread thread_;
};

nimbra::test::MachineSpec MaySetSettings() {
  nimbra::test::MachineSpec s;
  s.integrity = 0x3000;
  return s;
}

class RestartBrowser : public ::testing::Test {
 protected:
  nimbra::test::ScratchMachine machine_{MaySetSettings()};
  plat::testop::Operator op_{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
  std::unique_ptr<QVSession> s_ = std::make_unique<QVSession>();

  void SetUp() override {
    memset(s_.get(), 0, sizeof *s_);
    ZRQV_SetLanguage(1033);
    SetBrowserVersion("9.0.8112.16421");
  }
  void SetBrowserVersion(const char* version) {
    HKEY key = 0;
    ASSERT_EQ(0, RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Internet Explorer", &key));
    ASSERT_EQ(0, RegSetValueExA(key, "Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(version), DWORD(strlen(version) + 1)));
    RegCloseKey(key);
  }
  std::string Request(const std::string& host, const char* warning) {
    return "RESTART_IE_NOMERGE\nPID=" + std::to_string(GetCurrentProcessId()) + "\nTID=" +
           std::to_string(GetCurrentThreadId()) + "\nHOSTNAME=" + host + "\nWARNING=" + warning + "\n";
  }
};

TEST_F(RestartBrowser, QueryWithoutTheUser) {
  struct Case {
    const char* path;
    const char* host;
    const char* answer;
    int result;
  } cases[] = {
      {"/index.html", "bank.example/index.html", "OK\nRESTART=TRUE\n", 1},
      {"login.jsp", "bank.example/login.jsp", "OK\nRESTART=FALSE\n", 0},
      {"\\dir\\a.htm", "bank.example\\dir\\a.htm", "OK\nRESTART=TRUE\n", 1},
      {"", "bank.example", "OK\nRESTART=TRUE\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Helper helper(c.answer);
    ASSERT_EQ("", helper.error);
    EXPECT_EQ(c.result, QV_RestartBrowser(s_.get(), "bank.example", c.path, 1, 0, 0, 0));
    helper.Join();
    EXPECT_EQ(Request(c.host, "NO"), helper.request);
    EXPECT_EQ("OK\n", helper.acks);
  }
  // The helper's refusal is stored as it came.
  Helper helper("NO\n-33\n");
  ASSERT_EQ("", helper.error);
  EXPECT_EQ(-1, QV_RestartBrowser(s_.get(), "bank.example", "/", 1, 0, 0, 0));
  EXPECT_EQ(-33, s_->nErrCode);
  EXPECT_STREQ("RestartWebBrowser Error", s_->szErrMsg);
}

TEST_F(RestartBrowser, UserConfirmsOrStops) {
  char question[1024] = {};
  ASSERT_GT(ZRQV_LoadString(1033, 0, 10226, 0, question, sizeof question), 0);
  for (auto [button, result, acks] : {std::tuple{IDYES, 1, "CONTINUE\nOK\n"}, std::tuple{IDNO, -3, "STOP\nOK\n"}}) {
    SCOPED_TRACE(button);
    op_.OnMessageBox(question, [b = button](plat::testop::Win& w) { w.Click(b); });
    Helper helper("OK\nRESTART=TRUE\nOK\n");
    ASSERT_EQ("", helper.error);
    EXPECT_EQ(result, QV_RestartBrowser(s_.get(), "bank.example", "/a", 1, 0, 0x01, 0));
    helper.Join();
    EXPECT_EQ(Request("bank.example/a", "YES"), helper.request);
    EXPECT_EQ(acks, helper.acks);
  }
  EXPECT_EQ(0, op_.HandlersLeft());
}

TEST_F(RestartBrowser, RefusedBeforeAnythingIsSent) {
  // No helper listens: each of these ends before a connection is tried.
  EXPECT_EQ(0, QV_RestartBrowser(s_.get(), "bank.example", "/", 0, 0, 0, 0));
  EXPECT_EQ(0, QV_RestartBrowser(s_.get(), "bank.example", "/", 2, 0, 0, 0));
  EXPECT_EQ(-1, QV_RestartBrowser(s_.get(), nullptr, "/", 1, 0, 0, 0));
  EXPECT_EQ(-851, s_->nErrCode);
  EXPECT_EQ(-1, QV_RestartBrowser(s_.get(), "bank\nWARNING=NO", "/", 1, 0, 0, 0));
  EXPECT_EQ(-851, s_->nErrCode);
  for (const char* path : {"/../etc", "../x", "a/./b", "/.", "..\\x", ".\\x", "a\\..\\b", "\\.", "/a\nPID=1"}) {
    s_->nErrCode = 0;
    EXPECT_EQ(-1, QV_RestartBrowser(s_.get(), "bank.example", path, 1, 0, 0, 0)) << path;
    EXPECT_EQ(-2110, s_->nErrCode) << path;
  }
  SetBrowserVersion("7.0.5730.13");
  EXPECT_EQ(-2, QV_RestartBrowser(s_.get(), "bank.example", "/", 1, 0, 0, 0));
}

}  // namespace
