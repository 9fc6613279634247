// Certificate path validation: chains made with openssl, our result against
// `openssl verify -crl_check` on each (signatures, CA constraints, validity,
// revocation, critical extensions, name constraints), the store and
// directory plumbing.
#include <qvUACWrapper_QM.h>

#include <plat/machine.h>


#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>

#include "heap_peak.h"
#include "chain_support.h"

namespace {

using namespace chain_test;

// Certificates for extension and name-constraint cases, made once per build
// folder beside the shared chains: a leaf of the shared intermediate with an
// unknown critical extension; a root whose name constraints allow DNS and
// e-mail names under good.example only, with every other extension the
// validator knows marked critical; below it a CA that excludes
// bad.good.example, and that CA's leaves.
bool MakeConstrained(const fs::path& d, const Chains& base) {
  // Both helpers capture by reference: s turns a file name into a full path text for openssl's
  // argument list, and run turns an exit code into a bool, so steps can be chained with && and the
  // first failure stops the rest.
  auto s = [&](const std::string& n) { return (d / n).string(); };
  auto run = [&](std::vector<std::string> a) { return RunProgram(std::move(a)) == 0; };
  // Each section is chosen by name through -extensions when a certificate is issued. The [plain]
  // section carries no subjectAltName on purpose: for ncmail and nccn the e-mail address and the
  // host name stand in the subject alone, so a refusal there shows that the subject is held to the
  // constraints too.
  WriteHost(d / "ext.cnf",
            "[unknown_critical]\nbasicConstraints=CA:FALSE\nsubjectKeyIdentifier=hash\n"
            "authorityKeyIdentifier=keyid\n1.2.3.4.5.6.7=critical,ASN1:NULL\n"
            "[sub_ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
            "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n"
            "nameConstraints=critical,excluded;DNS:bad.good.example\n"
            "[inside]\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
            "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n"
            "subjectAltName=critical,DNS:www.good.example,email:a@good.example\n"
            "certificatePolicies=critical,2.5.29.32.0\nextendedKeyUsage=critical,clientAuth,emailProtection\n"
            "[outside_dns]\nbasicConstraints=CA:FALSE\nsubjectAltName=DNS:www.evil.example\n"
            "[excluded_dns]\nbasicConstraints=CA:FALSE\nsubjectAltName=DNS:www.bad.good.example\n"
            "[plain]\nbasicConstraints=CA:FALSE\n");
  // Counted up at each signing and shared by the CAs: critical gets 100, ncsub 101, ncinside 102
  // and so on to ncexcluded with 106. The critical leaf comes from the shared intermediate and is
  // checked against that CA's CRL, so a number on that list would turn its result into a
  // revocation.
  int serial = 100;
  // Makes one certificate in three steps: key and request, signature by the CA, then a DER copy.
  // The PEM form feeds openssl and the DER form our validator, so a row needs both. The CA's
  // folder is a separate argument because the first issuer lives with the shared chains while the
  // later ones live in d.
  auto issue = [&](const fs::path& caDir, const std::string& ca, const std::string& name, const std::string& subj,
                   const std::string& ext) {
    return run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", s(name + ".key"), "-out",
                s(name + ".csr"), "-subj", subj}) &&
           run({"openssl", "x509", "-req", "-in", s(name + ".csr"), "-CA", (caDir / (ca + ".pem")).string(), "-CAkey",
                (caDir / (ca + ".key")).string(), "-set_serial", std::to_string(serial++), "-days", "365", "-extfile",
                s("ext.cnf"), "-extensions", ext, "-out", s(name + ".pem")}) &&
           run({"openssl", "x509", "-in", s(name + ".pem"), "-outform", "DER", "-out", s(name + ".der")});
  };
  // These are the database files that openssl ca works on, so they must exist before the -gencrl
  // step at the end. The index is empty, so the resulting CRL revokes nothing and the constraint
  // rows cannot fail for revocation.
  fs::create_directories(d / "ncsub" / "new");
  WriteHost(d / "ncsub" / "index.txt", "");
  WriteHost(d / "ncsub" / "serial", "01\n");
  WriteHost(d / "ncsub" / "crlnumber", "01\n");
  WriteHost(d / "ncsub" / "ca.cnf", CaConfig(d / "ncsub"));
  // The order is that of the chain: ncroot must exist before it signs ncsub, and ncsub before it
  // signs the five leaves and its own CRL. Any false result travels up to ConstrainedDir, which
  // then leaves out the "done" marker.
  return issue(base.dir, "inter", "critical", "/C=KR/O=Test/CN=Unknown Critical Extension Leaf", "unknown_critical") &&
         run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", s("ncroot.key"), "-out",
              s("ncroot.pem"), "-days", "3650", "-subj", "/C=KR/O=Test/CN=Constrained Root", "-addext",
              "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-addext",
              "nameConstraints=critical,permitted;DNS:good.example,permitted;email:good.example", "-addext",
              "policyConstraints=critical,requireExplicitPolicy:5,inhibitPolicyMapping:5", "-addext",
              "inhibitAnyPolicy=critical,5"}) &&
         run({"openssl", "x509", "-in", s("ncroot.pem"), "-outform", "DER", "-out", s("ncroot.der")}) &&
         issue(d, "ncroot", "ncsub", "/C=KR/O=Test/CN=Constrained Sub CA", "sub_ca") &&
         issue(d, "ncsub", "ncinside", "/C=KR/O=Test/CN=Inside Leaf", "inside") &&
         issue(d, "ncsub", "ncdns", "/C=KR/O=Test/CN=Outside Leaf", "outside_dns") &&
         issue(d, "ncsub", "ncmail", "/C=KR/O=Test/CN=Mail Leaf/emailAddress=x@evil.example", "plain") &&
         issue(d, "ncsub", "nccn", "/C=KR/O=Test/CN=www.evil.example", "plain") &&
         issue(d, "ncsub", "ncexcluded", "/C=KR/O=Test/CN=Excluded Leaf", "excluded_dns") &&
         run({"openssl", "ca", "-batch", "-gencrl", "-config", s("ncsub/ca.cnf"), "-cert", s("ncsub.pem"), "-keyfile",
              s("ncsub.key"), "-out", s("ncsub-crl.pem")}) &&
         run({"openssl", "crl", "-in", s("ncsub-crl.pem"), "-outform", "DER", "-out", s("ncsub-crl.der")});
}

