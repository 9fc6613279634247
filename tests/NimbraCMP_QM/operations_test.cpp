// The CMP exports with software keys against the test CA and the OpenSSL
// mock: what each operation sends and returns, its error table and the
// key-recovery list.
#include <NimbraCMP_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/winsock.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "cmp_mock.h"
#include "cmp_ops/frame.h"
#include "cmp_test_ca.h"
#include "free_check.h"
#include "machine_fixture.h"

namespace {

using nimbra::test::CmpMock;
using nimbra::test::CmpPki;
using nimbra::test::CmpTestCa;
using nimbra::test::RunProgram;

// Built on first use and shared by the tests that follow. Statics are destroyed in reverse order,
// so dir must stay declared before pki, whose files lie in it. Building may fail, which is why
// callers check ok() first.
const CmpPki& Pki() {
  static nimbra::test::TempDir dir;
  static CmpPki pki(dir.path());
  return pki;
}

// A copy, so it stays valid after the KTO_BIN is reset.
std::vector<uint8_t> Bytes(const KTO_BIN& b) { return std::vector<uint8_t>(b.data, b.data + b.length); }

// The PKIBody tag of a request the CA received: 0xA0 ir, 0xA2 cr, 0xA7 kur.
uint8_t BodyTag(const std::vector<uint8_t>& msg) {
  // Steps over one DER element with a one-byte tag: content is set to its first content byte, and
  // the offset just past the element is returned. A length byte with its high bit set gives the
  // number of length bytes that follow: 82 01 0A means two bytes, a length of 266 and a head of 4.
  auto skip = [&](size_t at, size_t& content) {
    size_t len = msg[at + 1], head = 2;
    if (len & 0x80) {
      size_t k = len & 0x7f;
      len = 0;
      for (size_t i = 0; i < k; ++i) len = (len << 8) | msg[at + 2 + i];
      head += k;
    }
    content = at + head;
    return at + head + len;
  };
  // The first call enters the outer SEQUENCE, the second steps over the header inside it. What
  // follows the header is the body, and its tag byte is the answer.
  size_t inner = 0, headerContent = 0;
  skip(0, inner);
  size_t body = skip(inner, headerContent);
  return msg.at(body);
}

// A port that accepts but never answers, and counts its connections.
struct SilentListener {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  SilentListener() {
    // The port is left at 0, so the system picks a free one and getsockname reads it back. Tests
    // therefore never compete for a fixed port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The system completes connections into this backlog without any accept, so a client connects
    // and then waits for an answer that does not come.
    listen(fd, 4);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentListener() { close(fd); }
  // A listening socket is readable when a connection waits to be accepted. The timeout of 0 makes
  // this a look at the present moment, so call it after the operation has returned.
  bool Pending() {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }
};

class CmpOps : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test works with half-built
    // certificates.
    ASSERT_TRUE(Pki().ok()) << Pki().error;
    // 1033 is US English. The tests compare parts of the message texts, so the language must not
    // depend on the machine.
    ZRQV_SetLanguage(1033);
    // Puts the test CA's certificate among the stored roots. The string is built from iterators
    // because DER may contain zero bytes.
    machine_.PutFile("C:\\Program Files\\Brenmoor\\CertStorage\\root\\testca\\cert.der",
                     std::string(Pki().ca->cert().der.begin(), Pki().ca->cert().der.end()));
  }
  // The outputs start out zeroed or null, so this also holds for a test that stopped before any of
  // them was filled. The two texts come from the library and go back through the toolkit's own
  // free.
  void TearDown() override {
    for (KTO_BIN* b : {&signCert_, &signKey_, &kmCert_, &kmKey_, &random_, &caList_}) KTO_BIN_Reset(b);
    KTO_free(dn_);
    KTO_free(validity_);
  }
  std::string Path(const std::string& n) { return (dir_.path() / n).string(); }
  std::string Write(const std::string& n, const KTO_BIN& b) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement. The
    // openssl program can then read the whole file.
    std::ofstream(Path(n), std::ios::binary).write(reinterpret_cast<const char*>(b.data), b.length);
    return Path(n);
  }
  std::string Run(const std::vector<std::string>& args) {
    std::string out;
    // The failure message uses args[1], so callers must pass a program and at least one argument.
    EXPECT_EQ(0, RunProgram(args, &out)) << args[1];
    return out;
  }
  // The certificate is for the private key: their public keys agree.
  void ExpectPair(const KTO_BIN& cert, const KTO_BIN& key, const std::string& name) {
    ASSERT_GT(cert.length, 0u);
    ASSERT_GT(key.length, 0u);
    std::string c = Write(name + ".crt", cert), k = Write(name + ".key", key);
    std::string fromCert = Run({"openssl", "x509", "-inform", "DER", "-in", c, "-noout", "-pubkey"});
    EXPECT_EQ(fromCert, Run({"openssl", "pkey", "-inform", "DER", "-in", k, "-pubout"}));
    // Two empty outputs would also compare equal, so the match above counts only if a key was
    // really printed.
    EXPECT_NE("", fromCert);
  }
  // Runs either request export, which take the same arguments, and collects the results in the
  // fixture's members. The defaults describe a software key on the local machine. Note that loc2
  // comes before loc1, as in the exports.
  int Request(int caType, int port, bool re, const char* secret = "1234-5678", const char* host = "127.0.0.1",
              int medium = 0, KTO_PKCS11_CTX* token = nullptr, char* loc2 = nullptr, char* loc1 = nullptr) {
    auto fn = re ? ZRQV_CERT_ReRequestEx : ZRQV_CERT_RequestEx;
    std::string h = host;
    // The 0 after the two locations is the option word. Neither collector bit is set in it, so
    // these tests run without hardware information.
    return fn(0, caType, medium, h.data(), port, ref_.data(), const_cast<char*>(secret), text_.data(), loc2, loc1, 0,
              &signCert_, &signKey_, nullptr, &kmCert_, &kmKey_, nullptr, &random_, &caList_, nullptr, provider_,
              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &dn_, &validity_, nullptr, token, nullptr, nullptr,
              nullptr, nullptr, nullptr, nullptr, &code_, msg_);
  }

  nimbra::test::ScratchMachine machine_;
  nimbra::test::TempDir dir_;
  std::string ref_ = "mock", secret_ = "1234-5678", text_ = "0000";
  KTO_BIN signCert_{}, signKey_{}, kmCert_{}, kmKey_{}, random_{}, caList_{};
  char provider_[256] = {};
  char* dn_ = nullptr;
  char* validity_ = nullptr;
  int code_ = 0;
  char msg_[1024] = {};
};

