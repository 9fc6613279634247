/*
 * Issues the certificates the store tests share and lays them out as entry files on scratch
 * machines. GetPki builds the set on first use through MakePki, which creates two CAs, has Make
 * issue each certificate and lets openssl encrypt one private key. Failures are collected in the
 * set's error string instead of being thrown, so a test has to check it before using the data.
 * PlaceEntry takes the certificate from its caller, but the key and the CA certificate from that
 * shared set.
 */
#include <plat/text.h>

#include "npki_fixture.h"


#include <fstream>

namespace npki_test {
namespace fs = std::filesystem;
using nimbra::test::IssueOptions;
using nimbra::test::TestCa;

std::string Cp(const std::string& utf8) { return plat::Utf8ToAnsi(utf8); }
std::string Str(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

namespace {

// The DN text is not derived from the certificate, so the caller must write the subject a second
// time in reverse: /C=KR/O=yessign/OU=XYZ/CN=kim goes with cn=kim,ou=XYZ,o=yessign,c=KR. A
// mismatch would make the plain listing drop an entry filed under that DN.
Cert Make(TestCa& ca, const std::string& subject, const std::string& dnUtf8, const IssueOptions& o, std::string* err,
          fs::path* keyPem = nullptr) {
  auto issued = ca.Issue(subject, o);
  if (keyPem) *keyPem = issued.key_pem;
  Cert c{issued.der, Cp(dnUtf8)};
  // Only the first failure is recorded, since later ones tend to follow from it.
  if (c.der.empty() && err->empty()) *err = "issuing " + subject + ": " + ca.error();
  return c;
}

Pki* MakePki() {
  auto* k = new Pki;
  k->yessign = std::make_unique<TestCa>(k->tmp.path() / "yes", "/C=KR/O=yessign/OU=AccreditedCA/CN=CA1");
  k->ca2 = std::make_unique<TestCa>(k->tmp.path() / "ca2", "/C=KR/O=yessign/OU=AccreditedCA/CN=CA2");
  if (!k->yessign->ok() || !k->ca2->ok()) {
    k->error = "test CAs: " + k->yessign->error() + k->ca2->error();
    return k;
  }
  std::string* e = &k->error;
  fs::path keyPem;
  TestCa& y = *k->yessign;
  // This is the one call that keeps the private key's path; that key is encrypted below and stored
  // with every placed entry. End dates are written as YYMMDDHHMMSSZ, so 301231000000Z is
  // 2030-12-31.
  k->hong256 = Make(y, "/C=KR/O=yessign/OU=personal4IB/OU=XYZ/CN=hong()0012345",
                    "cn=hong()0012345,ou=XYZ,ou=personal4IB,o=yessign,c=KR", {.enddate = "301231000000Z"}, e, &keyPem);
  k->hong1 =
      Make(y, "/C=KR/O=yessign/OU=personal4IB/OU=XYZ/CN=hong()0012345",
           "cn=hong()0012345,ou=XYZ,ou=personal4IB,o=yessign,c=KR", {.enddate = "301231000000Z", .md = "sha1"}, e);
  k->kim = Make(y, "/C=KR/O=yessign/OU=XYZ/CN=kim", "cn=kim,ou=XYZ,o=yessign,c=KR", {.enddate = "190101000000Z"}, e);
  k->lee = Make(y, "/C=KR/O=yessign/OU=XYZ/CN=lee", "cn=lee,ou=XYZ,o=yessign,c=KR", {.enddate = "210505000000Z"}, e);
  k->park = Make(y, "/C=KR/O=yessign/OU=XYZ/CN=park", "cn=park,ou=XYZ,o=yessign,c=KR", {.enddate = "210505000000Z"}, e);
  k->other = Make(y, "/C=KR/O=signkorea/OU=XYZ/CN=choi", "cn=choi,ou=XYZ,o=signkorea,c=KR", {}, e);
  k->korean = Make(y, "/C=KR/O=yessign/OU=personal4IB/CN=홍길동()0012345",
                   "cn=홍길동()0012345,ou=personal4IB,o=yessign,c=KR", {.policies = {"1.2.410.200005.1.1.1"}}, e);
  k->byCa2 = Make(*k->ca2, "/C=KR/O=yessign/OU=XYZ/CN=jung", "cn=jung,ou=XYZ,o=yessign,c=KR", {}, e);
  fs::path der = k->tmp.path() / "key.der";
  // SEED is in OpenSSL's legacy provider. Naming a provider turns off the automatic loading of the
  // default one, so both have to be listed.
  if (nimbra::test::RunProgram({"openssl", "pkcs8", "-topk8", "-v2", "seed-cbc", "-provider", "legacy", "-provider",
                                "default", "-in", keyPem.string(), "-passout", "pass:a1b2c3d4", "-outform", "DER",
                                "-out", der.string()}) != 0)
    k->error += " openssl pkcs8 -v2 seed-cbc failed";
  k->key = nimbra::test::ReadBytes(der);
  return k;
}

}  // namespace

const Pki& GetPki() {
  static Pki* pki = MakePki();
  return *pki;
}

void PlaceEntry(const nimbra::test::ScratchMachine& m, const std::string& npki, const std::string& ca,
                const std::string& folder, const Cert& c, EntryFiles files) {
  std::string dir = npki + "\\" + ca + "\\USER\\" + folder + "\\";
  // The directory text ends in a backslash, so a dummy file name is added and its parent taken.
  // The folder is created even when no file is selected.
  fs::create_directories(m.Host(dir + "x").parent_path());
  if (files.signCert) m.PutFile(dir + "signCert.der", Str(c.der));
  if (files.signKey) m.PutFile(dir + "signPri.key", Str(GetPki().key));
  if (files.kmCert) m.PutFile(dir + "kmCert.der", Str(c.der));
  if (files.kmKey) m.PutFile(dir + "kmPri.key", Str(GetPki().key));
  if (files.caPubs) m.PutFile(dir + "CaPubs", Str(GetPki().yessign->cert().der));
}

void PlaceLibrary(const nimbra::test::ScratchMachine& m, const fs::path& from, const std::string& as) {
  fs::path to = m.Host(std::string(kActiveX) + as);
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

std::string Sha1(const std::string& bytes) {
  nimbra::test::TempDir tmp;
  fs::path f = tmp.path() / "subject";
  std::ofstream(f, std::ios::binary) << bytes;
  std::string out;
  if (nimbra::test::RunProgram({"openssl", "sha1", "-r", f.string()}, &out) != 0) return "openssl failed";
  // With -r the digest comes first on the line; SHA-1 has 20 bytes, hence 40 hex digits.
  return out.substr(0, 40);
}

}  // namespace npki_test
