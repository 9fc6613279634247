// Install pages through the web popup on a private display, with a loopback
// web server as the page's host: on Windows 7 at medium integrity the real
// elevated broker opens the page (method 32) and refuses what is no web
// address before it starts anything; a phone's install page answered Yes is
// asked for, in process and through the broker, whose page window outlives it.
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/com.h>
#include <plat/test_operator.h>
#include <plat/user.h>
#include <qvUACWrapper_QM.h>
#include <uac/interfaces.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "child_process.h"
#include "gtk_display.h"
#include "http_server.h"
#include "machine_fixture.h"
#include "installer.h"
#include "scoped_env.h"
#include "test_pki.h"

namespace {

using plat::testop::Win;
using namespace std::chrono_literals;
namespace nt = nimbra::test;
constexpr auto kHang = 60s;  // bounds a hang only: each wait is for the request itself

std::string T(int id) {
  char buf[1024] = "";
  ZRQV_LoadString(1033, 0, id, 0, buf, sizeof buf);
  return buf;
}

// A page host whose every GET of `awaited` fulfils a promise the test waits on.
class PageHost {
 public:
  PageHost()
      : server_([this](const std::string& method, const std::string& path) {
          std::lock_guard lock(mu_);
          if (method == "GET" && path == awaited_ && !fulfilled_) {
            fulfilled_ = true;
            arrived_.set_value();
          }
          return nt::HttpReply{.body = "<html><body>install</body></html>", .headers = "Content-Type: text/html\r\n"};
        }) {}
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server_.port()) + path; }
  // Arms the wait for the next request of path.
  std::future<void> Await(const std::string& path) {
    std::lock_guard lock(mu_);
    awaited_ = path;
    fulfilled_ = false;
    arrived_ = std::promise<void>();
    return arrived_.get_future();
  }
  // The requests made, without connections the browser opened ahead and closed unused.
  std::vector<std::string> Requests() const {
    std::vector<std::string> made = server_.requests();
    std::erase(made, " ");
    return made;
  }

 private:
  std::mutex mu_;
  std::string awaited_;
  bool fulfilled_ = false;
  std::promise<void> arrived_;
  nt::LoopbackHttpServer server_;
};

constexpr char kGeometry[] = "|x|WIDTH=400,HEIGHT=300,LEFT=10,TOP=20";

std::string ProcFile(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The children of a process (of any of its threads) whose command line holds `holding`.
std::vector<pid_t> ChildrenOf(pid_t parent, const std::string& holding = "") {
  std::vector<pid_t> found;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(parent) + "/task")) {
    std::ifstream children(task.path() / "children");
    for (pid_t pid; children >> pid;)
      if (ProcFile(pid, "cmdline").find(holding) != std::string::npos) found.push_back(pid);
  }
  return found;
}

// The broker's popup windows run in processes of their own that outlive it,
// as browsers do; this process takes them in when the broker ends (it is a
// child subreaper) and finds them among its children.
std::vector<pid_t> PopupProcesses() { return ChildrenOf(getpid(), "--web-popup"); }

class WebPopupBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nt::GtkDisplay::Ensure()) << "Xvfb or the GTK display did not start";
    ZRQV_SetLanguage(1033);
  }
  void TearDown() override {
    while (GetpIUAC()) qvUACUnInitialize();
    for (pid_t pid : PopupProcesses()) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  // A Windows 7 machine at medium integrity whose broker is the real one.
  void UseBroker() {
    nimbra::test::InstallLocalServer(uac::CLSID_UAC, nt::BuildBinDir() / "uacsvr");
    ASSERT_EQ(CheckVista(1), 1);
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
  PageHost host;
};

TEST_F(WebPopupBroker, TheBrokerOpensAWebPageAndRefusesAnythingElseBeforeStartingIt) {
  nt::ScratchMachine machine;
  UseBroker();
  ASSERT_EQ(qvUACInitialize(), 0);
  // Each refused before any request leaves the broker: the first request the
  // host sees is the page opened after them.
  const std::string refused[] = {
      "ftp://127.0.0.1/install.html|x|WIDTH=400",
      "file:///etc/passwd|x|WIDTH=400",
      "javascript:alert(1)|x|WIDTH=400",
      host.Url("/no-second-field.html") + "|",
      host.Url("/with space.html") + kGeometry,
      "",
  };
  for (const std::string& text : refused) EXPECT_EQ(CreateWebPopup4Vista(text.c_str()), -1) << text;
  auto asked = host.Await("/install.html");
  // Numbers beyond the work area are bounded there, not refused.
  EXPECT_EQ(CreateWebPopup4Vista((host.Url("/install.html") + "|x|WIDTH=999999,HEIGHT=-3,LEFT=5000").c_str()), 0);
  ASSERT_EQ(asked.wait_for(kHang), std::future_status::ready) << "no request reached the page's host";
  EXPECT_EQ(host.Requests(), std::vector<std::string>{"GET /install.html"});
  qvUACUnInitialize();
  EXPECT_EQ(PopupProcesses().size(), 1u) << "the page's window outlives the broker; nothing else runs";
}

// A caller below high integrity names libraries for the browser window the
// broker starts: a GTK module through the settings file of its configuration
// folder, an input-method module through its module file, an EGL vendor
// through its vendor file, and a table of other variables that name code or
// where code and its settings are looked for. The window started at the
// caller's own level loads each planted library (its web process the EGL
// vendor too). Started by the broker it loads none, the environments the
// broker, the window and the window's web processes started with name
// nothing of the caller's, and the window still asks for its page.
TEST_F(WebPopupBroker, TheBrokersWindowAndItsWebProcessesTakeNothingFromTheCaller) {
  nt::ScratchMachine machine;
  UseBroker();
  nt::TempDir dir;
  const auto at = [&](const std::string& name) { return (dir.path() / name).string(); };
  for (const char* lib : {"gtk-module.so", "im-module.so", "egl-vendor.so"})
    std::filesystem::copy_file(nt::BuildFakesDir() / "libfake_planted.so", at(lib));
  std::filesystem::create_directories(at("config/gtk-3.0"));
  std::ofstream(at("config/gtk-3.0/settings.ini")) << "[Settings]\ngtk-modules=" << at("gtk-module.so") << "\n";
  std::ofstream(at("immodules.cache")) << "\"" << at("im-module.so")
                                       << "\"\n\"planted\" \"Planted\" \"gtk30\" \"/usr/share/locale\" \"*\"\n";
  std::ofstream(at("egl.json")) << R"({"file_format_version": "1.0.0", "ICD": {"library_path": ")" << at("egl-vendor.so")
                                << "\"}}\n";
  // The mark goes along to every process (the test doubles' variable): it lies outside the planted folder.
  nt::TempDir marked;
  const std::string mark = (marked.path() / "loaded").string();
  const auto marks = [&] { return std::filesystem::exists(mark) ? nt::ReadText(mark) : std::string(); };
  const std::vector<std::pair<std::string, std::string>> named = {
      {"XDG_CONFIG_HOME", at("config")},
      {"GTK_IM_MODULE_FILE", at("immodules.cache")},
      {"GTK_IM_MODULE", "planted"},
      {"__EGL_VENDOR_LIBRARY_FILENAMES", at("egl.json")},
      {"NIMBRA_FAKE_PLANTED_MARK", mark},
  };
  {
    // Its report goes to fd 3, as when the broker starts it.
    const int report = open("/dev/null", O_WRONLY | O_CLOEXEC);
    nt::ChildProcess window({.args = {(nt::BuildBinDir() / "uacsvr").string(), "--web-popup", host.Url("/control.html"),
                                      "10", "20", "400", "300"},
                             .env = named,
                             .fds = {{report, 3}}});
    close(report);
    const std::string loads[] = {"comm=uacsvr integrity= lib=gtk-module.so\n",
                                 "comm=uacsvr integrity= lib=im-module.so\n",
                                 "comm=uacsvr integrity= lib=egl-vendor.so\n",
                                 "comm=WebKitWebProces integrity= lib=egl-vendor.so\n"};
    EXPECT_TRUE(nt::WaitUntil(
        [&] { return std::ranges::all_of(loads, [&](auto& l) { return marks().find(l) != std::string::npos; }); },
        kHang))
        << marks();
  }
  std::filesystem::remove(mark);

  std::vector<std::unique_ptr<nt::ScopedEnv>> set;
  for (const auto& [name, value] : named) set.push_back(std::make_unique<nt::ScopedEnv>(name.c_str(), value));
  for (const char* name : {"OPENSSL_MODULES", "OPENSSL_CONF", "OPENSSL_ENGINES", "GST_PLUGIN_PATH",
                           "GST_PLUGIN_SYSTEM_PATH", "GTK_EXE_PREFIX", "LIBGL_DRIVERS_PATH", "__EGL_VENDOR_LIBRARY_DIRS",
                           "GBM_BACKENDS_PATH", "LOCPATH", "NLSPATH", "FONTCONFIG_FILE", "XDG_DATA_DIRS",
                           "SOFTHSM2_CONF", "PCSCLITE_CSOCK_NAME", "WEBKIT_EXEC_PATH", "WEBKIT_INJECTED_BUNDLE_PATH",
                           "HOME", "P11_KIT_SERVER_ADDRESS"})
    set.push_back(std::make_unique<nt::ScopedEnv>(name, at(name)));
  ASSERT_EQ(qvUACInitialize(), 0);
  auto asked = host.Await("/install.html");
  EXPECT_EQ(CreateWebPopup4Vista((host.Url("/install.html") + kGeometry).c_str()), 0);
  ASSERT_EQ(asked.wait_for(kHang), std::future_status::ready) << "no request reached the page's host";
  std::vector<pid_t> started = ChildrenOf(getpid(), "-Embedding");
  ASSERT_EQ(started.size(), 1u) << "the broker";
  const std::vector<pid_t> windows = ChildrenOf(started[0], "--web-popup");
  ASSERT_EQ(windows.size(), 1u) << "the broker's window";
  started.push_back(windows[0]);
  bool web_process = false;
  for (pid_t pid : ChildrenOf(windows[0])) {
    web_process = web_process || ProcFile(pid, "comm").starts_with("WebKitWebProces");
    started.push_back(pid);
  }
  EXPECT_TRUE(web_process);
  for (pid_t pid : started) {
    const std::string environment = ProcFile(pid, "environ"), comm = ProcFile(pid, "comm");
    EXPECT_FALSE(environment.empty()) << comm;
    for (size_t from = 0, end; (end = environment.find('\0', from)) != std::string::npos; from = end + 1)
      EXPECT_EQ(environment.substr(from, end - from).find(dir.path().string()), std::string::npos)
          << comm << ": " << environment.substr(from, end - from);
  }
  qvUACUnInitialize();
  EXPECT_EQ(marks(), "");
}

