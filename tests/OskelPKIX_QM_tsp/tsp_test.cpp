// Time stamps against a loopback authority answering through `openssl ts`,
// checked with `openssl cms -verify` and `openssl ts -verify`.
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/objects.h>
#include <oskel/store.h>
#include <tarvok/bin.h>
#include <tarvok/pvd.h>
#include <tarvok/tsp.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>

#include "child_process.h"
#include "machine_fixture.h"
#include "test_pki.h"
#include "tsa_stand_in.h"

namespace {

namespace fs = std::filesystem;
using nimbra::test::RunProgram;
using tsptest::Tsa;

// Stamps a signed message through KTO_AddTimeStampToSignData against an authority on a loopback
// port, and compares the return code, the output and the connection count with what is expected.
// One Fixture behind `g` serves the whole suite: a test root filed in the machine's store,
// certificates issued under it, a self-signed authority and a signed letter. The stamping tests
// write a configuration with Config, start a Tsa in a chosen mode and call Stamp. After a success,
// SignatureAndToken takes the result apart so that openssl can judge the pieces. The last test
// skips the loopback authority and reads tokens made by the command line.
void Write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
using nimbra::test::ReadText;
// Both overloads borrow: the KTO_BIN points into the caller's buffer and owns nothing, so the
// string or vector must outlive it and must not be resized meanwhile. The const_cast is there
// because KTO_BIN holds a plain pointer.
KTO_BIN View(const std::string& s) {
  return KTO_BIN{static_cast<uint32_t>(s.size()), reinterpret_cast<unsigned char*>(const_cast<char*>(s.data()))};
}
KTO_BIN View(const std::vector<uint8_t>& v) {
  return KTO_BIN{static_cast<uint32_t>(v.size()), const_cast<unsigned char*>(v.data())};
}

// Member order matters: `dir` is initialised from `tmp`, so `tmp` has to be declared first. Being
// destroyed last, it also keeps the folder until the other members are gone.
struct Fixture {
  nimbra::test::TempDir tmp;
  fs::path dir = tmp.path();
  // The machine whose certificate store holds the test root as a trusted root.
  nimbra::test::ScratchMachine machine{[] {
    nimbra::test::MachineSpec spec;
    spec.integrity = plat::kIntegrityHigh;
    return spec;
  }()};
  std::unique_ptr<nimbra::test::TestCa> ca;
  nimbra::test::IssuedCert tsa, signer, stranger;
  nimbra::test::IssuedCert lone;  // a self-signed authority no root of the store issued
  std::string signed_data;  // ContentInfo(SignedData) by signer
  bool trusted = false;     // the test root was filed in the store

