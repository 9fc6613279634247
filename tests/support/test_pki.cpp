/*
 * Runs a small certificate authority out of one folder through the openssl command line. Setting
 * up the CA, issuing and revoking are cached steps: each key is built from the step's inputs, and
 * state_ is passed along to feed the next key, so the order of calls is part of what identifies a
 * result. The first failure stays in error_, after which Issue and Revoke do nothing more. MakeCrl
 * runs openssl on every call and reads the CA's database as the earlier steps left it.
 */
#include "test_pki.h"

#include <fstream>
#include <iterator>

#include "fixture_cache.h"
#include "machine_fixture.h"

namespace nimbra::test {
namespace fs = std::filesystem;
namespace {

void Write(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

// Appends one input to a cache key, length first, so that no two lists of inputs
// read alike.
std::string Field(std::string key, const std::string& value) {
  // Field("a", "bc") gives "a", a line break and "2:bc". An empty value still adds "0:", so an
  // option left out keeps its place in the key.
  return key + "\n" + std::to_string(value.size()) + ":" + value;
}

// A minimal `openssl ca` configuration: any DN, DN order as given, UTF-8;
// more lines of the CA's section in extra.
std::string CaConfig(const fs::path& dir, const std::string& extra = "") {
  // `extra` lands at the end of the [test] section, just before [any], so each of its lines must
  // end with a line break. With unique_subject off, one subject can be certified more than once.
  return "[ca]\ndefault_ca = test\n[test]\ndir = " + dir.string() +
         "\ndatabase = $dir/index.txt\nserial = $dir/serial\nnew_certs_dir = $dir/issued\n"
         "default_days = 365\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
         "copy_extensions = none\npreserve = yes\nemail_in_dn = no\n" + extra +
         "[any]\ncountryName = optional\norganizationName = optional\norganizationalUnitName = optional\n"
         "commonName = optional\n";
}

}  // namespace

std::string ReadText(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

std::vector<uint8_t> ReadBytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

TestCa::TestCa(const fs::path& dir, const std::string& subject, const std::string& md) : dir_(dir) {
  // Creates the CA's folder along with "issued", where openssl ca puts its own copy of each new
  // certificate.
  fs::create_directories(dir_ / "issued");
  // Names this folder, so it is written by every owner, never taken from the cache.
  Write(dir_ / "ca.cnf", CaConfig(dir_));
  self_.key_pem = dir_ / "ca.key";
  self_.cert_pem = dir_ / "ca.pem";
  const fs::path der = dir_ / "ca.der";
  // The key holds subject and digest but not the folder, so CAs made alike in different folders
  // share one result.
  MadeOnce(Field(Field("test-ca", subject), md), dir_, [&] {
    Write(dir_ / "index.txt", "");
    // openssl ca needs both the database and the serial file to exist beforehand. The number is
    // hexadecimal: the first certificate gets 0x1000, which is 4096.
    Write(dir_ / "serial", "1000\n");
    if (RunProgram({"openssl", "req", "-x509", "-new", "-newkey", "rsa:2048", "-nodes", "-utf8", "-subj", subject,
                    "-" + md, "-days", "3650", "-keyout", self_.key_pem.string(), "-out", self_.cert_pem.string(),
                    "-addext", "basicConstraints=critical,CA:true", "-addext", "keyUsage=keyCertSign,cRLSign"}) != 0) {
      error_ = "openssl req for the CA " + subject + " failed";
      return false;
    }
    if (RunProgram({"openssl", "x509", "-in", self_.cert_pem.string(), "-outform", "DER", "-out", der.string()}) != 0) {
      error_ = "openssl x509 -outform DER failed";
      return false;
    }
    return true;
  }, &state_);
  if (!ok()) return;
  // Read after the step and not inside it, so the fields are filled as well when the files come
  // from the cache.
  self_.der = ReadBytes(der);
  self_.pem = ReadText(self_.cert_pem);
}

std::unique_ptr<TestCa> TestCa::CopyTo(const fs::path& dir) const {
  // The default constructor is private, which std::make_unique could not reach.
  std::unique_ptr<TestCa> copy(new TestCa);
  copy->dir_ = dir;
  copy->error_ = error_;
  // The file counter goes along: after u1 and u2 here, the copy's next certificate is u3 and
  // overwrites neither.
  copy->serial_ = serial_;
  copy->state_ = state_;
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::copy(dir_, dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  // An error the source CA already had is kept in preference to the copy's own.
  if (ec && copy->error_.empty()) copy->error_ = "copying the CA to " + dir.string() + " failed: " + ec.message();
  // The configuration names its folder.
  Write(dir / "ca.cnf", CaConfig(dir));
  copy->self_ = InCopy(self_, dir);
  return copy;
}

IssuedCert TestCa::InCopy(const IssuedCert& cert, const fs::path& dir) const {
  IssuedCert out = cert;
  // With dir_ "/a/ca" and dir "/b", "/a/ca/u1.pem" becomes "/b/u1.pem". A path outside dir_, such
  // as a key the caller supplied from "/a/keys", comes out relative as "../keys/..." and is left
  // as it was.
  auto rebase = [&](const fs::path& p) {
    const fs::path rel = p.lexically_relative(dir_);
    return p.empty() || rel.empty() || *rel.begin() == ".." ? p : dir / rel;
  };
  out.cert_pem = rebase(cert.cert_pem);
  out.key_pem = rebase(cert.key_pem);
  return out;
}

IssuedCert TestCa::Issue(const std::string& subject, const IssueOptions& opts) {
  IssuedCert out;
  if (!ok()) return out;
  // This number only names files. The certificate's serial number comes from the CA's serial file
  // and runs separately.
  std::string name = "u" + std::to_string(++serial_);
  out.key_pem = opts.key.empty() ? dir_ / (name + ".key") : opts.key;
  out.cert_pem = dir_ / (name + ".pem");
  fs::path csr = dir_ / (name + ".csr"), ext = dir_ / (name + ".ext"), der = dir_ / (name + ".der");
  std::string e = "[v3]\n";
  const std::string usage = !opts.keyUsage.empty() ? opts.keyUsage
                            : opts.ca              ? "keyCertSign,cRLSign"
                                                   : "digitalSignature,nonRepudiation";
  e += (opts.ca ? "basicConstraints = critical,CA:true\n" : "basicConstraints = CA:false\n") + ("keyUsage = " + usage + "\n");
  e += "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid,issuer\n";
  for (const std::string& line : opts.extensions) e += line + "\n";
  if (!opts.policies.empty()) {
    e += "certificatePolicies = ";
    // Two policies 1.2.3 and 1.2.4 become "certificatePolicies = 1.2.3,1.2.4".
    for (size_t i = 0; i < opts.policies.size(); ++i) e += (i ? "," : "") + opts.policies[i];
    e += "\n";
  }
  // The step builds on the CA's state so far (its key, serial and index), named by state_.
  std::string inputs = Field(Field(Field(Field(state_, subject), e), opts.md), opts.serial);
  inputs = Field(Field(inputs, opts.startdate), opts.enddate);
  // The key's content counts, not its path, so the same key lying in another folder still finds
  // the cached certificate. For a new key the field is empty.
  inputs = Field(inputs, opts.key.empty() ? std::string() : ReadText(opts.key));
  // state_ tells apart two CAs made alike; a copy of this CA (CopyTo) issuing
  // the same certificate gets it without making it again.
  MadeOnceAfter(inputs, dir_, [&] {
    Write(ext, e);
    // A chosen serial is used once; the CA's own sequence goes on afterwards.
    std::string sequence = ReadText(dir_ / "serial");
    // openssl ca writes the following number back after issuing. With the sequence at 1003 and a
    // chosen 0A, the file would go on at 0B, so the saved 1003 is put back once the certificate is
    // made.
    if (!opts.serial.empty()) Write(dir_ / "serial", opts.serial + "\n");
    std::vector<std::string> req = {"openssl", "req", "-new", "-nodes", "-utf8", "-subj", subject, "-out", csr.string()};
    if (opts.key.empty())
      req.insert(req.end(), {"-newkey", "rsa:2048", "-keyout", out.key_pem.string()});
    else
      req.insert(req.end(), {"-key", opts.key.string()});
    if (RunProgram(req) != 0) {
      error_ = "openssl req for " + subject + " failed";
      return false;
    }
    // -batch keeps openssl from asking for confirmation, and -preserveDN keeps the subject's
    // fields in the order given instead of the policy's.
    std::vector<std::string> ca = {"openssl", "ca", "-batch", "-notext", "-utf8", "-preserveDN",
                                   "-config", (dir_ / "ca.cnf").string(), "-cert", self_.cert_pem.string(),
                                   "-keyfile", self_.key_pem.string(), "-in", csr.string(), "-out",
                                   out.cert_pem.string(), "-md", opts.md, "-extfile", ext.string(),
                                   "-extensions", "v3"};
    // Without dates, the validity is the 365 days of default_days in the configuration.
    if (!opts.startdate.empty()) ca.insert(ca.end(), {"-startdate", opts.startdate});
    if (!opts.enddate.empty()) ca.insert(ca.end(), {"-enddate", opts.enddate});
    if (RunProgram(ca) != 0 ||
        RunProgram({"openssl", "x509", "-in", out.cert_pem.string(), "-outform", "DER", "-out", der.string()}) != 0) {
      error_ = "openssl ca for " + subject + " failed";
      return false;
    }
    if (!opts.serial.empty()) Write(dir_ / "serial", sequence);
    return true;
  }, &state_);
  // On failure the paths are already set, so callers must go by the empty der or by ok().
  if (!ok()) return out;
  out.der = ReadBytes(der);
  out.pem = ReadText(out.cert_pem);
  return out;
}

std::vector<uint8_t> MakeCrl(const TestCa& ca, const CrlDates& dates, const CrlExtensions& extensions) {
  // The output names are fixed, so each list made for a CA replaces the files of the one before;
  // the returned bytes are the caller's own.
  fs::path d = ca.cert().cert_pem.parent_path(), pem = d / "crl.pem", der = d / "crl.der";
  fs::path config = d / "ca.cnf";
  std::vector<std::string> more;
  if (!extensions.number.empty() || !extensions.lines.empty()) {
    // The list's own configuration: the CA's, its number and its extension section.
    config = d / "crl.cnf";
    // The crlnumber line has to stand in the CA's section, so it goes in through CaConfig.
    // [crl_ext] is opened last, which lets the caller's lines start further sections after it.
    std::string text = CaConfig(d, extensions.number.empty() ? "" : "crlnumber = $dir/crlnumber\n") + "[crl_ext]\n";
    for (const std::string& line : extensions.lines) text += line + "\n";
    Write(config, text);
    // Rewritten on each call that asks for a number, because openssl advances the file after using
    // it.
    if (!extensions.number.empty()) Write(d / "crlnumber", extensions.number + "\n");
    if (!extensions.lines.empty()) more = {"-crlexts", "crl_ext"};
  }
  std::vector<std::string> args = {"openssl", "ca", "-gencrl", "-config", config.string(), "-cert",
                                   ca.cert().cert_pem.string(), "-keyfile", ca.cert().key_pem.string(), "-crldays",
                                   "30", "-out", pem.string()};
  args.insert(args.end(), more.begin(), more.end());
  // A given nextUpdate takes precedence over the 30 days of -crldays.
  if (!dates.thisUpdate.empty()) args.insert(args.end(), {"-crl_lastupdate", dates.thisUpdate});
  if (!dates.nextUpdate.empty()) args.insert(args.end(), {"-crl_nextupdate", dates.nextUpdate});
  if (RunProgram(args) != 0 ||
      RunProgram({"openssl", "crl", "-in", pem.string(), "-outform", "DER", "-out", der.string()}) != 0)
    return {};
  return ReadBytes(der);
}

bool TestCa::Revoke(const IssuedCert& cert) {
  if (!ok()) return false;
  // The certificate enters the key by its PEM text, so revoking it in a copied CA matches although
  // the path differs. Revoking changes the database, and so the state later steps build on.
  MadeOnceAfter(Field(Field(state_, "revoke"), cert.pem), dir_, [&] {
    if (RunProgram({"openssl", "ca", "-batch", "-config", (dir_ / "ca.cnf").string(), "-cert",
                    self_.cert_pem.string(), "-keyfile", self_.key_pem.string(), "-revoke",
                    cert.cert_pem.string()}) != 0) {
      error_ = "openssl ca -revoke of " + cert.cert_pem.string() + " failed";
      return false;
    }
    return true;
  }, &state_);
  return ok();
}

}  // namespace nimbra::test
