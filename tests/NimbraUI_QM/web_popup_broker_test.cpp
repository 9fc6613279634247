// Install pages through the web popup on a private display, with a loopback
// web server as the page's host: on Windows 7 at medium integrity the real
// elevated broker opens the page (method 32) and refuses what is no web
// address before it starts anything; a phone's install page answered Yes is
// asked for, through the broker there and in process on Windows XP.
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/com.h>
#include <plat/test_operator.h>
#include <qvUACWrapper_QM.h>
#include <uac/interfaces.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "gtk_display.h"
#include "http_server.h"
#include "machine_fixture.h"

namespace {

using plat::testop::Win;
using namespace std::chrono_literals;
namespace nt = nimbra::test;
constexpr auto kHang = 120s;  // bounds a hang only: each wait is for the request itself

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
  std::vector<std::string> Requests() const { return server_.requests(); }

 private:
  std::mutex mu_;
  std::string awaited_;
  bool fulfilled_ = false;
  std::promise<void> arrived_;
  nt::LoopbackHttpServer server_;
};

constexpr char kGeometry[] = "|x|WIDTH=400,HEIGHT=300,LEFT=10,TOP=20";

class WebPopupBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nt::GtkDisplay::Ensure()) << "Xvfb or the GTK display did not start";
    ZRQV_SetLanguage(1033);
  }
  // A Windows 7 machine at medium integrity whose broker is the real one.
  void UseBroker() {
    plat::com::RegisterLocalServer(uac::CLSID_UAC, nt::BuildBinDir() / "uacsvr");
    ASSERT_EQ(CheckVista(1), 1);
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
}

// The phone's install data holds the page; Yes to question 10119 opens it
// and shows no failure box.
TEST_F(WebPopupBroker, APhonesInstallPageAnsweredYesIsAskedForInProcessAndThroughTheBroker) {
  struct Case {
    const char* name;
    nt::MachineSpec::Os os;
    bool broker;
  } cases[] = {{"Windows XP, in process", nt::MachineSpec::Os::WinXP, false},
               {"Windows 7 at medium integrity, the broker", nt::MachineSpec::Os::Win7, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nt::ScratchMachine machine{{.os = c.os}};
    if (c.broker) UseBroker();
    const std::string page = std::string("/phone-") + (c.broker ? "broker" : "process") + ".html";
    ClearMPhoneData(nullptr, 9);
    ASSERT_EQ(SetMPhoneDataEx(("phone.example&a&b&" + host.Url(page) + kGeometry + "&Install the phone program").c_str(),
                              0x10),
              0);
    plat::testop::Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
    op.OnMessageBox(T(10119), [](Win& w) { w.Click(IDYES); });
    auto asked = host.Await(page);
    DisplayNotAvaliableMsg(0, 9, "phone.example");
    ASSERT_EQ(asked.wait_for(kHang), std::future_status::ready) << "no request reached the page's host";
    ASSERT_EQ(op.MessageBoxes().size(), 1u) << "no failure box after the question";
    EXPECT_EQ(op.MessageBoxes()[0].caption, T(1278));
    EXPECT_EQ(op.HandlersLeft(), 0);
    ClearMPhoneData(nullptr, 9);
  }
  const auto requests = host.Requests();
  EXPECT_EQ(requests, (std::vector<std::string>{"GET /phone-process.html", "GET /phone-broker.html"}));
}

}  // namespace
