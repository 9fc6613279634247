// Certificates and revocation lists that are not what they claim, made with
// openssl once per run, through the validator beside `openssl verify` on
// each: signature algorithm fields that differ inside and outside the signed
// part, CAs without basic constraints, an end certificate that claims to
// sign certificates, extensions that do not decode or appear twice, a
// wildcard name reaching into an excluded subtree, a key rollover under a
// path length, an expired cross-certificate beside a valid path; lists of
// another scope (delta, CA only, another distribution point, some reasons,
// indirect) or with an unknown critical extension.
#include <tarvok/pvd.h>

#include <cstring>

#include "chain_support.h"

namespace {

using namespace chain_test;

// The bytes of a DER element's header at p: its length (tag and length
// octets) and its content's length; false when it does not parse.
bool DerHeader(const std::string& der, size_t p, size_t& header, size_t& content) {
  if (p + 2 > der.size()) return false;
  const auto first = static_cast<uint8_t>(der[p + 1]);
  if (first < 0x80) {
    header = 2;
    content = first;
  } else {
    const size_t n = first & 0x7F;
    if (n == 0 || n > 3 || p + 2 + n > der.size()) return false;
    content = 0;
    for (size_t i = 0; i < n; ++i) content = content << 8 | static_cast<uint8_t>(der[p + 2 + i]);
    header = 2 + n;
  }
  return p + header + content <= der.size();
}

std::string DerElement(char tag, const std::string& content) {
  std::string len;
  for (size_t n = content.size(); n; n >>= 8) len.insert(len.begin(), char(n & 0xFF));
  if (content.size() < 0x80) len = std::string(1, char(content.size()));
  else len.insert(len.begin(), char(0x80 | len.size()));
  return std::string(1, tag) + len + content;
}

// A signed object (certificate or list, DER in in) whose signed part has its
// first `from` replaced by `to`, signed again by key with digest md (openssl
// dgst); the algorithm outside the signed part is kept.
bool ForgeSignedPart(const fs::path& in, const std::string& from, const std::string& to, const fs::path& key,
                     const std::string& md, const fs::path& out) {
  const std::string der = ReadHost(in);
  size_t h = 0, c = 0, th = 0, tc = 0;
  if (!DerHeader(der, 0, h, c) || !DerHeader(der, h, th, tc)) return false;
  std::string tbs = der.substr(h, th + tc);
  const size_t at = tbs.find(from);
  if (at == std::string::npos || from.size() != to.size()) return false;
  tbs.replace(at, from.size(), to);
  size_t ah = 0, ac = 0;
  if (!DerHeader(der, h + th + tc, ah, ac)) return false;
  const std::string algorithm = der.substr(h + th + tc, ah + ac);
  const fs::path tbsFile = out.string() + ".tbs", sigFile = out.string() + ".sig";
  WriteHost(tbsFile, tbs);
  if (RunProgram({"openssl", "dgst", "-" + md, "-sign", key.string(), "-out", sigFile.string(), tbsFile.string()}) != 0)
    return false;
  WriteHost(out, DerElement(0x30, tbs + algorithm + DerElement(0x03, std::string(1, '\0') + ReadHost(sigFile))));
  return true;
}

// The object identifiers of sha256WithRSAEncryption, sha1WithRSAEncryption,
// md5WithRSAEncryption (content octets), and of the issuer and subject
// alternative names.
const std::string kRsaOid = "\x2A\x86\x48\x86\xF7\x0D\x01\x01";
const std::string kSha256Rsa = kRsaOid + "\x0B", kSha1Rsa = kRsaOid + "\x05", kMd5Rsa = kRsaOid + "\x04";
const std::string kIssuerAltName = std::string("\x06\x03\x55\x1D\x12", 5), kSubjectAltName = std::string("\x06\x03\x55\x1D\x11", 5);

bool MakeShapes(const fs::path& d) {
  auto s = [&](const std::string& n) { return (d / n).string(); };
  auto run = [&](std::vector<std::string> a) { return RunProgram(std::move(a)) == 0; };
  const std::string point = "URI:http://crl.shape.example/";
  const std::string keys = "keyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\n";
  const std::string ca = "basicConstraints=critical,CA:TRUE\n" + keys + "authorityKeyIdentifier=keyid\n";
  const std::string leaf =
      "basicConstraints=CA:FALSE\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n";
  WriteHost(d / "ext.cnf",
            "[root]\nbasicConstraints=critical,CA:TRUE\n" + keys +
                "[root_no_bc]\n" + keys +
                "[root_pathlen0]\nbasicConstraints=critical,CA:TRUE,pathlen:0\n" + keys +
                "[root_pathlen1]\nbasicConstraints=critical,CA:TRUE,pathlen:1\n" + keys + "[ca]\n" + ca +
                "[ca_no_bc]\n" + keys + "authorityKeyIdentifier=keyid\n" +
                "[ca_excluding]\n" + ca + "nameConstraints=critical,excluded;DNS:bar.example.com\n" +
                "[leaf]\n" + leaf + "keyUsage=critical,digitalSignature\n" +
                "[leaf_point]\n" + leaf + "crlDistributionPoints=" + point + "dp1\n" +
                "[leaf_cert_sign]\n" + leaf + "keyUsage=critical,digitalSignature,keyCertSign\n" +
                "[leaf_bad_name]\n" + leaf + "2.5.29.17=DER:30058201\n" +
                "[leaf_empty_usage]\n" + leaf + "2.5.29.37=DER:3000\n" +
                "[leaf_two_names]\n" + leaf + "subjectAltName=DNS:a.shape.example\nissuerAltName=DNS:b.shape.example\n" +
                "[leaf_wildcard]\n" + leaf + "subjectAltName=DNS:*.example.com\n" +
                "[leaf_partial_wildcard]\n" + leaf + "subjectAltName=DNS:ba*.example.com\n" +
                "[leaf_other_partial_wildcard]\n" + leaf + "subjectAltName=DNS:foo*.example.com\n" +
                "[leaf_absolute_wildcard]\n" + leaf + "subjectAltName=DNS:*.example.com.\n" +
                "[leaf_constraints]\n" + leaf + "nameConstraints=critical,permitted;DNS:shape.example\n");
  auto toDer = [&](const std::string& n) {
    return run({"openssl", "x509", "-in", s(n + ".pem"), "-outform", "DER", "-out", s(n + ".der")});
  };
  auto request = [&](const std::string& n, const std::string& subject) {
    return fs::exists(d / (n + ".csr")) || run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                                s(n + ".key"), "-out", s(n + ".csr"), "-subj", subject});
  };
  auto root = [&](const std::string& n, const std::string& ext) {
    return request(n, "/C=KR/O=Shape/CN=" + n) &&
           run({"openssl", "x509", "-req", "-in", s(n + ".csr"), "-signkey", s(n + ".key"), "-days", "3650",
                "-extfile", s("ext.cnf"), "-extensions", ext, "-out", s(n + ".pem")}) &&
           toDer(n);
  };
  int serial = 100;
  // by signs n's request (a new key unless n.csr is there) with the extension section ext.
  auto issue = [&](const std::string& by, const std::string& n, const std::string& subject, const std::string& ext,
                   const std::string& md = "sha256") {
    return request(n, subject) &&
           run({"openssl", "x509", "-req", "-in", s(n + ".csr"), "-CA", s(by + ".pem"), "-CAkey", s(by + ".key"),
                "-set_serial", std::to_string(serial++), "-days", "365",
                "-" + md, "-extfile", s("ext.cnf"), "-extensions", ext, "-out", s(n + ".pem")}) &&
           toDer(n);
  };
  // A forged certificate or list as PEM and DER.
  auto forge = [&](const std::string& n, const std::string& out, const std::string& from, const std::string& to,
                   const std::string& key, const std::string& md, const char* kind) {
    return ForgeSignedPart(d / (n + ".der"), from, to, d / (key + ".key"), md, d / (out + ".der")) &&
           run({"openssl", kind, "-inform", "DER", "-in", s(out + ".der"), "-out", s(out + ".pem")});
  };
  // The lists of "ca", none of which names its leaf.
  fs::create_directories(d / "ca" / "new");
  WriteHost(d / "ca" / "index.txt", "");
  WriteHost(d / "ca" / "serial", "5000\n");
  WriteHost(d / "ca" / "crlnumber", "01\n");
  auto idp = [&](const std::string& name, const std::string& fields) {
    return "[" + name + "]\nissuingDistributionPoint=critical,@" + name + "_point\n[" + name + "_point]\n" + fields;
  };
  WriteHost(d / "ca" / "ca.cnf",
            CaConfig(d / "ca") + "[delta]\n2.5.29.27=critical,ASN1:INTEGER:1\n" + idp("only_ca", "onlyCA=TRUE\n") +
                idp("only_users_here", "fullname=" + point + "dp1\nonlyuser=TRUE\n") +
                idp("elsewhere", "fullname=" + point + "dp2\n") +
                idp("some_reasons", "onlysomereasons=keyCompromise\n") + idp("indirect", "indirectCRL=TRUE\n") +
                "[unknown]\n1.3.6.1.4.1.55555.7.1=critical,ASN1:NULL\n");
  auto list = [&](const std::string& n, const std::string& section) {
    std::vector<std::string> a = {"openssl", "ca", "-batch", "-gencrl", "-config", s("ca/ca.cnf"), "-cert", s("ca.pem"),
                                  "-keyfile", s("ca.key"), "-out", s(n + ".pem")};
    if (!section.empty()) a.insert(a.end(), {"-crlexts", section});
    return run(a) && run({"openssl", "crl", "-in", s(n + ".pem"), "-outform", "DER", "-out", s(n + ".der")});
  };
  bool ok = root("root", "root") && issue("root", "ca", "/C=KR/O=Shape/CN=Shape CA", "ca") &&
            issue("ca", "leaf", "/C=KR/O=Shape/CN=Shape Leaf", "leaf_point") &&
            // Lists: the complete one first (number 1), the delta of it after.
            list("complete", "") && list("delta", "delta") && list("onlyca", "only_ca") &&
            list("onlyusershere", "only_users_here") && list("elsewhere", "elsewhere") &&
            list("somereasons", "some_reasons") && list("indirect", "indirect") && list("unknown", "unknown") &&
            forge("complete", "twofieldslist", kSha256Rsa, kSha1Rsa, "ca", "sha256", "crl") &&
            // Certificates of the CA not what they claim.
            issue("ca", "plain", "/C=KR/O=Shape/CN=Shape Plain", "leaf") &&
            forge("plain", "sha1inside", kSha256Rsa, kSha1Rsa, "ca", "sha256", "x509") &&
            issue("ca", "plainsha1", "/C=KR/O=Shape/CN=Shape Plain SHA-1", "leaf", "sha1") &&
            forge("plainsha1", "md5inside", kSha1Rsa, kMd5Rsa, "ca", "sha1", "x509") &&
            issue("ca", "certsign", "/C=KR/O=Shape/CN=Shape Signs Certificates", "leaf_cert_sign") &&
            issue("ca", "badname", "/C=KR/O=Shape/CN=Shape Bad Name", "leaf_bad_name") &&
            issue("ca", "emptyusage", "/C=KR/O=Shape/CN=Shape Empty Usage", "leaf_empty_usage") &&
            issue("ca", "twonamesplain", "/C=KR/O=Shape/CN=Shape Two Names", "leaf_two_names") &&
            forge("twonamesplain", "twonames", kIssuerAltName, kSubjectAltName, "ca", "sha256", "x509") &&
            // CAs without basic constraints.
            issue("root", "nobcca", "/C=KR/O=Shape/CN=Shape CA Without Constraints", "ca_no_bc") &&
            issue("nobcca", "undernobcca", "/C=KR/O=Shape/CN=Shape Under A CA Without Constraints", "leaf") &&
            root("nobcroot", "root_no_bc") &&
            issue("nobcroot", "undernobcroot", "/C=KR/O=Shape/CN=Shape Under A Root Without Constraints", "leaf") &&
            // A wildcard below a CA that excludes one host of its domain.
            issue("root", "excluding", "/C=KR/O=Shape/CN=Shape Excluding CA", "ca_excluding") &&
            issue("excluding", "wildcard", "/C=KR/O=Shape/CN=Shape Wildcard", "leaf_wildcard") &&
            issue("excluding", "partialwildcard", "/C=KR/O=Shape/CN=Shape Partial Wildcard", "leaf_partial_wildcard") &&
            issue("excluding", "otherpartialwildcard", "/C=KR/O=Shape/CN=Shape Other Partial Wildcard",
                  "leaf_other_partial_wildcard") &&
            issue("excluding", "absolutewildcard", "/C=KR/O=Shape/CN=Shape Absolute Wildcard",
                  "leaf_absolute_wildcard") &&
            // An end certificate carrying name constraints, critical.
            issue("ca", "endconstraints", "/C=KR/O=Shape/CN=Shape End Constraints", "leaf_constraints") &&
            // Path lengths: a CA's new key certified by its old one under a root
            // allowing one CA below it; a CA under a root allowing none.
            root("pathlen1", "root_pathlen1") &&
            issue("pathlen1", "rolling", "/C=KR/O=Shape/CN=Shape Rolling CA", "ca") &&
            issue("rolling", "rolled", "/C=KR/O=Shape/CN=Shape Rolling CA", "ca") &&
            issue("rolled", "afterroll", "/C=KR/O=Shape/CN=Shape After Rollover", "leaf") &&
            root("pathlen0", "root_pathlen0") &&
            issue("pathlen0", "belowzero", "/C=KR/O=Shape/CN=Shape CA Below Zero", "ca") &&
            issue("belowzero", "underbelowzero", "/C=KR/O=Shape/CN=Shape Under A CA Below Zero", "leaf") &&
            // A CA certified by an old root, expired, and by the current root.
            root("oldroot", "root") && request("cross", "/C=KR/O=Shape/CN=Shape Cross CA");
  if (!ok) return false;
  // A base list of "ca" whose next update passed, and a current delta of it,
  // numbered apart from the lists above.
  fs::create_directories(d / "ca-lapsed" / "new");
  WriteHost(d / "ca-lapsed" / "index.txt", "");
  WriteHost(d / "ca-lapsed" / "serial", "7000\n");
  WriteHost(d / "ca-lapsed" / "crlnumber", "01\n");
  WriteHost(d / "ca-lapsed" / "ca.cnf", CaConfig(d / "ca-lapsed") + "[delta]\n2.5.29.27=critical,ASN1:INTEGER:1\n");
  auto lapsedList = [&](const std::string& n, std::vector<std::string> more) {
    std::vector<std::string> a = {"openssl", "ca", "-batch", "-gencrl", "-config", s("ca-lapsed/ca.cnf"), "-cert",
                                  s("ca.pem"), "-keyfile", s("ca.key"), "-out", s(n + ".pem")};
    a.insert(a.end(), more.begin(), more.end());
    return run(a) && run({"openssl", "crl", "-in", s(n + ".pem"), "-outform", "DER", "-out", s(n + ".der")});
  };
  if (!lapsedList("lapsedbase", {"-crl_lastupdate", "20200101000000Z", "-crl_nextupdate", "20210101000000Z"}) ||
      !lapsedList("deltaoflapsed", {"-crlexts", "delta"}))
    return false;
  // A CA renewed under its name and key: a copy that expired and a current
  // one, both of the root, and a person of the current one.
  fs::create_directories(d / "root-ca" / "new");
  WriteHost(d / "root-ca" / "index.txt", "");
  WriteHost(d / "root-ca" / "serial", "7100\n");
  WriteHost(d / "root-ca" / "ca.cnf", CaConfig(d / "root-ca"));
  if (!request("renewed", "/C=KR/O=Shape/CN=Shape Renewed CA") ||
      !run({"openssl", "ca", "-batch", "-notext", "-config", s("root-ca/ca.cnf"), "-cert", s("root.pem"), "-keyfile",
            s("root.key"), "-in", s("renewed.csr"), "-extfile", s("ext.cnf"), "-extensions", "ca", "-startdate",
            "20200101000000Z", "-enddate", "20210101000000Z", "-out", s("renewedold.pem")}) ||
      !toDer("renewedold") ||
      !run({"openssl", "ca", "-batch", "-notext", "-config", s("root-ca/ca.cnf"), "-cert", s("root.pem"), "-keyfile",
            s("root.key"), "-in", s("renewed.csr"), "-extfile", s("ext.cnf"), "-extensions", "ca", "-days", "365",
            "-out", s("renewednew.pem")}) ||
      !toDer("renewednew") || !fs::copy_file(d / "renewed.key", d / "renewednew.key", fs::copy_options::overwrite_existing) ||
      !issue("renewednew", "renewedleaf", "/C=KR/O=Shape/CN=Shape Person Of A Renewed CA", "leaf"))
    return false;
  fs::create_directories(d / "oldroot-ca" / "new");
  WriteHost(d / "oldroot-ca" / "index.txt", "");
  WriteHost(d / "oldroot-ca" / "serial", "6000\n");
  WriteHost(d / "oldroot-ca" / "ca.cnf", CaConfig(d / "oldroot-ca"));
  return run({"openssl", "ca", "-batch", "-notext", "-config", s("oldroot-ca/ca.cnf"), "-cert", s("oldroot.pem"),
              "-keyfile", s("oldroot.key"), "-in", s("cross.csr"), "-extfile", s("ext.cnf"), "-extensions", "ca",
              "-startdate", "20200101000000Z", "-enddate", "20210101000000Z", "-out", s("crossold.pem")}) &&
         toDer("crossold") &&
         // The same key and request under the current root.
         fs::copy_file(d / "cross.key", d / "crossnew.key", fs::copy_options::overwrite_existing) &&
         fs::copy_file(d / "cross.csr", d / "crossnew.csr", fs::copy_options::overwrite_existing) &&
         issue("root", "crossnew", "/C=KR/O=Shape/CN=Shape Cross CA", "ca") &&
         issue("crossnew", "crossleaf", "/C=KR/O=Shape/CN=Shape Cross Leaf", "leaf");
}

