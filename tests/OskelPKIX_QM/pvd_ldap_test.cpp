// Directory fetches against a real slapd on 127.0.0.1 (started by the test on
// a port it picks), a listener that never answers, and forged servers whose
// answers are far larger than a fetch keeps.
#include <child_process.h>
#include <forged_directory.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <tarvok/base64.h>
#include <tarvok/codeset.h>
#include <tarvok/ldap.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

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

long PeakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

std::string Fetch(const std::string& server, const std::string& dnText, int kind, int* rc, int seconds = 5,
                  int microseconds = 0) {
  char* url = nullptr;
  *rc = KTO_LDAP_MakeURL(&url, server.c_str(), dnText.c_str());
  if (*rc) return {};
  Buf out;
  KTO_LDAP_OPTION opt{seconds, microseconds};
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
  const std::string server = dir.Server();
  auto verify = [&](const Decoded& who, int flags) {
    return KTO_VerifyCertPathEx(who.cert, "any-policy", "C:\\none", nullptr, server.c_str(), nullptr, 0, flags,
                                &objects, nullptr);
  };
  EXPECT_EQ(verify(leaf, 0x108), 0);
  EXPECT_EQ(verify(revoked, 0x108), KTO_PVD_ERR_REVOKED);
  // 0x8000 sets no directory callback: the issuer is not found.
  EXPECT_EQ(verify(leaf, 0x8108), KTO_PVD_ERR_NO_ISSUER);
  // The server has no entry of the root: the CA's list cannot be fetched,
  // which reads as the CA's list, not the certificate's; the revoked leaf is
  // revoked whatever the CA's list.
  EXPECT_EQ(verify(leaf, 0x10C), KTO_PVD_ERR_ARL_FETCH);
  EXPECT_EQ(verify(revoked, 0x10C), KTO_PVD_ERR_REVOKED);
  // A list of the CA's that holds CA certificates only, handed in, is in
  // force but no list of the leaf's: the server is asked all the same.
  Buf caOnly(GetChains().Der("inter-caonly-crl"));
  objects.crl = caOnly.get();
  EXPECT_EQ(verify(revoked, 0x108), KTO_PVD_ERR_REVOKED);
  EXPECT_EQ(verify(leaf, 0x108), 0);
}

// A server whose answer is far above the 1 MiB a fetch keeps, in one value,
// in many entries each under it, in entries of many empty values each (every
// value costs its bookkeeping, whatever its length), or in more entries than
// the fetch asks for: each call gives 34015 and stops reading at the cap, so
// the client's memory grows by about the cap, not the answer.
TEST(DirectoryAnswerCap, AHugeAnswerIsRefusedWithoutBeingHeld) {
  using Answer = nimbra::test::ForgedDirectory::Answer;
  const std::string crl = "certificateRevocationList;binary", ca = "cACertificate;binary";
  const auto fetchCrl = [](const std::string& server) {
    int rc;
    Fetch(server, "cn=Test Inter,o=Test,c=KR", KTO_LDAP_CRL, &rc, 30);
    return rc;
  };
  struct Case {
    const char* name;
    Answer answer;
    std::function<int(const std::string& server)> fetch;
  } cases[] = {
      // Smaller first: the peak of the process only ever grows.
      {"256 entries of 900 KB",
       {crl, 256, 1, 900u << 10},
       fetchCrl},
      {"entries of 400,000 empty values each, as a list",
       {ca, 16, 400000, 0},
       [](const std::string& server) {
         KTO_BIN_LIST* list = nullptr;
         KTO_LDAP_OPTION opt{30, 0};
         const int rc = KTO_LDAP_GetObjectList(&list, ("ldap://" + server + "/cn=CA,o=Test,c=KR").c_str(), nullptr,
                                               KTO_LDAP_CA_CERT, &opt);
         EXPECT_EQ(nullptr, list);
         KTO_BIN_LIST_Free(list);
         return rc;
       }},
      {"entries of 400,000 empty values each, as certificates",
       {"userCertificate;binary", 16, 400000, 0},
       [](const std::string& server) {
         KTO_BIN_LIST* list = nullptr;
         int status = -1;
         const int rc = KTO_LDAP_GetCertList_Ex(&list, server.c_str(), "cn=A,o=Test,c=KR", 2, &status);
         EXPECT_EQ(nullptr, list);
         EXPECT_EQ(0, status);
         return rc;
       }},
      // Past the 256 entries the fetch asks the server for, each of one
      // small value: held, they would stay under the byte cap.
      {"more entries than asked for",
       {crl, 100000, 1, 8},
       fetchCrl},
      {"one value of 200 MB",
       {crl, 1, 1, 200u << 20},
       fetchCrl},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nimbra::test::ForgedDirectory server(c.answer);
    ASSERT_TRUE(server.ok());
    const long before = PeakRssKiB();
    EXPECT_EQ(KTO_LDAP_ERR_TOO_LARGE, c.fetch(server.Server()));
    EXPECT_LT(PeakRssKiB() - before, 32 * 1024);
    EXPECT_LT(server.EntriesSent(), c.answer.entries) << "the client stopped reading";
  }
}

