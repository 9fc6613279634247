// The toolkit's CMP client against the OpenSSL CLI's mock CA, and its HTTP
// frame reader over hand-made answers.
#include <tarvok/bin.h>
#include <tarvok/cmp.h>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include <openssl/cmp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <string>
#include <vector>

#include "cmp/frame.h"
#include "cmp/keys.h"
#include "cmp_mock.h"
#include "cmp_test_ca.h"
#include "free_check.h"
#include "machine_fixture.h"

#include <plat/registry.h>

namespace {

using nimbra::test::CmpMock;
using nimbra::test::CmpPki;

// One shared PKI: the CA, the mock's certificate and the user's.
const CmpPki& Pki() {
  // Both statics are built on the first call and shared by the tests from then on. The directory
  // is declared before the PKI because statics are destroyed in reverse order: the key and
  // certificate files the PKI points to by path then last as long as the PKI object itself.
  static nimbra::test::TempDir dir;
  static CmpPki pki(dir.path());
  return pki;
}

// The result borrows the vector's storage, so the vector must outlive it and must not be resized
// while the view is in use. A temporary vector would leave the pointer dangling at the end of the
// statement. The const_cast is needed because the C record has a mutable data pointer.
KTO_BIN Bin(const std::vector<uint8_t>& v) { return KTO_BIN{static_cast<uint32_t>(v.size()), const_cast<uint8_t*>(v.data())}; }

// Converts by running the openssl program. The -traditional switch makes it write a bare
// RSAPrivateKey instead of a PKCS #8 wrapper, the form the recovery tests later compare byte for
// byte. The bytes are read before the temporary directory goes out of scope. The check is an
// EXPECT because gtest's ASSERT macros need a function that returns void.
std::vector<uint8_t> KeyDer(const std::filesystem::path& pem) {
  std::string out;
  nimbra::test::TempDir tmp;
  auto der = tmp.path() / "k.der";
  EXPECT_EQ(0, nimbra::test::RunProgram({"openssl", "rsa", "-in", pem.string(), "-outform", "DER", "-traditional",
                                         "-out", der.string()}));
  return nimbra::test::ReadBytes(der);
}

// Request, result and CA records are members, so whatever the request points to stays alive for
// the whole test. gtest builds a new fixture object for each test, which gives each one zeroed
// records and its own scratch machine, so removing the stored root in one test does not reach
// another.
class CmpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps gtest from running the test body, so the bodies can use Pki()
    // without testing it again.
    ASSERT_TRUE(Pki().ok()) << Pki().error;
    // The CA's root sits in the PKI core's store, where signed answers must chain.
    machine_.PutFile("C:\\Program Files\\Brenmoor\\CertStorage\\root\\testca\\cert.der",
                     std::string(Pki().ca->cert().der.begin(), Pki().ca->cert().der.end()));
  }
  // Runs even when an assertion ended the test early, so what the client placed in the result is
  // released on failure paths too. Some tests reset the record themselves first, so a second reset
  // of an already reset record has to work.
  void TearDown() override { KTO_CMP_OpResult_Reset(&result_); }

  // Each operation gets its own connection, closed here whatever the outcome, while the details
  // stay in result_ for the caller to inspect. A failed connection is reported without stopping:
  // the client then gets a negative descriptor, which it answers with KTO_ERR_CMP_ARG.
  int RunAt(int port, int op) {
    int fd = KTO_Bind("127.0.0.1", port);
    EXPECT_GE(fd, 0);
    int rc = KTO_CMP_Client(&result_, fd, op, &req_, &ca_);
    KTO_Close(fd);
    return rc;
  }
  int Run(const CmpMock& mock, int op) { return RunAt(mock.port(), op); }
  // A revocation of the user's certificate (signed with its software key)
  // and, as its key-management certificate, the mock's server certificate.
  void AskTwoPairRevocation() {
    // The key bytes must be in the member before Bin takes a view of them in the next line. They
    // and the three records are members, not locals, because req_ keeps pointers to them after
    // this function returns and the client follows those pointers later.
    userKey_ = KeyDer(Pki().user.key_pem);
    rrCert_ = Bin(Pki().user.der), rrKey_ = Bin(userKey_), rrKm_ = Bin(Pki().server.der);
    req_.rrCert = &rrCert_;
    req_.rrKey = &rrKey_;
    req_.rrReason = 1;
    req_.rrReason2 = 1;
    req_.rrHaveKmCert = 1;
    req_.rrKmCert = &rrKm_;
  }

  nimbra::test::ScratchMachine machine_;
  nimbra::test::TempDir dir_;
  // The empty braces zero the three records. Tests set just the fields their operation needs and
  // count on the rest being null or 0, and the checks for a null result field mean something
  // because the field started out null.
  KTO_CMP_RESULT result_{};
  KTO_CMP_REQUEST req_{};
  KTO_CMP_CA ca_{};
  // These match the reference number and secret the mock is started with. They are non-const
  // strings because the request's fields take a mutable char pointer, obtained with data().
  std::string ref_ = "mock", secret_ = "1234-5678";
  std::vector<uint8_t> userKey_;
  KTO_BIN rrCert_{}, rrKey_{}, rrKm_{};
};

TEST_F(CmpClient, GeneralMessageUnderPbmReturnsTheAnswer) {
  CmpMock mock(Pki(), dir_.path());
  ASSERT_TRUE(mock.ok());
  req_.genmReferenceNumber = ref_.data();
  req_.genmAuthorisationCode = secret_.data();
  ASSERT_EQ(0, Run(mock, KTO_CMP_OP_GENM)) << (result_.errorText2 ? result_.errorText2 : "");
  ASSERT_NE(nullptr, result_.genmAnswer);
  // The answer is checked for shape, not content: 0x30 is the DER tag of a SEQUENCE, and a length
  // above 10 rules out an empty or nearly empty one.
  EXPECT_GT(result_.genmAnswer->length, 10u);
  EXPECT_EQ(0x30, result_.genmAnswer->data[0]);
}

TEST_F(CmpClient, RevocationSignedWithASoftwareKeyPassesWhenTheAnswerChainsToTheStore) {
  CmpMock mock(Pki(), dir_.path());
  ASSERT_TRUE(mock.ok());
  auto key = KeyDer(Pki().user.key_pem);
  KTO_BIN cert = Bin(Pki().user.der), k = Bin(key);
  // No reference number or authorisation code is set here, so the user's certificate and key are
  // what the request can be protected with. The vector behind k is a local that lives until the
  // call is over.
  req_.rrCert = &cert;
  req_.rrKey = &k;
  req_.rrReason = 1;
  EXPECT_EQ(0, Run(mock, KTO_CMP_OP_RR)) << (result_.errorText2 ? result_.errorText2 : "");
}

TEST_F(CmpClient, SignedAnswerThatDoesNotChainToTheStoreIsRefused) {
  // Takes away the root that SetUp stored, before the client runs. The request is otherwise built
  // like that of the passing revocation test, so the missing root accounts for the different
  // result.
  std::filesystem::remove_all(machine_.Host("C:\\Program Files\\Brenmoor\\CertStorage\\root"));
  CmpMock mock(Pki(), dir_.path());
  ASSERT_TRUE(mock.ok());
  auto key = KeyDer(Pki().user.key_pem);
  KTO_BIN cert = Bin(Pki().user.der), k = Bin(key);
  req_.rrCert = &cert;
  req_.rrKey = &k;
  const int rc = Run(mock, KTO_CMP_OP_RR);
  EXPECT_EQ(KTO_ERR_CMP_PROTECTION, rc);
  // The reason says what failed: a path, not only the answer's protection.
  EXPECT_NE(std::string(KTO_CMP_GetErrorReason(rc, 1)).find("certificate path"), std::string::npos);
}

// PKIBody choices (RFC 4210), which OpenSSL 3.0 keeps to itself.
constexpr int kBodyRrForTest = 11, kBodyCertConfForTest = 24;