// Made once per run (fixture_cache.h), in a folder of this program's own.
const fs::path& ShapesDir() {
  static nimbra::test::TempDir own;
  static fs::path dir = [] {
    fs::path out = own.path();
    nimbra::test::MadeOnce("pvd-shapes 2", out, [&] {
      if (!MakeShapes(out)) return false;
      WriteHost(out / "done", "");
      return true;
    });
    return out;
  }();
  return dir;
}

struct ShapeRow {
  const char* name;
  const char* leaf;
  std::vector<const char*> untrusted;  // intermediates, in the order offered
  std::vector<const char*> anchors;
  std::vector<const char*> lists;      // the leaf's issuer's lists (its list is then asked)
  int expected;
  // What `openssl verify` says, and the options it is asked with beyond the
  // certificates and lists; where it accepts what we refuse, the row says why.
  bool opensslAccepts = false;
  std::vector<std::string> opensslOptions = {};
};

class ShapeAgreement : public ::testing::TestWithParam<ShapeRow> {};

KTO_PVD_OBJECT_LIST* ShapeList(const std::vector<const char*>& names, const char* ext) {
  KTO_PVD_OBJECT_LIST* head = nullptr;
  KTO_PVD_OBJECT_LIST** tail = &head;
  for (const char* n : names) {
    const std::string der = ReadHost(ShapesDir() / (std::string(n) + ext));
    *tail = KTO_PVD_ObjectList_New();
    KTO_BIN_Set((*tail)->object, reinterpret_cast<const unsigned char*>(der.data()), uint32_t(der.size()));
    tail = &(*tail)->next;
  }
  return head;
}