// The phone's install data holds the page; Yes to question 10119 opens it
// and shows no failure box.
void AnswerYesToThePhonesInstallPage(PageHost& host, const std::string& page) {
  ClearMPhoneData(nullptr, 9);
  EXPECT_EQ(SetMPhoneDataEx(("phone.example&a&b&" + host.Url(page) + kGeometry + "&Install the phone program").c_str(),
                            0x10),
            0);
  auto asked = host.Await(page);
  std::string boxes;
  {
    // The operator goes before the wait: the browser window's thread then idles on its own.
    plat::testop::Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
    op.OnMessageBox(T(10119), [](Win& w) { w.Click(IDYES); });
    DisplayNotAvaliableMsg(0, 9, "phone.example");
    for (const auto& b : op.MessageBoxes()) boxes += b.text + " | " + b.caption + "\n";
    EXPECT_EQ(op.MessageBoxes().size(), 1u) << "no failure box after the question\n" << boxes;
    EXPECT_EQ(op.HandlersLeft(), 0);
  }
  EXPECT_EQ(asked.wait_for(kHang), std::future_status::ready) << "no request reached the page's host\n" << boxes;
  ClearMPhoneData(nullptr, 9);
}

TEST_F(WebPopupBroker, APhonesInstallPageAnsweredYesIsAskedFor) {
  nt::ScratchMachine machine{{.os = nt::MachineSpec::Os::WinXP}};
  AnswerYesToThePhonesInstallPage(host, "/phone.html");
  EXPECT_EQ(host.Requests(), std::vector<std::string>{"GET /phone.html"});
  HWND browser = FindWindowA("PlatHtmlBrowser", nullptr);
  ASSERT_TRUE(browser);
  SendMessageA(browser, WM_CLOSE, 0, 0);
}

// Through the broker, which the message lets go right after the popup, the
// page is still asked for: its window is not the broker's.
TEST_F(WebPopupBroker, APhonesInstallPageAnsweredYesIsAskedForThroughTheBroker) {
  nt::ScratchMachine machine;
  UseBroker();
  AnswerYesToThePhonesInstallPage(host, "/phone.html");
  EXPECT_EQ(host.Requests(), std::vector<std::string>{"GET /phone.html"});
  EXPECT_EQ(PopupProcesses().size(), 1u);
}

}  // namespace
