// Directory fetches against a real slapd on 127.0.0.1 (started by the test on
// a port it picks), a listener that never answers, and a server of the test's
// own whose answer is far larger than a fetch keeps.
#include <child_process.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <tarvok/base64.h>
#include <tarvok/codeset.h>
#include <tarvok/ldap.h>

#include <thread>

#include "chain_support.h"

namespace {

using namespace chain_test;
using nimbra::test::ChildOptions;
using nimbra::test::ChildProcess;

// "홍길동" in code page 949 and in UTF-8.
const std::string kKoreanCp949 = "\xC8\xAB\xB1\xE6\xB5\xBF";
const std::string kKoreanUtf8 = "\xED\x99\x8D\xEA\xB8\xB8\xEB\x8F\x99";

std::string Base64(const std::string& s) {
  Buf in(s), out;
  KTO_BinToBase64(out.get(), in.get());
  return out.str();
}

class Directory {
 public:
  bool Start() {
    const Chains& c = GetChains();
    fs::create_directories(dir_.path() / "db");
    WriteHost(dir_.path() / "slapd.conf",
              "include /etc/ldap/schema/core.schema\nmodulepath /usr/lib/ldap\nmoduleload back_mdb\n"
              "pidfile " + (dir_.path() / "slapd.pid").string() +
                  "\ndatabase mdb\nmaxsize 10485760\nsuffix \"c=KR\"\nrootdn \"cn=admin,c=KR\"\nrootpw secret\n"
                  "directory " + (dir_.path() / "db").string() + "\n");
    auto ca = [&](const std::string& dnLine, const std::string& cn) {
      return dnLine + "\nobjectClass: organizationalRole\nobjectClass: certificationAuthority\ncn:: " + Base64(cn) +
             "\ncACertificate;binary:< file://" + (c.dir / "inter.der").string() +
             "\ncertificateRevocationList;binary:< file://" + (c.dir / "inter-crl.der").string() +
             "\nauthorityRevocationList;binary:< file://" + (c.dir / "inter-crl.der").string() + "\n\n";
    };
    WriteHost(dir_.path() / "data.ldif",
              "dn: c=KR\nobjectClass: country\nc: KR\n\n"
              "dn: o=Test,c=KR\nobjectClass: organization\no: Test\n\n" +
                  ca("dn: cn=Test Inter,o=Test,c=KR", "Test Inter") +
                  ca("dn:: " + Base64("cn=" + kKoreanUtf8 + ",o=Test,c=KR"), kKoreanUtf8) +
                  ca("dn: cn=A\\,B,o=Test,c=KR", "A,B") +
                  // An entry no issuer is named after: only a server text that picks the base reaches it.
                  ca("dn: cn=Evil,o=Test,c=KR", "Evil"));
    // The port was free a moment ago; another process may take it first.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = nimbra::test::PickFreePort();
      ChildOptions o;
      o.args = {"/usr/sbin/slapd", "-f", (dir_.path() / "slapd.conf").string(), "-h",
                "ldap://127.0.0.1:" + std::to_string(port_) + "/ ldap://[::1]:" + std::to_string(port_) + "/",
                "-d", "0"};
      slapd_ = std::make_unique<ChildProcess>(o);
      if (!slapd_->started()) continue;
      bool up = nimbra::test::WaitUntil([&] {
        return !slapd_->Running() || RunProgram({"ldapsearch", "-x", "-H", Url(), "-b", "", "-s", "base"}) == 0;
      });
      if (up && slapd_->Running()) break;
      slapd_.reset();
    }
    return slapd_ && RunProgram({"ldapadd", "-x", "-H", Url(), "-D", "cn=admin,c=KR", "-w", "secret", "-f",
                                 (dir_.path() / "data.ldif").string()}) == 0;
  }
  std::string Url() const { return "ldap://127.0.0.1:" + std::to_string(port_); }
  std::string Server() const { return "127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }

 private:
  nimbra::test::TempDir dir_;
  std::unique_ptr<ChildProcess> slapd_;
  int port_ = 0;
};

// A TCP listener that accepts connections into its backlog and never answers.
class SilentListener {
 public:
  SilentListener() { fd_ = nimbra::test::ListenOnLoopback(&port_); }
  ~SilentListener() { close(fd_); }
  std::string Server() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A directory server that answers the bind, then a search with `entries`
// entries of one value of `valueBytes` zeros each, streamed so the server
// itself holds none of it; it stops when the client goes.
class HugeAnswerServer {
 public:
  HugeAnswerServer(uint32_t valueBytes, int entries) {
    fd_ = nimbra::test::ListenOnLoopback(&port_);
    thread_ = std::thread([this, valueBytes, entries] { Serve(valueBytes, entries); });
  }
  ~HugeAnswerServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::string Server() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  // One request: its message id, or -1 when the client went.
  static int ReadRequest(int c) {
    unsigned char head[2];
    if (recv(c, head, 2, MSG_WAITALL) != 2 || head[0] != 0x30) return -1;
    size_t length = head[1];
    if (length & 0x80) {
      unsigned char n[4];
      size_t k = length & 0x7F;
      if (k > 4 || recv(c, n, k, MSG_WAITALL) != ssize_t(k)) return -1;
      length = 0;
      for (size_t i = 0; i < k; ++i) length = length << 8 | n[i];
    }
    std::string body(length, '\0');
    if (recv(c, body.data(), length, MSG_WAITALL) != ssize_t(length) || length < 3) return -1;
    return static_cast<unsigned char>(body[2]);
  }
  static bool SendAll(int c, const std::string& bytes) {
    return send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  // A tag with a four-byte length.
  static std::string Head(unsigned char tag, uint32_t length) {
    return {char(tag), char(0x84), char(length >> 24), char(length >> 16), char(length >> 8), char(length)};
  }
  static std::string Done(unsigned char op, int id) {
    return {0x30, 0x0c, 0x02, 0x01, char(id), char(op), 0x07, 0x0a, 0x01, 0x00, 0x04, 0x00, 0x04, 0x00};
  }
  void Serve(uint32_t valueBytes, int entries) {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    int id = ReadRequest(c);
    if (id < 0 || !SendAll(c, Done(0x61, id)) || (id = ReadRequest(c)) < 0) return void(close(c));
    const std::string name = "certificateRevocationList;binary";
    uint32_t set = 6 + valueBytes, attr = uint32_t(2 + name.size()) + 6 + set, attrs = 6 + attr, entry = 2 + 6 + attrs;
    std::string head = Head(0x30, 3 + 6 + entry) + std::string{0x02, 0x01, char(id)} + Head(0x64, entry) +
                       std::string{0x04, 0x00} + Head(0x30, attrs) + Head(0x30, attr) + char(0x04) +
                       char(name.size()) + name + Head(0x31, set) + Head(0x04, valueBytes);
    const std::string block(1 << 20, '\0');
    bool going = true;
    for (int e = 0; e < entries && going; ++e) {
      going = SendAll(c, head);
      for (uint32_t sent = 0; going && sent < valueBytes; sent += uint32_t(block.size()))
        going = SendAll(c, block.substr(0, std::min<size_t>(block.size(), valueBytes - sent)));
    }
    if (going) SendAll(c, Done(0x65, id));
    char b[256];
    while (recv(c, b, sizeof b, 0) > 0) {
    }
    close(c);
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

long PeakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

std::string Fetch(const std::string& server, const std::string& dnText, int kind, int* rc, int seconds = 5) {
  char* url = nullptr;
  *rc = KTO_LDAP_MakeURL(&url, server.c_str(), dnText.c_str());
  if (*rc) return {};
  Buf out;
  KTO_LDAP_OPTION opt{seconds, 0};
  *rc = KTO_LDAP_GetObject(out.get(), url, nullptr, kind, &opt);
  KTO_MemFree(url);
  return out.str();
}

class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(GetChains().dir / "done"));
    ASSERT_TRUE(dir.Start());
  }
  Directory dir;
};

TEST_F(DirectoryTest, FetchesEachKindFromItsAttribute) {
  int rc;
  EXPECT_EQ(Fetch(dir.Server(), "cn=Test Inter,o=Test,c=KR", KTO_LDAP_CA_CERT, &rc), GetChains().Der("inter"));
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Fetch(dir.Server(), "cn=Test Inter,o=Test,c=KR", KTO_LDAP_CRL, &rc), GetChains().Der("inter-crl"));
  EXPECT_EQ(Fetch(dir.Server(), "cn=Test Inter,o=Test,c=KR", KTO_LDAP_ARL, &rc), GetChains().Der("inter-crl"));
  Fetch(dir.Server(), "cn=Test Inter,o=Test,c=KR", KTO_LDAP_CTL, &rc);
  EXPECT_EQ(rc, KTO_LDAP_ERR_NO_RESULT);
  Fetch(dir.Server(), "cn=Test Inter,o=Test,c=KR", 2, &rc);
  EXPECT_EQ(rc, KTO_LDAP_ERR_KIND);
  Fetch(dir.Server(), "cn=Nobody,o=Test,c=KR", KTO_LDAP_CA_CERT, &rc);
  EXPECT_EQ(rc, KTO_LDAP_ERR_NO_ENTRY);
}

TEST_F(DirectoryTest, DnTextsBecomeEscapedUtf8Dns) {
  int rc;
  // Code page 949 text, and a value holding the separator.
  EXPECT_EQ(Fetch(dir.Server(), "cn=" + kKoreanCp949 + ",o=Test,c=KR", KTO_LDAP_CA_CERT, &rc), GetChains().Der("inter"));
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Fetch(dir.Server(), "cn=A,B,o=Test,c=KR", KTO_LDAP_CA_CERT, &rc), GetChains().Der("inter"));
  EXPECT_EQ(rc, 0);
  // Text that would add URL parts (attributes, scope, filter) stays inside the DN.
  Fetch(dir.Server(), "cn=Test Inter?userPassword?sub?(objectClass=*),o=Test,c=KR", KTO_LDAP_CA_CERT, &rc);
  EXPECT_EQ(rc, KTO_LDAP_ERR_NO_ENTRY);
  char* url = nullptr;
  ASSERT_EQ(KTO_LDAP_MakeURL(&url, "ldap://h:1", "cn=a?b,o=x"), 0);
  EXPECT_STREQ(url, "ldap://h:1/cn=a%3Fb,o=x");
  KTO_MemFree(url);
}

