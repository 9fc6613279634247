#include "verdict_pki.h"

#include <tarvok/pvd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <plat/text.h>

#include "machine_fixture.h"

namespace nimbra::test {
namespace fs = std::filesystem;
namespace {

constexpr int kValidText = 10123;

// The layout: Verdict Root (stored, trusted) issues Verdict CA (stored, with
// its CRL) and two more CAs, one of which it revokes; Verdict CA certifies a
// key as no CA; a ladder of nine CAs under the root makes a path of eleven.
struct Maker {
  fs::path dir;
  std::string error;
  VerdictPki out;

  // Steps stop at the first failure; later ones make nothing.
  bool Ok(bool step, const std::string& what) {
    if (!step && error.empty()) error = what;
    return error.empty();
  }
  bool Ok(const TestCa& ca) { return Ok(ca.ok(), ca.error()); }
  bool Ok(const IssuedCert& c, const TestCa& by) { return Ok(!c.der.empty(), by.error()); }

  void Add(const std::string& name, const IssuedCert& cert, int code, int textId, const char* english,
           const char* korean, const char* reason, bool caRevocation = false) {
    out.cases.push_back(
        {name, cert, code, textId, code == 0 ? 0 : 2, english, plat::Utf8ToAnsi(korean), reason, caRevocation});
  }

  // A copy of cert whose signature's last byte is changed.
  IssuedCert Tampered(const IssuedCert& cert) {
    IssuedCert t = cert;
    t.der.back() ^= 0x01;
    const fs::path der = dir / "tampered.der";
    t.cert_pem = dir / "tampered.pem";
    std::ofstream(der, std::ios::binary)
        .write(reinterpret_cast<const char*>(t.der.data()), std::streamsize(t.der.size()));
    Ok(RunProgram({"openssl", "x509", "-inform", "DER", "-in", der.string(), "-out", t.cert_pem.string()}) == 0,
       "openssl x509 of the tampered certificate failed");
    t.pem = ReadText(t.cert_pem);
    return t;
  }

