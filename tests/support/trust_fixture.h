// Test PKIs and a directory server for the classification and signed-data
// suites: CAs made with the openssl CLI, stores filled through the store's own
// writer on a throwaway machine, and slapd on 127.0.0.1 at a picked port.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/store.h>
#include <tarvok/asn1.h>
#include <tarvok/base64.h>
#include <tarvok/bin.h>

#include "child_process.h"
#include "machine_fixture.h"
#include "test_pki.h"
#include "verdict_pki.h"

namespace trusttest {

namespace fs = std::filesystem;
using nimbra::test::IssuedCert;
using nimbra::test::IssueOptions;
using nimbra::test::TestCa;

inline KTO_BIN View(const std::vector<uint8_t>& der) {
  return KTO_BIN{static_cast<uint32_t>(der.size()), const_cast<uint8_t*>(der.data())};
}
inline std::vector<uint8_t> Bytes(const KTO_BIN& b) { return {b.data, b.data + b.length}; }

inline void WriteText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A machine whose processes run at high integrity, so the stores take writes.
inline nimbra::test::MachineSpec HighMachine() {
  nimbra::test::MachineSpec s;
  s.integrity = 0x3000;
  return s;
}

// Makes the product's certificate storage folder of the machine.
inline void MakeStorage(const nimbra::test::ScratchMachine& machine) {
  char* root = ZRQV_Get_CertStorage_Root();
  fs::create_directories(machine.Host(root));
  ZRQV_Free(root);
}

// Adds a certificate to a store type of the product's certificate storage.
inline int PutToStorage(int type, const std::vector<uint8_t>& der) {
  tarvok::OwnedPdu<KTO_Certificate> pdu{nullptr, tarvok::PduFree{KTO_PDU_CERTIFICATE}};
  if (tarvok::DecodePdu(der, KTO_PDU_CERTIFICATE, pdu) != 0) return -1;
  char* root = ZRQV_Get_CertStorage_Root();
  int rc = KTO_PutCertificateToStorageEx(root, type, pdu.get());
  ZRQV_Free(root);
  return rc;
}
inline bool InStorage(int type, const std::string& dn) {
  tarvok::OwnedBin out;
  return ZRQV_GetCertificateFromStorage(type, dn.c_str(), out.get()) == 0;
}

// Stores a CRL (DER) under its issuer's DN text in the product's certificate storage.
inline int PutCrlToStorage(const std::string& issuerDn, const std::vector<uint8_t>& der) {
  tarvok::OwnedPdu<KTO_CertificateList> crl{nullptr, tarvok::PduFree{KTO_PDU_CERTIFICATE_LIST}};
  if (tarvok::DecodePdu(der, KTO_PDU_CERTIFICATE_LIST, crl) != 0) return -1;
  char* storage = ZRQV_Get_CertStorage_Root();
  int rc = KTO_PutCrlToStorage(storage, issuerDn.c_str(), crl.get());
  ZRQV_Free(storage);
  return rc;
}

using nimbra::test::MakeCrl;
using nimbra::test::SubCa;

// The product's storage as the verdict PKI asks (its root, its CAs and its
// lists): 0 or the first failure.
inline int StoreVerdictPki(const nimbra::test::VerdictPki& pki) {
  for (const auto& root : pki.roots)
    if (int rc = PutToStorage(1, root)) return rc;
  for (const auto& ca : pki.cas)
    if (int rc = PutToStorage(2, ca)) return rc;
  for (const auto& crl : pki.crls)
    if (int rc = PutCrlToStorage(crl.issuerDn, crl.der)) return rc;
  return 0;
}

// slapd with one suffix c=KR and an own object class for CA entries, so an
// entry may carry any of the binary attributes the fetches read. The trust
// list is of the Binary syntax, which slapd stores without the binary option.
class Directory {
 public:
  bool Start() {
    namespace t = nimbra::test;
    fs::create_directories(dir_.path() / "db");
    WriteText(dir_.path() / "nimbra.schema",
              "attributetype ( 1.3.6.1.4.1.55555.1.1 NAME 'certificateTrustList' "
              "SYNTAX 1.3.6.1.4.1.1466.115.121.1.5 )\n"
              "objectclass ( 1.3.6.1.4.1.55555.2.1 NAME 'nimbraDirEntry' SUP top STRUCTURAL MUST cn "
              "MAY ( cACertificate $ userCertificate $ certificateRevocationList $ authorityRevocationList $ "
              "certificateTrustList ) )\n");
    WriteText(dir_.path() / "slapd.conf",
              "include /etc/ldap/schema/core.schema\ninclude " + (dir_.path() / "nimbra.schema").string() +
                  "\nmodulepath /usr/lib/ldap\nmoduleload back_mdb\npidfile " + (dir_.path() / "slapd.pid").string() +
                  "\ndatabase mdb\nmaxsize 10485760\nsuffix \"c=KR\"\nrootdn \"cn=admin,c=KR\"\nrootpw secret\n"
                  "directory " + (dir_.path() / "db").string() + "\n");
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = t::PickFreePort();
      t::ChildOptions o;
      o.args = {"/usr/sbin/slapd", "-f", (dir_.path() / "slapd.conf").string(), "-h",
                "ldap://127.0.0.1:" + std::to_string(port_) + "/", "-d", "0"};
      slapd_ = std::make_unique<t::ChildProcess>(o);
      if (!slapd_->started()) continue;
      bool up = t::WaitUntil([&] {
        return !slapd_->Running() || t::RunProgram({"ldapsearch", "-x", "-H", Url(), "-b", "", "-s", "base"}) == 0;
      });
      if (up && slapd_->Running()) break;
      slapd_.reset();
    }
    return slapd_ && Add("dn: c=KR\nobjectClass: country\nc: KR\n\n");
  }
  bool AddOrganization(const std::string& o) {
    return Add("dn: o=" + o + ",c=KR\nobjectClass: organization\no: " + o + "\n\n");
  }
  // Adds LDIF records.
  bool Add(const std::string& ldif) {
    fs::path f = dir_.path() / ("add" + std::to_string(++adds_) + ".ldif");
    WriteText(f, ldif);
    return nimbra::test::RunProgram({"ldapadd", "-x", "-H", Url(), "-D", "cn=admin,c=KR", "-w", "secret", "-f",
                                     f.string()}) == 0;
  }
  // An entry (RFC 4514 DN, cn value) holding binary attribute values.
  bool AddEntry(const std::string& dn, const std::string& cn,
                const std::vector<std::pair<std::string, std::vector<uint8_t>>>& values) {
    std::string l = "dn:: " + B64(dn) + "\nobjectClass: nimbraDirEntry\ncn:: " + B64(cn) + "\n";
    for (const auto& [attr, bytes] : values) l += attr + ":: " + B64(std::string(bytes.begin(), bytes.end())) + "\n";
    return Add(l + "\n");
  }
  std::string Url() const { return "ldap://127.0.0.1:" + std::to_string(port_); }
  std::string Server() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  static std::string B64(const std::string& s) {
    KTO_BIN in{static_cast<uint32_t>(s.size()), reinterpret_cast<unsigned char*>(const_cast<char*>(s.data()))};
    tarvok::OwnedBin out;
    KTO_BinToBase64(out.get(), &in);
    return std::string(reinterpret_cast<const char*>(out.get()->data), out.get()->length);
  }
  nimbra::test::TempDir dir_;
  std::unique_ptr<nimbra::test::ChildProcess> slapd_;
  int port_ = 0;
  int adds_ = 0;
};

