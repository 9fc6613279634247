#include "verdict_pki.h"

#include <tarvok/pvd.h>

#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include <plat/text.h>

#include "child_process.h"
#include "machine_fixture.h"

namespace nimbra::test {
namespace fs = std::filesystem;
namespace {

// A loopback port that refuses every connection, held for the program: the
// address of a directory that cannot be reached.
int RefusingPort() {
  static int port = 0;
  static const int fd = RefusingLoopbackPort(&port);
  return fd >= 0 ? port : 0;
}

// Dates of lists: one whose next update passed long ago; one issued for a
// time far ahead; an older one still in force beside a newer one already
// out of date.
const CrlDates kOutOfDate{"200101000000Z", "200201000000Z"};
const CrlDates kAhead{"480101000000Z", "490101000000Z"};
const CrlDates kOlderInForce{"200101000000Z", "490101000000Z"};
const CrlDates kNewerOutOfDate{"210101000000Z", "220101000000Z"};

// The layout: Verdict Root (stored, trusted) issues Verdict CA (stored, with
// its CRL) and more CAs, some of which it revokes; Verdict CA certifies a key
// as no CA; a ladder of nine CAs under the root makes a path of eleven; a
// stale CA's stored CRL is out of date; a second trusted root's out-of-date
// list revokes its CA; revoked accredited CAs (their class requires a list)
// keep their own list out of date, none, or dated ahead; CAs whose lists
// stand beside the ones a signature carries, or are signed by a key that
// may not sign lists; a third trusted root whose only list lies ahead; an
// accredited CA and another keep no list, their certificates naming a
// directory that refuses every connection, and a fourth trusted root keeps
// none either, the CA it certifies naming that directory.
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
  bool Ok(const SubCa& c, const TestCa& by) { return Ok(c.ca) && Ok(c.cert, by); }
  // A stored list of the CA named by dn (the store's DN text).
  bool Store(const std::string& dn, std::vector<uint8_t> der) {
    out.crls.push_back({dn, std::move(der)});
    return Ok(!out.crls.back().der.empty(), "openssl ca -gencrl for " + dn + " failed");
  }

  // A row: the code on each route (file verification with the lists it
  // carries, the viewer and the signed-data verifier without them, the mail's
  // sheet).
  void Add(const std::string& name, const IssuedCert& cert, int code, int bare, int sheet,
           std::vector<std::vector<uint8_t>> carried = {}) {
    out.cases.push_back({name, cert, code, bare, sheet, std::move(carried)});
  }
  void Add(const std::string& name, const IssuedCert& cert, int code) { Add(name, cert, code, code, code); }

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
    if (!Ok(ca, root) || !Ok(revokedCa, root) || !Ok(self) || !Ok(stranger) || !Ok(noCa)) return;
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
      if (!Ok(*ladder.back(), *parent)) return;
      parent = &ladder.back()->ca;
    }
    const IssuedCert deep = parent->Issue("/C=KR/O=Verdict/CN=Person Deep Down");
    if (!Ok(deep, *parent)) return;

    // A CA whose stored CRL is out of date, one it lists and one it does not.
    SubCa staleCa(dir / "staleca", root, "/C=KR/O=Verdict/CN=Verdict Stale CA");
    if (!Ok(staleCa, root)) return;
    const IssuedCert onStale = staleCa.ca.Issue("/C=KR/O=Verdict/CN=Person On A Stale List");
    const IssuedCert offStale = staleCa.ca.Issue("/C=KR/O=Verdict/CN=Person Off A Stale List");
    if (!Ok(onStale, staleCa.ca) || !Ok(offStale, staleCa.ca) || !Ok(staleCa.ca.Revoke(onStale), staleCa.ca.error()))
      return;
    // A second trusted root whose out-of-date list revokes the CA it issued.
    TestCa staleRoot(dir / "staleroot", "/C=KR/O=Verdict/CN=Verdict Stale Root");
    if (!Ok(staleRoot)) return;
    SubCa listedCa(dir / "listedca", staleRoot, "/C=KR/O=Verdict/CN=Verdict CA On A Stale List");
    if (!Ok(listedCa, staleRoot)) return;
    const IssuedCert underListedCa = listedCa.ca.Issue("/C=KR/O=Verdict/CN=Person Of A CA On A Stale List");
    if (!Ok(underListedCa, listedCa.ca) || !Ok(staleRoot.Revoke(listedCa.cert), staleRoot.error())) return;