TEST_P(ShapeAgreement, RefusesWhatOpensslRefusesAndWhatTheRowNames) {
  const fs::path& d = ShapesDir();
  ASSERT_TRUE(fs::exists(d / "done"));
  const ShapeRow& r = GetParam();
  nimbra::test::TempDir tmp;
  auto joined = [&](const std::vector<const char*>& names, const std::string& file) {
    std::string pem;
    for (const char* n : names) pem += ReadHost(d / (std::string(n) + ".pem"));
    WriteHost(tmp.path() / file, pem);
    return (tmp.path() / file).string();
  };
  std::vector<std::string> args = {"openssl", "verify", "-CAfile", joined(r.anchors, "anchors.pem")};
  args.insert(args.end(), r.opensslOptions.begin(), r.opensslOptions.end());
  if (!r.untrusted.empty()) args.insert(args.end(), {"-untrusted", joined(r.untrusted, "untrusted.pem")});
  if (!r.lists.empty()) args.insert(args.end(), {"-crl_check", "-CRLfile", joined(r.lists, "lists.pem")});
  args.push_back((d / (std::string(r.leaf) + ".pem")).string());
  EXPECT_EQ(RunProgram(args) == 0, r.opensslAccepts) << "openssl verify";

  const std::string leaf = ReadHost(d / (std::string(r.leaf) + ".der"));
  KTO_PVD_INPUT in{};
  in.certificate = {uint32_t(leaf.size()), reinterpret_cast<unsigned char*>(const_cast<char*>(leaf.data()))};
  in.objects = ShapeList(r.untrusted, ".der");
  in.caCerts = ShapeList(r.anchors, ".der");
  in.revocations = ShapeList(r.lists, ".der");
  in.policy = "any-policy";
  KTO_PVD_OPTIONS options{};
  options.flags = KTO_PVD_OPT_NAME_MATCH | (r.lists.empty() ? 0 : KTO_PVD_OPT_CHECK_CRL);
  KTO_PVD_RESULT result{};
  EXPECT_EQ(KTO_PVD_VerifyCertPath(&in, &options, &result), r.expected);
  KTO_PVD_CertPathResult_Reset(&result);
  for (auto* l : {in.objects, in.caCerts, in.revocations}) KTO_PVD_ObjectList_Free(l);
}

