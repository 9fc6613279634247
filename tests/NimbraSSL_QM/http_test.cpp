// The text-carried handshake against the reference server's text form through
// an in-process transport: full and resumed handshakes, and the answers the
// client must refuse.
#include <NimbraSSL_QM.h>
#include <gtest/gtest.h>

#include <machine_fixture.h>
#include <test_pki.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ref_server.h"
#include "zrssl_client/context.h"

namespace {

namespace nt = nimbra::test;

// The transport: what each path was asked, and an optional rewrite of the answer.
struct Link {
  // Borrowed: the server must outlive the link.
  nt::RefServer* server;
  std::vector<std::string> requests;
  // When empty, the server's answer goes to the client unchanged.
  std::function<std::string(const std::string& path, std::string answer)> edit;
  // Any value but 0 is handed to the client as the transport's result, and the server is never
  // asked.
  int failWith = 0;
};

int Transport(void* first, void*, const char* path, const char* request, char* response) {
  auto* link = static_cast<Link*>(first);
  // Recorded before the failure check, so a failed call still counts as one request.
  link->requests.push_back(std::string(path) + " " + request);
  if (link->failWith) return link->failWith;
  std::string answer = link->server->ServeHttp(path, request);
  if (link->edit) answer = link->edit(path, answer);
  // The copy below includes the terminating zero, so the longest answer let through is 8191
  // characters, 8192 bytes in all.
  if (answer.size() >= 8192) return -99;
  std::memcpy(response, answer.c_str(), answer.size() + 1);
  return 0;
}

struct HttpClient {
  ZRSSL_CLIENT_CONFIG* cfg;
  ZRSSL_CONTEXT* ctx;
  explicit HttpClient(uint8_t family = 1, uint8_t number = 2) {
    uint16_t suite;
    const uint8_t code[2] = {family, number};
    // The suite is two bytes in memory order, not a number: {1, 2} is 0x0201 on a little-endian
    // machine. Copying the bytes keeps the order right on either kind.
    std::memcpy(&suite, code, 2);
    const unsigned char version[2] = {3, 0};
    cfg = ZRSSL_Init_Client_Config(&suite, 1, 5, version, nullptr, [](ZRSSL_DATA_LIST*) { return 1; });
    // The descriptor is -1 because no socket is used; the handshake travels through the transport
    // callback.
    ctx = ZRSSL_Init_Client_Context(cfg, nullptr, "user", -1, nullptr, 0, nullptr);
  }
  ~HttpClient() {
    ZRSSL_Free_SSL_Context(ctx);
    ZRSSL_Free_Client_Config(cfg);
  }
};

// Family 1, number 2 equals HttpClient's default offer, so the two sides agree unless a test
// changes one of them.
nt::RefServerConfig HttpServerConfig() {
  auto& pki = nt::SharedRefPki();
  nt::RefServerConfig cfg;
  cfg.keyPem = pki.keyPem;
  cfg.chain = {pki.server.der};
  cfg.family = 1;
  cfg.number = 2;
  return cfg;
}

TEST(SslHttp, FullThenResumedHandshake) {
  ASSERT_TRUE(nt::SharedRefPki().ca->ok());
  nt::RefServer server(HttpServerConfig());
  HttpClient client;
  Link link{&server, {}, nullptr};
  ASSERT_EQ(ZRSSL_Http_Client(client.ctx, &link, nullptr, Transport), 0);
  EXPECT_TRUE(server.HttpResult().ok);
  ASSERT_EQ(link.requests.size(), 2u);
  // The first hello has an empty SID because the new context holds no session yet. The record
  // follows as text, its header in hex digits: type 22 is written 16, then version 3, 0.
  EXPECT_EQ(link.requests[0].rfind("/hello SID=&16030", 0), 0u) << link.requests[0];
  std::string sid(reinterpret_cast<char*>(client.ctx->session_id->data), 32);
  EXPECT_EQ(link.requests[1].rfind("/keyex SID=" + sid + "&16030", 0), 0u);
  // Two more records after the key exchange: change cipher spec and finished.
  EXPECT_EQ(std::count(link.requests[1].begin(), link.requests[1].end(), '&'), 3);

  // The kept id resumes inside the hello answer: one round trip.
  link.requests.clear();
  ASSERT_EQ(ZRSSL_Http_Client(client.ctx, &link, nullptr, Transport), 0);
  EXPECT_EQ(link.requests.size(), 1u);
  EXPECT_EQ(link.requests[0].rfind("/hello SID=" + sid + "&", 0), 0u);
  EXPECT_EQ(client.ctx->resumed, 1);
  EXPECT_TRUE(server.HttpResult().resumed);
}

// Touches just the ten characters of the record header and leaves the payload's case alone. Digits
// have no case, so the change shows in a letter digit: 160300004A becomes 160300004a.
std::string Lower(std::string s) {
  for (size_t i = 0; i < 10 && i < s.size(); ++i) s[i] = char(std::tolower(s[i]));
  return s;
}

TEST(SslHttp, RefusedAnswersAndTransportFailure) {
  const struct {
    const char* name;
    std::function<std::string(const std::string&, std::string)> edit;
    int failWith;
    int code;
  } cases[] = {
      {"lower-case record header", [](const std::string& p, std::string a) { return p == "/hello" ? Lower(a) : a; }, 0,
       -110},
      {"keyex answer of the change cipher spec alone",
       [](const std::string& p, std::string a) { return p == "/keyex" ? a.substr(0, a.find('&')) : a; }, 0, -110},
      {"alert 40 in the hello answer", [](const std::string&, std::string) { return std::string("1503000004Aig="); }, 0,
       -140},
      {"transport fails", nullptr, -5, -5},
  };
  // Each case gets a fresh server and client, so no session or error carries over to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nt::RefServer server(HttpServerConfig());
    HttpClient client;
    Link link{&server, {}, c.edit, c.failWith};
    EXPECT_EQ(ZRSSL_Http_Client(client.ctx, &link, nullptr, Transport), c.code);
    if (c.failWith) {
      // A failing transport is not tried again.
      EXPECT_EQ(link.requests.size(), 1u);
    }
    server.HttpResult();
  }
}

