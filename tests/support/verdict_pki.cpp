#include "verdict_pki.h"

#include <tarvok/pvd.h>

#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include <plat/text.h>

#include "child_process.h"
#include "machine_fixture.h"

namespace nimbra::test {
namespace fs = std::filesystem;
namespace {

constexpr int kValidText = 10123;

// The codes of a revocation list that cannot be found, fetched or is out of
// its time: the message table's warnings.
bool Warning(int code) {
  return code == KTO_PVD_ERR_NO_CRL || code == KTO_PVD_ERR_CRL_NOT_YET || code == KTO_PVD_ERR_CRL_EXPIRED ||
         code == KTO_PVD_ERR_CRL_FETCH || code == KTO_PVD_ERR_DIRECTORY || code == KTO_PVD_ERR_NO_ARL ||
         code == KTO_PVD_ERR_ARL_EXPIRED;
}

// A loopback port that refuses every connection, held for the program: the
// address of a directory that cannot be reached.
int RefusingPort() {
  static int port = 0;
  static const int fd = RefusingLoopbackPort(&port);
  return fd >= 0 ? port : 0;
}

// Dates of a list whose next update passed long ago.
const CrlDates kOutOfDate{"200101000000Z", "200201000000Z"};

// The layout: Verdict Root (stored, trusted) issues Verdict CA (stored, with
// its CRL) and more CAs, one of which it revokes; Verdict CA certifies a key
// as no CA; a ladder of nine CAs under the root makes a path of eleven; a
// stale CA's stored CRL is out of date; a second trusted root's out-of-date
// list revokes its CA; an accredited CA (its class requires a list) and
// another CA keep no list, their certificates naming a directory that
// refuses every connection.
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
           const char* korean, const char* reason, bool caRevocation = false, std::vector<uint8_t> carried = {}) {
    const int cls = code == 0 ? 0 : Warning(code) ? 1 : 2;
    out.cases.push_back(
        {name, cert, code, textId, cls, english, plat::Utf8ToAnsi(korean), reason, caRevocation, std::move(carried)});
  }