// A server text names a host and a port; a base DN, attributes, a filter or
// anything else that could steer the search is refused before any connection.
TEST_F(DirectoryTest, ServerTextsAreAHostAndAPortOnly) {
  const std::string port = std::to_string(dir.Port());
  int rc;
  for (const std::string& good : {dir.Server(), "ldap://" + dir.Server(), "localhost:" + port, "[::1]:" + port}) {
    EXPECT_EQ(Fetch(good, "cn=Test Inter,o=Test,c=KR", KTO_LDAP_CA_CERT, &rc), GetChains().Der("inter")) << good;
    EXPECT_EQ(rc, 0) << good;
  }

  const std::string bad[] = {
      dir.Server() + "/cn=Evil,o=Test,c=KR?",
      dir.Server() + "/cn=Evil,o=Test,c=KR",
      "ldap://" + dir.Server() + "/cn=Evil,o=Test,c=KR??base",
      dir.Server() + "/",
      dir.Server() + "?cACertificate;binary",
      dir.Server() + "#cn=Evil",
      dir.Server() + " ",
      " " + dir.Server(),
      "127.0.0.1 :" + port,
      "cn=Evil@" + dir.Server(),
  };
  Decoded leaf(GetChains().Der("leaf"));
  nimbra::test::ScratchMachine machine(LocalSpec());
  Buf root(GetChains().Der("root"));
  KTO_VERIFY_OBJECTS objects{0, 0, root.get(), nullptr, nullptr, nullptr};
  for (const std::string& text : bad) {
    EXPECT_TRUE(Fetch(text, "cn=Nobody,o=Test,c=KR", KTO_LDAP_CA_CERT, &rc).empty()) << text;
    EXPECT_EQ(rc, KTO_LDAP_ERR_ADDRESS) << text;
    // The validator refuses the text, alone or beside a good server, and as its first server URL.
    for (const std::string& serverText : {text, text + ";o=Test,c=KR", dir.Server() + "," + text}) {
      EXPECT_EQ(KTO_VerifyCertPathEx(leaf.cert, "any-policy", "C:\\none", nullptr, serverText.c_str(), nullptr, 0,
                                     0x108, &objects, nullptr),
                KTO_PVD_ERR_ARGUMENT)
          << serverText;
    }
    EXPECT_EQ(KTO_VerifyCertPathEx(leaf.cert, "any-policy", "C:\\none", nullptr, nullptr, text.c_str(), 1, 0x108,
                                   &objects, nullptr),
              KTO_PVD_ERR_ARGUMENT)
        << text;
  }
}