// Made once per run (fixture_cache.h), in a folder of this program's own. Its
// first leaf is issued by the shared chains' intermediate CA, so that CA is one
// of the step's inputs.
const fs::path& ConstrainedDir() {
  // Declared before dir, because the initialiser of dir uses its path. Both are function statics,
  // so the folder stays for the whole run and the initialiser runs once, at the first call.
  static nimbra::test::TempDir own;
  static fs::path dir = [] {
    const Chains& base = GetChains();
    fs::path out = own.path();
    // If the shared chains were not completed there is no CA to issue from, so nothing is made
    // here. The folder then lacks its own "done" file, and PathAgreement stops at its assertion on
    // that file.
    if (fs::exists(base.dir / "done")) {
      // The key contains the intermediate's DER bytes, so a newly made shared CA leads to a new
      // set here, and leaves signed by an earlier CA are not reused with it.
      nimbra::test::MadeOnce("pvd-constraint-chains:" + base.Der("inter"), out, [&] {
        if (!MakeConstrained(out, base)) return false;
        // Written last: its presence means that every openssl step before it succeeded.
        WriteHost(out / "done", "");
        return true;
      });
    }
    return out;
  }();
  return dir;
}

// A file of the constraint cases, else of the shared chains.
fs::path ChainFile(const std::string& file) {
  // The constraint folder wins when both hold a name, so a new file there must not reuse a name of
  // the shared chains unless it is meant to hide it. For example, ncsub.pem is found here, while
  // inter.pem falls through to the shared folder.
  fs::path p = ConstrainedDir() / file;
  return fs::exists(p) ? p : GetChains().dir / file;
}