// A folder of this process for the suite's CAs (their files come from the
// run's fixture cache when the same CA was made before).
inline fs::path PkiDir(const std::string& name) {
  static nimbra::test::TempDir root;
  fs::path d = root.path() / name;
  fs::create_directories(d);
  return d;
}

// A machine of its own at high integrity with the product's storage folder made, empty.
struct StorageMachine : nimbra::test::ScratchMachine {
  StorageMachine() : ScratchMachine(HighMachine()) { MakeStorage(*this); }
};

// One signer of an issuer class under the root that issued it.
struct ClassSigner {
  const char* name;
  TestCa* root;
  const IssuedCert* user;
  std::string rootDn;  // the root's DN text, as the store and its CRL name it
  int type;            // the class ZRQV_GetIssuerCAType gives the signer

  // The root into the root store and a fresh CRL of it into the storage: 0 or the first failure.
  int StoreRootWithCrl() const {
    if (int rc = PutToStorage(1, root->cert().der)) return rc;
    return PutCrlToStorage(rootDn, MakeCrl(*root));
  }
  // The signer's certificate decoded; null when it does not decode.
  tarvok::OwnedPdu<KTO_Certificate> DecodedUser() const {
    tarvok::OwnedPdu<KTO_Certificate> cert{nullptr, tarvok::PduFree{KTO_PDU_CERTIFICATE}};
    if (tarvok::DecodePdu(user->der, KTO_PDU_CERTIFICATE, cert) != 0) cert.reset();
    return cert;
  }
};

// A root of the national table (its users' issuer class is 1), one that no
// table names (class 0), the government root (6), a defence CA (7), and a
// root nobody trusts; one user of each. Made once per run.
struct ClassPki {
  TestCa root{PkiDir("sigroot"), "/C=KR/O=KISA/OU=Korea Certification Authority Central/CN=KISA RootCA 4"};
  TestCa unknown{PkiDir("sigunknown"), "/C=KR/O=Sig/CN=Sig Root"};
  TestCa gpki{PkiDir("siggpki"), "/C=KR/O=Government of Korea/OU=GPKI/CN=GPKIRootCA"};
  TestCa mnd{PkiDir("sigmnd"), "/C=KR/O=Ministry of National Defense/OU=MPKI/CN=MND CA"};
  TestCa stranger{PkiDir("sigstranger"), "/C=KR/O=Sig/CN=Stranger Root"};
  IssuedCert user, unknownUser, gpkiUser, mndUser;
  std::vector<uint8_t> crl;  // the national root's
  ClassPki() {
    user = root.Issue("/C=KR/O=Sig/CN=Signer");
    unknownUser = unknown.Issue("/C=KR/O=Sig/CN=Unknown Signer");
    gpkiUser = gpki.Issue("/C=KR/O=Government of Korea/CN=Official");
    mndUser = mnd.Issue("/C=KR/O=Ministry of National Defense/CN=Officer");
    crl = MakeCrl(root);
  }
  // The signers of classes 0, 1, 6 and 7, in that order.
  std::vector<ClassSigner> Signers() {
    return {
        {"unknown root", &unknown, &unknownUser, "cn=Sig Root,o=Sig,c=KR", 0},
        {"national root", &root, &user,
         "cn=KISA RootCA 4,ou=Korea Certification Authority Central,o=KISA,c=KR", 1},
        {"government root", &gpki, &gpkiUser, "cn=GPKIRootCA,ou=GPKI,o=Government of Korea,c=KR", 6},
        {"defence CA", &mnd, &mndUser, "cn=MND CA,ou=MPKI,o=Ministry of National Defense,c=KR", 7},
    };
  }
};
inline ClassPki& GetClassPki() {
  static ClassPki* p = new ClassPki;
  return *p;
}

}  // namespace trusttest