TEST_F(DirectoryTest, TheValidatorFetchesTheIssuerAndItsCrlFromTheServer) {
  nimbra::test::ScratchMachine machine(LocalSpec());
  Buf root(GetChains().Der("root"));
  KTO_VERIFY_OBJECTS objects{0, 0, root.get(), nullptr, nullptr, nullptr};
  Decoded leaf(GetChains().Der("leaf")), revoked(GetChains().Der("revoked"));
  std::string server = dir.Server();
  EXPECT_EQ(KTO_VerifyCertPathEx(leaf.cert, "any-policy", "C:\\none", nullptr, server.c_str(), nullptr, 0, 0x108,
                                 &objects, nullptr),
            0);
  EXPECT_EQ(KTO_VerifyCertPathEx(revoked.cert, "any-policy", "C:\\none", nullptr, server.c_str(), nullptr, 0, 0x108,
                                 &objects, nullptr),
            KTO_PVD_ERR_REVOKED);
  // 0x8000 sets no directory callback: the issuer is not found.
  EXPECT_EQ(KTO_VerifyCertPathEx(leaf.cert, "any-policy", "C:\\none", nullptr, server.c_str(), nullptr, 0, 0x8108,
                                 &objects, nullptr),
            KTO_PVD_ERR_NO_ISSUER);
}