// One chain to judge. The file fields are names without an extension: the test adds .pem for
// openssl and .der for our side, and "-crl" before that for the list. The two defaulted members
// let a row stop after expected.
struct Row {
  // Becomes part of the gtest name, so it must be unique among the rows and hold only letters,
  // digits and underscores.
  const char* name;
  const char* leaf;
  const char* inter;  // "" for none (the missing intermediate)
  const char* crl;    // CRL of the leaf's issuer
  // Our exact return code, 0 for a valid path. openssl's verdict is compared only as valid or not,
  // since its error numbers are not ours.
  int expected;
  bool all = false;   // the CAs' revocation too (the root's list: its ARL)
  const char* root = "root";
};

class PathAgreement : public ::testing::TestWithParam<Row> {};

// Runs one row through both validators with the same files and requires three things: our code is
// the expected one, the result structure carries the same code, and openssl agrees on valid or
// invalid. A wrong expectation in the table therefore shows up even if our code happens to match
// it.
TEST_P(PathAgreement, AgreesWithOpensslVerify) {
  // Both markers are checked first, so that a failed openssl step is reported as such and not as a
  // path error in a row.
  ASSERT_TRUE(fs::exists(GetChains().dir / "done"));
  ASSERT_TRUE(fs::exists(ConstrainedDir() / "done"));
  const Row& r = GetParam();
  auto pem = [](const std::string& n) { return ChainFile(n + ".pem").string(); };
  auto der = [](const std::string& n) { return ReadHost(ChainFile(n + ".der")); };
  // With -crl_check openssl wants a list for the leaf's issuer only. With -crl_check_all it wants
  // one for each CA in the path too, which is why root-crl is added just below for those rows.
  std::vector<std::string> args = {"openssl", "verify", r.all ? "-crl_check_all" : "-crl_check", "-CAfile",
                                   pem(r.root), "-CRLfile", pem(std::string(r.crl) + "-crl")};
  if (r.all) args.insert(args.end(), {"-CRLfile", pem("root-crl")});
  // An empty inter leaves the argument out altogether, so openssl too faces a leaf whose issuer is
  // absent.
  if (*r.inter) args.insert(args.end(), {"-untrusted", pem(r.inter)});
  args.push_back(pem(r.leaf));
  bool opensslValid = RunProgram(args) == 0;

  nimbra::test::ScratchMachine machine(LocalSpec());
  Decoded leaf(der(r.leaf));
  ASSERT_NE(leaf.cert, nullptr);
  // These locals own the bytes that the objects structure points to, so they must outlive the call
  // below. Without an intermediate the Buf is built from an empty string, but a null pointer is
  // passed in its place.
  Buf root(der(r.root)), inter(*r.inter ? der(r.inter) : ""), crl(der(std::string(r.crl) + "-crl")),
      arl(der("root-crl"));
  KTO_VERIFY_OBJECTS objects{0, 0, root.get(), *r.inter ? inter.get() : nullptr, crl.get(), r.all ? arl.get() : nullptr};
  KTO_PVD_RESULT result{};
  // The chain is handed over in objects, and both store roots name C:\none. The two flag values
  // differ in 0x04, which is set together with the ARL when the row asks for the CAs' revocation.
  int rc = KTO_VerifyCertPathEx(leaf.cert, "any-policy", "C:\\none", "C:\\none", nullptr, nullptr, 0,
                                r.all ? 0x800C : 0x8008, &objects, &result);
  EXPECT_EQ(rc, r.expected);
  EXPECT_EQ(result.code, rc);
  // Ties the two verdicts together: a row that expects an error also demands that openssl refuses
  // the chain.
  EXPECT_EQ(rc == 0, opensslValid);
  KTO_PVD_CertPathResult_Reset(&result);
}