  // A copy of cert whose signature's last byte is changed, as file.pem and file.der.
  IssuedCert Tampered(const IssuedCert& cert, const std::string& file) {
    IssuedCert t = cert;
    t.der.back() ^= 0x01;
    const fs::path der = dir / (file + ".der");
    t.cert_pem = dir / (file + ".pem");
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
    // A signer revoked after the list its signature carries was made.
    const IssuedCert revokedSince = ca.ca.Issue("/C=KR/O=Verdict/CN=Person Revoked Since");
    const std::vector<uint8_t> olderCrl = MakeCrl(ca.ca);
    if (!Ok(revokedSince, ca.ca) || !Ok(!olderCrl.empty(), "openssl ca -gencrl of the older list failed") ||
        !Ok(ca.ca.Revoke(revokedSince), ca.ca.error()))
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

    // A CA whose stored CRL is out of date, one it lists and one it does not.
    SubCa staleCa(dir / "staleca", root, "/C=KR/O=Verdict/CN=Verdict Stale CA");
    if (!Ok(staleCa.ca) || !Ok(staleCa.cert, root)) return;
    const IssuedCert onStale = staleCa.ca.Issue("/C=KR/O=Verdict/CN=Person On A Stale List");
    const IssuedCert offStale = staleCa.ca.Issue("/C=KR/O=Verdict/CN=Person Off A Stale List");
    if (!Ok(onStale, staleCa.ca) || !Ok(offStale, staleCa.ca) || !Ok(staleCa.ca.Revoke(onStale), staleCa.ca.error()))
      return;
    // A second trusted root whose out-of-date list revokes the CA it issued.
    TestCa staleRoot(dir / "staleroot", "/C=KR/O=Verdict/CN=Verdict Stale Root");
    if (!Ok(staleRoot)) return;
    SubCa listedCa(dir / "listedca", staleRoot, "/C=KR/O=Verdict/CN=Verdict CA On A Stale List");
    if (!Ok(listedCa.ca) || !Ok(listedCa.cert, staleRoot)) return;
    const IssuedCert underListedCa = listedCa.ca.Issue("/C=KR/O=Verdict/CN=Person Of A CA On A Stale List");
    if (!Ok(underListedCa, listedCa.ca) || !Ok(staleRoot.Revoke(listedCa.cert), staleRoot.error())) return;
    // CAs that keep no list: their certificates name a directory that refuses
    // every connection. An accredited CA's class requires the list; the
    // other's accepts its absence. Made last of each CA: the port is this
    // program's.
    const std::string unreachable = "crlDistributionPoints = URI:ldap://127.0.0.1:" + std::to_string(RefusingPort()) +
                                    "/cn=Verdict?certificateRevocationList";
    if (!Ok(RefusingPort() != 0, "no refusing loopback port")) return;
    SubCa accredited(dir / "accredited", root, "/C=kr/O=yessign/OU=AccreditedCA/CN=yessignCA Class 1");
    SubCa remoteCa(dir / "remoteca", root, "/C=KR/O=Verdict/CN=Verdict Remote CA");
    if (!Ok(accredited.ca) || !Ok(accredited.cert, root) || !Ok(remoteCa.ca) || !Ok(remoteCa.cert, root)) return;
    const IssuedCert unreached =
        accredited.ca.Issue("/C=KR/O=yessign/CN=Person Of An Unreachable Directory", {.extensions = {unreachable}});
    const IssuedCert unreachedSoft =
        remoteCa.ca.Issue("/C=KR/O=Verdict/CN=Person Of A Remote Directory", {.extensions = {unreachable}});
    if (!Ok(unreached, accredited.ca) || !Ok(unreachedSoft, remoteCa.ca)) return;

    out.roots = {root.cert().der, staleRoot.cert().der};
    out.cas = {ca.cert.der,       revokedCa.cert.der,  noCaCert.der,     staleCa.cert.der,
               listedCa.cert.der, accredited.cert.der, remoteCa.cert.der};
    for (const auto& rung : ladder) out.cas.push_back(rung->cert.der);
    out.crls = {{"cn=Verdict Root,o=Verdict,c=KR", MakeCrl(root)},
                {"cn=Verdict CA,o=Verdict,c=KR", MakeCrl(ca.ca)},
                {"cn=Verdict Stale CA,o=Verdict,c=KR", MakeCrl(staleCa.ca, kOutOfDate)},
                {"cn=Verdict Stale Root,o=Verdict,c=KR", MakeCrl(staleRoot, kOutOfDate)}};
    for (const StoredCrl& c : out.crls)
      if (!Ok(!c.der.empty(), "openssl ca -gencrl for " + c.issuerDn + " failed")) return;
    out.caDn = out.crls[1].issuerDn;
    out.caCrlOlder = olderCrl;
    out.caCrlOutOfDate = MakeCrl(ca.ca, kOutOfDate);
    if (!Ok(!out.caCrlOutOfDate.empty(), "openssl ca -gencrl of the out-of-date list failed")) return;

    Add("a certificate under the stored root is valid", valid, 0, kValidText, "is valid", "유효합니다", "");
    Add("an expired certificate has expired", expired, KTO_PVD_ERR_EXPIRED, 20146, "has expired", "기간이 지났",
        "has expired");
    Add("a certificate of the future is not yet valid", notYet, KTO_PVD_ERR_NOT_YET_VALID, 20147, "not yet valid",
        "아직 유효하지", "not valid yet");
    Add("a self-signed certificate leads to no trusted root", self.cert(), KTO_PVD_ERR_UNTRUSTED, 20158, "trusted root",
        "신뢰하는 최상위", "trusted root");
    Add("a certificate of a CA that is not stored has no issuer", unknownIssuer, KTO_PVD_ERR_NO_ISSUER, 20154,
        "issuing certificate cannot be found", "상위 인증서를 찾을 수 없", "issuer certificate cannot be found");
    Add("a tampered certificate's signature is not valid", Tampered(valid, "tampered"), KTO_PVD_ERR_SIGNATURE, 20152,
        "signature is not valid", "서명이 올바르지", "signature does not verify");
    Add("a certificate on its CA's stored CRL was revoked", revoked, KTO_PVD_ERR_REVOKED, 20145,
        "certificate was revoked", "인증서가 폐지", "certificate is revoked");
    Add("a certificate of a revoked CA has its issuer revoked", underRevokedCa, KTO_PVD_ERR_CA_REVOKED, 20151,
        "issuing certificate was revoked", "상위 인증서가 폐지", "CA certificate of the path is revoked", true);
    Add("a certificate of an issuer that is no CA is refused", underNoCa, KTO_PVD_ERR_NOT_CA, 20153, "may not issue",
        "발급할 권한", "not a CA");
    Add("a path longer than the limit is too long", deep, KTO_PVD_ERR_PATH_LENGTH, 20160, "too long", "너무 깁니다",
        "too long");
    Add("a self-signed certificate whose own signature is broken has a signature that is not valid",
        Tampered(self.cert(), "selftampered"), KTO_PVD_ERR_SIGNATURE, 20152, "signature is not valid",
        "서명이 올바르지", "signature does not verify");
    Add("a certificate its CA's out-of-date CRL lists was revoked", onStale, KTO_PVD_ERR_REVOKED, 20145,
        "certificate was revoked", "인증서가 폐지", "certificate is revoked");
    Add("a certificate its CA's out-of-date CRL does not list reads as the list out of date", offStale,
        KTO_PVD_ERR_CRL_EXPIRED, 20150, "out of date", "폐지 목록의 유효 기간", "CRL has expired");
    Add("a certificate of a CA its root's out-of-date list names has its issuer revoked", underListedCa,
        KTO_PVD_ERR_CA_REVOKED, 20151, "issuing certificate was revoked", "상위 인증서가 폐지",
        "CA certificate of the path is revoked", true);
    Add("a signer on its CA's newer stored CRL is revoked whatever older list the signature carries", revokedSince,
        KTO_PVD_ERR_REVOKED, 20145, "certificate was revoked", "인증서가 폐지", "certificate is revoked", false,
        olderCrl);
    Add("a certificate whose list's directory cannot be reached says so where the list is required", unreached,
        KTO_PVD_ERR_DIRECTORY, 20165, "directory cannot be reached", "디렉터리에 연결할 수 없", "cannot be reached");
    Add("a certificate whose list's directory cannot be reached is valid where a missing list is accepted",
        unreachedSoft, 0, kValidText, "is valid", "유효합니다", "");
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

std::vector<uint8_t> SignDetached(const IssuedCert& signer, const std::string& content,
                                  const std::vector<uint8_t>& crl) {
  auto bio = [](const fs::path& p) {
    return std::unique_ptr<BIO, decltype(&BIO_free)>(BIO_new_file(p.c_str(), "r"), BIO_free);
  };
  auto certFile = bio(signer.cert_pem), keyFile = bio(signer.key_pem);
  if (!certFile || !keyFile) return {};
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(certFile.get(), nullptr, nullptr, nullptr),
                                                   X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(keyFile.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> data(BIO_new_mem_buf(content.data(), int(content.size())), BIO_free);
  if (!cert || !key || !data) return {};
  const unsigned flags = CMS_DETACHED | CMS_BINARY | CMS_PARTIAL;
  std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
      CMS_sign(cert.get(), key.get(), nullptr, nullptr, flags), CMS_ContentInfo_free);
  if (!cms) return {};
  if (!crl.empty()) {
    const unsigned char* p = crl.data();
    std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> list(d2i_X509_CRL(nullptr, &p, long(crl.size())),
                                                             X509_CRL_free);
    if (!list || CMS_add1_crl(cms.get(), list.get()) != 1) return {};
  }
  if (CMS_final(cms.get(), data.get(), nullptr, flags) != 1) return {};
  unsigned char* der = nullptr;
  const int len = i2d_CMS_ContentInfo(cms.get(), &der);
  if (len <= 0) return {};
  std::vector<uint8_t> out(der, der + len);
  OPENSSL_free(der);
  return out;
}

}  // namespace nimbra::test