TEST(DirectoryTimeout, AServerThatNeverAnswersTimesOut) {
  SilentListener silent;
  int rc;
  Fetch(silent.Server(), "cn=Test Inter,o=Test,c=KR", KTO_LDAP_CRL, &rc, 1);
  EXPECT_EQ(rc, KTO_LDAP_ERR_TIMEOUT);
}

// A server that answers the search with intermediate responses as fast as
// they are read, and never anything else: every message read counts against
// the call's deadline and its budget, so a short call ends at its deadline
// (or the budget, whichever comes first) and a long one when the budget runs
// out, never when the server stops (after ten seconds).
TEST(DirectoryTimeout, IntermediateResponsesWithoutEndCountAgainstDeadlineAndBudget) {
  const struct {
    const char* name;
    int seconds, microseconds;
    std::vector<int> codes;
  } cases[] = {
      {"a call of 50 ms", 0, 50000, {KTO_LDAP_ERR_TIMEOUT, KTO_LDAP_ERR_TOO_LARGE}},
      {"a call of 30 s", 30, 0, {KTO_LDAP_ERR_TOO_LARGE}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nimbra::test::ForgedDirectory::Answer answer;
    answer.endlessIntermediates = true;
    nimbra::test::ForgedDirectory server(answer);
    ASSERT_TRUE(server.ok());
    const auto start = std::chrono::steady_clock::now();
    int rc = 0;
    Fetch(server.Server(), "cn=Test Inter,o=Test,c=KR", KTO_LDAP_CRL, &rc, c.seconds, c.microseconds);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), rc), c.codes.end()) << rc;
    EXPECT_LT(took, std::chrono::seconds(1 + nimbra::test::ForgedDirectory::kEndlessForSeconds / 2));
  }
}

// A server that answers the bind late and the search never: the call ends at
// its one deadline, counted from its start, not a full wait after the bind
// (3.8 s and then 4 s more). The bound sits halfway, 2 s from either, so a
// loaded machine's lateness does not decide the case.
TEST(DirectoryTimeout, ALateBindCountsAgainstTheCallsOneDeadline) {
  nimbra::test::ForgedDirectory::Answer answer;
  answer.bindDelayMs = 3800;
  answer.searchUnanswered = true;
  nimbra::test::ForgedDirectory server(answer);
  ASSERT_TRUE(server.ok());
  const auto start = std::chrono::steady_clock::now();
  int rc = 0;
  Fetch(server.Server(), "cn=Test Inter,o=Test,c=KR", KTO_LDAP_CRL, &rc, 4);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(rc, KTO_LDAP_ERR_TIMEOUT);
  EXPECT_GE(took, std::chrono::milliseconds(3800));
  EXPECT_LT(took, std::chrono::milliseconds(5800));
}

// The directory's time-out reaches the page as the message table's row for a
// directory that cannot be reached, not as the directory's own code (32408).
TEST(DirectoryTimeout, ACrlFetchTimeOutReadsAsAnUnreachableDirectory) {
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
            KTO_PVD_ERR_DIRECTORY);
  unsetenv("NIMBRA_TEST_LDAP_TIMEOUT");
}

}  // namespace