    // Accredited CAs the root revokes (their class requires the certificate's
    // own list): one keeps its list out of date, one none, one dated ahead;
    // none lists its person.
    SubCa lapsedRevoked(dir / "revokedlapsed", root, "/C=KR/O=SignKorea/OU=AccreditedCA/CN=SignKorea CA2");
    SubCa listlessRevoked(dir / "revokedlistless", root, "/C=KR/O=KICA/OU=AccreditedCA/CN=signGATE CA4");
    SubCa aheadRevoked(dir / "revokedahead", root, "/C=KR/O=TradeSign/OU=AccreditedCA/CN=TradeSignCA2");
    if (!Ok(lapsedRevoked, root) || !Ok(listlessRevoked, root) || !Ok(aheadRevoked, root)) return;
    const IssuedCert underLapsedRevoked = lapsedRevoked.ca.Issue("/C=KR/O=SignKorea/CN=Person Of A Revoked Lapsed CA");
    const IssuedCert underListlessRevoked = listlessRevoked.ca.Issue("/C=KR/O=KICA/CN=Person Of A Revoked Listless CA");
    const IssuedCert underAheadRevoked = aheadRevoked.ca.Issue("/C=KR/O=TradeSign/CN=Person Of A Revoked Ahead CA");
    if (!Ok(underLapsedRevoked, lapsedRevoked.ca) || !Ok(underListlessRevoked, listlessRevoked.ca) ||
        !Ok(underAheadRevoked, aheadRevoked.ca) || !Ok(root.Revoke(lapsedRevoked.cert), root.error()) ||
        !Ok(root.Revoke(listlessRevoked.cert), root.error()) || !Ok(root.Revoke(aheadRevoked.cert), root.error()))
      return;
    // CAs whose stored list stands beside one a signature carries: a list
    // dated ahead beside a current one carried; a newer list out of date
    // beside an older one in force carried. An accredited CA storing none,
    // whose person a signature's second list names, its first clearing it.
    SubCa aheadCa(dir / "aheadca", root, "/C=KR/O=Verdict/CN=Verdict Ahead CA");
    SubCa lapsedCa(dir / "lapsedca", root, "/C=KR/O=Verdict/CN=Verdict Lapsed CA");
    SubCa carryingCa(dir / "carryingca", root, "/C=KR/O=CrossCert/OU=AccreditedCA/CN=CrossCertCA2");
    // A CA whose key may sign certificates only, not lists.
    SubCa noListSigner(dir / "nolistsigner", root, "/C=KR/O=Verdict/CN=Verdict No List Signing CA",
                       {.keyUsage = "keyCertSign"});
    if (!Ok(aheadCa, root) || !Ok(lapsedCa, root) || !Ok(carryingCa, root) || !Ok(noListSigner, root)) return;
    const IssuedCert besideAhead = aheadCa.ca.Issue("/C=KR/O=Verdict/CN=Person Beside A List Ahead");
    const IssuedCert besideLapsed = lapsedCa.ca.Issue("/C=KR/O=Verdict/CN=Person Beside A Lapsed List");
    const IssuedCert carriedRevoked = carryingCa.ca.Issue("/C=KR/O=CrossCert/CN=Person On A Second Carried List");
    const IssuedCert underNoListSigner = noListSigner.ca.Issue("/C=KR/O=Verdict/CN=Person Of A CA Signing No Lists");
    if (!Ok(besideAhead, aheadCa.ca) || !Ok(besideLapsed, lapsedCa.ca) || !Ok(carriedRevoked, carryingCa.ca) ||
        !Ok(underNoListSigner, noListSigner.ca))
      return;
    const std::vector<uint8_t> aheadCaCurrent = MakeCrl(aheadCa.ca);
    const std::vector<uint8_t> lapsedCaOlder = MakeCrl(lapsedCa.ca, kOlderInForce);
    const std::vector<uint8_t> carryingFirst = MakeCrl(carryingCa.ca);
    if (!Ok(!aheadCaCurrent.empty() && !lapsedCaOlder.empty() && !carryingFirst.empty(),
            "openssl ca -gencrl of a carried list failed") ||
        !Ok(carryingCa.ca.Revoke(carriedRevoked), carryingCa.ca.error()))
      return;
    const std::vector<uint8_t> carryingSecond = MakeCrl(carryingCa.ca);
    if (!Ok(!carryingSecond.empty(), "openssl ca -gencrl of the second carried list failed")) return;
    // A third trusted root whose only list lies ahead, and a CA under it with a current list.
    TestCa aheadRoot(dir / "aheadroot", "/C=KR/O=Verdict/CN=Verdict Ahead Root");
    if (!Ok(aheadRoot)) return;
    SubCa underAheadRoot(dir / "aheadrootca", aheadRoot, "/C=KR/O=Verdict/CN=Verdict CA Of An Ahead Root");
    if (!Ok(underAheadRoot, aheadRoot)) return;
    const IssuedCert belowAheadRoot = underAheadRoot.ca.Issue("/C=KR/O=Verdict/CN=Person Below An Ahead Root");
    if (!Ok(belowAheadRoot, underAheadRoot.ca)) return;

