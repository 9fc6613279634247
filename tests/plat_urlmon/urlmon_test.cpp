// URL downloads against a loopback server: the file arrives whole or not at
// all (404 page, cut answer, oversize, silence, a redirect to file:), the
// callback sees the stages in order and can abort, and a folder the process
// may not write is refused.
#include <gtest/gtest.h>
#include <plat/fs.h>
#include <plat/urlmon.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "http_server.h"
#include "machine_fixture.h"
#include "scoped_env.h"

using nimbra::test::HttpReply;
using nimbra::test::LoopbackHttpServer;
using nimbra::test::MachineSpec;
using nimbra::test::ScratchMachine;

namespace {

// Logs the calls it gets, in order, so a test can compare the whole sequence. The object lives on
// the test's stack, so AddRef and Release answer a constant and nothing is ever deleted.
struct Recorder : IBindStatusCallback {
  std::vector<std::string> calls;
  ULONG abortAt = 0;  // status code whose OnProgress answers E_ABORT
  // Starts as a value no test expects, so a download that never reaches OnStopBinding fails the
  // comparison.
  HRESULT stopResult = 1;
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT OnStartBinding(DWORD, IBinding*) override { return calls.push_back("start"), S_OK; }
  HRESULT GetPriority(LONG*) override { return E_NOTIMPL; }
  HRESULT OnLowResource(DWORD) override { return S_OK; }
  HRESULT OnProgress(ULONG, ULONG, ULONG status, LPCWSTR) override {
    // Repeats of the same status in a row collapse into one entry. A large body may report status
    // 5 many times, and the log must not depend on how the bytes were split up.
    if (calls.empty() || calls.back() != "progress " + std::to_string(status))
      calls.push_back("progress " + std::to_string(status));
    // The stage is logged before it is refused, so an aborted run still shows where it stopped.
    return status == abortAt ? E_ABORT : S_OK;
  }
  HRESULT OnStopBinding(HRESULT hr, LPCWSTR) override { return stopResult = hr, calls.push_back("stop"), S_OK; }
  HRESULT GetBindInfo(DWORD*, BINDINFO*) override { return S_OK; }
  HRESULT OnDataAvailable(DWORD, DWORD, FORMATETC*, STGMEDIUM*) override { return S_OK; }
  HRESULT OnObjectAvailable(REFIID, IUnknown*) override { return S_OK; }
};

std::string Url(const LoopbackHttpServer& s, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(s.port()) + path;
}

// What lies in the folder: names and contents.
std::string Listing(const std::filesystem::path& dir) {
  // Every entry counts, so a leftover temporary file would show under its own name and break an
  // exact match. Directory order is unspecified, which is why the tests compare listings of a
  // single file.
  std::ostringstream out;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    out << e.path().filename().string() << "=" << in.rdbuf() << ";";
  }
  return out.str();
}

class UrlDownload : public ::testing::Test {
 protected:
  ScratchMachine machine{MachineSpec{}};
  std::string dir = "C:\\Users\\Public\\dl";
  // Declared after machine and dir because its initializer uses both. The name x is only a
  // placeholder: the tests use its parent, the host side of the download folder.
  std::filesystem::path host = machine.Host(dir + "\\x");
  void SetUp() override {
    std::filesystem::remove(host);
    std::filesystem::create_directories(host.parent_path());
  }
};

TEST_F(UrlDownload, WritesTheWholeBodyAndReportsTheStagesInOrder) {
  // The handler captures this string by reference, so assigning to it between downloads changes
  // the next body served.
  std::string big(300000, 'b');
  LoopbackHttpServer server([&](const std::string&, const std::string& path) {
    if (path == "/old") return HttpReply{302, "", false, "Location: /banner.bmp\r\n"};
    return HttpReply{200, big};
  });
  Recorder cb;
  ASSERT_EQ(URLDownloadToFileA(nullptr, Url(server, "/old").c_str(), (dir + "\\banner.bmp").c_str(), 0, &cb), S_OK);
  EXPECT_EQ(Listing(host.parent_path()), "banner.bmp=" + big + ";");
  // The numbers are BINDSTATUS values: 1 finding, 2 connecting, 4 begin, 5 downloading, 6 end. The
  // redirect adds no entry of its own, though the server sees two requests.
  EXPECT_EQ(cb.calls, (std::vector<std::string>{"start", "progress 1", "progress 2", "progress 4", "progress 5",
                                                "progress 6", "stop"}));
  EXPECT_EQ(cb.stopResult, S_OK);
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"GET /old", "GET /banner.bmp"}));
  // A second download replaces the file; no callback is needed.
  big = "new";
  ASSERT_EQ(URLDownloadToFileA(nullptr, Url(server, "/b").c_str(), (dir + "\\banner.bmp").c_str(), 0, nullptr), S_OK);
  EXPECT_EQ(Listing(host.parent_path()), "banner.bmp=new;");
  // The file it replaces keeps its mode.
  std::filesystem::permissions(host.parent_path() / "banner.bmp", std::filesystem::perms(0604));
  // 0604 is a mode that a newly created file would hardly get by default, so finding it again
  // afterwards shows it was carried over from the replaced file.
  big = "newer";
  ASSERT_EQ(URLDownloadToFileA(nullptr, Url(server, "/b").c_str(), (dir + "\\banner.bmp").c_str(), 0, nullptr), S_OK);
  EXPECT_EQ(Listing(host.parent_path()), "banner.bmp=newer;");
  EXPECT_EQ(std::filesystem::status(host.parent_path() / "banner.bmp").permissions(), std::filesystem::perms(0604));
}

