// Certificates made at test time with the openssl CLI (`req` and `ca`, run
// with an argument vector): a CA and the user certificates it issues, with
// NPKI-style DNs in UTF-8, chosen validity, digest and policies. Made once per
// run (fixture_cache.h): every test process that builds the same CA and asks it
// for the same certificates in the same order gets the same files.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace nimbra::test {

struct IssueOptions {
  std::string startdate{};               // YYMMDDHHMMSSZ; empty: now
  std::string enddate{};                 // YYMMDDHHMMSSZ; empty: in a year
  std::string md = "sha256";             // sha1 | sha256
  std::vector<std::string> policies{};   // certificatePolicies OIDs, in order
  bool ca = false;                       // issue a CA certificate
  std::vector<std::string> extensions{};  // more lines of the extension section ("extendedKeyUsage = ...")
  std::string keyUsage{};                // keyUsage names; empty: keyCertSign,cRLSign for a CA, else
                                         // digitalSignature,nonRepudiation
  std::string serial{};                  // serial number in hex; empty: the CA's next
  std::filesystem::path key{};           // an existing key (PEM) to certify; empty: a new one
};

struct IssuedCert {
  std::filesystem::path cert_pem, key_pem;
  std::vector<uint8_t> der;
  std::string pem;
};

class TestCa {
 public:
  // A self-signed CA of the given subject ("/C=KR/O=yessign/CN=yessignCA Class 1")
  // in dir; ok() is false (with the failing step in error()) when openssl failed.
  TestCa(const std::filesystem::path& dir, const std::string& subject, const std::string& md = "sha256");
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const IssuedCert& cert() const { return self_; }
  // A certificate issued by this CA; empty der (and error()) on failure.
  IssuedCert Issue(const std::string& subject, const IssueOptions& opts = {});
  // Marks a certificate this CA issued as revoked in its database, so the
  // CRLs it makes from now on list it; false (and error()) on failure.
  bool Revoke(const IssuedCert& cert);
  // This CA as it stands, copied into dir and issuing from there: what a CA
  // made alike and asked for the same certificates would be, without making
  // it again (one made once per program, copied into each case's folder).
  std::unique_ptr<TestCa> CopyTo(const std::filesystem::path& dir) const;
  // A certificate this CA issued, as its copy in dir names it.
  IssuedCert InCopy(const IssuedCert& cert, const std::filesystem::path& dir) const;

 private:
  TestCa() = default;
  std::filesystem::path dir_;
  IssuedCert self_;
  std::string error_;
  int serial_ = 0;
  std::string state_;  // the cache key of the CA's files as they stand
};

// A CRL's update times (YYMMDDHHMMSSZ); empty: now, and 30 days on.
struct CrlDates {
  std::string thisUpdate{}, nextUpdate{};
};

// What a CRL says of itself beyond its dates: its CRL number (hex; empty:
// none) and more lines of its extension section with the sections they name
// ("issuingDistributionPoint = critical,@idp", "[idp]", "onlyCA = TRUE").
struct CrlExtensions {
  std::string number{};
  std::vector<std::string> lines{};
};

// A CRL (DER) of the CA, listing what it revoked so far; empty on failure.
std::vector<uint8_t> MakeCrl(const TestCa& ca, const CrlDates& dates = {}, const CrlExtensions& extensions = {});

// A CA that issues below another: its own key, certified by parent under the same subject.
struct SubCa {
  SubCa(const std::filesystem::path& dir, TestCa& parent, const std::string& subject, const IssueOptions& more = {})
      : ca(dir, subject) {
    IssueOptions o = more;
    o.ca = true;
    o.key = ca.cert().key_pem;
    cert = parent.Issue(subject, o);
  }
  TestCa ca;        // signs what this CA issues
  IssuedCert cert;  // this CA's certificate from its parent
};

// The bytes of a file (empty when it cannot be read).
std::vector<uint8_t> ReadBytes(const std::filesystem::path& p);
// The whole file as text; empty when it cannot be read.
std::string ReadText(const std::filesystem::path& p);

}  // namespace nimbra::test