    // CAs that keep no list: their certificates name a directory that refuses
    // every connection. An accredited CA's class requires the list; the
    // other's accepts its absence. A fourth trusted root keeps no list
    // either: the accredited CA it certifies, and has revoked, names that
    // directory for it.
    // Made last of each CA: the port is this program's.
    const std::string unreachable = "crlDistributionPoints = URI:ldap://127.0.0.1:" + std::to_string(RefusingPort()) +
                                    "/cn=Verdict?certificateRevocationList";
    if (!Ok(RefusingPort() != 0, "no refusing loopback port")) return;
    SubCa accredited(dir / "accredited", root, "/C=kr/O=yessign/OU=AccreditedCA/CN=yessignCA Class 1");
    SubCa remoteCa(dir / "remoteca", root, "/C=KR/O=Verdict/CN=Verdict Remote CA");
    if (!Ok(accredited, root) || !Ok(remoteCa, root)) return;
    const IssuedCert unreached =
        accredited.ca.Issue("/C=KR/O=yessign/CN=Person Of An Unreachable Directory", {.extensions = {unreachable}});
    const IssuedCert unreachedSoft =
        remoteCa.ca.Issue("/C=KR/O=Verdict/CN=Person Of A Remote Directory", {.extensions = {unreachable}});
    if (!Ok(unreached, accredited.ca) || !Ok(unreachedSoft, remoteCa.ca)) return;
    TestCa remoteRoot(dir / "remoteroot", "/C=KR/O=Verdict/CN=Verdict Remote Root");
    if (!Ok(remoteRoot)) return;
    SubCa remoteListed(dir / "remotelisted", remoteRoot, "/C=KR/O=KICA/OU=AccreditedCA/CN=signGATE FTCA02",
                       {.extensions = {unreachable}});
    if (!Ok(remoteListed, remoteRoot)) return;
    // The person's certificate names the address a mail of theirs is from.
    const IssuedCert belowRemoteRoot = remoteListed.ca.Issue(
        "/C=KR/O=KICA/CN=Person Below A Remote Root", {.extensions = {std::string("subjectAltName = email:") + kRemoteRootPerson}});
    if (!Ok(belowRemoteRoot, remoteListed.ca) || !Ok(remoteRoot.Revoke(remoteListed.cert), remoteRoot.error())) return;

