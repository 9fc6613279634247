// Test chains made with the openssl command line (root, intermediates,
// leaves, CRLs), once per run, for the store and path suites.
#pragma once
#include <tarvok/certinfo.h>

#include "cms_support.h"

namespace chain_test {

using namespace cms_test;

// Files of the chain folder: <name>.pem (PEM) and <name>.der (DER).
struct Chains {
  // Holds all that MakeChains writes: keys, requests, certificates, lists and one database folder
  // for each CA.
  fs::path dir;
  // Der returns the file's bytes while Pem returns only its path, since openssl wants a file name.
  // Both add the extension themselves, so a list is asked for as "inter-crl" or
  // "inter-caonly-crl".
  std::string Der(const std::string& name) const { return ReadHost(dir / (name + ".der")); }
  std::string Pem(const std::string& name) const { return (dir / (name + ".pem")).string(); }
};

// Builds the openssl ca configuration for one CA folder. Only the dir value varies; openssl
// expands $dir in the other paths. The sections after [p] are picked by name: issue passes one as
// -extensions and crl passes one as -crlexts, so renaming a section here means changing the calls
// in MakeChains too.
inline std::string CaConfig(const fs::path& dir) {
  // unique_subject=no is what lets the root sign "inter2" under the same subject as "inter". The
  // policy demands only a common name. leaf_full differs from leaf in that its authority key
  // identifier also carries the issuer's name and serial number.
  return "[ca]\ndefault_ca=d\n[d]\ndir=" + dir.string() +
         "\ndatabase=$dir/index.txt\nnew_certs_dir=$dir/new\nserial=$dir/serial\ncrlnumber=$dir/crlnumber\n"
         "default_md=sha256\npolicy=p\ndefault_days=365\ndefault_crl_days=30\nunique_subject=no\n"
         "[p]\ncountryName=optional\norganizationName=optional\ncommonName=supplied\n"
         "[ca_ext]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
         "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n"
         "[leaf]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
         "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n"
         "[leaf_full]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
         "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid,issuer:always\n"
         "[ca_only_list]\nissuingDistributionPoint=critical,@ca_only_point\n[ca_only_point]\nonlyCA=TRUE\n";
}

// Builds the whole set in d and returns false at the first openssl call that fails. The order
// carries meaning: a CA's certificate and key must exist before it signs, and each list shows the
// revocations recorded up to that moment.
inline bool MakeChains(const fs::path& d) {
  auto s = [&](const std::string& n) { return (d / n).string(); };
  auto run = [&](std::vector<std::string> a) { return RunProgram(std::move(a)) == 0; };
  // Prepares the database openssl ca needs before its first signature: an empty index of issued
  // certificates, the next serial number and the next list number.
  auto caDir = [&](const std::string& ca) {
    fs::create_directories(d / ca / "new");
    WriteHost(d / ca / "index.txt", "");
    // openssl reads and counts these numbers in hex. The root gives inter 1000, old 1001 and
    // inter2 1002, the intermediate starts at 2000 and the old CA at 3000, so certificates from
    // these three databases do not share a serial number.
    WriteHost(d / ca / "serial", ca == "root" ? "1000\n" : ca == "inter" ? "2000\n" : "3000\n");
    WriteHost(d / ca / "crlnumber", "01\n");
    WriteHost(d / ca / "ca.cnf", CaConfig(d / ca));
  };
  auto toDer = [&](const std::string& n) {
    return run({"openssl", "x509", "-in", s(n + ".pem"), "-outform", "DER", "-out", s(n + ".der")});
  };
  // ca signs a new key's request for subject as name, with the extension section and optional dates.
  auto issue = [&](const std::string& ca, const std::string& name, const std::string& subj, const std::string& ext,
                   std::vector<std::string> dates = {}) {
    // An existing key means the request is there too and is used as it stands. That is how inter2
    // gets the key of inter: both files are copied before issue runs. Otherwise a new unencrypted
    // key is made, so no password prompt can block the run.
    if (!fs::exists(d / (name + ".key")) &&
        !run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", s(name + ".key"), "-out",
              s(name + ".csr"), "-subj", subj}))
      return false;
    // -batch answers the signing questions, and -notext keeps the readable dump out of the PEM
    // file.
    std::vector<std::string> a = {"openssl", "ca", "-batch", "-notext", "-config", s(ca + "/ca.cnf"), "-cert",
                                  s(ca + ".pem"), "-keyfile", s(ca + ".key"), "-extensions", ext, "-in",
                                  s(name + ".csr"), "-out", s(name + ".pem")};
    // With no dates given, default_days=365 of the configuration applies.
    a.insert(a.end(), dates.begin(), dates.end());
    return run(a) && toDer(name);
  };
  // ca's list as <ca><suffix>-crl, of the scope the CRL extension section names (none: a complete list).
  auto crl = [&](const std::string& ca, const std::string& section = "", const std::string& suffix = "") {
    // -gencrl writes what the CA's index holds as revoked right now. So inter-caonly-crl, made
    // before the revocation, is empty, while the later inter-crl lists the certificate "revoked"
    // (serial 2002).
    std::vector<std::string> a = {"openssl", "ca", "-batch", "-gencrl", "-config", s(ca + "/ca.cnf"), "-cert",
                                  s(ca + ".pem"), "-keyfile", s(ca + ".key"), "-out", s(ca + suffix + "-crl.pem")};
    if (!section.empty()) a.insert(a.end(), {"-crlexts", section});
    return run(a) && run({"openssl", "crl", "-in", s(ca + suffix + "-crl.pem"), "-outform", "DER", "-out",
                          s(ca + suffix + "-crl.der")});
  };
  // Both ends lie in the past, so the "old" CA and the "expired" leaf are out of date on any run.
  const std::vector<std::string> past = {"-startdate", "20200101000000Z", "-enddate", "20210101000000Z"};
  // These folders must be there before the first issue or crl call, whose configuration points
  // into them.
  caDir("root");
  caDir("inter");
  caDir("old");
  // The && chain stops at the first failure. The root is self-signed by openssl req and so does
  // not appear in its own index. The file copies sit in a comma expression ending in true because
  // they report trouble by throwing, not through the chain.
  bool ok = run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", s("root.key"), "-out",
                 s("root.pem"), "-days", "3650", "-subj", "/C=KR/O=Test/CN=Test Root", "-addext",
                 "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}) &&
            toDer("root") && issue("root", "inter", "/C=KR/O=Test/CN=Test Inter", "ca_ext") &&
            issue("root", "old", "/C=KR/O=Test/CN=Test Old CA", "ca_ext", past) &&
            // The intermediate once more: same name and key, another serial.
            (fs::copy_file(d / "inter.key", d / "inter2.key"), fs::copy_file(d / "inter.csr", d / "inter2.csr"), true) &&
            issue("root", "inter2", "/C=KR/O=Test/CN=Test Inter", "ca_ext") &&
            issue("inter", "leaf", "/C=KR/O=Test/CN=Leaf", "leaf") &&
            issue("inter", "expired", "/C=KR/O=Test/CN=Expired Leaf", "leaf", past) &&
            issue("inter", "revoked", "/C=KR/O=Test/CN=Revoked Leaf", "leaf") &&
            issue("inter", "fullaki", "/C=KR/O=Test/CN=Full AKI Leaf", "leaf_full") &&
            issue("old", "underold", "/C=KR/O=Test/CN=Leaf Under Old CA", "leaf") &&
            // The intermediate's list of CA certificates only, made before it revokes a leaf.
            crl("inter", "ca_only_list", "-caonly") &&
            run({"openssl", "ca", "-batch", "-config", s("inter/ca.cnf"), "-cert", s("inter.pem"), "-keyfile",
                 s("inter.key"), "-revoke", s("revoked.pem")}) &&
            crl("inter") && crl("old") &&
            // The root revokes the reissued intermediate (its ARL).
            run({"openssl", "ca", "-batch", "-config", s("root/ca.cnf"), "-cert", s("root.pem"), "-keyfile",
                 s("root.key"), "-revoke", s("inter2.pem")}) &&
            crl("root");
  if (!ok) return false;
  // A look-alike of the intermediate (same name, another key) signs "wrong".
  ok = run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", s("fake.key"), "-out",
            s("fake.pem"), "-days", "365", "-subj", "/C=KR/O=Test/CN=Test Inter"}) &&
       run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", s("wrong.key"), "-out", s("wrong.csr"),
            "-subj", "/C=KR/O=Test/CN=Wrong Issuer Leaf"}) &&
       run({"openssl", "x509", "-req", "-in", s("wrong.csr"), "-CA", s("fake.pem"), "-CAkey", s("fake.key"),
            "-CAcreateserial", "-days", "365", "-out", s("wrong.pem")}) &&
       toDer("wrong");
  return ok && run({"openssl", "x509", "-in", s("inter.pem"), "-outform", "DER", "-out", s("inter.der")});
}