// Several rows differ in one input to isolate one rule. The leaf with inter2 passes because its
// authority key identifier matches the reissued CA's key, while fullaki with the same inter2 fails
// because it also names issuer and serial. The leaf and inter2 again, but with all set, gives
// KTO_PVD_ERR_CA_REVOKED, since the root's list is then consulted.
INSTANTIATE_TEST_SUITE_P(
    Chains, PathAgreement,
    ::testing::Values(Row{"Valid", "leaf", "inter", "inter", 0},
                      Row{"ExpiredLeaf", "expired", "inter", "inter", KTO_PVD_ERR_EXPIRED},
                      Row{"ExpiredCa", "underold", "old", "old", KTO_PVD_ERR_CA_EXPIRED},
                      Row{"RevokedByCrl", "revoked", "inter", "inter", KTO_PVD_ERR_REVOKED},
                      Row{"WrongIssuer", "wrong", "inter", "inter", KTO_PVD_ERR_SIGNATURE},
                      Row{"MissingIntermediate", "leaf", "", "inter", KTO_PVD_ERR_NO_ISSUER},
                      Row{"AkiWithIssuerAndSerial", "fullaki", "inter", "inter", 0},
                      Row{"AkiIssuerSerialOfAnotherCertificate", "fullaki", "inter2", "inter", KTO_PVD_ERR_AKI},
                      Row{"AkiKeyIdOnlyAcceptsTheReissuedCa", "leaf", "inter2", "inter", 0},
                      Row{"ArlOfTheRootPassesTheIntermediate", "leaf", "inter", "inter", 0, true},
                      Row{"ArlOfTheRootRevokesTheReissuedCa", "leaf", "inter2", "inter", KTO_PVD_ERR_CA_REVOKED, true},
                      Row{"UnknownCriticalExtension", "critical", "inter", "inter", KTO_PVD_ERR_CRITICAL_EXTENSION},
                      // The root's name constraints hold two levels down, the sub-CA's one level.
                      Row{"InsideNameConstraintsWithKnownCriticalExtensions", "ncinside", "ncsub", "ncsub", 0, false,
                          "ncroot"},
                      Row{"DnsNameOutsideTheRootsConstraints", "ncdns", "ncsub", "ncsub", KTO_PVD_ERR_NAME_CONSTRAINTS,
                          false, "ncroot"},
                      Row{"SubjectEmailOutsideTheRootsConstraints", "ncmail", "ncsub", "ncsub",
                          KTO_PVD_ERR_NAME_CONSTRAINTS, false, "ncroot"},
                      Row{"HostNameInCommonNameOutsideTheRootsConstraints", "nccn", "ncsub", "ncsub",
                          KTO_PVD_ERR_NAME_CONSTRAINTS, false, "ncroot"},
                      Row{"DnsNameTheSubCaExcludes", "ncexcluded", "ncsub", "ncsub", KTO_PVD_ERR_NAME_CONSTRAINTS,
                          false, "ncroot"}),
    [](const auto& info) { return std::string(info.param.name); });

// Store-backed validation: the roots come from the store, the CRL too, and
// on NT 6 the LocalLow store is joined to the caller's root.
class StorePath : public ::testing::Test {
 protected:
  // A fresh machine for each test means an empty store, so no certificate or list carries over
  // from one test to the next. The parent folder of kBase is made before anything is put in the
  // store.
  void SetUp() override {
    ASSERT_TRUE(fs::exists(GetChains().dir / "done"));
    machine = std::make_unique<nimbra::test::ScratchMachine>(LocalSpec());
    fs::create_directories(machine->Host("C:\\Program Files\\Brenmoor"));
  }
  // Files a shared certificate under the given type. The tests use 1 for a root and 2 for a CA,
  // and the type decides whether a root counts as a trust anchor. The helper returns void because
  // gtest's ASSERT macros need that.
  void Put(int type, const std::string& name) {
    Decoded d(GetChains().Der(name));
    ASSERT_EQ(KTO_PutCertificateToStorage(kBase, type, d.cert), 0);
  }
  // The list is filed under the subject text of its issuer, so the issuer's certificate is decoded
  // just to get that text.
  void PutCrl(const std::string& name, const std::string& issuer) {
    Buf b(GetChains().Der(name));
    void* p = nullptr;
    ASSERT_EQ(KTO_ASN_DecodePDU(&p, b.get(), KTO_PDU_CERTIFICATE_LIST), 0);
    Decoded ca(GetChains().Der(issuer));
    // EXPECT and not ASSERT, so that a failure still reaches the call that frees the decoded list.
    EXPECT_EQ(KTO_PutCrlToStorage(kBase, SubjectText(ca.cert).c_str(), static_cast<KTO_CertificateList*>(p)), 0);
    KTO_ASN_FreePDU(p, KTO_PDU_CERTIFICATE_LIST);
  }
  // Validates with no objects from the caller, so issuers, roots and lists have to come from the
  // store. The tests steer the look-ups and the revocation check through flags alone.
  int Verify(const std::string& leaf, int flags) {
    Decoded d(GetChains().Der(leaf));
    return KTO_VerifyCertPath(d.cert, "any-policy", kBase, "C:\\Program Files\\NPKI", nullptr, nullptr, 0, flags,
                              nullptr);
  }
  static constexpr char kBase[] = "C:\\Program Files\\Brenmoor\\CertStorage";
  std::unique_ptr<nimbra::test::ScratchMachine> machine;
};