TEST(SslHttp, AHostileServerGetsNoKeyExchange) {
  const struct {
    const char* name;
    uint8_t family, number;
    bool omitCertificate;
    int code;
  } cases[] = {
      {"a kind-2 suite the client did not offer", 2, 5, false, -140},
      {"no certificate", 1, 2, true, -146},
  };
  // In the first case the server picks 2/5 while the client offered 1/2 alone; in the second the
  // suite matches and only the certificate is absent. Both must stop the client before /keyex.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nt::RefServerConfig cfg = HttpServerConfig();
    cfg.family = c.family;
    cfg.number = c.number;
    cfg.anySuite = true;
    cfg.omitCertificate = c.omitCertificate;
    nt::RefServer server(cfg);
    HttpClient client;
    Link link{&server, {}, nullptr};
    EXPECT_EQ(ZRSSL_Http_Client(client.ctx, &link, nullptr, Transport), c.code);
    EXPECT_EQ(link.requests.size(), 1u);  // the hello only
    server.HttpResult();
  }
}

// As over a socket: a server that chooses a kind-2 suite gets no key
// exchange, impostor or not, unless the caller accepts an unauthenticated
// channel.
TEST(SslHttp, AKind2ServerGetsNoKeyExchangeUnlessTheCallerAcceptsIt) {
  // Client and server are given the same suite here, so a refusal cannot come from a suite that
  // was not offered.
  const std::pair<uint8_t, uint8_t> suites[] = {{1, 17}, {2, 5}, {1, 27}};
  for (bool accepted : {false, true}) {
    for (auto [family, number] : suites) {
      SCOPED_TRACE(testing::Message() << (accepted ? "accepted " : "") << int(family) << "/" << int(number));
      nt::RefServerConfig cfg = HttpServerConfig();
      cfg.family = family;
      cfg.number = number;
      nt::RefServer server(cfg);
      HttpClient client(family, number);
      // Set on the configuration after the context was made from it, so the test relies on the
      // handshake seeing this later value.
      client.cfg->allow_unauthenticated_kind2 = accepted ? 1 : 0;
      Link link{&server, {}, nullptr};
      EXPECT_EQ(ZRSSL_Http_Client(client.ctx, &link, nullptr, Transport), accepted ? 0 : -140);
      EXPECT_EQ(link.requests.size(), accepted ? 2u : 1u);
      EXPECT_EQ(server.HttpResult().ok, accepted);
    }
  }
}

TEST(SslHttp, AlertAfterDecryptionIsReadInTheClear) {
  nt::RefServer server(HttpServerConfig());
  HttpClient client;
  // The keyex answer: the change cipher spec, then a plain alert 40.
  Link link{&server, {}, [](const std::string& p, std::string a) {
              // Keeps the text before the first '&', which is the change cipher spec, and puts the
              // alert where the finished record was. The client has switched to decryption by
              // then, yet must report the alert itself and not a decryption error.
              return p == "/keyex" ? a.substr(0, a.find('&')) + "&1503000004Aig=" : a;
            }};
  EXPECT_EQ(ZRSSL_Http_Client(client.ctx, &link, nullptr, Transport), -140);
  server.HttpResult();
}

TEST(SslHttp, OverlongKeptSessionIdIsRefused) {
  nt::RefServer server(HttpServerConfig());
  HttpClient client;
  std::string longId(128, 'a');
  client.ctx->session_id.reset(ZRSSL_New_Data(128, reinterpret_cast<const unsigned char*>(longId.data())));
  Link link{&server, {}, nullptr};
  EXPECT_EQ(ZRSSL_Http_Client(client.ctx, &link, nullptr, Transport), -15);
  // The id is checked before anything is sent, so the transport is never called.
  EXPECT_TRUE(link.requests.empty());
}