    // Lists that do not cover what they are asked about, each the one list
    // its accredited CA keeps stored and the one a signature carries: a delta
    // list (of the complete list numbered 1, made after it), a list of CA
    // certificates only, a list of one distribution point for end
    // certificates, and a list with a critical extension nobody processes. A
    // person the delta names was revoked before it was made; one revoked
    // after it is on the complete list only, which a signature may carry out
    // of date.
    SubCa deltaCa(dir / "deltaca", root, "/C=kr/O=yessign/OU=AccreditedCA/CN=yessignCA");
    SubCa caOnlyCa(dir / "caonlyca", root, "/C=KR/O=KICA/OU=AccreditedCA/CN=signGATE CA");
    SubCa partitionedCa(dir / "partitionedca", root, "/C=KR/O=SignKorea/OU=AccreditedCA/CN=SignKorea CA");
    SubCa unknownCa(dir / "unknownca", root, "/C=kr/O=NCASign/OU=AccreditedCA/CN=NCASign CA");
    if (!Ok(deltaCa, root) || !Ok(caOnlyCa, root) || !Ok(partitionedCa, root) || !Ok(unknownCa, root)) return;
    const std::string point = "URI:http://crl.verdict.example/";
    const IssuedCert offDelta = deltaCa.ca.Issue("/C=kr/O=yessign/CN=Person On A Complete List Only");
    const IssuedCert clearOfDelta = deltaCa.ca.Issue("/C=kr/O=yessign/CN=Person Off A Delta List");
    const IssuedCert onDelta = deltaCa.ca.Issue("/C=kr/O=yessign/CN=Person On A Delta List");
    const IssuedCert besideCaOnly = caOnlyCa.ca.Issue("/C=KR/O=KICA/CN=Person Beside A CA List");
    const IssuedCert inPartition = partitionedCa.ca.Issue("/C=KR/O=SignKorea/CN=Person Of A Partition",
                                                          {.extensions = {"crlDistributionPoints = " + point + "dp1"}});
    const IssuedCert outOfPartition = partitionedCa.ca.Issue(
        "/C=KR/O=SignKorea/CN=Person Of Another Partition", {.extensions = {"crlDistributionPoints = " + point + "dp2"}});
    const IssuedCert besideUnknown = unknownCa.ca.Issue("/C=kr/O=NCASign/CN=Person Beside An Unknown Extension");
    if (!Ok(offDelta, deltaCa.ca) || !Ok(clearOfDelta, deltaCa.ca) || !Ok(onDelta, deltaCa.ca) ||
        !Ok(besideCaOnly, caOnlyCa.ca) || !Ok(inPartition, partitionedCa.ca) ||
        !Ok(outOfPartition, partitionedCa.ca) || !Ok(besideUnknown, unknownCa.ca) ||
        !Ok(deltaCa.ca.Revoke(onDelta), deltaCa.ca.error()))
      return;
    const std::vector<uint8_t> deltaList = MakeCrl(deltaCa.ca, {}, {"05", {"2.5.29.27 = critical,ASN1:INTEGER:1"}});
    if (!Ok(deltaCa.ca.Revoke(offDelta), deltaCa.ca.error())) return;
    const std::vector<uint8_t> deltaBase = MakeCrl(deltaCa.ca, kOutOfDate, {"01"});
    const std::vector<uint8_t> caOnlyList =
        MakeCrl(caOnlyCa.ca, {}, {"", {"issuingDistributionPoint = critical,@idp", "[idp]", "onlyCA = TRUE"}});
    const std::vector<uint8_t> partitionList = MakeCrl(
        partitionedCa.ca, {},
        {"", {"issuingDistributionPoint = critical,@idp", "[idp]", "fullname = " + point + "dp1", "onlyuser = TRUE"}});
    const std::vector<uint8_t> unknownList = MakeCrl(unknownCa.ca, {}, {"", {"1.3.6.1.4.1.55555.7.1 = critical,ASN1:NULL"}});
    if (!Ok(!deltaBase.empty(), "openssl ca -gencrl of the delta list's base failed")) return;