// The same leaf and store are used throughout, so the changed results come from the flags: 0x08
// gives a valid path, and adding either 0x100 or 0x8000 leaves the issuer unfound.
TEST_F(StorePath, FindsIssuersRootsAndCrlsInTheStore) {
  Put(1, "root");
  Put(2, "inter");
  PutCrl("inter-crl", "inter");
  EXPECT_EQ(Verify("leaf", 0x08), 0);
  EXPECT_EQ(Verify("revoked", 0x08), KTO_PVD_ERR_REVOKED);
  // Without store look-ups the chain cannot be built.
  EXPECT_EQ(Verify("leaf", 0x108), KTO_PVD_ERR_NO_ISSUER);
  // PathAgreement passes this same flag value and succeeds, because there the issuer and the root
  // are handed in.
  EXPECT_EQ(Verify("leaf", 0x8008), KTO_PVD_ERR_NO_ISSUER);
  // The LocalLow store of NT 6 exists afterwards.
  EXPECT_TRUE(fs::is_directory(machine->Host(plat::ProfilePath() + "\\AppData\\LocalLow\\Brenmoor\\CertStorage")));
}

// Flags are 0 here, so no CRL is asked for and the missing list cannot be the cause. The chain is
// complete; what differs from the passing case is the folder the root was filed under.
TEST_F(StorePath, ARootOutsideTheRootFolderIsNotTrusted) {
  Put(2, "root");  // a root certificate filed as a CA is no trust anchor
  Put(2, "inter");
  EXPECT_EQ(Verify("leaf", 0), KTO_PVD_ERR_UNTRUSTED);
}

TEST_F(StorePath, AMissingCrlFailsUnlessSoftFailIsAsked) {
  Put(1, "root");
  Put(2, "inter");
  EXPECT_EQ(Verify("leaf", 0x08), KTO_PVD_ERR_NO_CRL);
  // The leaf really is revoked, yet the result is 0: no list was put in the store, so nothing
  // shows the revocation, and the added 0x20 lets the missing list pass. With the list present and
  // 0x08 alone, the same leaf gives KTO_PVD_ERR_REVOKED above.
  EXPECT_EQ(Verify("revoked", 0x28), 0);
}

// A list in the store is read within its own record and its bound: a sparse
// 300 MB file, of zeros or a sequence that claims as much, costs a validation
// nothing of its size.
TEST_F(StorePath, AHugeListInTheStoreIsNotHeld) {
  Put(1, "root");
  Put(2, "inter");
  PutCrl("inter-crl", "inter");
  // Shows that the stored list is found and accepted first. Otherwise KTO_PVD_ERR_NO_CRL below
  // could come from a list that was never in place.
  ASSERT_EQ(Verify("leaf", 0x08), 0);
  fs::path crl;
  // The file is searched for by name, so the test does not depend on the folder layout below the
  // store root.
  for (const auto& e : fs::recursive_directory_iterator(machine->Host(kBase)))
    if (e.path().filename() == "cert.crl") crl = e.path();
  ASSERT_FALSE(crl.empty());
  // The empty head leaves a file of zeros. The other is a DER sequence header with a four-byte
  // length, 0x12C00000, which is 314572800 bytes or 300 MB. The explicit size of 6 is needed
  // because the literal contains zero bytes, at which a plain C string would end.
  for (const std::string& head : {std::string(), std::string("\x30\x84\x12\xc0\x00\x00", 6)}) {
    SCOPED_TRACE(head.size());
    {
      // The inner block closes the stream, so the head is written out before the file is resized.
      std::ofstream out(crl, std::ios::binary | std::ios::trunc);
      out << head;
    }
    // Growing a file this way fills it with zeros, without the test having to write or hold 300 MB
    // itself.
    fs::resize_file(crl, uintmax_t(300) << 20);
    // Created after the file is ready, so that the measured growth belongs to the validation.
    nimbra::test::HeapPeak peak;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Verify("leaf", 0x08), KTO_PVD_ERR_NO_CRL);
    const auto took = std::chrono::steady_clock::now() - start;
    // The bound of 64 MB lies well under the 300 MB file, so a validator that read the whole list
    // into the heap would exceed it.
    EXPECT_LT(peak.Growth(), size_t(64) << 20) << nimbra::test::HeapPeak::Method();
    EXPECT_LT(took, std::chrono::seconds(2));
  }
}