// "notBefore=Dec 15 04:50:11 2026 GMT" as the information record's "2026-12-15 04:50:11".
std::string OpensslDate(const std::string& dates, const char* field) {
  size_t at = dates.find(field);
  if (at == std::string::npos) return "";
  // Skips the field name and its equals sign: for "notBefore" the value starts 10 characters on
  // and runs to the end of the line.
  std::string v = dates.substr(at + std::strlen(field) + 1, dates.find('\n', at) - at - std::strlen(field) - 1);
  std::tm tm{};
  // Parsing stops after the year and leaves " GMT" unread. No time zone is applied on the way in
  // or out, so the printed time is still GMT. A date that does not parse gives an empty text,
  // which then fails the comparison.
  if (!strptime(v.c_str(), "%b %d %H:%M:%S %Y", &tm)) return "";
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &tm);
  return out;
}

struct RequestCase {
  const char* name;
  bool reRequest;
  int caType;
  uint8_t body;  // 0xA0 ir, 0xA2 cr
};

class CmpRequestOps : public CmpOps, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(CmpRequestOps, SoftwareKeysComeBackWithCertificatesForThemAndTheirTexts) {
  const RequestCase& c = GetParam();
  // The CA is given the same reference and secret that Request sends; a differing secret ends in
  // error 211, as a later test shows.
  CmpTestCa ca(Pki().ca->cert().cert_pem, Pki().ca->cert().key_pem, ref_, secret_);
  ASSERT_TRUE(ca.ok());
  ASSERT_EQ(0, Request(c.caType, ca.port(), c.reRequest)) << code_ << " " << msg_;
  ExpectPair(signCert_, signKey_, "sign");
  ExpectPair(kmCert_, kmKey_, "km");
  EXPECT_EQ(20u, random_.length);
  auto requests = ca.Requests();
  ASSERT_FALSE(requests.empty());
  // The exchange has more than one message, but the first alone carries the request whose kind is
  // checked.
  EXPECT_EQ(c.body, BodyTag(requests[0]));
  ASSERT_TRUE(dn_ && validity_);
  EXPECT_NE(nullptr, std::strstr(dn_, "Issued User")) << dn_;
  std::string dates = Run({"openssl", "x509", "-inform", "DER", "-in", Write("c.der", signCert_), "-noout", "-dates"});
  // The expected text is worked out from the certificate itself: start and end joined by "~", as
  // in "2026-12-15 04:50:11~" followed by the end date.
  EXPECT_EQ(OpensslDate(dates, "notBefore") + "~" + OpensslDate(dates, "notAfter"), std::string(validity_));
  // The test CA sends one CA certificate: no list is made of one.
  EXPECT_EQ(0u, caList_.length);
}