  // A TSA configuration; accuracy and digests as given, signed by the test
  // root's authority, or by another with the certificates it sends.
  fs::path Config(const std::string& name, bool accuracy, const std::string& digests,
                  const nimbra::test::IssuedCert* by = nullptr) {
    // The name gives both files: "plain" makes plain.serial and plain.cnf. Using a name again
    // overwrites them and restarts the serial at 01. With `by`, that certificate is both the
    // signer and the one sent along; without it, the test TSA signs and the root is sent.
    const nimbra::test::IssuedCert& who = by ? *by : tsa;
    fs::path serial = dir / (name + ".serial");
    Write(serial, "01\n");
    // `digests` lists the imprint algorithms the authority accepts from a request, while
    // signer_digest is for its own signature. Narrowing the first to "sha256" therefore makes it
    // refuse a SHA-1 request with nothing else changed.
    std::string c = "[tsa]\ndefault_tsa = t\n[t]\nserial = " + serial.string() +
                    "\ncrypto_device = builtin\nsigner_cert = " + who.cert_pem.string() +
                    "\nsigner_key = " + who.key_pem.string() + "\ncerts = " +
                    (by ? by->cert_pem : ca->cert().cert_pem).string() +
                    "\nsigner_digest = sha256\ndefault_policy = 1.2.3.4.1\ndigests = " + digests +
                    "\nordering = yes\ntsa_name = yes\ness_cert_id_alg = sha256\n";
    // Secs 1 and millisecs 500 read back as accuracySeconds 1 and accuracyMillis 500. Without this
    // line the token carries no accuracy and the fields read back as -1.
    if (accuracy) c += "accuracy = secs:1, millisecs:500\n";
    fs::path p = dir / (name + ".cnf");
    Write(p, c);
    return p;
  }
};
// Set by SetUpTestSuite and deleted by TearDownTestSuite; null outside that span.
Fixture* g = nullptr;

class TimeStamps : public ::testing::Test {
 protected:
  // Nothing is asserted here. The outcomes are kept in the fixture, and SetUp checks the CA, the
  // signed data and the stored root before each test, so a broken preparation is reported with its
  // reason.
  static void SetUpTestSuite() {
    g = new Fixture;
    g->ca = std::make_unique<nimbra::test::TestCa>(g->dir / "ca", "/C=KR/O=test/CN=Test Root");
    g->tsa = g->ca->Issue("/C=KR/O=test/CN=Test TSA",
                          {.extensions = {"extendedKeyUsage = critical,timeStamping"}});
    g->signer = g->ca->Issue("/C=KR/O=test/CN=Signer");
    g->stranger = g->ca->Issue("/C=KR/O=test/CN=Stranger");
    Write(g->dir / "letter.txt", "a letter to stamp");
    // -nodetach keeps the letter inside the message, which lets a later -verify write it out
    // again, and -binary stops openssl from converting its line ends.
    RunProgram({"openssl", "cms", "-sign", "-binary", "-nodetach", "-outform", "DER", "-in",
                (g->dir / "letter.txt").string(), "-signer", g->signer.cert_pem.string(), "-inkey",
                g->signer.key_pem.string(), "-out", (g->dir / "signed.der").string()});
    g->signed_data = ReadText(g->dir / "signed.der");
    fs::create_directories(g->machine.Host("C:\\Program Files\\Brenmoor"));
    KTO_BIN root = View(g->ca->cert().der);
    void* decoded = nullptr;
    // `trusted` turns true only when both the decoding and the filing return 0. The decoded
    // certificate is freed either way, with the same PDU type it was decoded as.
    if (KTO_ASN_DecodePDU(&decoded, &root, KTO_PDU_CERTIFICATE) == 0) {
      g->trusted = KTO_PutCertificateToStorage("C:\\Program Files\\Brenmoor\\CertStorage", 1,
                                               static_cast<KTO_Certificate*>(decoded)) == 0;
      KTO_ASN_FreePDU(decoded, KTO_PDU_CERTIFICATE);
    }
    fs::path lone = g->dir / "lone";
    // openssl ts accepts a signer only if its extended key usage is timeStamping and marked
    // critical, so the self-signed certificate needs this extension as much as the issued one
    // does.
    Write(g->dir / "lone.cnf",
          "[req]\ndistinguished_name = dn\nx509_extensions = ext\nprompt = no\n[dn]\nCN = Lone TSA\n"
          "[ext]\nextendedKeyUsage = critical,timeStamping\n");
    // -nodes leaves the key unencrypted, so the authority can load it without a passphrase.
    RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-config",
                (g->dir / "lone.cnf").string(), "-keyout", (g->dir / "lone.key").string(), "-out",
                (g->dir / "lone.pem").string()});
    // Only the two paths are filled in. lone.der stays empty, so `lone` can sign tokens through
    // Config but cannot serve as the DER certificate Stamp expects.
    g->lone.cert_pem = g->dir / "lone.pem";
    g->lone.key_pem = g->dir / "lone.key";
  }
  static void TearDownTestSuite() {
    delete g;
    g = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(g->ca->ok()) << g->ca->error();
    ASSERT_FALSE(g->signed_data.empty()) << "openssl cms -sign made nothing";
    ASSERT_TRUE(g->trusted) << "the test root is not in the store";
  }
  // `cert` picks the signer whose signature is to be stamped; one that matches no signer ends in
  // 25095. `seconds` limits the whole exchange, not each step of it.
  int Stamp(Tsa& tsa, const std::string& input, const std::vector<uint8_t>& cert, tarvok::OwnedBin& out,
            int seconds = 10, int option = 0) {
    KTO_BIN in = View(input), c = View(cert);
    return KTO_AddTimeStampToSignData("127.0.0.1", tsa.port(), option, &c, &in, out.get(), nullptr, nullptr,
                                      seconds);
  }
};