// The body types of the requests a CA got, in order.
std::vector<int> Bodies(const std::vector<std::vector<uint8_t>>& requests) {
  std::vector<int> out;
  for (const auto& r : requests) {
    // d2i advances the pointer it is given, so it works on a copy and r.data() stays untouched.
    const unsigned char* p = r.data();
    OSSL_CMP_MSG* m = d2i_OSSL_CMP_MSG(nullptr, &p, long(r.size()));
    // A message that does not decode is kept as -1 instead of being dropped, so the list stays as
    // long as the number of requests and a comparison shows at which position the bad one was.
    // Freeing a null message afterwards does nothing.
    out.push_back(m ? OSSL_CMP_MSG_get_bodytype(m) : -1);
    OSSL_CMP_MSG_free(m);
  }
  return out;
}

TEST_F(CmpClient, RevocationRevokesTheKeyManagementCertificateTooAndReportsEitherFailure) {
  AskTwoPairRevocation();
  {
    // The inner block ends this CA before the mock is started for the second half of the test.
    nimbra::test::CmpTestCa ca(Pki().ca->cert().cert_pem, Pki().ca->cert().key_pem, "", "");
    ASSERT_TRUE(ca.ok());
    EXPECT_EQ(0, RunAt(ca.port(), KTO_CMP_OP_RR)) << (result_.errorText2 ? result_.errorText2 : "");
    // One call sends two separate rr messages instead of one message naming both certificates.
    EXPECT_EQ((std::vector<int>{kBodyRrForTest, kBodyRrForTest}), Bodies(ca.Requests()));
  }
  // The mock revokes only the certificate it issued (the signing one): the
  // key-management certificate's refusal is the call's.
  KTO_CMP_OpResult_Reset(&result_);
  // Answers with success for the certificate the mock issued and refuses the other, so a client
  // that returned the first answer's status would wrongly report 0. The check accepts any non-zero
  // code.
  CmpMock mock(Pki(), dir_.path());
  ASSERT_TRUE(mock.ok());
  EXPECT_NE(0, Run(mock, KTO_CMP_OP_RR));
}

// A two-pair revocation the CA answered only in part ends when the call is
// made again: the signing certificate the CA revoked the first time is
// answered as revoked already and counts as done. A CA that revokes both
// when asked for the signing one answers the key-management one the same way.
TEST_F(CmpClient, ATwoPairRevocationEndsOnARetryAndWithACaThatRevokesBothAtOnce) {
  AskTwoPairRevocation();
  using nimbra::test::CmpTestCa;
  // Serial numbers are how the test tells which certificate each rr was about. The ASSERT below
  // matters because with equal serials the expected order of requests could not be told from the
  // reverse order.
  const long sign = CmpTestCa::SerialOf(Pki().user.der), kmSerial = CmpTestCa::SerialOf(Pki().server.der);
  ASSERT_NE(sign, kmSerial);
  // The length of results also sets how many calls are made: two in the first case, one in the
  // second. A refusedOnce of -1 refuses nothing, the same value the loop uses to lift a refusal.
  const struct {
    const char* name;
    bool together;     // the CA revokes both when asked for either
    long refusedOnce;  // refused in the first call only
    std::vector<int> results;
    std::vector<long> asked;
  } cases[] = {
      {"the key-management certificate refused, then the call made again",
       false,
       kmSerial,
       {KTO_ERR_CMP_REJECTED, 0},
       {sign, kmSerial, sign, kmSerial}},
      {"a CA that revokes both in its first answer", true, -1, {0}, {sign, kmSerial}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CmpTestCa ca(Pki().ca->cert().cert_pem, Pki().ca->cert().key_pem, "", "");
    ASSERT_TRUE(ca.ok());
    if (c.together) ca.RevokeTogether(sign, kmSerial);
    ca.RefuseRevocationOf(c.refusedOnce);
    std::vector<int> results;
    // In the first case, call one has the signing certificate revoked and the other refused,
    // giving KTO_ERR_CMP_REJECTED. The refusal is then lifted, and call two gets "revoked already"
    // for the first and success for the second, giving 0. The CA object stays the same across the
    // calls because it has to remember what it revoked.
    for (size_t call = 0; call < c.results.size(); ++call) {
      KTO_CMP_OpResult_Reset(&result_);
      results.push_back(RunAt(ca.port(), KTO_CMP_OP_RR));
      ca.RefuseRevocationOf(-1);
    }
    EXPECT_EQ(c.results, results) << (result_.errorText1 ? result_.errorText1 : "");
    // Four serials in the first case show that the retry asks for the signing certificate again:
    // the client keeps no memory of the earlier call and relies on the CA's answer instead.
    EXPECT_EQ(c.asked, ca.RevocationSerials());
  }
}

// Answers the client must not take: signed by a certificate that is not the
// CA's (though under the stored root), or a recovery answer signed by a
// foreign key or made for another transaction. Nothing of theirs is taken.
TEST_F(CmpClient, AnswersNotFromTheCaAreRefusedAndNothingIsTaken) {
  auto key = KeyDer(Pki().user.key_pem);
  KTO_BIN cert = Bin(Pki().user.der), k = Bin(key);
  struct Case {
    const char* name;
    int op;
    int code;
  };
  // The expected codes separate two kinds of refusal: an answer whose signer is not accepted gives
  // KTO_ERR_CMP_PROTECTION, while an answer that belongs to a different transaction gives
  // KTO_ERR_CMP_PROTOCOL.
  const Case cases[] = {{"revocation answered by an end-entity certificate", KTO_CMP_OP_RR, KTO_ERR_CMP_PROTECTION},
                        {"key update answered by an end-entity certificate", KTO_CMP_OP_KUR, KTO_ERR_CMP_PROTECTION},
                        {"recovery answer signed by a foreign key", KTO_CMP_OP_KRR, KTO_ERR_CMP_PROTECTION},
                        {"recovery answer for another transaction", KTO_CMP_OP_KRR, KTO_ERR_CMP_PROTOCOL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KTO_CMP_OpResult_Reset(&result_);
    // Clears the pointers and flags of the previous case, so that each request carries just what
    // its own branch sets.
    req_ = {};
    int rc = 0;
    if (c.op == KTO_CMP_OP_RR) {
      // The last argument makes the mock answer with the server certificate. That certificate
      // chains to the stored root, so a client that checked the path alone would accept the
      // answer; the refusal shows that it also checks who the signer is.
      CmpMock mock(Pki(), dir_.path(), {}, "mock", "1234-5678", &Pki().server);
      ASSERT_TRUE(mock.ok());
      req_.rrCert = &cert;
      req_.rrKey = &k;
      rc = Run(mock, c.op);
    } else {
      // The case's name selects the behaviour: rewording it so that "foreign" disappears would
      // silently turn the foreign-signature case into the other-transaction one. The key update
      // case takes the second branch as well, but it does not ask for a recovery, so the archive
      // settings do not decide its result.
      bool signedKrp = std::string(c.name).find("foreign") != std::string::npos;
      // The reference number and secret are handed over just for recovery, whereas the server
      // certificate and key are passed in both cases as the credentials that are not the CA's.
      nimbra::test::CmpTestCa ca(Pki().ca->cert().cert_pem, Pki().ca->cert().key_pem,
                                 c.op == KTO_CMP_OP_KRR ? ref_ : "", c.op == KTO_CMP_OP_KRR ? secret_ : "",
                                 Pki().server.cert_pem, Pki().server.key_pem);
      ASSERT_TRUE(ca.ok());
      nimbra::test::KeyArchive archive;
      archive.ref = ref_;
      archive.secret = secret_;
      archive.pairs = {{Pki().user.der, Pki().user.key_pem}};
      if (signedKrp) {
        archive.signerCertPem = Pki().server.cert_pem;
        archive.signerKeyPem = Pki().server.key_pem;
      } else {
        archive.otherTransaction = true;
      }
      ca.SetKeyArchive(archive);
      // The fields for key update and for recovery are filled together whatever the case; the
      // operation code passed to the client decides which group is used.
      req_.kurOldCert = &cert;
      req_.kurOldKey = &k;
      req_.kurKeyID = 1;
      req_.recReferenceNumber = ref_.data();
      req_.recAuthorisationCode = secret_.data();
      rc = RunAt(ca.port(), c.op);
    }
    EXPECT_EQ(c.code, rc) << (result_.errorText1 ? result_.errorText1 : "") << "|"
                          << (result_.errorText2 ? result_.errorText2 : "");
    // Fields of both operations are checked after each case, so a partly stored result is caught
    // even if it landed in the group of the other operation.
    EXPECT_EQ(nullptr, result_.kurSignCert);
    EXPECT_EQ(nullptr, result_.kurSignKey);
    EXPECT_EQ(nullptr, result_.kurCaCert1);
    EXPECT_EQ(nullptr, result_.recoveryList);
    EXPECT_EQ(nullptr, result_.reCaCert1);
  }
}

// Built without the CmpClient fixture on purpose: its SetUp would put the root in the default
// store, and success would then prove nothing. Here the test places the root under C:\Trust and
// nowhere else, so the signed answer can chain just when the registry value is honoured.
TEST(CmpTrust, AnotherStoreNamedInTheRegistryHoldsTheRoots) {
  ASSERT_TRUE(Pki().ok()) << Pki().error;
  nimbra::test::MachineSpec spec;
  spec.integrity = plat::kIntegrityHigh;  // the test writes the HKLM setting
  nimbra::test::ScratchMachine machine(spec);
  // The layout below the folder is the same as in the default store, root\testca\cert.der, so the
  // setting replaces the store's base folder and not the path of the roots inside it.
  machine.PutFile("C:\\Trust\\root\\testca\\cert.der",
                  std::string(Pki().ca->cert().der.begin(), Pki().ca->cert().der.end()));
  HKEY k = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenmoor\\Tarvok", 0, nullptr, 0, KEY_WRITE,
                                           nullptr, &k, nullptr));
  const char folder[] = "C:\\Trust";
  // A REG_SZ value is stored with its terminating zero, and sizeof on the array counts it: 8
  // characters of C:\Trust plus 1 make 9 bytes. With a pointer instead of an array, sizeof would
  // give the pointer's size.
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(k, "CmpTrustStore", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder),
                                          sizeof folder));
  RegCloseKey(k);
  nimbra::test::TempDir dir;
  CmpMock mock(Pki(), dir.path());
  ASSERT_TRUE(mock.ok());
  auto key = KeyDer(Pki().user.key_pem);
  KTO_BIN cert = Bin(Pki().user.der), kb = Bin(key);
  KTO_CMP_REQUEST req{};
  req.rrCert = &cert;
  req.rrKey = &kb;
  KTO_CMP_RESULT result{};
  int fd = KTO_Bind("127.0.0.1", mock.port());
  ASSERT_GE(fd, 0);
  // The CA record is null here, which the client accepts for an operation that uses a software key
  // and needs no callbacks. With no fixture to do it, the test must close the descriptor and reset
  // the result itself.
  EXPECT_EQ(0, KTO_CMP_Client(&result, fd, KTO_CMP_OP_RR, &req, nullptr)) << (result.errorText2 ? result.errorText2 : "");
  KTO_Close(fd);
  KTO_CMP_OpResult_Reset(&result);
}