// A first request is an ir. A repeated one depends on the CA type: 2 and 12 give a cr, while 3
// stays an ir.
INSTANTIATE_TEST_SUITE_P(Ops, CmpRequestOps,
                         ::testing::Values(RequestCase{"RequestIsAnIr", false, 3, 0xA0},
                                           RequestCase{"ReRequestOfType2IsACr", true, 2, 0xA2},
                                           RequestCase{"ReRequestOfType12IsACr", true, 12, 0xA2},
                                           RequestCase{"ReRequestOfType3IsAnIr", true, 3, 0xA0}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(CmpOps, TheSingleKeyBitAsksForTheSigningPairAlone) {
  CmpTestCa ca(Pki().ca->cert().cert_pem, Pki().ca->cert().key_pem, ref_, secret_);
  ASSERT_TRUE(ca.ok());
  // 0x100 is a flag on top of the CA type, which stays 3 beneath it. Compare the last row of the
  // CA type table further down.
  ASSERT_EQ(0, Request(0x100 | 3, ca.port(), false)) << msg_;
  ExpectPair(signCert_, signKey_, "sign");
  EXPECT_EQ(0u, kmCert_.length);
  EXPECT_EQ(2u, ca.Requests().size());  // one ir and its certConf
}

// Failures before or at the connection: code, text, and whether a
// connection was made.
struct RefusalCase {
  const char* name;
  int caType;
  int medium;
  // Whether a token context is passed along; medium 8 without one is a case of its own.
  bool token;
  const char* host;
  // True passes "cn=CA" for both locations, false passes empty texts.
  bool locations;
  int code;
  const char* text;
};

class CmpRefusals : public CmpOps, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(CmpRefusals, EndWithTheirCodeAndTextAndNoExchange) {
  const RefusalCase& c = GetParam();
  SilentListener listener;
  KTO_PKCS11_CTX token{};
  char empty[] = "";
  char loc[] = "cn=CA";
  // Both exports must refuse alike. The code and text are cleared on each pass so that the second
  // cannot succeed on what the first left behind.
  for (bool re : {false, true}) {
    code_ = 0;
    std::memset(msg_, 0, sizeof msg_);
    EXPECT_EQ(-1, Request(c.caType, listener.port, re, "1234-5678", c.host, c.medium, c.token ? &token : nullptr,
                          c.locations ? loc : empty, c.locations ? loc : empty));
    EXPECT_EQ(c.code, code_);
    EXPECT_NE(nullptr, std::strstr(msg_, c.text)) << msg_;
    EXPECT_EQ(0u, signCert_.length);
  }
  // Asked once after both passes: a connection made by either would still be waiting here.
  EXPECT_FALSE(listener.Pending());
  // Winsock counts its startups, and a cleanup with none outstanding fails with -1. If some path
  // had skipped its cleanup, this call would succeed instead.
  EXPECT_EQ(-1, WSACleanup()) << "Winsock was stopped on every path";
}

// 250 letters and the 8 characters of ".invalid" make 258, just over the limit of 255. The case
// below keeps only a pointer into this string, so it must live as long as the tests.
const std::string kLongHost = std::string(250, 'a') + ".invalid";

// The first four cases are refused for their arguments although the listener could be reached; the
// last two fail on the host name. The .invalid ending is reserved so that it does not resolve,
// which keeps the lookup independent of the network.
INSTANTIATE_TEST_SUITE_P(
    Ops, CmpRefusals,
    ::testing::Values(
        RefusalCase{"Type202WithoutLocations", 202, 0, false, "127.0.0.1", false, 214, "locations are missing"},
        RefusalCase{"KcdsaOnACsp", 102, 3, false, "127.0.0.1", true, 215, "not supported on this medium"},
        RefusalCase{"Type202OnAToken", 202, 8, true, "127.0.0.1", true, 215, "not supported on this medium"},
        RefusalCase{"TokenWithoutContext", 3, 8, false, "127.0.0.1", true, NIMBRACMP_ERR_NO_TOKEN_CONTEXT,
                    "not valid"},
        RefusalCase{"UnresolvableHost", 3, 0, false, "no-such-host.invalid", true, 210, "cannot be reached"},
        RefusalCase{"HostOver255Characters", 3, 0, false, kLongHost.c_str(), true, 210, "cannot be reached"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(CmpOps, KeyUpdateRefusesKcdsaOnACspAndATokenWithoutContext) {
  SilentListener listener;
  char host[] = "127.0.0.1", provider[] = "any";
  struct {
    int caType, medium, code;
  } cases[] = {{102, 3, 215}, {3, 8, NIMBRACMP_ERR_NO_TOKEN_CONTEXT}};
  for (auto c : cases) {
    // The old certificate and key are null with length 0, so the expected codes must come out
    // before either is needed.
    EXPECT_EQ(-1, ZRQV_CERT_Renew(0, c.caType, c.medium, host, listener.port, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                  0, nullptr, 0, 0, nullptr, &signCert_, &signKey_, &kmCert_, &kmKey_, &random_,
                                  &caList_, provider, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &dn_,
                                  &validity_, &code_, msg_));
    EXPECT_EQ(c.code, code_) << c.caType;
  }
  EXPECT_FALSE(listener.Pending());
}

TEST_F(CmpOps, AClosedPortIs210) {
  SilentListener listener;
  int port = listener.port;
  // The number was noted first, and with the socket closed nothing listens there any more, so the
  // connection is refused at once.
  close(listener.fd);
  // Keeps the destructor from closing this number a second time, when it might already belong to
  // another file.
  listener.fd = -1;
  EXPECT_EQ(-1, Request(3, port, false));
  EXPECT_EQ(210, code_);
}

TEST_F(CmpOps, ACallWhileAnOperationRunsIsRefused) {
  // The test holds the scope itself and so plays the part of a running operation; no second thread
  // is needed.
  nimbra::cmp::OperationScope running;
  ASSERT_TRUE(running.held());
  EXPECT_EQ(-1, Request(3, 1, false));
  EXPECT_EQ(NIMBRACMP_ERR_BUSY, code_);
  EXPECT_NE(nullptr, std::strstr(msg_, "in progress"));
  CertKeyPair* list = nullptr;
  char host[] = "127.0.0.1";
  // Recovery shares the same guard as the requests, so it is refused in the same way.
  EXPECT_EQ(-1, ZRQV_CERT_Recover(0, 3, host, 1, ref_.data(), secret_.data(), &list, nullptr, &code_, msg_));
  EXPECT_EQ(NIMBRACMP_ERR_BUSY, code_);
}

TEST_F(CmpOps, AFailedExchangeGivesTheCmpErrorTextWithTheToolkitsCodeAndReason) {
  CmpTestCa ca(Pki().ca->cert().cert_pem, Pki().ca->cert().key_pem, ref_, secret_);
  ASSERT_TRUE(ca.ok());
  // The CA knows "1234-5678", so the protection computed from this other secret does not match.
  EXPECT_EQ(-1, Request(3, ca.port(), false, "0000-0000"));
  EXPECT_EQ(211, code_);
  std::string prefix = "[CMP ERROR : " + std::to_string(KTO_ERR_CMP_PROTECTION) + " (" +
                       KTO_CMP_GetErrorReason(KTO_ERR_CMP_PROTECTION, 1) + ")] ";
  // Only the prefix, with the toolkit's number and reason, is fixed here; the text after it is
  // left open.
  EXPECT_EQ(0, std::strncmp(msg_, prefix.c_str(), prefix.size())) << msg_;
}

TEST_F(CmpOps, TheCasStatusTextIsCutToTheBufferAndTakenAsData) {
  // A long status text with format directives: copied as it stands, cut to 1,023 bytes.
  std::string status = "%s%n%x " + std::string(2000, 'r');
  // Status 2 is CMP's rejection. The status text is about twice as long as the caller's buffer of
  // 1,024 bytes.
  CmpMock mock(Pki(), dir_.path(), {"-pkistatus", "2", "-failure", "2", "-statusstring", status});
  ASSERT_TRUE(mock.ok());
  EXPECT_EQ(-1, Request(3, mock.port(), false));
  EXPECT_EQ(211, code_);
  // 1,023 means that the buffer is full and its last byte is the closing null. Without that null
  // strnlen would run on to 1,024.
  EXPECT_EQ(1023u, strnlen(msg_, sizeof msg_)) << msg_;
  // Had the status been used as a format string, these directives would have been replaced instead
  // of copied.
  EXPECT_NE(nullptr, std::strstr(msg_, "%s%n%x rrr")) << msg_;
}

// Key update and revocation, signed with the old certificate's key.
class CmpSignedOps : public CmpOps {
 protected:
  std::vector<uint8_t> UserKeyDer() {
    // The -traditional switch writes the plain RSA key structure instead of wrapping it in PKCS#8.
    Run({"openssl", "rsa", "-in", Pki().user.key_pem.string(), "-outform", "DER", "-traditional", "-out",
         Path("user.der")});
    return nimbra::test::ReadBytes(Path("user.der"));
  }
};

TEST_F(CmpSignedOps, KeyUpdateWithASoftwareKeyGetsACertificateForTheNewKey) {
  CmpTestCa ca(Pki().ca->cert().cert_pem, Pki().ca->cert().key_pem, "", "");
  ASSERT_TRUE(ca.ok());
  auto key = UserKeyDer();
  auto cert = Pki().user.der;
  char host[] = "127.0.0.1";
  // The old certificate and its key go in as length and pointer. The next such pair is for an old
  // key-management certificate; it is empty here and filled in the test that follows.
  ASSERT_EQ(0, ZRQV_CERT_Renew(0, 3, 0, host, ca.port(), int(cert.size()), cert.data(), int(key.size()), key.data(),
                               0, nullptr, 0, 0, nullptr, 0, 0, nullptr, &signCert_, &signKey_, &kmCert_, &kmKey_,
                               &random_, &caList_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               &dn_, &validity_, &code_, msg_))
      << msg_;
  ExpectPair(signCert_, signKey_, "new");
  // An update must bring a new key; handing the old one back would still satisfy the pair check
  // above.
  EXPECT_NE(Bytes(signKey_), key);
  ASSERT_FALSE(ca.Requests().empty());
  // 0xA7 marks a key update request, which sets it apart from the ir and cr of the request
  // exports.
  EXPECT_EQ(0xA7, BodyTag(ca.Requests()[0]));
  ASSERT_TRUE(validity_);
  EXPECT_NE(nullptr, std::strchr(validity_, '~'));
}

// Without the single-key bit, an old certificate with a key-management pair
// gets both pairs renewed, each key its certificate's.
TEST_F(CmpSignedOps, KeyUpdateOfATwoPairSoftwareCertificateRenewsTheKeyManagementPairToo) {
  CmpTestCa ca(Pki().ca->cert().cert_pem, Pki().ca->cert().key_pem, "", "");
  ASSERT_TRUE(ca.ok());
  auto key = UserKeyDer();
  // The server's certificate plays the old key-management certificate. Only the certificate is
  // passed for it, not its private key.
  auto cert = Pki().user.der, km = Pki().server.der;
  char host[] = "127.0.0.1";
  ASSERT_EQ(0, ZRQV_CERT_Renew(0, 3, 0, host, ca.port(), int(cert.size()), cert.data(), int(key.size()), key.data(),
                               int(km.size()), km.data(), 0, 0, nullptr, 0, 0, nullptr, &signCert_, &signKey_,
                               &kmCert_, &kmKey_, &random_, &caList_, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, &dn_, &validity_, &code_, msg_))
      << msg_;
  ExpectPair(signCert_, signKey_, "sign");
  ExpectPair(kmCert_, kmKey_, "km");
  // The pair checks alone would also pass if one key had been used for both certificates.
  EXPECT_NE(Bytes(signKey_), Bytes(kmKey_));
}

TEST_F(CmpSignedOps, RevocationPassesForTheMocksCertificateAndAnotherIs213) {
  CmpMock mock(Pki(), dir_.path());
  ASSERT_TRUE(mock.ok());
  auto key = UserKeyDer();
  auto cert = Pki().user.der;
  char host[] = "127.0.0.1";
  EXPECT_EQ(0, ZRQV_CERT_Revoke(0, 3, 0, host, mock.port(), 1, 0, int(cert.size()), cert.data(), int(key.size()),
                                key.data(), 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &code_, msg_))
      << msg_;
  // The server's certificate was not issued by the mock.
  Run({"openssl", "rsa", "-in", Pki().server.key_pem.string(), "-outform", "DER", "-traditional", "-out",
       Path("srv.der")});
  auto srvKey = nimbra::test::ReadBytes(Path("srv.der"));
  auto srvCert = Pki().server.der;
  // The certificate comes with its own matching key, so the refusal is about which certificate it
  // is and not about a bad signature.
  EXPECT_EQ(-1, ZRQV_CERT_Revoke(0, 3, 0, host, mock.port(), 1, 0, int(srvCert.size()), srvCert.data(),
                                 int(srvKey.size()), srvKey.data(), 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, &code_, msg_));
  EXPECT_EQ(213, code_);
  // 13 is the length of "[CMP ERROR : ", so only the fixed opening is compared.
  EXPECT_EQ(0, std::strncmp(msg_, "[CMP ERROR : ", 13)) << msg_;
}

// Each operation against the mock: what a rejection (or the mock's ignorance
// of key recovery) gives, and a revocation passing after polling.
struct MockCase {
  const char* name;
  char op;  // q request, u update, r revocation, k recovery
  // Extra command-line options for the mock server, which decide how it answers.
  std::vector<std::string> server;
  // 0 means that the operation must succeed; other values are the error code expected with a
  // return of -1.
  int code;
};

class CmpMockOps : public CmpSignedOps, public ::testing::WithParamInterface<MockCase> {};

TEST_P(CmpMockOps, FailAsTheirOperationSays) {
  const MockCase& c = GetParam();
  CmpMock mock(Pki(), dir_.path(), c.server);
  ASSERT_TRUE(mock.ok());
  auto key = UserKeyDer();
  auto cert = Pki().user.der;
  char host[] = "127.0.0.1";
  int rc = 0;
  switch (c.op) {
    case 'q': rc = Request(3, mock.port(), false); break;
    case 'u':
      rc = ZRQV_CERT_Renew(0, 3, 0, host, mock.port(), int(cert.size()), cert.data(), int(key.size()), key.data(), 0,
                           nullptr, 0, 0, nullptr, 0, 0, nullptr, &signCert_, &signKey_, &kmCert_, &kmKey_, &random_,
                           &caList_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &dn_, &validity_,
                           &code_, msg_);
      break;
    case 'r':
      rc = ZRQV_CERT_Revoke(0, 3, 0, host, mock.port(), 1, 0, int(cert.size()), cert.data(), int(key.size()),
                            key.data(), 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &code_, msg_);
      break;
    // The braces are needed because this case declares a variable.
    case 'k': {
      CertKeyPair* list = nullptr;
      rc = ZRQV_CERT_Recover(0, 3, host, mock.port(), ref_.data(), secret_.data(), &list, &caList_, &code_, msg_);
      EXPECT_EQ(nullptr, list);
      break;
    }
  }
  // The checks below are for failures only, so a case that should succeed ends here.
  if (c.code == 0) {
    EXPECT_EQ(0, rc) << msg_;
    return;
  }
  EXPECT_EQ(-1, rc);
  EXPECT_EQ(c.code, code_);
  EXPECT_EQ(0, std::strncmp(msg_, "[CMP ERROR : ", 13)) << msg_;
  // No certificate may be left over from a failed operation, whichever export was called.
  EXPECT_EQ(0u, signCert_.length);
}

// The same rejection is used for three operations, so a difference in their codes comes from the
// operation and not from the answer.
const std::vector<std::string> kRejection = {"-pkistatus", "2", "-failure", "2", "-statusstring", "rejected"};

// A rejected request gives 211, an update 212 and a revocation 213; a failed recovery gives 216.
// In the polling case the mock makes the client ask once more, with a wait of 0 seconds, before it
// gives the real answer.
INSTANTIATE_TEST_SUITE_P(
    Mock, CmpMockOps,
    ::testing::Values(MockCase{"RequestRejected", 'q', kRejection, 211},
                      MockCase{"UpdateRejected", 'u', kRejection, 212},
                      MockCase{"RevocationRejected", 'r', kRejection, 213},
                      MockCase{"RevocationAfterPolling", 'r', {"-poll_count", "1", "-check_after", "0"}, 0},
                      MockCase{"RecoveryTheMockDoesNotKnow", 'k', {}, 216}),
    [](const auto& i) { return std::string(i.param.name); });

// Key recovery against the test CA's archive.
class CmpRecoverOps : public CmpOps {
 protected:
  // Stores three pairs under the fixture's reference and secret. The middle one has no private
  // key, which lets the tests see how a gap is handled.
  void Archive(CmpTestCa& ca) {
    nimbra::test::KeyArchive archive;
    archive.ref = ref_;
    archive.secret = secret_;
    archive.pairs = {{Pki().user.der, Pki().user.key_pem},
                     {Pki().server.der, {}},
                     {Pki().server.der, Pki().server.key_pem}};
    ca.SetKeyArchive(archive);
  }
  // Passes the caller's list pointer straight on, so a test decides whether it starts as null or
  // with a node of its own. The secret is copied because the export takes a pointer it could write
  // through.
  int Recover(CmpTestCa& ca, CertKeyPair** list, const char* secret) {
    char host[] = "127.0.0.1";
    std::string s = secret;
    return ZRQV_CERT_Recover(0, 202, host, ca.port(), ref_.data(), s.data(), list, &caList_, &code_, msg_);
  }
};

TEST_F(CmpRecoverOps, ThreePairsGiveThreeNodesInAListAllocatedForTheCaller) {
  CmpTestCa ca(Pki().ca->cert().cert_pem, Pki().ca->cert().key_pem, ref_, secret_);
  ASSERT_TRUE(ca.ok());
  Archive(ca);
  CertKeyPair* list = nullptr;
  ASSERT_EQ(0, Recover(ca, &list, secret_.c_str())) << msg_;
  // The keyless pair still takes up a node, so the list has as many nodes as the archive has pairs
  // and the order is kept.
  ASSERT_TRUE(list && list->next && list->next->next);
  EXPECT_EQ(nullptr, list->next->next->next);
  ASSERT_TRUE(list->cert && list->key);
  EXPECT_EQ(Pki().user.der, Bytes(*list->cert));
  ExpectPair(*list->cert, *list->key, "first");
  // The pair without its key leaves its node empty.
  EXPECT_EQ(nullptr, list->next->cert);
  EXPECT_EQ(nullptr, list->next->key);
  ASSERT_TRUE(list->next->next->cert && list->next->next->key);
  ExpectPair(*list->next->next->cert, *list->next->next->key, "third");

  // Freeing wipes every key before its memory goes.
  if (!nimbra::test::FreeChecker::available()) {
    // The list is freed on this path too, so skipping the check leaks nothing.
    FreeCertKeyPair(list);
    GTEST_SKIP() << "free() check unavailable";
  }
  static std::array<char, 48> secret;
  // 48 bytes from the middle of the first key serve as the pattern to look for. They must be
  // copied now, since the key's memory may not be read after the free.
  std::memcpy(secret.data(), list->key->data + list->key->length / 2, secret.size());
  // Set up just before the free, so that it covers the release of the list and not the work before
  // it.
  nimbra::test::FreeChecker check(std::string_view(secret.data(), secret.size()));
  FreeCertKeyPair(list);
  EXPECT_EQ(0u, check.hits());
}

TEST_F(CmpRecoverOps, TheCallersFirstNodeIsFilledAndAWrongSecretIs216) {
  CmpTestCa ca(Pki().ca->cert().cert_pem, Pki().ca->cert().key_pem, ref_, secret_);
  ASSERT_TRUE(ca.ok());
  Archive(ca);
  // The node is released by FreeCertKeyPair along with the rest, so it must come from the
  // toolkit's allocator. Being zeroed it counts as empty, and the first recovered pair goes into
  // it.
  auto* first = static_cast<CertKeyPair*>(KTO_calloc(1, sizeof(CertKeyPair)));
  CertKeyPair* list = first;
  ASSERT_EQ(0, Recover(ca, &list, secret_.c_str())) << msg_;
  EXPECT_EQ(first, list);
  EXPECT_TRUE(first->cert && first->next);
  FreeCertKeyPair(list);

  CertKeyPair* none = nullptr;
  EXPECT_EQ(-1, Recover(ca, &none, "0000-0000"));
  EXPECT_EQ(216, code_);
  // A failed recovery must leave the caller's null pointer null, so there is nothing to free.
  EXPECT_EQ(nullptr, none);
  EXPECT_EQ(0, std::strncmp(msg_, "[CMP ERROR : ", 13)) << msg_;
  // Freeing a null list must do nothing.
  FreeCertKeyPair(nullptr);
}

// A caller's first node that already holds a pair keeps it: the recovered
// pairs follow it, and nothing it held is overwritten or lost.
TEST_F(CmpRecoverOps, ACallersFirstNodeThatHoldsAPairKeepsItAndTheRecoveredPairsFollow) {
  CmpTestCa ca(Pki().ca->cert().cert_pem, Pki().ca->cert().key_pem, ref_, secret_);
  ASSERT_TRUE(ca.ok());
  Archive(ca);
  auto* first = static_cast<CertKeyPair*>(KTO_calloc(1, sizeof(CertKeyPair)));
  // With a certificate in place the node no longer counts as empty, though it has no key and no
  // next node.
  first->cert = static_cast<KTO_BIN*>(KTO_calloc(1, sizeof(KTO_BIN)));
  ASSERT_EQ(0, KTO_BIN_Set(first->cert, Pki().server.der.data(), uint32_t(Pki().server.der.size())));
  KTO_BIN* held = first->cert;
  CertKeyPair* list = first;
  ASSERT_EQ(0, Recover(ca, &list, secret_.c_str())) << msg_;
  EXPECT_EQ(first, list);
  // The pointer is compared as well as the bytes: the node must keep the very same object, not an
  // equal copy.
  EXPECT_EQ(held, first->cert);
  EXPECT_EQ(Pki().server.der, Bytes(*first->cert));
  ASSERT_TRUE(first->next && first->next->cert);
  // The first recovered pair lands in the second node, where an empty first node would have taken
  // it itself.
  EXPECT_EQ(Pki().user.der, Bytes(*first->next->cert));
  // Frees the caller's node and its certificate together with the recovered ones.
  FreeCertKeyPair(list);
}

// A recovery answer signed by a key that is not the CA's (under the stored
// root, with a certificate the CA issued) hands out no pair.
TEST_F(CmpRecoverOps, AnAnswerSignedByAnotherKeyHandsOutNothing) {
  CmpTestCa ca(Pki().ca->cert().cert_pem, Pki().ca->cert().key_pem, ref_, secret_);
  ASSERT_TRUE(ca.ok());
  nimbra::test::KeyArchive archive;
  archive.ref = ref_;
  archive.secret = secret_;
  // Reference, secret and the stored pair are all in order here, so the signer set below is the
  // one thing wrong with the answer.
  archive.pairs = {{Pki().user.der, Pki().user.key_pem}};
  archive.signerCertPem = Pki().server.cert_pem;
  archive.signerKeyPem = Pki().server.key_pem;
  ca.SetKeyArchive(archive);
  CertKeyPair* list = nullptr;
  EXPECT_EQ(-1, Recover(ca, &list, secret_.c_str()));
  EXPECT_EQ(216, code_);
  EXPECT_EQ(nullptr, list);
  // The CA list is an output as well and must stay empty with the pairs.
  EXPECT_EQ(0u, caList_.length);
}

}  // namespace

namespace {

struct CaTypeCase {
  int caType;
  // Says whether type 202 is accepted by the caller; in this table it changes the result for 202,
  // which maps to 5 and 5 with it and to 0 and 0 without.
  bool with202;
  int keyID, toolkitType;
};

TEST(CmpCaTypes, MapToTheToolkitsKeyAndProfile) {
  // A result of 0 and 0 means that the type is not supported, as for 50. Several types share one
  // result, such as 2 and 12, and the 0x100 flag is ignored: 0x103 maps like 3.
  const CaTypeCase cases[] = {{1, true, 1, 2},      {11, true, 1, 2},    {2, true, 1, 6},   {12, true, 1, 6},
                              {3, true, 1, 7},      {14, true, 1, 8},    {101, true, 1, 1}, {213, true, 1, 1},
                              {102, true, 5, 1},    {212, true, 5, 1},   {202, true, 5, 5}, {202, false, 0, 0},
                              {50, true, 0, 0},     {0x100 | 3, true, 1, 7}};
  for (const CaTypeCase& c : cases) {
    auto p = nimbra::cmp::MapCaType(c.caType, c.with202);
    EXPECT_EQ(c.keyID, p.keyID) << c.caType;
    EXPECT_EQ(c.toolkitType, p.caType) << c.caType;
  }
}

TEST(CmpCaList, HoldsBothCertificatesTheHigherFieldFirstAndNeedsBoth) {
  ASSERT_TRUE(Pki().ok()) << Pki().error;
  // Both records only borrow the memory of the shared certificates, so they must not be reset. The
  // const_cast is there because the record holds a plain pointer.
  KTO_BIN lower{uint32_t(Pki().user.der.size()), const_cast<uint8_t*>(Pki().user.der.data())};
  KTO_BIN higher{uint32_t(Pki().ca->cert().der.size()), const_cast<uint8_t*>(Pki().ca->cert().der.data())};
  KTO_BIN list{};
  ASSERT_EQ(0, nimbra::cmp::BuildCaList(&lower, &higher, &list));
  nimbra::test::TempDir dir;
  auto path = (dir.path() / "list.der").string();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(list.data), list.length);
  std::string parsed;
  ASSERT_EQ(0, RunProgram({"openssl", "asn1parse", "-inform", "DER", "-in", path, "-i"}, &parsed));
  size_t ca = parsed.find("CMP Test CA"), user = parsed.find("New User");
  ASSERT_NE(std::string::npos, ca);
  ASSERT_NE(std::string::npos, user);
  EXPECT_LT(ca, user);
  // The list was allocated by the call above and is released before the variable is used again.
  KTO_BIN_Reset(&list);
  // A missing certificate is not an error: the call returns 0 and makes no list. This is why the
  // request tests, whose CA sends one certificate, see an empty list.
  EXPECT_EQ(0, nimbra::cmp::BuildCaList(&lower, nullptr, &list));
  EXPECT_EQ(0u, list.length);
  // The first 40 bytes of a real certificate begin like one but break off early, so parsing must
  // fail, here with code 116.
  std::vector<uint8_t> junk(Pki().user.der.begin(), Pki().user.der.begin() + 40);
  KTO_BIN bad{uint32_t(junk.size()), junk.data()};
  EXPECT_EQ(116, nimbra::cmp::BuildCaList(&bad, &higher, &list));
}

}  // namespace