  void Make() {
    TestCa root(dir / "root", "/C=KR/O=Verdict/CN=Verdict Root");
    if (!Ok(root)) return;
    SubCa ca(dir / "ca", root, "/C=KR/O=Verdict/CN=Verdict CA");
    SubCa revokedCa(dir / "revokedca", root, "/C=KR/O=Verdict/CN=Verdict Revoked CA");
    TestCa self(dir / "self", "/C=KR/O=Verdict/CN=Self Signed Person");
    TestCa stranger(dir / "stranger", "/C=KR/O=Elsewhere/CN=Stranger CA");
    TestCa noCa(dir / "noca", "/C=KR/O=Verdict/CN=Not A CA");
    if (!Ok(ca.ca) || !Ok(ca.cert, root) || !Ok(revokedCa.ca) || !Ok(revokedCa.cert, root) || !Ok(self) ||
        !Ok(stranger) || !Ok(noCa))
      return;
    const IssuedCert noCaCert = ca.ca.Issue("/C=KR/O=Verdict/CN=Not A CA", {.key = noCa.cert().key_pem});
    const IssuedCert valid = ca.ca.Issue("/C=KR/O=Verdict/CN=Valid Person");
    const IssuedCert expired =
        ca.ca.Issue("/C=KR/O=Verdict/CN=Expired Person", {.startdate = "200101000000Z", .enddate = "210101000000Z"});
    const IssuedCert notYet =
        ca.ca.Issue("/C=KR/O=Verdict/CN=Future Person", {.startdate = "480101000000Z", .enddate = "490101000000Z"});
    const IssuedCert revoked = ca.ca.Issue("/C=KR/O=Verdict/CN=Revoked Person");
    const IssuedCert unknownIssuer = stranger.Issue("/C=KR/O=Elsewhere/CN=Stranger Person");
    const IssuedCert underRevokedCa = revokedCa.ca.Issue("/C=KR/O=Verdict/CN=Person Of A Revoked CA");
    const IssuedCert underNoCa = noCa.Issue("/C=KR/O=Verdict/CN=Person Of No CA");
    if (!Ok(noCaCert, ca.ca) || !Ok(valid, ca.ca) || !Ok(expired, ca.ca) || !Ok(notYet, ca.ca) || !Ok(revoked, ca.ca) ||
        !Ok(unknownIssuer, stranger) || !Ok(underRevokedCa, revokedCa.ca) || !Ok(underNoCa, noCa) ||
        !Ok(ca.ca.Revoke(revoked), ca.ca.error()) || !Ok(root.Revoke(revokedCa.cert), root.error()))
      return;
    // Nine CAs in a row under the root: with the person and the root, eleven.
    std::vector<std::unique_ptr<SubCa>> ladder;
    TestCa* parent = &root;
    for (int i = 1; i <= 9; ++i) {
      ladder.push_back(std::make_unique<SubCa>(dir / ("rung" + std::to_string(i)), *parent,
                                               "/C=KR/O=Verdict/CN=Verdict Rung " + std::to_string(i)));
      if (!Ok(ladder.back()->ca) || !Ok(ladder.back()->cert, *parent)) return;
      parent = &ladder.back()->ca;
    }
    const IssuedCert deep = parent->Issue("/C=KR/O=Verdict/CN=Person Deep Down");
    if (!Ok(deep, *parent)) return;

    out.root = root.cert().der;
    out.cas = {ca.cert.der, revokedCa.cert.der, noCaCert.der};
    for (const auto& rung : ladder) out.cas.push_back(rung->cert.der);
    out.crls = {{"cn=Verdict Root,o=Verdict,c=KR", MakeCrl(root)}, {"cn=Verdict CA,o=Verdict,c=KR", MakeCrl(ca.ca)}};
    for (const StoredCrl& c : out.crls)
      if (!Ok(!c.der.empty(), "openssl ca -gencrl for " + c.issuerDn + " failed")) return;

    Add("a certificate under the stored root is valid", valid, 0, kValidText, "is valid", "유효합니다", "");
    Add("an expired certificate has expired", expired, KTO_PVD_ERR_EXPIRED, 20146, "has expired", "기간이 지났",
        "has expired");
    Add("a certificate of the future is not yet valid", notYet, KTO_PVD_ERR_NOT_YET_VALID, 20147, "not yet valid",
        "아직 유효하지", "not valid yet");
    Add("a self-signed certificate leads to no trusted root", self.cert(), KTO_PVD_ERR_UNTRUSTED, 20158, "trusted root",
        "신뢰하는 최상위", "trusted root");
    Add("a certificate of a CA that is not stored has no issuer", unknownIssuer, KTO_PVD_ERR_NO_ISSUER, 20154,
        "issuing certificate cannot be found", "상위 인증서를 찾을 수 없", "issuer certificate cannot be found");
    Add("a tampered certificate's signature is not valid", Tampered(valid), KTO_PVD_ERR_SIGNATURE, 20152,
        "signature is not valid", "서명이 올바르지", "signature does not verify");
    Add("a certificate on its CA's stored CRL was revoked", revoked, KTO_PVD_ERR_REVOKED, 20145,
        "certificate was revoked", "인증서가 폐지", "certificate is revoked");
    Add("a certificate of a revoked CA has its issuer revoked", underRevokedCa, KTO_PVD_ERR_CA_REVOKED, 20151,
        "issuing certificate was revoked", "상위 인증서가 폐지", "CA certificate of the path is revoked", true);
    Add("a certificate of an issuer that is no CA is refused", underNoCa, KTO_PVD_ERR_NOT_CA, 20153, "may not issue",
        "발급할 권한", "not a CA");
    Add("a path longer than the limit is too long", deep, KTO_PVD_ERR_PATH_LENGTH, 20160, "too long", "너무 깁니다",
        "too long");
  }
};

}  // namespace

const VerdictPki& GetVerdictPki() {
  static TempDir own;
  static const VerdictPki pki = [] {
    Maker m;
    m.dir = own.path();
    m.Make();
    m.out.error = m.error;
    return m.out;
  }();
  return pki;
}

}  // namespace nimbra::test