// A server whose answer is far above the 1 MiB a fetch keeps, in one value
// or in many entries each under it: the fetch gives 34015 and stops reading
// at the cap, so the client's memory grows by about the cap, not the answer.
TEST(DirectoryAnswerCap, AHugeAnswerIsRefusedWithoutBeingHeld) {
  struct Case {
    const char* name;
    uint32_t valueBytes;
    int entries;
  } cases[] = {
      // Smaller first: the peak of the process only ever grows.
      {"256 entries of 900 KB", 900u << 10, 256},
      {"one value of 200 MB", 200u << 20, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HugeAnswerServer server(c.valueBytes, c.entries);
    long before = PeakRssKiB();
    int rc;
    Fetch(server.Server(), "cn=Test Inter,o=Test,c=KR", KTO_LDAP_CRL, &rc, 30);
    EXPECT_EQ(rc, KTO_LDAP_ERR_TOO_LARGE);
    EXPECT_LT(PeakRssKiB() - before, 32 * 1024);
  }
}

TEST(DirectoryTimeout, AServerThatNeverAnswersTimesOut) {
  SilentListener silent;
  int rc;
  Fetch(silent.Server(), "cn=Test Inter,o=Test,c=KR", KTO_LDAP_CRL, &rc, 1);
  EXPECT_EQ(rc, KTO_LDAP_ERR_TIMEOUT);
}

TEST(DirectoryTimeout, ACrlFetchTimeOutSurfacesAs32408) {
  ASSERT_TRUE(fs::exists(GetChains().dir / "done"));
  nimbra::test::ScratchMachine machine(LocalSpec());
  SilentListener silent;
  setenv("NIMBRA_TEST_LDAP_TIMEOUT", "1", 1);
  Buf root(GetChains().Der("root")), inter(GetChains().Der("inter"));
  KTO_VERIFY_OBJECTS objects{0, 0, root.get(), inter.get(), nullptr, nullptr};
  Decoded leaf(GetChains().Der("leaf"));
  std::string server = silent.Server();
  EXPECT_EQ(KTO_VerifyCertPathEx(leaf.cert, "any-policy", "C:\\none", nullptr, server.c_str(), nullptr, 0, 0x108,
                                 &objects, nullptr),
            32408);
  unsetenv("NIMBRA_TEST_LDAP_TIMEOUT");
}

}  // namespace
