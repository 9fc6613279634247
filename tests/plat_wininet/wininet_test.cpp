// The HTTP calls against a loopback server: the request that goes out, the
// body read back in chunks, answers of any status, a closed port, a silent
// peer, the body bound and handles of the wrong kind.
#include <gtest/gtest.h>
#include <plat/handles.h>
#include <plat/wininet.h>

#include <string>

#include "http_server.h"

using nimbra::test::HttpReply;
using nimbra::test::LoopbackHttpServer;

namespace {

// Holds the result of one exchange. error is filled only when the send fails, status and body only
// when it succeeds, so the unused members stay zero or empty.
struct Fetched {
  BOOL sent = FALSE;
  DWORD error = 0, status = 0;
  std::string body;
};

// Builds session, connection and request in that order, since each handle is made from the one
// before. A receiveMs of 0 leaves the session's timeout alone. chunk must not exceed 64, the size
// of buf.
Fetched Fetch(int port, const char* object, DWORD receiveMs = 0, DWORD chunk = 7) {
  Fetched f;
  HINTERNET session = InternetOpenA("HTTP", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
  EXPECT_NE(session, 0u);
  if (receiveMs) {
    EXPECT_TRUE(InternetSetOptionA(session, INTERNET_OPTION_RECEIVE_TIMEOUT, &receiveMs, sizeof receiveMs));
  }
  HINTERNET conn = InternetConnectA(session, "127.0.0.1", INTERNET_PORT(port), nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
  HINTERNET req = HttpOpenRequestA(conn, "GET", object, "HTTP/1.1", nullptr, nullptr, INTERNET_FLAG_NO_CACHE_WRITE, 0);
  EXPECT_NE(req, 0u);
  f.sent = HttpSendRequestA(req, nullptr, 0, nullptr, 0);
  // Read at once, before the close calls below can change the thread's last error.
  if (!f.sent) f.error = GetLastError();
  if (f.sent) {
    DWORD len = sizeof f.status;
    EXPECT_TRUE(HttpQueryInfoA(req, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &f.status, &len, nullptr));
    char buf[64];
    // A successful read of zero bytes marks the end of the body. With chunk 7, a 22-byte body
    // takes at least four reads before that one.
    DWORD got = 0;
    while (InternetReadFile(req, buf, chunk, &got) && got) f.body.append(buf, got);
  }
  EXPECT_TRUE(InternetCloseHandle(req));
  EXPECT_TRUE(InternetCloseHandle(conn));
  EXPECT_TRUE(InternetCloseHandle(session));
  return f;
}

TEST(WinInet, GetsTheObjectAndHandsTheBodyOutInChunks) {
  // Taken before anything is opened, so the equal count at the end shows that both fetches gave
  // back every handle.
  size_t before = plat::OpenHandleCount();
  LoopbackHttpServer server([](const std::string&, const std::string& path) {
    // The length is passed because of the embedded NUL: 4 + 1 + 17 = 22 bytes. Without it the
    // string would stop after "list".
    if (path == "/certs/hsm.der") return HttpReply{200, std::string("list\0bytes of the body", 22)};
    return HttpReply{404, "HTTP Status 404 - not here"};
  });
  // Asked for without a leading slash, yet the server must see "/certs/hsm.der".
  Fetched ok = Fetch(server.port(), "certs/hsm.der");
  ASSERT_TRUE(ok.sent);
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, std::string("list\0bytes of the body", 22));
  // Any status is an answer: the caller reads the page.
  Fetched missing = Fetch(server.port(), "/certs/other.der");
  ASSERT_TRUE(missing.sent);
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, "HTTP Status 404 - not here");
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"GET /certs/hsm.der", "GET /certs/other.der"}));
  EXPECT_EQ(plat::OpenHandleCount(), before);
}

TEST(WinInet, FailuresComeBackAsInternetErrors) {
  int closedPort;
  {
    // The server lives only in this block, so its port has no listener by the time of the fetch.
    LoopbackHttpServer gone([](const std::string&, const std::string&) { return HttpReply{}; });
    closedPort = gone.port();
  }
  Fetched refused = Fetch(closedPort, "/x");
  EXPECT_FALSE(refused.sent);
  EXPECT_EQ(refused.error, DWORD(ERROR_INTERNET_CANNOT_CONNECT));

  LoopbackHttpServer silent([](const std::string&, const std::string&) { return HttpReply{200, "", true}; });
  Fetched quiet = Fetch(silent.port(), "/x", 1000);
  EXPECT_FALSE(quiet.sent);
  EXPECT_EQ(quiet.error, DWORD(ERROR_INTERNET_TIMEOUT));

  // One byte over 1 MiB, 1048577 in all. The refusal comes from the send itself, before any read.
  LoopbackHttpServer big([](const std::string&, const std::string&) { return HttpReply{200, std::string((1u << 20) + 1, 'a')}; });
  Fetched huge = Fetch(big.port(), "/x");
  EXPECT_FALSE(huge.sent);
  EXPECT_EQ(huge.error, DWORD(ERROR_INTERNET_BODY_TOO_LARGE));
}

TEST(WinInet, RefusesBadHostsAndHandlesOfTheWrongKind) {
  HINTERNET session = InternetOpenA("HTTP", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
  // An empty name, a path, a user part and a blank are each turned down at connect, before a
  // request exists.
  for (const char* host : {"", "evil.example/path", "user@host", "a b"}) {
    EXPECT_EQ(InternetConnectA(session, host, 80, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0), 0u) << host;
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INTERNET_NAME_NOT_RESOLVED));
  }
  // A session is no connection, and an unsent request has no body.
  EXPECT_EQ(HttpOpenRequestA(session, "GET", "/", nullptr, nullptr, nullptr, 0, 0), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  // Nothing needs to listen on port 1, because no request is sent.
  HINTERNET conn = InternetConnectA(session, "127.0.0.1", 1, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
  HINTERNET req = HttpOpenRequestA(conn, "GET", "/", nullptr, nullptr, nullptr, 0, 0);
  char b;
  DWORD got = 0;
  EXPECT_FALSE(InternetReadFile(req, &b, 1, &got));
  EXPECT_FALSE(InternetCloseHandle(0));
  for (HINTERNET h : {req, conn, session}) EXPECT_TRUE(InternetCloseHandle(h));
}

}  // namespace