// The first signer's signature value and its time-stamp token, read with OpenSSL.
bool SignatureAndToken(const std::string& der, std::string& sig, std::string& token) {
  // d2i moves the pointer it is given, hence the separate `p`. The signer, signature and attribute
  // fetched below belong to `cms`, so their bytes are copied into the strings before it is freed
  // on return.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
      d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())), CMS_ContentInfo_free);
  if (!cms) return false;
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
  ASN1_OCTET_STRING* s = CMS_SignerInfo_get0_signature(si);
  sig.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
  // The 1 accepts the dotted form only. The object is the caller's to free, which happens right
  // after the lookup so that no later return leaks it.
  ASN1_OBJECT* oid = OBJ_txt2obj("1.2.840.113549.1.9.16.2.14", 1);
  int at = CMS_unsigned_get_attr_by_OBJ(si, oid, -1);
  ASN1_OBJECT_free(oid);
  // The token must be the signer's sole unsigned attribute; a second attribute of whatever kind
  // counts as a failure.
  if (at < 0 || CMS_unsigned_get_attr_count(si) != 1) return false;
  ASN1_TYPE* v = X509_ATTRIBUTE_get0_type(CMS_unsigned_get_attr(si, at), 0);
  // For a SEQUENCE, OpenSSL keeps the complete encoding, tag and length included, so the copied
  // bytes are a whole DER token that `openssl ts -token_in` can read.
  if (!v || v->type != V_ASN1_SEQUENCE) return false;
  token.assign(reinterpret_cast<const char*>(v->value.sequence->data), static_cast<size_t>(v->value.sequence->length));
  return true;
}

TEST_F(TimeStamps, AStampedSignedDataVerifiesAndItsTokenCoversTheSignature) {
  Tsa tsa(g->dir, g->Config("plain", true, "sha1, sha256"), Tsa::Mode::Answer);
  tarvok::OwnedBin out;
  ASSERT_EQ(Stamp(tsa, g->signed_data, g->signer.der, out), 0);
  std::string stamped(reinterpret_cast<const char*>(out.view().data()), out.view().size());
  Write(g->dir / "stamped.der", stamped);
  // Unsigned attributes lie outside what the signer signed, so the original signature must still
  // verify with the token added.
  EXPECT_EQ(RunProgram({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                        (g->dir / "stamped.der").string(), "-CAfile", g->ca->cert().cert_pem.string(), "-out",
                        (g->dir / "content.txt").string()}),
            0);
  EXPECT_EQ(ReadText(g->dir / "content.txt"), "a letter to stamp");
  std::string sig, token;
  ASSERT_TRUE(SignatureAndToken(stamped, sig, token));
  Write(g->dir / "sig.bin", sig);
  Write(g->dir / "token.der", token);
  // -data makes openssl hash the raw signature value and compare it with the token's imprint.
  // -token_in says the input is a bare token, not a full response.
  EXPECT_EQ(RunProgram({"openssl", "ts", "-verify", "-data", (g->dir / "sig.bin").string(), "-in",
                        (g->dir / "token.der").string(), "-token_in", "-CAfile", g->ca->cert().cert_pem.string(),
                        "-untrusted", g->tsa.cert_pem.string()}),
            0);
  KTO_TIME_TOKEN_INFO info{};
  KTO_BIN t = View(token);
  ASSERT_EQ(KTO_GetTimeFromTimeToken(&info, &t), 0);
  EXPECT_EQ(info.hashAlgorithm, 2);  // the imprint is SHA-1 of the signature value
  EXPECT_EQ(info.imprintLength, 20);
  // genTime counts seconds since the epoch; ten minutes either way are allowed.
  EXPECT_LT(std::llabs(info.genTime - static_cast<int64_t>(std::time(nullptr))), 600);
  EXPECT_EQ(info.accuracySeconds, 1);
  EXPECT_EQ(info.accuracyMillis, 500);
  // -1 marks a part the token does not carry: the configuration sets seconds and milliseconds but
  // no microseconds.
  EXPECT_EQ(info.accuracyMicros, -1);
  // The imprint is allocated by the reading call and is the caller's to release.
  KTO_MemFree(info.imprint);
}