// Failures of a first request with a software key, each with the code the
// caller reports.
struct FailureCase {
  // Becomes the last part of the gtest test name, so it must be unique in the list and made of
  // letters, digits and underscores.
  const char* name;
  // Extra command-line arguments for the mock server, which shape how it misbehaves. An empty list
  // leaves it answering normally, and the failure then comes from the secret or the key.
  std::vector<std::string> server;
  const char* secret;
  int code;
  const char* text;  // expected in one of the result's texts
};

// CmpClient already derives from testing::Test, so the parameter support is added through
// WithParamInterface; deriving from TestWithParam would bring in a second Test base.
class CmpFailure : public CmpClient, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CmpFailure, IsReportedWithItsCodeAndTexts) {
  const FailureCase& c = GetParam();
  CmpMock mock(Pki(), dir_.path(), c.server);
  ASSERT_TRUE(mock.ok());
  // A writable copy, since the request field takes a mutable char pointer and the table holds a
  // const one. It must live until Run returns.
  std::string secret = c.secret;
  req_.referenceNumber = ref_.data();
  req_.authorisationCode = secret.data();
  req_.keyID = 1;
  EXPECT_EQ(c.code, Run(mock, KTO_CMP_OP_IR));
  // Either text can be null, and building a std::string from a null pointer is undefined, hence
  // the two tests. The bar between them prevents a match that starts in one text and ends in the
  // other.
  std::string texts = std::string(result_.errorText1 ? result_.errorText1 : "") + "|" +
                      (result_.errorText2 ? result_.errorText2 : "");
  EXPECT_NE(std::string::npos, texts.find(c.text)) << texts;
  // A failed request must leave neither a certificate nor the freshly made key behind, because a
  // caller could mistake a lone key for a usable result.
  EXPECT_EQ(nullptr, result_.signCert);
  EXPECT_EQ(nullptr, result_.signKey);
}