const std::vector<const char*> kCa = {"ca"}, kRoot = {"root"};
const std::vector<std::string> kDeltas = {"-use_deltas"};

INSTANTIATE_TEST_SUITE_P(
    Shapes, ShapeAgreement,
    ::testing::Values(
        // Certificates.
        ShapeRow{"SignatureAlgorithmSha1InsideSha256Outside", "sha1inside", kCa, kRoot, {}, KTO_PVD_ERR_SIGNATURE},
        ShapeRow{"SignatureAlgorithmMd5InsideSha1Outside", "md5inside", kCa, kRoot, {}, KTO_PVD_ERR_SIGNATURE},
        ShapeRow{"IntermediateWithKeyCertSignAndNoBasicConstraints", "undernobcca", {"nobcca"}, kRoot, {},
                 KTO_PVD_ERR_NOT_CA},
        // openssl takes a root's key usage for its CA mark; we require basic
        // constraints of every CA that signs in the path (a version 1 root
        // aside), the root included.
        ShapeRow{"RootWithoutBasicConstraints", "undernobcroot", {}, {"nobcroot"}, {}, KTO_PVD_ERR_NOT_CA, true},
        ShapeRow{"EndCertificateWithKeyCertSignAndNoCaMark", "certsign", kCa, kRoot, {},
                 KTO_PVD_ERR_CRITICAL_EXTENSION, false, {"-x509_strict"}},
        ShapeRow{"AlternativeNameThatDoesNotDecode", "badname", kCa, kRoot, {}, KTO_PVD_ERR_CRITICAL_EXTENSION},
        ShapeRow{"AlternativeNameTwice", "twonames", kCa, kRoot, {}, KTO_PVD_ERR_CRITICAL_EXTENSION},
        // openssl takes an empty extended key usage, which RFC 5280 does not allow (SIZE (1..MAX)).
        ShapeRow{"EmptyExtendedKeyUsage", "emptyusage", kCa, kRoot, {}, KTO_PVD_ERR_CRITICAL_EXTENSION, true},
        // openssl compares the wildcard's text with the excluded subtree; the
        // wildcard names bar.example.com all the same.
        ShapeRow{"WildcardReachingAnExcludedHost", "wildcard", {"excluding"}, kRoot, {},
                 KTO_PVD_ERR_NAME_CONSTRAINTS, true},
        // The partial and the absolute form name the excluded host as the
        // full form does; a partial form that cannot name it passes.
        ShapeRow{"PartialWildcardReachingAnExcludedHost", "partialwildcard", {"excluding"}, kRoot, {},
                 KTO_PVD_ERR_NAME_CONSTRAINTS, true},
        ShapeRow{"AbsoluteWildcardReachingAnExcludedHost", "absolutewildcard", {"excluding"}, kRoot, {},
                 KTO_PVD_ERR_NAME_CONSTRAINTS, true},
        ShapeRow{"PartialWildcardThatCannotNameTheExcludedHost", "otherpartialwildcard", {"excluding"}, kRoot, {}, 0,
                 true},
        // openssl reads name constraints of CAs only and lets a critical one
        // of an end certificate pass unprocessed (RFC 5280 4.2 refuses it).
        ShapeRow{"EndCertificateWithCriticalNameConstraints", "endconstraints", kCa, kRoot, {},
                 KTO_PVD_ERR_CRITICAL_EXTENSION, true},
        // A trusted CA ends the path whether or not it signed itself.
        ShapeRow{"AnchorThatIsNotSelfIssued", "leaf", {}, kCa, {}, 0, true, {"-partial_chain"}},
        ShapeRow{"KeyRolloverUnderPathLengthOne", "afterroll", {"rolled", "rolling"}, {"pathlen1"}, {}, 0, true},
        ShapeRow{"CaUnderPathLengthZero", "underbelowzero", {"belowzero"}, {"pathlen0"}, {}, KTO_PVD_ERR_NOT_CA},
        ShapeRow{"ExpiredCrossCertificateBesideAValidPath", "crossleaf", {"crossold", "crossnew"},
                 {"oldroot", "root"}, {}, 0, true},
        // Lists of the leaf's CA, none naming it.
        ShapeRow{"CompleteList", "leaf", kCa, kRoot, {"complete"}, 0, true},
        // openssl takes a delta list alone for a complete one; it says only
        // what changed since its base (RFC 5280 5.2.4).
        ShapeRow{"DeltaListAlone", "leaf", kCa, kRoot, {"delta"}, KTO_PVD_ERR_NO_CRL, true, kDeltas},
        ShapeRow{"DeltaListBesideItsBase", "leaf", kCa, kRoot, {"complete", "delta"}, 0, true, kDeltas},
        // A delta says only what changed since its base; over a base out of
        // date it clears nothing. openssl -use_deltas takes the delta's dates
        // for the pair's; RFC 5280 6.3.3 (a)(1) lets a delta update a lapsed
        // base only where the certificate or the list names a freshest CRL,
        // which neither does here (without -use_deltas openssl refuses too).
        ShapeRow{"CurrentDeltaOverABaseOutOfDate", "leaf", kCa, kRoot, {"lapsedbase", "deltaoflapsed"},
                 KTO_PVD_ERR_CRL_EXPIRED, true, kDeltas},
        ShapeRow{"ListOfCaCertificatesOnly", "leaf", kCa, kRoot, {"onlyca"}, KTO_PVD_ERR_NO_CRL},
        ShapeRow{"ListOfEndCertificatesOfTheLeafsDistributionPoint", "leaf", kCa, kRoot, {"onlyusershere"}, 0, true},
        ShapeRow{"ListOfAnotherDistributionPoint", "leaf", kCa, kRoot, {"elsewhere"}, KTO_PVD_ERR_NO_CRL},
        ShapeRow{"ListOfSomeReasonsOnly", "leaf", kCa, kRoot, {"somereasons"}, KTO_PVD_ERR_NO_CRL},
        ShapeRow{"IndirectList", "leaf", kCa, kRoot, {"indirect"}, KTO_PVD_ERR_NO_CRL},
        ShapeRow{"ListWithAnUnknownCriticalExtension", "leaf", kCa, kRoot, {"unknown"}, KTO_PVD_ERR_CRL_EXTENSION},
        // openssl compares the two fields of certificates only; RFC 5280
        // 5.1.1.2 asks the same of lists.
        ShapeRow{"ListWhoseSignatureAlgorithmFieldsDiffer", "leaf", kCa, kRoot, {"twofieldslist"},
                 KTO_PVD_ERR_CRL_SIGNATURE, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The store: every copy of an issuer that fits by name and key is tried,
// and a stored root is an anchor whether or not it signed itself.
class ShapeStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(ShapesDir() / "done"));
    machine.reset();  // one machine at a time: a case's rows each start on a new one
    machine = std::make_unique<nimbra::test::ScratchMachine>(LocalSpec());
    fs::create_directories(machine->Host("C:\\Program Files\\Brenmoor"));
  }
  // serial: the form that files the certificate under its serial (cert_<serial>.der), else cert.der.
  int Put(int type, const char* name, bool serial = false) {
    Decoded d(ReadHost(ShapesDir() / (std::string(name) + ".der")));
    return serial ? KTO_PutCertificateToStorageEx(kBase, type, d.cert) : KTO_PutCertificateToStorage(kBase, type, d.cert);
  }
  int Verify(const char* leaf) {
    Decoded d(ReadHost(ShapesDir() / (std::string(leaf) + ".der")));
    return KTO_VerifyCertPath(d.cert, "any-policy", kBase, "C:\\Program Files\\NPKI", nullptr, nullptr, 0, 0,
                              nullptr);
  }
  static constexpr char kBase[] = "C:\\Program Files\\Brenmoor\\CertStorage";
  std::unique_ptr<nimbra::test::ScratchMachine> machine;
};