// md5-signed certificates, made now: refused wherever openssl verify at its
// default security level (auth level 1) refuses them, an md5-signed intermediate
// too; a trust anchor's own md5 self-signature does not count for either.
TEST(WeakDigests, Md5SignaturesAreRefusedAsOpensslVerifyRefusesThem) {
  nimbra::test::TempDir tmp;
  auto f = [&](const std::string& n) { return (tmp.path() / n).string(); };
  auto run = [](std::vector<std::string> a) { return RunProgram(std::move(a)) == 0; };
  WriteHost(tmp.path() / "ext.cnf",
            "[ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\n"
            "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n"
            "[leaf]\nbasicConstraints=CA:FALSE\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n");
  int serial = 1;
  // The digest name becomes an openssl option, so "md5" is passed as -md5 and sets the digest of
  // the self-signature.
  auto root = [&](const std::string& n, const std::string& md) {
    return run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f(n + ".key"), "-out",
                f(n + ".pem"), "-days", "30", "-" + md, "-subj", "/C=KR/O=Weak/CN=" + n, "-addext",
                "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=keyCertSign,cRLSign"});
  };
  // Here md is the digest the CA uses to sign this certificate, not a property of the CA. So
  // underinter has a sha256 signature although its issuer md5inter was itself signed with md5.
  auto issue = [&](const std::string& ca, const std::string& n, const std::string& md, const std::string& ext) {
    return run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", f(n + ".key"), "-out", f(n + ".csr"),
                "-subj", "/C=KR/O=Weak/CN=" + n}) &&
           run({"openssl", "x509", "-req", "-in", f(n + ".csr"), "-CA", f(ca + ".pem"), "-CAkey", f(ca + ".key"),
                "-set_serial", std::to_string(serial++), "-days", "10", "-" + md, "-extfile", f("ext.cnf"),
                "-extensions", ext, "-out", f(n + ".pem")});
  };
  ASSERT_TRUE(root("root", "sha256") && root("md5root", "md5") && issue("root", "md5leaf", "md5", "leaf") &&
              issue("root", "leaf", "sha256", "leaf") && issue("root", "md5inter", "md5", "ca") &&
              issue("md5inter", "underinter", "sha256", "leaf") && issue("md5root", "undermd5root", "sha256", "leaf"));
  // Uses EXPECT because a lambda that returns a value cannot contain ASSERT. A failed conversion
  // is reported here, and the caller's check on the decoded leaf follows.
  auto der = [&](const std::string& n) {
    EXPECT_EQ(RunProgram({"openssl", "x509", "-in", f(n + ".pem"), "-outform", "DER", "-out", f(n + ".der")}), 0);
    return ReadHost(f(n + ".der"));
  };
  // Hides the Row of the enclosing namespace inside this test. The cases place md5 in turn
  // nowhere, on the leaf, on the intermediate and on the root; the first and the last must pass.
  struct Row {
    const char* leaf;
    const char* root;
    const char* inter;
    int expected;
  } rows[] = {
      {"leaf", "root", "", 0},
      {"md5leaf", "root", "", KTO_PVD_ERR_ALGORITHM},
      {"underinter", "root", "md5inter", KTO_PVD_ERR_ALGORITHM},
      {"undermd5root", "md5root", "", 0},
  };
  nimbra::test::ScratchMachine machine(LocalSpec());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.leaf);
    // The level is given explicitly, so the comparison does not depend on how the installed
    // openssl is configured.
    std::vector<std::string> args = {"openssl", "verify", "-auth_level", "1", "-CAfile", f(std::string(r.root) + ".pem")};
    if (*r.inter) args.insert(args.end(), {"-untrusted", f(std::string(r.inter) + ".pem")});
    args.push_back(f(std::string(r.leaf) + ".pem"));
    EXPECT_EQ(RunProgram(args) == 0, r.expected == 0);
    Decoded leaf(der(r.leaf));
    ASSERT_NE(leaf.cert, nullptr);
    Buf anchor(der(r.root)), inter(*r.inter ? der(r.inter) : "");
    // Both list pointers are null and the flags lack 0x08, so revocation plays no part and the
    // digest decides the outcome.
    KTO_VERIFY_OBJECTS objects{0, 0, anchor.get(), *r.inter ? inter.get() : nullptr, nullptr, nullptr};
    EXPECT_EQ(KTO_VerifyCertPathEx(leaf.cert, "any-policy", "C:\\none", "C:\\none", nullptr, nullptr, 0, 0x8000,
                                   &objects, nullptr),
              r.expected);
  }
}