TEST_F(TimeStamps, FailuresAnswerTheirCodesAndLeaveTheOutputEmpty) {
  fs::path cnf = g->Config("fail", false, "sha1, sha256");
  struct Case {
    const char* name;
    Tsa::Mode mode;
    bool stamp_twice;
    const std::vector<uint8_t>* cert;
    int want;
    int connections;
  };
  // The last column counts connections over the whole row. The signer stamped already has 2: one
  // for the first, successful stamp and one for the second, which is refused only after the
  // authority was asked. The stranger has 0 because the certificate is matched before connecting.
  const Case cases[] = {
      {"a certificate of no signer: no connection", Tsa::Mode::Answer, false, &g->stranger.der, 25095, 0},
      {"a signer stamped already: after the answer", Tsa::Mode::Answer, true, &g->signer.der, 25096, 2},
      {"a silent authority times out", Tsa::Mode::Silent, false, &g->signer.der, 38620, 1},
      {"an oversized answer is refused", Tsa::Mode::Oversized, false, &g->signer.der, 38620, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tsa tsa(g->dir, cnf, c.mode);
    std::string input = g->signed_data;
    tarvok::OwnedBin out;
    if (c.stamp_twice) {
      ASSERT_EQ(Stamp(tsa, input, *c.cert, out), 0);
      input.assign(reinterpret_cast<const char*>(out.view().data()), out.view().size());
      // Emptied so that the check below speaks of the second call and not of the first call's
      // result.
      out.Reset();
    }
    // One second keeps the silent row short; the preparatory stamp above keeps the default ten.
    EXPECT_EQ(Stamp(tsa, input, *c.cert, out, 1), c.want);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(tsa.connections(), c.connections);
  }
  // A refusal by the authority (no SHA-1 among its digests) passes the toolkit's code through.
  Tsa strict(g->dir, g->Config("strict", false, "sha256"), Tsa::Mode::Answer);
  tarvok::OwnedBin out;
  EXPECT_EQ(Stamp(strict, g->signed_data, g->signer.der, out), KTO_ERR_TSP_REJECTED);
  // Nothing listens on a port just closed.
  int closed = nimbra::test::PickFreePort();
  KTO_BIN in = View(g->signed_data), c = View(g->signer.der);
  // A refused connection has its own code, 38600, apart from the 38620 of an authority that
  // accepts and then stays silent.
  EXPECT_EQ(KTO_AddTimeStampToSignData("127.0.0.1", closed, 0, &c, &in, out.get(), nullptr, nullptr, 2), 38600);
  std::string garbage = "not a signed data";
  KTO_BIN bad = View(garbage);
  // Nobody listens on this port either, so 25090 in place of 38600 shows that the input is parsed
  // before a connection is tried.
  EXPECT_EQ(KTO_AddTimeStampToSignData("127.0.0.1", closed, 0, &c, &bad, out.get(), nullptr, nullptr, 2), 25090);
}

TEST_F(TimeStamps, ATokenThatDoesNotHoldIsNeverStoredWhateverTheOption) {
  fs::path ours = g->Config("checks", false, "sha1"), lone = g->Config("lone", false, "sha1", &g->lone);
  struct Case {
    const char* name;
    Tsa::Mode mode;
    const fs::path* cnf;
    int option;
    // The two kinds of tampering fail at different steps. A changed genTime alters the signed
    // content, so its digest no longer matches; a flipped signature byte leaves the digest right
    // and fails the signature itself.
    int want;  // -1: the validator's refusal, whatever its code
  } cases[] = {
      {"a flipped signature byte", Tsa::Mode::FlipSignature, &ours, 0, KTO_ERR_TSP_SIGNATURE},
      {"a flipped signature byte, verification asked", Tsa::Mode::FlipSignature, &ours, KTO_TSP_VERIFY_SIGNATURE,
       KTO_ERR_TSP_SIGNATURE},
      {"a genTime moved to 2099", Tsa::Mode::RewriteTime, &ours, 0, KTO_ERR_TSP_DIGEST},
      {"a genTime moved to 2099, any authority", Tsa::Mode::RewriteTime, &ours, KTO_TSP_ANY_AUTHORITY,
       KTO_ERR_TSP_DIGEST},
      {"an authority no trusted root issued", Tsa::Mode::Answer, &lone, 0, -1},
      {"an authority no trusted root issued, verification asked", Tsa::Mode::Answer, &lone,
       KTO_TSP_VERIFY_SIGNATURE, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tsa tsa(g->dir, *c.cnf, c.mode);
    tarvok::OwnedBin out;
    int rc = Stamp(tsa, g->signed_data, g->signer.der, out, 10, c.option);
    if (c.want == -1) {
      // Any code from 43001 to 43199 passes, while success or one of the KTO_ERR_TSP codes in the
      // rows above would not count as this refusal.
      EXPECT_GE(rc, 43001);
      EXPECT_LE(rc, 43199);
    } else {
      EXPECT_EQ(rc, c.want);
    }
    EXPECT_TRUE(out.empty());
  }
  // The caller's word takes a well-signed token of an authority outside the
  // stores; openssl checks it against that authority's certificate.
  Tsa tsa(g->dir, lone, Tsa::Mode::Answer);
  tarvok::OwnedBin out;
  ASSERT_EQ(Stamp(tsa, g->signed_data, g->signer.der, out, 10, KTO_TSP_ANY_AUTHORITY), 0);
  std::string stamped(reinterpret_cast<const char*>(out.view().data()), out.view().size()), sig, token;
  ASSERT_TRUE(SignatureAndToken(stamped, sig, token));
  Write(g->dir / "lone_sig.bin", sig);
  Write(g->dir / "lone_token.der", token);
  // The authority is self-signed, so its own certificate is the trust anchor and no -untrusted is
  // needed.
  EXPECT_EQ(RunProgram({"openssl", "ts", "-verify", "-data", (g->dir / "lone_sig.bin").string(), "-in",
                        (g->dir / "lone_token.der").string(), "-token_in", "-CAfile", g->lone.cert_pem.string()}),
            0);
}

// An authority under a stored root that a list the machine holds revokes, or
// whose certificate has expired, stamps nothing, whether or not the caller
// takes any authority: that word relaxes only the root.
TEST_F(TimeStamps, ARevokedOrExpiredAuthorityStampsNothingWhateverTheOption) {
  nimbra::test::TempDir own;
  // A root of its own keeps the revocation away from the suite's shared CA. Root and list stay in
  // the shared machine's store after this test, without touching the certificates the other tests
  // use.
  nimbra::test::TestCa root(own.path() / "root", "/C=KR/O=test/CN=Authorities Root");
  ASSERT_TRUE(root.ok()) << root.error();
  const std::string eku = "extendedKeyUsage = critical,timeStamping";
  const nimbra::test::IssuedCert revoked = root.Issue("/C=KR/O=test/CN=Revoked TSA", {.extensions = {eku}});
  const nimbra::test::IssuedCert expired = root.Issue(
      "/C=KR/O=test/CN=Expired TSA", {.startdate = "200101000000Z", .enddate = "210101000000Z", .extensions = {eku}});
  // Must come before MakeCrl, or the list would not name this certificate.
  ASSERT_TRUE(root.Revoke(revoked));
  const std::vector<uint8_t> crl = nimbra::test::MakeCrl(root);
  ASSERT_FALSE(revoked.der.empty() || expired.der.empty() || crl.empty());
  const char kStore[] = "C:\\Program Files\\Brenmoor\\CertStorage";
  KTO_BIN rootDer = View(root.cert().der), crlDer = View(crl);
  void* decodedRoot = nullptr;
  void* decodedCrl = nullptr;
  ASSERT_EQ(KTO_ASN_DecodePDU(&decodedRoot, &rootDer, KTO_PDU_CERTIFICATE), 0);
  ASSERT_EQ(KTO_ASN_DecodePDU(&decodedCrl, &crlDer, KTO_PDU_CERTIFICATE_LIST), 0);
  const int putRoot = KTO_PutCertificateToStorage(kStore, 1, static_cast<KTO_Certificate*>(decodedRoot));
  // The same name as the root's subject above, written from the most specific part up; the two
  // have to change together.
  const int putCrl = KTO_PutCrlToStorage(kStore, "cn=Authorities Root,o=test,c=KR",
                                         static_cast<KTO_CertificateList*>(decodedCrl));
  // Both objects are freed before the results are asserted, because a failing ASSERT returns at
  // once and would leak them.
  KTO_ASN_FreePDU(decodedRoot, KTO_PDU_CERTIFICATE);
  KTO_ASN_FreePDU(decodedCrl, KTO_PDU_CERTIFICATE_LIST);
  ASSERT_EQ(putRoot, 0);
  ASSERT_EQ(putCrl, 0);

  struct Case {
    const char* name;
    const nimbra::test::IssuedCert* authority;
    int option, want;
  } cases[] = {
      {"revoked", &revoked, 0, KTO_PVD_ERR_REVOKED},
      {"revoked, any authority", &revoked, KTO_TSP_ANY_AUTHORITY, KTO_PVD_ERR_REVOKED},
      {"expired", &expired, 0, KTO_PVD_ERR_EXPIRED},
      {"expired, any authority", &expired, KTO_TSP_ANY_AUTHORITY, KTO_PVD_ERR_EXPIRED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tsa tsa(g->dir, g->Config(std::string("tsa-") + (c.authority == &revoked ? "revoked" : "expired"), false, "sha1",
                              c.authority),
            Tsa::Mode::Answer);
    tarvok::OwnedBin out;
    EXPECT_EQ(Stamp(tsa, g->signed_data, g->signer.der, out, 10, c.option), c.want);
    EXPECT_TRUE(out.empty());
    // One connection shows that the refusal came after the authority had been asked, not from a
    // failure before it.
    EXPECT_EQ(tsa.connections(), 1) << "the authority answered";
  }
}

TEST_F(TimeStamps, AnAuthorityThatStallsOrDripsEndsTheCallByItsDeadline) {
  fs::path cnf = g->Config("slow", false, "sha1");
  // The drip is the hard case: a limit counted afresh at each receive could be stretched by bytes
  // that keep trickling in, so the deadline has to span the call.
  for (Tsa::Mode mode : {Tsa::Mode::Silent, Tsa::Mode::Stall, Tsa::Mode::Drip}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Tsa tsa(g->dir, cnf, mode);
    tarvok::OwnedBin out;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Stamp(tsa, g->signed_data, g->signer.der, out, 2), 38620);
    auto took = std::chrono::steady_clock::now() - start;
    // Two seconds over connect, send and receive together; the rest is slack for a loaded machine.
    EXPECT_LT(took, std::chrono::seconds(5));
    // The lower bound catches a call that gives up early with the same code; 100 milliseconds are
    // allowed for timer differences.
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_TRUE(out.empty());
  }
}

TEST_F(TimeStamps, TwoRequestsInOneSecondCarryDifferentNonces) {
  Tsa tsa(g->dir, g->Config("nonce", false, "sha1"), Tsa::Mode::Answer);
  tarvok::OwnedBin a, b;
  ASSERT_EQ(Stamp(tsa, g->signed_data, g->signer.der, a), 0);
  // Stamps the original message again, not `a`, which already carries a token and would be refused
  // with 25096.
  ASSERT_EQ(Stamp(tsa, g->signed_data, g->signer.der, b), 0);
  auto reqs = tsa.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0], reqs[1]);  // same imprint: only the nonce differs
}