// Made once per run (fixture_cache.h), in a folder of this program's own.
inline const Chains& GetChains() {
  // Declared before c, whose initialiser takes its path. Both are static, so the folder outlasts
  // every test that holds the returned reference.
  static nimbra::test::TempDir own;
  static Chains c = [] {
    Chains out;
    out.dir = own.path();
    nimbra::test::MadeOnce("store-test-chains", out.dir, [&] {
      if (!MakeChains(out.dir)) return false;
      // Written last, after each step succeeded, so the file "done" marks a complete folder.
      WriteHost(out.dir / "done", "");
      return true;
    });
    return out;
  }();
  return c;
}

// A decoded certificate, freed with the object.
struct Decoded {
  // Stays null when the bytes do not decode; the constructor raises no error, so a test has to
  // check it before use.
  KTO_Certificate* cert = nullptr;
  explicit Decoded(const std::string& der) {
    Buf b(der);
    // The decoder hands back an untyped pointer. The cast fits only because KTO_PDU_CERTIFICATE
    // was asked for, and the destructor frees with that same constant.
    void* p = nullptr;
    if (KTO_ASN_DecodePDU(&p, b.get(), KTO_PDU_CERTIFICATE) == 0) cert = static_cast<KTO_Certificate*>(p);
  }
  ~Decoded() { KTO_ASN_FreePDU(cert, KTO_PDU_CERTIFICATE); }
  // A copy would hold the same pointer, and both destructors would free it.
  Decoded(const Decoded&) = delete;
  Decoded& operator=(const Decoded&) = delete;
};

// Returns the subject as text, or an empty string when it cannot be extracted.
inline std::string SubjectText(const KTO_Certificate* c) {
  char* t = nullptr;
  std::string out;
  if (KTO_ExtractRDN(0, c->subject, &t) == 0) out = t;
  // The text is copied into out first, because t is gone after this.
  KTO_MemFree(t);
  return out;
}

}  // namespace chain_test