TEST(PathCallbacks, ServerTextsSplitAsTheirSeparatorSays) {
  struct Case {
    const char* text;
    int count;
    const char* url1;
    const char* url2;
    const char* extra;
  } cases[] = {
      {"dir.example:389;o=Test,c=KR", 1, "ldap://dir.example:389", "ldap://", "o=Test,c=KR"},
      {"a.example,b.example", 2, "ldap://a.example", "ldap://b.example", ""},
      {"ldap://c.example:3389", 1, "ldap://c.example:3389", "ldap://", ""},
      // ";" is looked for before ",".
      {"a.example:389;o=Test,c=KR", 1, "ldap://a.example:389", "ldap://", "o=Test,c=KR"},
      {"[::1]:389,10.0.0.1", 2, "ldap://[::1]:389", "ldap://10.0.0.1", ""},
  };
  for (const auto& c : cases) {
    char u1[256] = "ldap://", u2[256] = "ldap://", extra[256] = "";
    EXPECT_EQ(parse_ldap_info(c.text, u1, u2, extra), c.count) << c.text;
    EXPECT_STREQ(u1, c.url1) << c.text;
    EXPECT_STREQ(u2, c.url2) << c.text;
    EXPECT_STREQ(extra, c.extra) << c.text;
  }
  // A server is a host and a port: anything that could add URL parts, and
  // ports out of range, are refused.
  for (const char* text :
       {"a.example,b;x", "h:389/o=Test,c=KR", "ldap://h:389/o=Test,c=KR", "h:389?cn", "h#x", "h x", "h:", "h:0",
        "h:65536", "h:+389", "h:0389", "h:389:1", "-h", "h-", "a..b", "a.", "u@h", "[::1", "[h]:389", "::1",
        "ldapx://h", "ldap://ldaps://h", "", ";x", "a.example,", "h%41"}) {
    char u1[256] = "ldap://", u2[256] = "ldap://", extra[256] = "";
    EXPECT_EQ(parse_ldap_info(text, u1, u2, extra), -1) << text;
  }
  char u1[256] = "ldap://", u2[256] = "ldap://", extra[256] = "";
  // The highest port is accepted, and so is the ldaps scheme.
  EXPECT_EQ(parse_ldap_info("ldaps://h:65535", u1, u2, extra), 1);
  // Puts the prefix back after the successful call above, so that the last check can show that a
  // refused text leaves u1 as it was. The 300-character host cannot fit the 256-byte buffer.
  std::strcpy(u1, "ldap://");
  std::string tooLong(300, 'h');
  EXPECT_EQ(parse_ldap_info((tooLong + ",b").c_str(), u1, u2, extra), -1);
  EXPECT_STREQ(u1, "ldap://");
}