    out.roots = {root.cert().der, staleRoot.cert().der, aheadRoot.cert().der, remoteRoot.cert().der};
    out.cas = {ca.cert.der,           revokedCa.cert.der,       noCaCert.der,           staleCa.cert.der,
               listedCa.cert.der,     accredited.cert.der,      remoteCa.cert.der,      lapsedRevoked.cert.der,
               listlessRevoked.cert.der, aheadRevoked.cert.der, aheadCa.cert.der,       lapsedCa.cert.der,
               carryingCa.cert.der,   noListSigner.cert.der,    underAheadRoot.cert.der, remoteListed.cert.der};
    for (const auto& rung : ladder) out.cas.push_back(rung->cert.der);
    for (const SubCa* partial : {&deltaCa, &caOnlyCa, &partitionedCa, &unknownCa}) out.cas.push_back(partial->cert.der);
    out.caDn = "cn=Verdict CA,o=Verdict,c=KR";
    if (!Store("cn=Verdict Root,o=Verdict,c=KR", MakeCrl(root)) || !Store(out.caDn, MakeCrl(ca.ca)) ||
        !Store("cn=Verdict Stale CA,o=Verdict,c=KR", MakeCrl(staleCa.ca, kOutOfDate)) ||
        !Store("cn=Verdict Stale Root,o=Verdict,c=KR", MakeCrl(staleRoot, kOutOfDate)) ||
        !Store("cn=SignKorea CA2,ou=AccreditedCA,o=SignKorea,c=KR", MakeCrl(lapsedRevoked.ca, kOutOfDate)) ||
        !Store("cn=TradeSignCA2,ou=AccreditedCA,o=TradeSign,c=KR", MakeCrl(aheadRevoked.ca, kAhead)) ||
        !Store("cn=Verdict Ahead CA,o=Verdict,c=KR", MakeCrl(aheadCa.ca, kAhead)) ||
        !Store("cn=Verdict Lapsed CA,o=Verdict,c=KR", MakeCrl(lapsedCa.ca, kNewerOutOfDate)) ||
        !Store("cn=Verdict No List Signing CA,o=Verdict,c=KR", MakeCrl(noListSigner.ca)) ||
        !Store("cn=Verdict Ahead Root,o=Verdict,c=KR", MakeCrl(aheadRoot, kAhead)) ||
        !Store("cn=Verdict CA Of An Ahead Root,o=Verdict,c=KR", MakeCrl(underAheadRoot.ca)) ||
        !Store("cn=signGATE FTCA02,ou=AccreditedCA,o=KICA,c=KR", MakeCrl(remoteListed.ca)) ||
        !Store("cn=yessignCA,ou=AccreditedCA,o=yessign,c=kr", deltaList) ||
        !Store("cn=signGATE CA,ou=AccreditedCA,o=KICA,c=KR", caOnlyList) ||
        !Store("cn=SignKorea CA,ou=AccreditedCA,o=SignKorea,c=KR", partitionList) ||
        !Store("cn=NCASign CA,ou=AccreditedCA,o=NCASign,c=kr", unknownList))
      return;
    out.caCrlOlder = olderCrl;
    out.caCrlOutOfDate = MakeCrl(ca.ca, kOutOfDate);
    if (!Ok(!out.caCrlOutOfDate.empty(), "openssl ca -gencrl of the out-of-date list failed")) return;