// A tiny HTTP/1.0 server in front of the reference server's text form, on a
// loopback port the kernel picks; the transport speaks real HTTP to it.
class HttpFront {
 public:
  // Port 0 in the zeroed address lets the kernel choose, and getsockname then reads the choice
  // back. If a step fails, port_ stays 0 and no thread starts, which is why the test checks port()
  // first.
  explicit HttpFront(nt::RefServer& server) : server_(server) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 4) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~HttpFront() {
    // Wakes the accept that Run is blocked in. The descriptor is closed only after the join, so
    // its number cannot be reused while the thread still works with it.
    shutdown(listen_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(listen_);
  }
  int port() const { return port_; }
  // Filled by the server's thread before it answers, so read it once the answers are in and no
  // request is under way.
  std::vector<std::string> lines;  // request lines as received

 private:
  // Serves one connection at a time, one request on each, until accept fails; the destructor's
  // shutdown ends it that way.
  void Run() {
    for (;;) {
      int fd = accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      std::string in = ReadAll(fd, true);
      size_t end = in.find("\r\n\r\n");
      std::string line = in.substr(0, in.find("\r\n"));
      lines.push_back(line);
      // "POST " takes five characters. In the example the next space is at 11, so 11 - 5 = 6
      // characters remain: "/hello".
      std::string path = line.substr(5, line.find(' ', 5) - 5);  // "POST /hello HTTP/1.0"
      std::string answer = server_.ServeHttp(path, end == std::string::npos ? "" : in.substr(end + 4));
      std::string out = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                        std::to_string(answer.size()) + "\r\n\r\n" + answer;
      (void)!write(fd, out.data(), out.size());
      // The client reads to the end of the stream, so this close is what completes the answer for
      // it.
      close(fd);
    }
  }

 public:
  // Everything up to end of stream, or for a request up to its declared body.
  static std::string ReadAll(int fd, bool request) {
    std::string in;
    char buf[4096];
    for (;;) {
      if (request) {
        size_t end = in.find("\r\n\r\n");
        if (end != std::string::npos) {
          size_t at = in.find("Content-Length: ");
          size_t want = at == std::string::npos ? 0 : std::stoul(in.substr(at + 16));
          // A client keeps its connection open while it waits, so end of stream cannot mark the
          // end of a request. With the blank line at 60 and a declared body of 100, reading stops
          // at 60 + 4 + 100 = 164 bytes.
          if (in.size() >= end + 4 + want) return in;
        }
      }
      ssize_t n = read(fd, buf, sizeof buf);
      // End of stream and a read error look alike here: the caller gets whatever arrived and must
      // check that it is complete.
      if (n <= 0) return in;
      in.append(buf, size_t(n));
    }
  }

 private:
  // Used from the thread, so the server must be declared before the front and thus destroyed after
  // it.
  nt::RefServer& server_;
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Here first points to the port number, not to a Link. Each call opens its own connection, and
// every failure it detects is returned as -5.
int HttpTransport(void* first, void*, const char* path, const char* request, char* response) {
  int port = *static_cast<int*>(first);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return -5;
  }
  std::string body(request);
  // Content-Length is needed: without it ReadAll takes the body as empty and may return before it
  // arrives.
  std::string out = std::string("POST ") + path + " HTTP/1.0\r\nContent-Type: text/plain\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)!write(fd, out.data(), out.size());
  std::string in = HttpFront::ReadAll(fd, false);
  close(fd);
  size_t end = in.find("\r\n\r\n");
  if (in.rfind("HTTP/1.0 200 ", 0) != 0 || end == std::string::npos) return -5;
  std::string answer = in.substr(end + 4);
  if (answer.size() >= 8192) return -5;
  std::memcpy(response, answer.c_str(), answer.size() + 1);
  return 0;
}

TEST(SslHttp, FullThenResumedHandshakeOverHttp) {
  nt::RefServer server(HttpServerConfig());
  HttpFront front(server);
  ASSERT_NE(front.port(), 0);
  HttpClient client;
  int port = front.port();
  ASSERT_EQ(ZRSSL_Http_Client(client.ctx, &port, nullptr, HttpTransport), 0);
  EXPECT_TRUE(server.HttpResult().ok);
  ASSERT_EQ(ZRSSL_Http_Client(client.ctx, &port, nullptr, HttpTransport), 0);
  EXPECT_EQ(client.ctx->resumed, 1);
  EXPECT_TRUE(server.HttpResult().resumed);
  // Three requests for two handshakes: the resumed one needs no /keyex.
  EXPECT_EQ(front.lines, (std::vector<std::string>{"POST /hello HTTP/1.0", "POST /keyex HTTP/1.0",
                                                   "POST /hello HTTP/1.0"}));
}

}  // namespace