TEST_F(TimeStamps, TokensOfTheCliReadBackWithTheirDigestAndAccuracy) {
  Write(g->dir / "data.bin", "some data");
  // `code` is the toolkit's number for the digest and `length` its size in bytes: SHA-256 is 7 and
  // 32.
  struct Case {
    const char* md;
    bool accuracy;
    int code;
    int length;
  } cases[] = {{"sha1", true, 2, 20}, {"sha256", false, 7, 32}, {"sha512", true, 9, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.md);
    fs::path cnf = g->Config(std::string("cli_") + c.md, c.accuracy, "sha1, sha256, sha512");
    fs::path q = g->dir / "cli.tsq", tok = g->dir / "cli.der";
    ASSERT_EQ(RunProgram({"openssl", "ts", "-query", "-data", (g->dir / "data.bin").string(), std::string("-") + c.md,
                          "-cert", "-out", q.string()}),
              0);
    // -token_out writes the bare token, the form KTO_GetTimeFromTimeToken takes, in place of the
    // full response around it.
    ASSERT_EQ(RunProgram({"openssl", "ts", "-reply", "-config", cnf.string(), "-queryfile", q.string(), "-token_out",
                          "-out", tok.string()}),
              0);
    std::string token = ReadText(tok);
    KTO_BIN t = View(token);
    KTO_TIME_TOKEN_INFO info{};
    ASSERT_EQ(KTO_GetTimeFromTimeToken(&info, &t), 0);
    EXPECT_EQ(info.hashAlgorithm, c.code);
    EXPECT_EQ(info.imprintLength, c.length);
    EXPECT_EQ(info.accuracySeconds, c.accuracy ? 1 : -1);
    EXPECT_EQ(info.accuracyMillis, c.accuracy ? 500 : -1);
    EXPECT_EQ(info.accuracyMicros, -1);
    KTO_MemFree(info.imprint);
  }
  // Not a token: each layer answers its code, and the record stays unwritten.
  KTO_TIME_TOKEN_INFO info{};
  // 77 is no digest length used here, so finding it again after both failures shows the field was
  // not written.
  info.imprintLength = 77;
  std::string junk = "junk";
  KTO_BIN j = View(junk);
  EXPECT_EQ(KTO_GetTimeFromTimeToken(&info, &j), 38350);
  KTO_BIN sd = View(g->signed_data);  // a ContentInfo whose SignedData holds no TSTInfo
  EXPECT_EQ(KTO_GetTimeFromTimeToken(&info, &sd), 38431);
  EXPECT_EQ(info.imprintLength, 77);
}

}  // namespace