// Two kinds of refusal are kept apart: a null argument gives 43001, while an unknown kind, here 4
// with valid pointers, gives -1.
TEST(PathCallbacks, NullArgumentsAndUnknownKindsAreRefused) {
  KTO_PVD_LDAP_CTX lctx{};
  EXPECT_EQ(CB_LDAP_GetObject(nullptr, 3, "ldap://x/o=y"), 43001);
  EXPECT_EQ(CB_LDAP_GetObject(&lctx, 3, nullptr), 43001);
  EXPECT_EQ(CB_LDAP_GetObject(&lctx, 4, "ldap://x/o=y"), -1);
  EXPECT_EQ(CB_Store_Start(nullptr), 43001);
  EXPECT_EQ(CB_Store_End(nullptr), 43001);
  KTO_BIN out{};
  KTO_PVD_STORE_CTX sctx{};
  EXPECT_EQ(CB_Store_GetObject(&sctx, nullptr, 3, &out, nullptr), 43001);
  EXPECT_EQ(CB_Store_AddObject(&sctx, 3, "cn=x", nullptr, nullptr), 43001);
}

TEST(PathCallbacks, StoreStartKeepsRootsAlreadySetAndAddsLocalLowOnNt6) {
  nimbra::test::ScratchMachine machine(LocalSpec());
  KTO_PVD_STORE_CTX ctx{};
  // Allocated with strdup because CB_Store_End clears this member together with the root that
  // CB_Store_Start set, so it must not be a literal.
  ctx.npkiRoot = strdup("D:\\mine");
  ASSERT_EQ(CB_Store_Start(&ctx), 0);
  std::string profile = plat::ProfilePath();
  // Several roots share one text, separated by "|", with the machine-wide store first and the
  // user's LocalLow store after it.
  EXPECT_EQ(std::string(ctx.storeRoot), "C:\\Program Files\\Brenmoor\\CertStorage|" + profile +
                                            "\\AppData\\LocalLow\\Brenmoor\\CertStorage");
  EXPECT_STREQ(ctx.npkiRoot, "D:\\mine");
  EXPECT_EQ(CB_Store_End(&ctx), 0);
  // Both members are null again after the end call, which is what lets the same ctx be started a
  // second time below and take the default roots.
  EXPECT_EQ(ctx.storeRoot, nullptr);
  EXPECT_EQ(ctx.npkiRoot, nullptr);

  nimbra::test::MachineSpec xp;
  xp.os = nimbra::test::MachineSpec::Os::WinXP;
  // Set up while the first machine still exists; the checks that follow expect the XP answers,
  // with no LocalLow root and the default NPKI folder.
  nimbra::test::ScratchMachine old(xp);
  ASSERT_EQ(CB_Store_Start(&ctx), 0);
  EXPECT_STREQ(ctx.storeRoot, "C:\\Program Files\\Brenmoor\\CertStorage");
  EXPECT_STREQ(ctx.npkiRoot, "C:\\Program Files\\NPKI");
  CB_Store_End(&ctx);
}

TEST(PathCallbacks, ObjectListsPutCopiesInFront) {
  KTO_PVD_OBJECT_LIST* list = nullptr;
  // The lengths are explicit because the first literal contains a zero byte. The objects differ in
  // size, 2 and 3 bytes, so their order in the list can be read from the lengths.
  Buf a(std::string("\x30\x00", 2)), b(std::string("\x30\x01\x05", 3));
  EXPECT_EQ(KTO_GetObjList(&list, a.get()), 0);
  EXPECT_EQ(KTO_GetObjList(&list, b.get()), 0);
  // A null object is accepted and adds no entry, as the end of the list after two nodes shows.
  EXPECT_EQ(KTO_GetObjList(&list, nullptr), 0);
  ASSERT_NE(list, nullptr);
  // The object added last stands first: b with 3 bytes, then a with 2. The list pointer itself
  // therefore changes with each addition, which is why its address is passed.
  EXPECT_EQ(list->object->length, 3u);
  ASSERT_NE(list->next, nullptr);
  EXPECT_EQ(list->next->object->length, 2u);
  EXPECT_EQ(list->next->next, nullptr);
  KTO_PVD_ObjectList_Free(list);
}

}  // namespace