    const int kValid = 0, kRevoked = KTO_PVD_ERR_REVOKED, kCaRevoked = KTO_PVD_ERR_CA_REVOKED;
    Add("a certificate under the stored root is valid", valid, kValid);
    Add("an expired certificate has expired", expired, KTO_PVD_ERR_EXPIRED);
    Add("a certificate of the future is not yet valid", notYet, KTO_PVD_ERR_NOT_YET_VALID);
    Add("a self-signed certificate leads to no trusted root", self.cert(), KTO_PVD_ERR_UNTRUSTED);
    Add("a certificate of a CA that is not stored has no issuer", unknownIssuer, KTO_PVD_ERR_NO_ISSUER);
    Add("a tampered certificate's signature is not valid", Tampered(valid, "tampered"), KTO_PVD_ERR_SIGNATURE);
    Add("a certificate on its CA's stored CRL was revoked", revoked, kRevoked);
    Add("a certificate of a revoked CA has its issuer revoked, on the sheet too", underRevokedCa, kCaRevoked);
    Add("a certificate of an issuer that is no CA is refused", underNoCa, KTO_PVD_ERR_NOT_CA);
    Add("a path longer than the limit is too long", deep, KTO_PVD_ERR_PATH_LENGTH);
    Add("a self-signed certificate whose own signature is broken has a signature that is not valid",
        Tampered(self.cert(), "selftampered"), KTO_PVD_ERR_SIGNATURE);
    Add("a certificate its CA's out-of-date CRL lists was revoked", onStale, kRevoked);
    Add("a certificate its CA's out-of-date CRL does not list reads as the list out of date", offStale,
        KTO_PVD_ERR_CRL_EXPIRED);
    Add("a certificate of a CA its root's out-of-date list names has its issuer revoked, on the sheet too",
        underListedCa, kCaRevoked);
    Add("a signer on its CA's newer stored CRL is revoked whatever older list the signature carries", revokedSince,
        kRevoked, kRevoked, kRevoked, {olderCrl});
    Add("a certificate of a revoked CA is revoked, not warned of, where its own list is out of date",
        underLapsedRevoked, kCaRevoked);
    Add("a certificate of a revoked CA is revoked, not warned of, where it has no list of its own",
        underListlessRevoked, kCaRevoked);
    Add("a certificate of a revoked CA is revoked, not warned of, where its own list is not yet valid",
        underAheadRevoked, kCaRevoked);
    Add("a current list carried beside a stored one dated ahead clears the certificate; the stored one alone is not "
        "yet valid",
        besideAhead, kValid, KTO_PVD_ERR_CRL_NOT_YET, KTO_PVD_ERR_CRL_NOT_YET, {aheadCaCurrent});
    Add("an older list in force carried beside a newer stored one out of date clears the certificate; the stored one "
        "alone is out of date",
        besideLapsed, kValid, KTO_PVD_ERR_CRL_EXPIRED, KTO_PVD_ERR_CRL_EXPIRED, {lapsedCaOlder});
    Add("a signer the second of two carried lists names is revoked; without them its list cannot be found",
        carriedRevoked, kRevoked, KTO_PVD_ERR_NO_CRL, KTO_PVD_ERR_NO_CRL, {carryingFirst, carryingSecond});
    Add("a list signed by a key that may not sign lists is invalid", underNoListSigner, KTO_PVD_ERR_CRL_SIGNATURE);
    Add("a certificate of a CA whose root's only list lies ahead reads as its CA's list not yet valid",
        belowAheadRoot, KTO_PVD_ERR_ARL_NOT_YET);
    Add("a certificate of a CA revoked on a list whose directory cannot be reached says so, never valid",
        belowRemoteRoot, KTO_PVD_ERR_ARL_DIRECTORY);
    Add("a certificate whose list's directory cannot be reached says so where the list is required", unreached,
        KTO_PVD_ERR_DIRECTORY);
    Add("a certificate whose list's directory cannot be reached is valid where a missing list is accepted",
        unreachedSoft, kValid);
    const int kNoList = KTO_PVD_ERR_NO_CRL;
    Add("a delta list alone clears no certificate, carried or stored", offDelta, kNoList, kNoList, kNoList,
        {deltaList});
    Add("a delta list beside its base out of date clears nothing: the base's dates decide; alone it clears nothing",
        clearOfDelta, KTO_PVD_ERR_CRL_EXPIRED, kNoList, kNoList, {deltaBase});
    Add("a certificate a delta list names is revoked", onDelta, kRevoked);
    Add("a list of CA certificates only clears no person, carried or stored", besideCaOnly, kNoList, kNoList, kNoList,
        {caOnlyList});
    Add("a list of the person's own distribution point clears them", inPartition, kValid);
    Add("a list of another distribution point clears nothing, carried or stored", outOfPartition, kNoList, kNoList,
        kNoList, {partitionList});
    Add("a list with a critical extension nobody processes clears nothing, carried or stored", besideUnknown,
        KTO_PVD_ERR_CRL_EXTENSION, KTO_PVD_ERR_CRL_EXTENSION, KTO_PVD_ERR_CRL_EXTENSION, {unknownList});
  }
};

}  // namespace