TEST_F(UrlDownload, AFailedTransferLeavesNoFileAndKeepsTheOldOne) {
  // One second bounds the wait on /silent, which the loop below requests twice. The cap of 1000
  // bytes makes the 1001-byte body of /big exceed it by exactly one.
  nimbra::test::ScopedEnv timeout("NIMBRA_URLMON_TIMEOUT_MS", "1000");
  nimbra::test::ScopedEnv cap("NIMBRA_URLMON_MAX_BYTES", "1000");
  LoopbackHttpServer server([](const std::string&, const std::string& path) {
    if (path == "/missing") return HttpReply{404, "<html>not found</html>"};
    if (path == "/error") return HttpReply{500, "oops"};
    if (path == "/cut") return HttpReply{200, "partial", false, "", true};
    if (path == "/big") return HttpReply{200, std::string(1001, 'x')};
    if (path == "/silent") return HttpReply{200, "", true};
    if (path == "/tofile") return HttpReply{302, "", false, "Location: file:///etc/passwd\r\n"};
    return HttpReply{200, "ok"};
  });
  int closedPort;
  {
    // Borrows a port and lets the server go at the end of the block, so nothing of this test
    // listens there and connecting to it fails.
    LoopbackHttpServer gone([](const std::string&, const std::string&) { return HttpReply{}; });
    closedPort = gone.port();
  }
  machine.PutFile(dir + "\\banner.bmp", "kept");
  struct Case {
    std::string url;
    HRESULT hr;
  } cases[] = {
      {Url(server, "/missing"), INET_E_RESOURCE_NOT_FOUND},
      {Url(server, "/error"), INET_E_DOWNLOAD_FAILURE},
      {Url(server, "/cut"), INET_E_DOWNLOAD_FAILURE},
      {Url(server, "/big"), INET_E_DOWNLOAD_FAILURE},
      {Url(server, "/silent"), INET_E_CONNECTION_TIMEOUT},
      {Url(server, "/tofile"), INET_E_UNKNOWN_PROTOCOL},
      {"file:///etc/passwd", INET_E_UNKNOWN_PROTOCOL},
      {"ftp://127.0.0.1/x", INET_E_UNKNOWN_PROTOCOL},
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/x", INET_E_CANNOT_CONNECT},
  };
  // Each case runs twice: over an existing file with a callback, then to a new name without one.
  // The listing must stay the same both times, so neither fresh.bmp nor a partial file may remain.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Recorder cb;
    EXPECT_EQ(URLDownloadToFileA(nullptr, c.url.c_str(), (dir + "\\banner.bmp").c_str(), 0, &cb), c.hr);
    // The callback hears the same code that the call returns.
    EXPECT_EQ(cb.stopResult, c.hr);
    EXPECT_EQ(Listing(host.parent_path()), "banner.bmp=kept;");
    EXPECT_EQ(URLDownloadToFileA(nullptr, c.url.c_str(), (dir + "\\fresh.bmp").c_str(), 0, nullptr), c.hr);
    EXPECT_EQ(Listing(host.parent_path()), "banner.bmp=kept;");
  }
}

TEST_F(UrlDownload, TheCallbackAbortsAtAnyStage) {
  LoopbackHttpServer server([](const std::string&, const std::string&) { return HttpReply{200, "body"}; });
  // Covers the time before any data, during it and after the last byte. Even at ENDDOWNLOADDATA,
  // with the whole body received, an abort must leave the folder empty, so the file may not be
  // kept before that call has answered.
  for (ULONG stage : {BINDSTATUS_CONNECTING, BINDSTATUS_DOWNLOADINGDATA, BINDSTATUS_ENDDOWNLOADDATA}) {
    SCOPED_TRACE(stage);
    Recorder cb;
    cb.abortAt = stage;
    EXPECT_EQ(URLDownloadToFileA(nullptr, Url(server, "/a").c_str(), (dir + "\\a.bmp").c_str(), 0, &cb), E_ABORT);
    // An aborted download still closes with OnStopBinding, as its last call.
    EXPECT_EQ(cb.calls.back(), "stop");
    EXPECT_TRUE(std::filesystem::is_empty(host.parent_path()));
  }
}

TEST(UrlDownloadTargets, AFolderTheProcessMayNotWriteIsRefused) {
  // Does without the fixture because it needs a machine at medium integrity, which may not write
  // under Program Files.
  ScratchMachine machine{MachineSpec{MachineSpec::Os::Win7, plat::kIntegrityMedium}};
  LoopbackHttpServer server([](const std::string&, const std::string&) { return HttpReply{200, "body"}; });
  std::string url = Url(server, "/a");
  auto guarded = machine.Host("C:\\Program Files\\Brenmoor\\a.bmp");
  EXPECT_TRUE(FAILED(URLDownloadToFileA(nullptr, url.c_str(), "C:\\Program Files\\Brenmoor\\a.bmp", 0, nullptr)));
  // is_empty throws on a missing path, so this also relies on the machine already having the
  // Brenmoor folder.
  EXPECT_TRUE(std::filesystem::is_empty(guarded.parent_path()));
  EXPECT_EQ(URLDownloadToFileA(nullptr, url.c_str(), "C:\\no\\such\\folder\\a.bmp", 0, nullptr) == S_OK, false);
  // 3 + 300 = 303 characters, past the MAX_PATH limit of 260.
  EXPECT_EQ(URLDownloadToFileA(nullptr, url.c_str(), (std::string("C:\\") + std::string(300, 'a')).c_str(), 0, nullptr),
            E_INVALIDARG);
  // All three targets are refused before any connection is made, so a bad target costs no traffic.
  EXPECT_EQ(server.requests().size(), 0u);
}

}  // namespace