// The first and last rows run the same mock without options and differ in the secret. With
// 0000-0000 the client's and the mock's protection values disagree; with 1234-5678 the protection
// holds, so the client gets as far as comparing the certificate's key with its own. The rejection
// row uses PKIStatus 2, rejection, and expects its status string to reach the caller. The "wrong
// pbm value" text is lower-level wording passed through, so it depends on the library that
// produces it.
INSTANTIATE_TEST_SUITE_P(
    Mock, CmpFailure,
    ::testing::Values(
        FailureCase{"WrongSecret", {}, "0000-0000", KTO_ERR_CMP_PROTECTION, "wrong pbm value"},
        FailureCase{"Rejection", {"-pkistatus", "2", "-failure", "2", "-statusstring", "rejected for test"},
                    "1234-5678", KTO_ERR_CMP_REJECTED, "rejected for test"},
        FailureCase{"UnprotectedAnswer", {"-send_unprotected"}, "1234-5678", KTO_ERR_CMP_PROTECTION, "protection"},
        // The mock certifies its fixed key, never the one the toolkit made.
        FailureCase{"CertificateForAnotherKey", {}, "1234-5678", KTO_ERR_CMP_KEY_MISMATCH, "not"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(CmpRecords, MissingSecretsAndUnknownOperationsAreRefusedBeforeAnythingIsSent) {
  KTO_CMP_RESULT r{};
  KTO_CMP_REQUEST q{};
  // Each of these calls lacks one thing: first the result record, then a valid descriptor, and
  // further down the reference number and code.
  EXPECT_EQ(KTO_ERR_CMP_ARG, KTO_CMP_Client(nullptr, 0, KTO_CMP_OP_IR, &q, nullptr));
  EXPECT_EQ(KTO_ERR_CMP_ARG, KTO_CMP_Client(&r, -1, KTO_CMP_OP_IR, &q, nullptr));
  int fds[2];
  // A local socket pair stands in for the server: whatever the client wrote to one end could be
  // read from the other, which is how the test can prove that nothing was sent.
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  EXPECT_EQ(KTO_ERR_CMP_ARG, KTO_CMP_Client(&r, fds[0], KTO_CMP_OP_IR, &q, nullptr));
  EXPECT_EQ(KTO_ERR_CMP_UNSUPPORTED, KTO_CMP_Client(&r, fds[0], 4, &q, nullptr));
  char buf[16];
  // With MSG_DONTWAIT, recv returns -1 when nothing is queued and the peer is still open. A
  // positive count would mean that bytes were sent, and 0 that the client had closed the caller's
  // descriptor, so -1 rules out both. It has to run before fds[0] is closed below.
  EXPECT_EQ(-1, recv(fds[1], buf, sizeof buf, MSG_DONTWAIT));
  close(fds[0]);
  close(fds[1]);
  KTO_CMP_OpResult_Reset(&r);
  EXPECT_LT(KTO_Bind("not-an-address", 80), 0);
  EXPECT_STREQ("Answer too large", KTO_CMP_GetErrorReason(KTO_ERR_CMP_TOO_LARGE, 1));
}

struct FrameCase {
  const char* name;
  std::string answer;
  int code;
};

class CmpFrame : public ::testing::TestWithParam<FrameCase> {};

// Works on bytes in memory with no socket, so malformed answers can be tried that an ordinary
// server would not produce. Just the returned code is compared; the head and body outputs are
// there because the call needs them.
TEST_P(CmpFrame, AnswerHeadIsCheckedBeforeTheBodyIsRead) {
  tarvok::cmp::HttpHead head;
  plat::ByteView body;
  EXPECT_EQ(GetParam().code, tarvok::cmp::SplitAnswer(plat::AsBytes(GetParam().answer), head, body));
}

// Stops after the second header line without the blank line that ends a head, so each case can
// append more headers and then its own ending.
const std::string kOkHead = "HTTP/1.1 200 OK\r\nContent-Type: application/pkixcmp\r\n";

// Several rows fix the order of the checks. NotFound has no Content-Type yet reports its status,
// so the status is judged before the type. OverOneMebibyte declares 1,048,577 bytes, one more than
// 1,048,576, and sends none: it must fail as too large, not as a short body. A status of 2000 is a
// malformed line, not an HTTP error. DoubledLength is refused although its first value, 3, fits
// the body. GoodWithParameter shows that header names and the media type ignore case and that a
// length of 0 is accepted.
INSTANTIATE_TEST_SUITE_P(
    Heads, CmpFrame,
    ::testing::Values(
        FrameCase{"Good", kOkHead + "Content-Length: 3\r\n\r\nabc", 0},
        FrameCase{"GoodWithParameter", "HTTP/1.0 200 OK\r\ncontent-type: Application/PKIXCMP; x=1\r\ncontent-length: 0\r\n\r\n", 0},
        FrameCase{"NotFound", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", KTO_ERR_CMP_HTTP_STATUS},
        FrameCase{"NoLength", kOkHead + "\r\nabc", KTO_ERR_CMP_FRAME},
        FrameCase{"Chunked", kOkHead + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", KTO_ERR_CMP_FRAME},
        FrameCase{"OtherType", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n", KTO_ERR_CMP_FRAME},
        FrameCase{"OverOneMebibyte", kOkHead + "Content-Length: 1048577\r\n\r\n", KTO_ERR_CMP_TOO_LARGE},
        FrameCase{"DoubledLength", kOkHead + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabc", KTO_ERR_CMP_FRAME},
        FrameCase{"ShortBody", kOkHead + "Content-Length: 4\r\n\r\nabc", KTO_ERR_CMP_FRAME},
        FrameCase{"SignedLength", kOkHead + "Content-Length: -3\r\n\r\nabc", KTO_ERR_CMP_FRAME},
        FrameCase{"BadStatusLine", "HTTP/1.1 2000 OK\r\n\r\n", KTO_ERR_CMP_FRAME},
        FrameCase{"NoHeadEnd", kOkHead + "Content-Length: 0\r\n", KTO_ERR_CMP_FRAME}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace

// Issuance by our own CA, which certifies the key each request carries.
namespace issuance {

using nimbra::test::CmpTestCa;

// Returns openssl's printed output unparsed. The callers compare two such outputs, so the text
// around the number does not matter as long as both commands print it alike.
std::string Modulus(const std::vector<std::string>& args) {
  std::string out;
  EXPECT_EQ(0, nimbra::test::RunProgram(args, &out));
  return out;
}

class CmpIssuance : public CmpClient {
 protected:
  // The stream is a temporary, so it is flushed and closed at the end of the statement, before
  // openssl opens the file by the returned path. Binary mode keeps DER bytes from being altered.
  std::string Write(const std::string& name, const KTO_BIN* b) {
    auto p = (dir_.path() / name).string();
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b->data), b->length);
    return p;
  }
  // The private key opens with openssl and is the certificate's.
  void ExpectPair(const KTO_BIN* cert, const KTO_BIN* key, const KTO_BIN* companion, const std::string& name) {
    // An ASSERT inside a helper returns from the helper alone: the calling test is marked as
    // failed but goes on running.
    ASSERT_TRUE(cert && key && companion);
    std::string c = Write(name + ".crt", cert), k = Write(name + ".key", key);
    std::string certMod = Modulus({"openssl", "x509", "-inform", "DER", "-in", c, "-noout", "-modulus"});
    EXPECT_EQ(certMod, Modulus({"openssl", "rsa", "-inform", "DER", "-in", k, "-noout", "-modulus"}));
    // Guards the comparison above, which would also hold if both commands had printed nothing.
    EXPECT_NE("", certMod);
    // The companion is read as a SubjectPublicKeyInfo, and p is then pointed at the certificate
    // because d2i moved it past the bytes it consumed.
    const unsigned char* p = companion->data;
    EVP_PKEY* spki = d2i_PUBKEY(nullptr, &p, long(companion->length));
    p = cert->data;
    X509* x = d2i_X509(nullptr, &p, long(cert->length));
    ASSERT_TRUE(spki && x);
    // Compared with exactly 1, since EVP_PKEY_eq returns 0 for different keys and negative values
    // when it cannot compare them. The key from X509_get0_pubkey still belongs to the certificate,
    // so it is not freed on its own, and x must live until the comparison is done.
    EXPECT_EQ(1, EVP_PKEY_eq(spki, X509_get0_pubkey(x)));
    EVP_PKEY_free(spki);
    X509_free(x);
  }
};

// Finds the needle just where it appears as consecutive plain bytes; an encrypted or re-encoded
// copy goes unseen. An empty needle counts as found in any non-empty buffer, so callers should
// pass a length above 0.
bool Contains(const std::vector<uint8_t>& hay, const uint8_t* needle, size_t n) {
  return std::search(hay.begin(), hay.end(), needle, needle + n) != hay.end();
}

TEST_F(CmpIssuance, FirstRequestWithSoftwareKeysGetsBothCertificatesForTheKeysItReturns) {
  CmpTestCa ca(Pki().ca->cert().cert_pem, Pki().ca->cert().key_pem, ref_, secret_);
  ASSERT_TRUE(ca.ok());
  std::string hw = "cpu=test;mac=00-11-22";
  // Borrows the string's buffer, so hw must stay unchanged until the last check below, which still
  // reads through this record.
  KTO_BIN hwInfo{uint32_t(hw.size()), reinterpret_cast<unsigned char*>(hw.data())};
  req_.referenceNumber = ref_.data();
  req_.authorisationCode = secret_.data();
  req_.keyID = 1;
  // Asks for a second, key-management pair in the same request. No public key is supplied for
  // either pair, so the client makes both in software and returns the private keys.
  req_.wantKmKey = 1;
  ca_.haveHwInfo = 1;
  ca_.hwInfo = &hwInfo;
  int fd = KTO_Bind("127.0.0.1", ca.port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, KTO_CMP_Client(&result_, fd, KTO_CMP_OP_IR, &req_, &ca_)) << (result_.errorText2 ? result_.errorText2 : "");
  KTO_Close(fd);
  ExpectPair(result_.signCert, result_.signKey, result_.signCompanion, "sign");
  ExpectPair(result_.kmCert, result_.kmKey, result_.kmCompanion, "km");
  ASSERT_TRUE(result_.caCert1);
  EXPECT_EQ(Pki().ca->cert().der, std::vector<uint8_t>(result_.caCert1->data, result_.caCert1->data + result_.caCert1->length));
  EXPECT_EQ(nullptr, result_.caCert2);
  // The re-request's fields hold the same.
  ASSERT_TRUE(result_.reSignCert && result_.reKmKey && result_.reSignRandom);
  EXPECT_EQ(0, KTO_BIN_Cmp(result_.signCert, result_.reSignCert));
  ASSERT_TRUE(result_.signRandom);
  // The length is fixed before the search below, which reads 20 bytes from this buffer.
  ASSERT_EQ(20u, result_.signRandom->length);
  // The first request carried the random value and the hardware information.
  auto requests = ca.Requests();
  // More than one message is expected because the transaction goes on after the first request,
  // with the client confirming what it was issued.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_TRUE(Contains(requests[0], result_.signRandom->data, 20));
  EXPECT_TRUE(Contains(requests[0], hwInfo.data, hwInfo.length));
}

// An IC card's key file holds an encrypted 1,024-bit key and no more: the
// keys made for it are of that size, both pairs, while every other medium
// keeps 2,048 bits.
TEST_F(CmpIssuance, SoftwareKeysForAnIcCardAreOfTheSizeItsKeyFileHolds) {
  struct Case {
    const char* name;
    int medium, bits;
  };
  // The sizes are tied to the medium number: 2 alone gives 1,024 bits, while 0, 1 and 9 give
  // 2,048. The non-adjacent 9 shows that larger numbers do not fall into the small size.
  const Case cases[] = {
      {"the hard disk", 0, 2048}, {"a removable drive", 1, 2048}, {"an IC card", 2, 1024}, {"a phone", 9, 2048}};
  CmpTestCa ca(Pki().ca->cert().cert_pem, Pki().ca->cert().key_pem, ref_, secret_);
  ASSERT_TRUE(ca.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All three records are cleared for each medium, so a key left from the previous round cannot
    // satisfy the size check. One CA object serves the four transactions in turn.
    KTO_CMP_OpResult_Reset(&result_);
    req_ = {};
    ca_ = {};
    req_.referenceNumber = ref_.data();
    req_.authorisationCode = secret_.data();
    req_.keyID = 1;
    req_.wantKmKey = 1;
    ca_.medium = c.medium;
    int fd = KTO_Bind("127.0.0.1", ca.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, KTO_CMP_Client(&result_, fd, KTO_CMP_OP_IR, &req_, &ca_));
    KTO_Close(fd);
    // Both private keys are decoded to measure their size; the check after the loop then covers
    // the signing pair's match with its certificate.
    for (const KTO_BIN* key : {result_.signKey, result_.kmKey}) {
      ASSERT_TRUE(key);
      const unsigned char* p = key->data;
      EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, long(key->length));
      ASSERT_TRUE(k);
      EXPECT_EQ(c.bits, EVP_PKEY_get_bits(k));
      EVP_PKEY_free(k);
    }
    ExpectPair(result_.signCert, result_.signKey, result_.signCompanion, "sign");
  }
}

TEST_F(CmpIssuance, KeyUpdateSignedWithTheOldSoftwareKeyGetsACertificateForTheNewKey) {
  CmpTestCa ca(Pki().ca->cert().cert_pem, Pki().ca->cert().key_pem, "", "");
  ASSERT_TRUE(ca.ok());
  auto key = KeyDer(Pki().user.key_pem);
  KTO_BIN cert = Bin(Pki().user.der), k = Bin(key);
  req_.kurOldCert = &cert;
  req_.kurOldKey = &k;
  req_.kurKeyID = 1;
  int fd = KTO_Bind("127.0.0.1", ca.port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, KTO_CMP_Client(&result_, fd, KTO_CMP_OP_KUR, &req_, &ca_)) << (result_.errorText2 ? result_.errorText2 : "");
  KTO_Close(fd);
  ExpectPair(result_.kurSignCert, result_.kurSignKey, result_.kurSignCompanion, "new");
  // A key update reports through its own kur fields, so the fields of a first request must stay
  // null.
  EXPECT_EQ(nullptr, result_.signCert);
}

TEST_F(CmpIssuance, KeyUpdateOfATwoPairCertificateRenewsBothPairs) {
  CmpTestCa ca(Pki().ca->cert().cert_pem, Pki().ca->cert().key_pem, "", "");
  ASSERT_TRUE(ca.ok());
  auto key = KeyDer(Pki().user.key_pem);
  // The server certificate plays the old key-management certificate. Its private key is not
  // supplied, so the one old signing key has to vouch for the renewal of both pairs.
  KTO_BIN cert = Bin(Pki().user.der), k = Bin(key), km = Bin(Pki().server.der);
  req_.kurOldCert = &cert;
  req_.kurOldKey = &k;
  req_.kurKeyID = 1;
  req_.kurHaveOldKmCert = 1;
  req_.kurOldKmCert = &km;
  ASSERT_EQ(0, RunAt(ca.port(), KTO_CMP_OP_KUR)) << (result_.errorText2 ? result_.errorText2 : "");
  ExpectPair(result_.kurSignCert, result_.kurSignKey, result_.kurSignCompanion, "sign");
  ExpectPair(result_.kurKmCert, result_.kurKmKey, result_.kurKmCompanion, "km");
  // Non-zero means different: the check catches a client that stores the same certificate in both
  // places.
  EXPECT_NE(0, KTO_BIN_Cmp(result_.kurSignCert, result_.kurKmCert));
}

// The certConf of a certificate the client refused: its CertStatus holds
// PKIStatus rejection (certReqId 0, then PKIStatusInfo { 2 ... }).
bool RejectingConfirmation(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  OSSL_CMP_MSG* m = d2i_OSSL_CMP_MSG(nullptr, &p, long(der.size()));
  bool certConf = m && OSSL_CMP_MSG_get_bodytype(m) == kBodyCertConfForTest;
  OSSL_CMP_MSG_free(m);
  // The bound keeps i + 7, the last byte read, inside the buffer: 8 bytes allow just i = 0, and
  // fewer allow no pass. If the message is no certConf or did not decode, the condition is false
  // from the start and the function returns false.
  for (size_t i = 0; certConf && i + 8 <= der.size(); ++i)
    if (der[i] == 0x02 && der[i + 1] == 0x01 && der[i + 2] == 0x00 && der[i + 3] == 0x30 && der[i + 5] == 0x02 &&
        der[i + 6] == 0x01 && der[i + 7] == 0x02)
      return true;
  return false;
}

TEST_F(CmpIssuance, ANewCertificateThatDoesNotChainToAStoredRootIsConfirmedAsRejectedAndNotTaken) {
  // The exchange itself is protected with the shared secret and so does not depend on the store.
  // Removing the root leaves the protection intact and makes the issued certificate the thing that
  // fails.
  std::filesystem::remove_all(machine_.Host("C:\\Program Files\\Brenmoor\\CertStorage\\root"));
  CmpTestCa ca(Pki().ca->cert().cert_pem, Pki().ca->cert().key_pem, ref_, secret_);
  ASSERT_TRUE(ca.ok());
  req_.referenceNumber = ref_.data();
  req_.authorisationCode = secret_.data();
  req_.keyID = 1;
  EXPECT_EQ(KTO_ERR_CMP_PROTECTION, RunAt(ca.port(), KTO_CMP_OP_IR));
  EXPECT_EQ(nullptr, result_.signCert);
  EXPECT_EQ(nullptr, result_.signKey);
  EXPECT_EQ(nullptr, result_.caCert1);
  auto requests = ca.Requests();
  ASSERT_FALSE(requests.empty());
  // The confirmation is looked for in the last message: the client has to tell the CA about the
  // refusal before it returns the error, instead of just dropping the connection.
  EXPECT_TRUE(RejectingConfirmation(requests.back()));
}

TEST_F(CmpIssuance, TheAuthorisationCodeIsWipedBeforeAnyMemoryHoldingItIsFreed) {
  if (!nimbra::test::FreeChecker::available()) GTEST_SKIP() << "the sanitizer's allocator owns free()";
  // A static array, so that the test's own copy of the code is not in heap memory that could be
  // freed and counted. It is writable because the request field takes a mutable pointer.
  static char kAuth[] = "Auth-Code-4711-Secret";
  CmpTestCa ca(Pki().ca->cert().cert_pem, Pki().ca->cert().key_pem, ref_, kAuth);
  ASSERT_TRUE(ca.ok());
  req_.referenceNumber = ref_.data();
  req_.authorisationCode = kAuth;
  req_.keyID = 1;
  {
    // Watches blocks freed from here to the end of the inner scope. The CA is built before the
    // checker and destroyed after it, so what the CA frees while being set up or torn down is not
    // counted.
    nimbra::test::FreeChecker check(kAuth);
    int fd = KTO_Bind("127.0.0.1", ca.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, KTO_CMP_Client(&result_, fd, KTO_CMP_OP_IR, &req_, &ca_));
    KTO_Close(fd);
    // Done while the checker is still active, so that the blocks the result owned are examined as
    // they are freed. TearDown's later reset would come too late for that.
    KTO_CMP_OpResult_Reset(&result_);
    EXPECT_EQ(0u, check.hits()) << "first block of " << check.first_hit_size() << " bytes";
  }
}

// Key recovery against the test CA's krr/krp responder.
class CmpRecovery : public CmpIssuance {
 protected:
  // Puts three pairs in the archive in the order the tests expect back. The second and third share
  // a certificate and differ in having a key, so a client that matched keys to certificates by
  // content instead of by position would show it.
  void Archive(CmpTestCa& ca) {
    nimbra::test::KeyArchive archive;
    archive.ref = ref_;
    archive.secret = secret_;
    archive.pairs = {{Pki().user.der, Pki().user.key_pem},
                     {Pki().server.der, {}},  // the answer's pair without its key
                     {Pki().server.der, Pki().server.key_pem}};
    ca.SetKeyArchive(archive);
  }
  // The secret is taken by value to get a writable buffer for the request field. That buffer dies
  // when the function returns, leaving req_ with a stale pointer, so each recovery must go through
  // here, where the field is set anew.
  int Recover(CmpTestCa& ca, std::string secret) {
    req_.recReferenceNumber = ref_.data();
    req_.recAuthorisationCode = secret.data();
    int fd = KTO_Bind("127.0.0.1", ca.port());
    EXPECT_GE(fd, 0);
    int rc = KTO_CMP_Client(&result_, fd, KTO_CMP_OP_KRR, &req_, &ca_);
    KTO_Close(fd);
    return rc;
  }
};

TEST_F(CmpRecovery, EveryArchivedPairComesBackInOrderWithItsKeyDecrypted) {
  CmpTestCa ca(Pki().ca->cert().cert_pem, Pki().ca->cert().key_pem, ref_, secret_);
  ASSERT_TRUE(ca.ok());
  Archive(ca);
  ASSERT_EQ(0, Recover(ca, secret_)) << (result_.errorText2 ? result_.errorText2 : "");
  // The list head is untyped in the result and has to be cast. The nodes belong to the result, so
  // the pointers must not be used after it is reset.
  auto* node = static_cast<KTO_CMP_KEY_PAIR*>(result_.recoveryList);
  // Together with the next check this requires exactly three nodes, and it keeps the dereferences
  // below from touching a null pointer.
  ASSERT_TRUE(node && node->next && node->next->next);
  EXPECT_EQ(nullptr, node->next->next->next);
  KTO_BIN userCert = Bin(Pki().user.der), serverCert = Bin(Pki().server.der);
  EXPECT_EQ(0, KTO_BIN_Cmp(node->certificate, &userCert));
  ASSERT_TRUE(node->privateKey);
  EXPECT_EQ(KeyDer(Pki().user.key_pem),
            std::vector<uint8_t>(node->privateKey->data, node->privateKey->data + node->privateKey->length));
  EXPECT_EQ(0, KTO_BIN_Cmp(node->next->certificate, &serverCert));
  // A pair the CA could not give a key for stays in the list with a null key, so callers must test
  // privateKey before using it.
  EXPECT_EQ(nullptr, node->next->privateKey);
  ASSERT_TRUE(node->next->next->privateKey);
  EXPECT_EQ(KeyDer(Pki().server.key_pem), std::vector<uint8_t>(node->next->next->privateKey->data,
                                                               node->next->next->privateKey->data +
                                                                   node->next->next->privateKey->length));
  ASSERT_TRUE(result_.reCaCert1);
  EXPECT_EQ(Pki().ca->cert().der,
            std::vector<uint8_t>(result_.reCaCert1->data, result_.reCaCert1->data + result_.reCaCert1->length));
  // The request carried no key and no secret.
  auto requests = ca.Requests();
  // Recovery takes a single request, with no confirmation after it, unlike the issuing operations.
  ASSERT_EQ(1u, requests.size());
  EXPECT_FALSE(Contains(requests[0], reinterpret_cast<const uint8_t*>(secret_.data()), secret_.size()));
}

TEST_F(CmpRecovery, AWrongSecretGetsNoPairs) {
  CmpTestCa ca(Pki().ca->cert().cert_pem, Pki().ca->cert().key_pem, ref_, secret_);
  ASSERT_TRUE(ca.ok());
  Archive(ca);
  // The CA's rejection is protected under its own secret, which this client
  // cannot verify: it is not taken either.
  EXPECT_EQ(KTO_ERR_CMP_PROTECTION, Recover(ca, "0000-0000"));
  EXPECT_EQ(nullptr, result_.recoveryList);
  EXPECT_EQ(nullptr, result_.reCaCert1);
}

// The recovered key is handed out as DER RSAPrivateKey, whichever form the
// CA sealed it in, and no block freed on the way still holds it.
TEST_F(CmpRecovery, TheRecoveredKeyLeavesNoUnwipedCopyInFreedMemory) {
  if (!nimbra::test::FreeChecker::available()) GTEST_SKIP() << "the sanitizer's allocator owns free()";
  const std::vector<uint8_t> key = KeyDer(Pki().user.key_pem);
  // Makes sure that the 48 bytes copied from the middle lie inside the key; any size from 96 up
  // would do for that.
  ASSERT_GT(key.size(), 200u);
  // A slice from halfway through, because the start of an RSAPrivateKey holds the public modulus,
  // which may turn up in freed memory for good reason. The static array keeps this sample out of
  // the heap. The full key vector is declared before the checker and is therefore freed after the
  // checker is gone.
  static char secret[49];
  std::memcpy(secret, key.data() + key.size() / 2, 48);
  CmpTestCa ca(Pki().ca->cert().cert_pem, Pki().ca->cert().key_pem, ref_, secret_);
  ASSERT_TRUE(ca.ok());
  Archive(ca);
  ASSERT_EQ(0, Recover(ca, secret_));  // the caches of every step are filled
  KTO_CMP_OpResult_Reset(&result_);
  nimbra::test::FreeChecker check(std::string_view(secret, 48));
  check.IgnoreThread(ca.ServingThread());  // the CA's own copies
  ASSERT_EQ(0, Recover(ca, secret_));
  auto* node = static_cast<KTO_CMP_KEY_PAIR*>(result_.recoveryList);
  ASSERT_TRUE(node && node->privateKey);
  // Compared in place: a copy here would itself be freed unwiped.
  EXPECT_TRUE(node->privateKey->length == key.size() &&
              std::memcmp(node->privateKey->data, key.data(), key.size()) == 0);
  // The list's nodes and keys are freed under the checker's watch, so the reset itself has to wipe
  // them; hits must be read after this line.
  KTO_CMP_OpResult_Reset(&result_);
  EXPECT_EQ(0u, check.hits()) << "first block of " << check.first_hit_size() << " bytes";
}

// Whichever form a recovered key arrives in, the caller gets what the
// toolkit's own encoder gives: DER RSAPrivateKey for RSA.
TEST(CmpRecoveredKeyForm, EachFormComesOutAsTheToolkitsEncoding) {
  ASSERT_TRUE(Pki().ok()) << Pki().error;
  nimbra::test::TempDir tmp;
  // Each use overwrites the same k.der and reads it at once, so the returned bytes are the only
  // copy of the earlier result.
  auto der = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"-outform", "DER", "-out", (tmp.path() / "k.der").string()});
    EXPECT_EQ(0, nimbra::test::RunProgram(args));
    return nimbra::test::ReadBytes(tmp.path() / "k.der");
  };
  const std::vector<uint8_t> rsa = KeyDer(Pki().user.key_pem);
  const std::vector<uint8_t> pkcs8 = der({"openssl", "pkey", "-in", Pki().user.key_pem.string()});
  const std::vector<uint8_t> ecPkcs8 =
      der({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
  // With one byte missing, the length in the outer header reaches past the end of the input, so a
  // decoder that trusted the header would read too far.
  std::vector<uint8_t> cut(rsa.begin(), rsa.end() - 1);
  struct {
    const char* name;
    std::vector<uint8_t> in;
    bool ok;
  } rows[] = {{"RSAPrivateKey", rsa, true},
              {"PKCS #8 of an RSA key", pkcs8, true},
              {"PKCS #8 of an EC key, through the general decoder", ecPkcs8, true},
              {"a cut RSAPrivateKey", cut, false},
              {"nothing", {}, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    plat::SecureBytes out;
    // The boolean must match in both directions. Rows that should fail end here, since no output
    // is defined for them to compare.
    ASSERT_EQ(row.ok, tarvok::cmp::NormalisePrivateKey(row.in, out));
    if (!row.ok) continue;
    // The expected value is made from the same input by decoding and encoding in two steps, so the
    // rows need no stored encodings. It also means that the EC row is held to whatever the
    // toolkit's encoder writes for that key type.
    tarvok::Pkey key(tarvok::cmp::DecodePrivateKey(row.in));
    plat::SecureBytes expected;
    ASSERT_TRUE(key && tarvok::cmp::EncodePrivateKey(key.get(), expected));
    EXPECT_TRUE(out == expected);
  }
}

}  // namespace issuance

// Keys held by callbacks (how the CSP and token media reach the toolkit): the
// test's callbacks sign with the key the mock's certificate certifies.
namespace callbacks {

EVP_PKEY* g_key = nullptr;
// The callbacks are plain function pointers with no room for the test's state here, so the key and
// the record of calls are globals that SetUp and TearDown must set and clear.
std::vector<int> g_selectors;

// Signs data with g_key and returns 0, or -1 on any failure. The code picks the digest: 1 gives
// SHA-1, 7 SHA-256 and 8 SHA-384, and others fail. The selector does not change the key used; it
// is recorded, even for calls that fail, so the tests can see which role the client asked for.
int Sign(KTO_BIN* out, KTO_BIN* data, int code, int selector) {
  g_selectors.push_back(selector);
  const EVP_MD* md = code == 1 ? EVP_sha1() : code == 7 ? EVP_sha256() : code == 8 ? EVP_sha384() : nullptr;
  if (!md || !g_key) return -1;
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  size_t n = 0;
  std::vector<uint8_t> sig;
  // The first EVP_DigestSign has no output buffer and just sets n to the largest possible size.
  // The comma expression then resizes the buffer between the calls, and the second call signs and
  // sets n to the real length.
  bool ok = EVP_DigestSignInit(c, nullptr, md, nullptr, g_key) == 1 &&
            EVP_DigestSign(c, nullptr, &n, data->data, data->length) == 1 && (sig.resize(n), true) &&
            EVP_DigestSign(c, sig.data(), &n, data->data, data->length) == 1;
  EVP_MD_CTX_free(c);
  return ok && KTO_BIN_Set(out, sig.data(), uint32_t(n)) == 0 ? 0 : -1;
}

class CmpCallbackKeys : public CmpClient {
 protected:
  void SetUp() override {
    // The base part comes first because it checks the PKI, whose key file is opened next.
    CmpClient::SetUp();
    FILE* f = fopen(Pki().user.key_pem.c_str(), "r");
    ASSERT_TRUE(f);
    g_key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    ASSERT_TRUE(g_key);
    unsigned char* der = nullptr;
    // With a null der, OpenSSL allocates the output itself, so it is copied into pub_ and released
    // with OPENSSL_free.
    int n = i2d_PublicKey(g_key, &der);  // DER RSAPublicKey, as the media's encoders give it
    ASSERT_GT(n, 0);
    pub_.assign(der, der + n);
    OPENSSL_free(der);
    ca_.signCallback = Sign;
    // The list is global and would otherwise still hold the calls of an earlier test in the same
    // process.
    g_selectors.clear();
  }
  void TearDown() override {
    CmpClient::TearDown();
    // Freeing a null key does nothing, so this also works after the test that frees g_key itself
    // and sets it to null.
    EVP_PKEY_free(g_key);
    g_key = nullptr;
  }
  std::vector<uint8_t> pub_;
};

TEST_F(CmpCallbackKeys, RequestsProveOwnershipThroughTheCallbackEvenWithPolling) {
  // The second run makes the mock answer "waiting" once before it delivers, with a check-after
  // time of 0 so that the test does not sleep. It uses cr instead of ir, which covers both
  // operations.
  struct {
    int op;
    std::vector<std::string> server;
  } runs[] = {{KTO_CMP_OP_IR, {}}, {KTO_CMP_OP_CR, {"-poll_count", "1", "-check_after", "0"}}};
  for (const auto& run : runs) {
    SCOPED_TRACE(run.op);
    CmpMock mock(Pki(), dir_.path(), run.server);
    ASSERT_TRUE(mock.ok());
    KTO_BIN pub = Bin(pub_);
    std::vector<uint8_t> random(20, 0x5a);
    KTO_BIN rnd = Bin(random);
    req_.referenceNumber = ref_.data();
    req_.authorisationCode = secret_.data();
    req_.keyID = 1;
    // This is the public half of the key the mock's fixed certificate is for, which is why
    // issuance succeeds here though it fails for a key the toolkit made.
    req_.signPublicKey = &pub;
    req_.signRandom = &rnd;
    ca_.medium = 3;
    ASSERT_EQ(0, Run(mock, run.op)) << (result_.errorText2 ? result_.errorText2 : "");
    ASSERT_TRUE(result_.signCert);
    EXPECT_EQ(Pki().user.der, std::vector<uint8_t>(result_.signCert->data, result_.signCert->data + result_.signCert->length));
    EXPECT_EQ(nullptr, result_.signKey) << "the key stays with the medium";
    ASSERT_TRUE(result_.signRandom);
    // A random value supplied by the caller is used as given and returned, not replaced with a new
    // one.
    EXPECT_EQ(0, memcmp(result_.signRandom->data, random.data(), 20));
    // One call with selector 1 in all: the messages are protected with the shared secret, so the
    // key signs nothing but the proof of possession, and polling must not make it sign again.
    EXPECT_EQ(std::vector<int>{1}, g_selectors);
    KTO_CMP_OpResult_Reset(&result_);
    g_selectors.clear();
  }
}

TEST_F(CmpCallbackKeys, KeyUpdateIsProtectedWithTheOldKeyThroughSelectorTwo) {
  CmpMock mock(Pki(), dir_.path());
  ASSERT_TRUE(mock.ok());
  KTO_BIN cert = Bin(Pki().user.der), pub = Bin(pub_);
  // The old private key field is left null, so the client has to reach that key through the
  // callback. Old and new key are the same key in this test, and just the selector tells the two
  // uses apart.
  req_.kurOldCert = &cert;
  req_.kurKeyID = 1;
  req_.kurSignPublicKey = &pub;
  ASSERT_EQ(0, Run(mock, KTO_CMP_OP_KUR)) << (result_.errorText2 ? result_.errorText2 : "");
  ASSERT_TRUE(result_.kurSignCert);
  // Protection of each message with the old key (2), the proof of possession with the new (1).
  EXPECT_NE(std::find(g_selectors.begin(), g_selectors.end(), 2), g_selectors.end());
  EXPECT_NE(std::find(g_selectors.begin(), g_selectors.end(), 1), g_selectors.end());
}

TEST_F(CmpCallbackKeys, AFailingCallbackFailsTheRequestBeforeACertificateIsTaken) {
  CmpMock mock(Pki(), dir_.path());
  ASSERT_TRUE(mock.ok());
  // The public half in pub_ is a separate copy and stays valid, so the request can still be built
  // up to the point where a signature is needed.
  EVP_PKEY_free(g_key);
  g_key = nullptr;  // the callback now fails
  KTO_BIN pub = Bin(pub_);
  req_.referenceNumber = ref_.data();
  req_.authorisationCode = secret_.data();
  req_.keyID = 1;
  req_.signPublicKey = &pub;
  EXPECT_NE(0, Run(mock, KTO_CMP_OP_IR));
  EXPECT_EQ(nullptr, result_.signCert);
}

std::vector<uint8_t> g_pub;
int g_pairCalls = 0;

// Makes no new pair: it hands out the fixture's public key, so that the mock's fixed certificate
// matches. The arguments are checked first, and a missing pointer or unexpected value returns a
// non-zero code that fails the request, which turns a wrong call into a test failure. The two-byte
// key identifier is what the test later finds in signId.
int MakePair(void* context, KTO_BIN* publicKey, KTO_BIN*, KTO_BIN* keyId, void* pubHandle, void* privHandle,
             int caAlg, int sizeCode, KTO_CMP_KEY_PARAM* list, int keyAlg, KTO_BIN*, void*, int signing) {
  ++g_pairCalls;
  if (!context || !keyId || !pubHandle || !privHandle || !list || caAlg != 1 || keyAlg != 1 || signing != 1 ||
      sizeCode != KTO_CMP_SIZE_PROFILE)
    return 31001;
  KTO_BIN_Set(keyId, "id", 2);
  return KTO_BIN_Set(publicKey, g_pub.data(), uint32_t(g_pub.size()));
}

TEST_F(CmpCallbackKeys, TokenRequestMakesItsPairThroughTheKeyPairCallbackDuringTheExchange) {
  CmpMock mock(Pki(), dir_.path());
  ASSERT_TRUE(mock.ok());
  g_pub = pub_;
  g_pairCalls = 0;
  // Starts empty and is filled through ca_.signKeyId during the exchange. It belongs to the test
  // and not to the result, so resetting the result does not release it and the last line must.
  KTO_BIN signId{};
  req_.referenceNumber = ref_.data();
  req_.authorisationCode = secret_.data();
  req_.keyID = 1;
  ca_.medium = 8;
  // With no signPublicKey in the request, the key has to come from this callback. The count of 1
  // checked below shows that the pair is made once and reused for the rest of the exchange.
  ca_.genKeyPairCallback = MakePair;
  ca_.signKeyId = &signId;
  ASSERT_EQ(0, Run(mock, KTO_CMP_OP_IR)) << (result_.errorText2 ? result_.errorText2 : "");
  EXPECT_EQ(1, g_pairCalls);
  EXPECT_EQ(2u, signId.length);
  ASSERT_TRUE(result_.signCert);
  ASSERT_TRUE(result_.signRandom);
  EXPECT_EQ(20u, result_.signRandom->length);
  KTO_BIN_Reset(&signId);
}

// The key-management key can only decrypt: its certificate comes encrypted
// to it and opens through the decryption callback. A CA whose encrypted
// certificate does not open, or opens to a certificate for another key,
// gives no key-management certificate; the issued signing pair comes back
// with the failure.
EVP_PKEY* g_kmKey = nullptr;
// Counts attempts, including those that fail, so the test can tell a client that tried to decrypt
// from one that gave up earlier.
int g_decrypts = 0;

// Decrypts in two steps: the first call reports an upper bound, 256 bytes for the 2,048-bit key,
// and the second sets n to the real, shorter length. That is why n, and not the buffer's size,
// goes to KTO_BIN_Set. Any failure returns -1 to the client.
int DecryptWithKm(KTO_BIN* plain, KTO_BIN* cipher) {
  ++g_decrypts;
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(g_kmKey, nullptr);
  size_t n = 0;
  std::vector<uint8_t> out;
  bool ok = c && EVP_PKEY_decrypt_init(c) == 1 && EVP_PKEY_decrypt(c, nullptr, &n, cipher->data, cipher->length) == 1 &&
            (out.resize(n), true) && EVP_PKEY_decrypt(c, out.data(), &n, cipher->data, cipher->length) == 1;
  EVP_PKEY_CTX_free(c);
  return ok && KTO_BIN_Set(plain, out.data(), uint32_t(n)) == 0 ? 0 : -1;
}

TEST_F(CmpCallbackKeys, AKeyManagementKeyThatOnlyDecryptsGetsItsCertificateEncryptedToIt) {
  using Mode = nimbra::test::CmpTestCa::EncryptedCertMode;
  struct {
    const char* name;
    Mode mode;
    int rc;
  } cases[] = {{"an honest CA", Mode::kHonest, 0},
               {"a CA encrypting to another key", Mode::kToAnotherKey, KTO_ERR_CMP_KEY_MISMATCH},
               {"a CA certifying another key", Mode::kForAnotherKey, KTO_ERR_CMP_KEY_MISMATCH}};
  // The size is cast because EVP_PKEY_Q_keygen takes it as a variadic argument and reads a size_t;
  // a plain int would have the wrong type. One key serves all three cases, as making RSA keys is
  // slow.
  g_kmKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048));
  ASSERT_TRUE(g_kmKey);
  unsigned char* der = nullptr;
  int n = i2d_PublicKey(g_kmKey, &der);
  ASSERT_GT(n, 0);
  std::vector<uint8_t> kmPub(der, der + n);
  OPENSSL_free(der);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nimbra::test::CmpTestCa ca(Pki().ca->cert().cert_pem, Pki().ca->cert().key_pem, ref_, secret_);
    ASSERT_TRUE(ca.ok());
    ca.SetEncryptedCertMode(c.mode);
    KTO_BIN pub = Bin(pub_), km = Bin(kmPub);
    req_.referenceNumber = ref_.data();
    req_.authorisationCode = secret_.data();
    req_.keyID = 1;
    req_.signPublicKey = &pub;
    req_.wantKmKey = 1;
    req_.kmKeyID = 1;
    req_.kmPublicKey = &km;
    ca_.medium = 3;
    ca_.decryptCallback = DecryptWithKm;
    g_decrypts = 0;
    // The two dishonest cases share one code although they fail at different points: in one the
    // content is not encrypted to this key, in the other it opens but certifies a different key.
    ASSERT_EQ(c.rc, RunAt(ca.port(), KTO_CMP_OP_IR)) << (result_.errorText2 ? result_.errorText2 : "");
    EXPECT_EQ(1, ca.EncryptedCerts());
    EXPECT_GE(g_decrypts, 1);
    // Checked for the failing cases too: a non-zero return does not mean an empty result here, so
    // a caller has to look at signCert before discarding the record.
    ASSERT_TRUE(result_.signCert);
    EXPECT_EQ(nullptr, result_.kmKey) << "the key stays with the medium";
    if (c.rc) {
      EXPECT_EQ(nullptr, result_.kmCert);
      EXPECT_EQ(nullptr, result_.reKmCert);
    } else {
      ASSERT_TRUE(result_.kmCert);
      const unsigned char* p = result_.kmCert->data;
      X509* x = d2i_X509(nullptr, &p, long(result_.kmCert->length));
      ASSERT_TRUE(x);
      // The public key in the decrypted certificate is compared with the generated pair, which
      // shows that the certificate was opened properly and is for this key.
      EXPECT_EQ(1, EVP_PKEY_eq(X509_get0_pubkey(x), g_kmKey));
      X509_free(x);
    }
    KTO_CMP_OpResult_Reset(&result_);
  }
  // This key is made by the test and not by the fixture, whose TearDown frees g_key alone.
  EVP_PKEY_free(g_kmKey);
  g_kmKey = nullptr;
}

}  // namespace callbacks