const Message& MessageOf(int code) {
  static const std::map<int, Message> table = [] {
    const struct {
      int code, textId, cls;
      const char *english, *korean, *reason;  // korean in UTF-8
    } rows[] = {
        {0, 10123, 0, "is valid", "유효합니다", ""},
        {KTO_PVD_ERR_REVOKED, 20145, 2, "certificate was revoked", "인증서가 폐지", "certificate is revoked"},
        {KTO_PVD_ERR_EXPIRED, 20146, 2, "has expired", "기간이 지났", "has expired"},
        {KTO_PVD_ERR_NOT_YET_VALID, 20147, 2, "not yet valid", "아직 유효하지", "not valid yet"},
        {KTO_PVD_ERR_NO_CRL, 20148, 1, "certificate's revocation list cannot be found", "인증서의 폐지 목록을 찾을 수 없",
         "CRL cannot be found"},
        {KTO_PVD_ERR_CRL_NOT_YET, 20149, 1, "certificate's revocation list is not valid yet",
         "인증서의 폐지 목록이 아직 유효하지 않", "CRL is not valid yet"},
        {KTO_PVD_ERR_CRL_EXPIRED, 20150, 1, "certificate's revocation list is out of date",
         "인증서의 폐지 목록의 유효 기간", "CRL has expired"},
        {KTO_PVD_ERR_CA_REVOKED, 20151, 2, "issuing certificate was revoked", "상위 인증서가 폐지",
         "CA certificate of the path is revoked"},
        {KTO_PVD_ERR_SIGNATURE, 20152, 2, "signature is not valid", "서명이 올바르지", "signature does not verify"},
        {KTO_PVD_ERR_NOT_CA, 20153, 2, "may not issue", "발급할 권한", "not a CA"},
        {KTO_PVD_ERR_NO_ISSUER, 20154, 2, "issuing certificate cannot be found", "상위 인증서를 찾을 수 없",
         "issuer certificate cannot be found"},
        {KTO_PVD_ERR_UNTRUSTED, 20158, 2, "trusted root", "신뢰하는 최상위", "trusted root"},
        {KTO_PVD_ERR_PATH_LENGTH, 20160, 2, "too long", "너무 깁니다", "too long"},
        {KTO_PVD_ERR_CRL_SIGNATURE, 20162, 2, "may not sign revocation lists", "폐지 목록을 서명할 권한",
         "revocation list is invalid"},
        {KTO_PVD_ERR_ARL_DIRECTORY, 20140, 1, "directory of an issuing certificate's revocation list cannot be reached",
         "상위 인증서의 폐지 목록이 있는 디렉터리에 연결할 수 없", "directory holding the ARL cannot be reached"},
        {KTO_PVD_ERR_ARL_NOT_YET, 20141, 1, "revocation list of an issuing certificate is not valid yet",
         "상위 인증서의 폐지 목록이 아직 유효하지 않", "ARL is not valid yet"},
        {KTO_PVD_ERR_DIRECTORY, 20165, 1, "directory of the certificate's revocation list cannot be reached",
         "인증서의 폐지 목록이 있는 디렉터리에 연결할 수 없", "directory holding the CRL cannot be reached"},
        {KTO_PVD_ERR_CRL_EXTENSION, 20170, 1, "critical extension that is not supported",
         "지원하지 않는 중요 확장 필드가 있어 폐지 여부를 확인할 수 없", "critical extension that is not supported"},
    };
    std::map<int, Message> m;
    for (const auto& r : rows) m[r.code] = {r.textId, r.cls, r.english, plat::Utf8ToAnsi(r.korean), r.reason};
    return m;
  }();
  static const Message unknown{-1, -1, "(no reading for this code)", "(no reading for this code)", "(none)"};
  auto it = table.find(code);
  return it == table.end() ? unknown : it->second;
}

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
                                  const std::vector<std::vector<uint8_t>>& crls) {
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
  for (const auto& crl : crls) {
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