TEST_F(ShapeStore, ARenewedCaIsFoundBesideItsExpiredCopyWhateverTheOrderStored) {
  const fs::path& d = ShapesDir();
  nimbra::test::TempDir tmp;
  WriteHost(tmp.path() / "both.pem", ReadHost(d / "renewedold.pem") + ReadHost(d / "renewednew.pem"));
  EXPECT_EQ(RunProgram({"openssl", "verify", "-CAfile", (d / "root.pem").string(), "-untrusted",
                        (tmp.path() / "both.pem").string(), (d / "renewedleaf.pem").string()}),
            0)
      << "openssl verify";
  const struct {
    const char* name;
    const char* first;  // stored first, under its serial
    const char* last;   // stored last
    bool lastBySerial;
  } cases[] = {
      {"the expired copy written last", "renewednew", "renewedold", false},
      {"the renewed copy written last", "renewedold", "renewednew", false},
      {"both under their serials, the expired copy last", "renewednew", "renewedold", true},
      {"both under their serials, the renewed copy last", "renewedold", "renewednew", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ASSERT_EQ(Put(1, "root"), 0);
    ASSERT_EQ(Put(2, c.first, true), 0);
    ASSERT_EQ(Put(2, c.last, c.lastBySerial), 0);
    EXPECT_EQ(Verify("renewedleaf"), 0);
  }
}

TEST_F(ShapeStore, AStoredRootEndsThePathWhetherOrNotItSignedItself) {
  ASSERT_EQ(Put(1, "ca"), 0);  // the intermediate alone, filed as a root
  EXPECT_EQ(Verify("leaf"), 0);
  // Filed as a CA it is no anchor, and the root it needs is not stored.
  SetUp();
  ASSERT_EQ(Put(2, "ca"), 0);
  EXPECT_EQ(Verify("leaf"), KTO_PVD_ERR_NO_ISSUER);
}

}  // namespace
