// The CA-certificate download on a throwaway machine: QV_PutCertificate's
// store lookup and folder repair, and hex bundles made by openssl cms fed
// through QV_OnDataCert, the outcome read as a thread message and the store
// read back with openssl x509.
#include <gtest/gtest.h>

#include <NimbraCS_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/store.h>
#include <plat/com.h>
#include <plat/registry.h>
#include <plat/system.h>
#include <plat/test_operator.h>
#include <plat/user.h>
#include <tarvok/certinfo.h>
#include <uac/interfaces.h>

#include <cstdio>
#include <functional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "download_support.h"
#include "machine_fixture.h"
#include "installer.h"
#include "qv_common/errors.h"
#include "test_pki.h"
#include "trust_fixture.h"

namespace {

namespace fs = std::filesystem;
using nimbra::test::IssuedCert;
using nimbra::test::IssueOptions;
using nimbra::test::MachineSpec;
using nimbra::test::TestCa;

constexpr char kRootSubject[] = "/C=KR/O=Download Test/CN=Download Root";
constexpr char kSignerSubject[] = "/C=KR/O=Download Test/CN=CA Signer";
// Fixed so that two signers can share both name and serial and differ in their key alone.
constexpr char kSignerSerial[] = "5A5A";
constexpr char kCaDn[] = "cn=Test Sub CA,o=Download Test,c=KR";

struct CaPki {
  // Holds the key and certificate files that Bundle passes to openssl by path, so it has to live
  // as long as the set itself.
  nimbra::test::TempDir tmp;
  std::unique_ptr<TestCa> root, rootAgain;
  IssuedCert signer, other, sameNameOtherKey, expired, subCa, otherCa, oldSubCa;
};

// The root, the configured signer and the signers that must be refused, and
// the CA certificates a page asks for; made once.
const CaPki& Pki() {
  // The set is built by the first caller and never deleted, so its file paths stay valid for every
  // case in the process.
  static const CaPki* pki = [] {
    auto* p = new CaPki;
    p->root = std::make_unique<TestCa>(p->tmp.path() / "root", kRootSubject);
    // The same root name again: a CA database takes one serial once.
    p->rootAgain = std::make_unique<TestCa>(p->tmp.path() / "again", kRootSubject);
    IssueOptions signer;
    signer.serial = kSignerSerial;
    p->signer = p->root->Issue(kSignerSubject, signer);
    // Same subject and serial as the configured signer but issued by the second root with a new
    // key: looking up name and serial alone would take it for the real one.
    p->sameNameOtherKey = p->rootAgain->Issue(kSignerSubject, signer);
    p->other = p->root->Issue("/C=KR/O=Download Test/CN=Someone Else");
    // A validity period that lies wholly in the past, used for the expired signer and, through the
    // copy below, for the expired CA.
    IssueOptions old;
    old.startdate = "200101000000Z";
    old.enddate = "210101000000Z";
    p->expired = p->root->Issue(kSignerSubject, old);
    IssueOptions ca;
    ca.ca = true;
    p->subCa = p->root->Issue("/C=KR/O=Download Test/CN=Test Sub CA", ca);
    p->otherCa = p->root->Issue("/C=KR/O=Download Test/CN=Another CA", ca);
    IssueOptions oldCa = old;
    oldCa.ca = true;
    p->oldSubCa = p->rootAgain->Issue("/C=KR/O=Download Test/CN=Test Sub CA", oldCa);
    return p;
  }();
  return *pki;
}

struct CertFields {
  std::string subject, issuer, serial;
};
// The names come from the toolkit's own parser, so they are spelled the way the settings and the
// store functions are given them.
CertFields FieldsOf(const std::vector<uint8_t>& der) {
  auto info = std::make_unique<KTO_CERT_INFO>();
  EXPECT_EQ(0, KTO_ExtractCertInfo(0, nullptr, der.data(), int(der.size()), 1, info.get()));
  return {info->subjectDN, info->issuerDN, info->serial};
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  // Two hex digits and the terminator that snprintf writes.
  char two[3];
  for (uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

class CaDownload : public ::testing::Test {
 protected:
  // High integrity by default, so the store is written directly; the last case lowers it to go
  // through the elevation bridge.
  explicit CaDownload(const MachineSpec& spec = {.os = MachineSpec::Os::Win7, .integrity = plat::kIntegrityHigh})
      : machine_(spec) {}
  nimbra::test::ScratchMachine machine_;
  plat::testop::Operator op_{{.on_failure = PLAT_GTEST_FAILURE}};
  std::unique_ptr<QVSession> s_ = std::make_unique<QVSession>();
  // Numbers the bundle files. It restarts at 0 in each case while the folder is shared, so a later
  // case overwrites the files of an earlier one.
  int bundles_ = 0;

  void SetUp() override {
    // Certificates that openssl failed to make are reported here, before they can show up as
    // puzzling refusals.
    ASSERT_TRUE(Pki().root->ok()) << Pki().root->error();
    ASSERT_TRUE(Pki().rootAgain->ok()) << Pki().rootAgain->error();
    for (const IssuedCert* c : {&Pki().signer, &Pki().other, &Pki().sameNameOtherKey, &Pki().expired, &Pki().subCa,
                                &Pki().otherCa, &Pki().oldSubCa})
      ASSERT_FALSE(c->der.empty());
    op_.OnAnyBox([](plat::testop::Win& w) { w.Click(IDOK); })
        .Optional("closes any notice; a case may show none");
    Prepare();
  }
  // A fresh session, the root in the root store, the configured signer in the
  // CA store and in the settings.
  void Prepare() {
    memset(s_.get(), 0, sizeof *s_);
    trusttest::MakeStorage(machine_);
    // The toolkit's store types are 1 for root and 2 for CA, while QV_PutCertificate takes 0 for
    // root and 1 for CA. The two numberings sit side by side in these cases.
    ASSERT_EQ(0, trusttest::PutToStorage(1, Pki().root->cert().der));
    ASSERT_EQ(0, trusttest::PutToStorage(2, Pki().signer.der));
    const CertFields signer = FieldsOf(Pki().signer.der);
    Expect(signer.subject, signer.issuer);
  }
  void Expect(const std::string& subject, const std::string& issuer) { cstest::SetExpectedSigner(subject, issuer); }
  // The hex text of openssl cms -sign -nodetach -binary over a file's bytes.
  std::string Bundle(const IssuedCert& by, const std::string& content) {
    const fs::path in = Pki().tmp.path() / ("content" + std::to_string(++bundles_)),
                   out = Pki().tmp.path() / ("bundle" + std::to_string(bundles_) + ".der");
    std::ofstream(in, std::ios::binary) << content;
    // -nodetach puts the content inside the signature, and -binary keeps openssl from changing its
    // line ends, so the PEM is signed and embedded byte for byte.
    EXPECT_EQ(0, nimbra::test::RunProgram({"openssl", "cms", "-sign", "-nodetach", "-binary", "-in", in.string(),
                                           "-signer", by.cert_pem.string(), "-inkey", by.key_pem.string(), "-outform",
                                           "DER", "-out", out.string()}));
    return Hex(nimbra::test::ReadBytes(out));
  }
  // Feeds the text in chunks and returns the message posted to this thread.
  UINT Feed(const std::string& text, size_t chunk = 700) {
    // Hands over the text in pieces, as a download would arrive. The null call after the loop ends
    // the transfer and has the bundle checked. The result is the next download message in the
    // queue, so an unread one from earlier would be returned instead.
    for (size_t at = 0; at < text.size(); at += chunk) {
      const std::string part = text.substr(at, chunk);
      QV_OnDataCert(s_.get(), reinterpret_cast<const unsigned char*>(part.data()), int(part.size()));
    }
    QV_OnDataCert(s_.get(), nullptr, 0);
    return NextMessage();
  }
  static UINT NextMessage() { return cstest::NextDownloadMessage(); }
  std::string Root() {
    // The path is allocated by the library and goes back through ZRQV_Free; a null result becomes
    // an empty string.
    std::unique_ptr<char, decltype(&ZRQV_Free)> root(ZRQV_Get_CertStorage_Root(), &ZRQV_Free);
    return root ? root.get() : "";
  }
  // Subjects of the certificates below a store folder, as openssl reads them.
  std::vector<std::string> StoredSubjects(const std::string& typeFolder) {
    // Gives one line per file, the file name followed by its subject, so a certificate stored
    // under two names appears twice. A folder that does not exist gives an empty list.
    std::vector<std::string> out;
    const fs::path dir = machine_.Host(Root() + "\\" + typeFolder);
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      std::string subject;
      EXPECT_EQ(0, nimbra::test::RunProgram({"openssl", "x509", "-inform", "DER", "-in", e.path().string(), "-noout",
                                             "-subject", "-nameopt", "RFC2253"},
                                            &subject));
      out.push_back(e.path().filename().string() + " " + subject.substr(0, subject.find('\n')));
    }
    return out;
  }
};

TEST_F(CaDownload, TheConfiguredSignersCaCertificateIsStoredAndThenFound) {
  const std::string text = std::string(kCaDn) + ";" + FieldsOf(Pki().subCa.der).serial;
  // 0 means the certificate is not in the store and a download is expected; 1, seen further down,
  // means it is there and still valid.
  ASSERT_EQ(0, QV_PutCertificate(s_.get(), text.c_str(), "word", 1));
  EXPECT_STREQ("Test Sub CA", s_->szCAName) << "the name's cn, which the content's cn must match";
  EXPECT_EQ(GetCurrentThreadId(), s_->tID);

  // 1073 is the message for a stored certificate.
  EXPECT_EQ(1073u, Feed(Bundle(Pki().signer, Pki().subCa.pem)));
  // Store type 1 is the CA store, under both file names.
  const std::vector<std::string> stored = StoredSubjects("ca");
  int subCa = 0;
  for (const std::string& line : stored)
    if (line.find("subject=CN=Test Sub CA,O=Download Test,C=KR") != std::string::npos) ++subCa;
  EXPECT_EQ(2, subCa) << ::testing::PrintToString(stored);

  // Now stored and valid: by DN and serial, by DN in another case, by cn.
  EXPECT_EQ(1, QV_PutCertificate(s_.get(), text.c_str(), "", 1));
  EXPECT_EQ(1, QV_PutCertificate(s_.get(), "CN=Test Sub CA,O=Download Test,C=KR", "", 1));
  EXPECT_EQ(1, QV_PutCertificate(s_.get(), "Test Sub CA", "", 1));
  // The same name in a store that does not hold it must not be found.
  EXPECT_EQ(0, QV_PutCertificate(s_.get(), "Test Sub CA", "", 2)) << "another store";
  EXPECT_EQ(0, QV_PutCertificate(s_.get(), (std::string(kCaDn) + ";0bad").c_str(), "", 1)) << "another serial";
  EXPECT_EQ(0, QV_PutCertificate(s_.get(), (std::string(kCaDn) + ";..\\..\\x").c_str(), "", 1)) << "no file name";
  // The lookups answer by return value alone and leave no message behind.
  EXPECT_EQ(0u, NextMessage());
}

TEST_F(CaDownload, AnExpiredStoredCaIsDownloadedAgainUnderItsCn) {
  // Toolkit type 1 is the root store, the one QV_PutCertificate searches as type 0 below.
  ASSERT_EQ(0, trusttest::PutToStorage(1, Pki().oldSubCa.der));
  // The name is found, but the expired certificate does not count, so the call still asks for a
  // download.
  ASSERT_EQ(0, QV_PutCertificate(s_.get(), kCaDn, "", 0));
  EXPECT_STREQ("Test Sub CA", s_->szCAName);
  EXPECT_EQ(1073u, Feed(Bundle(Pki().signer, Pki().subCa.pem)));
  // Asked for with the new certificate's serial, so the expired one cannot be what is found.
  EXPECT_EQ(1, QV_PutCertificate(s_.get(), (std::string(kCaDn) + ";" + FieldsOf(Pki().subCa.der).serial).c_str(), "",
                                 0));
}

TEST_F(CaDownload, BundlesThatDoNotCountStoreNothing) {
  const CertFields signer = FieldsOf(Pki().signer.der);
  std::string tampered = Bundle(Pki().signer, Pki().subCa.pem);
  // One letter of the PEM's Base64 changed: 'A'..'O' become 'Q'..'_' and back.
  const std::string begin = "-----BEGIN CERTIFICATE-----\n";
  // The content is embedded unchanged, so the hex of the PEM's first line can be searched for in
  // the hex of the bundle.
  size_t at = tampered.find(Hex(std::vector<uint8_t>(begin.begin(), begin.end())));
  ASSERT_NE(std::string::npos, at);
  // Two hex digits stand for one byte: 2 * (28 + 40) = 136 digits further on is the high digit of
  // the 41st Base64 character.
  at += 2 * (begin.size() + 40);
  // The digit changes whatever it was: 4 becomes 5 and anything else becomes 4. The text stays
  // valid hex, so the refusal comes from the changed content and not from decoding.
  tampered[at] = tampered[at] == '4' ? '5' : '4';
  struct Case {
    const char* name;
    std::string text;
    UINT message;
    // Extra set-up for one row, run after Prepare has restored the store and settings; by default
    // it does nothing.
    std::function<void()> prepare = [] {};
  };
  // In these rows 1075 goes with a bundle that cannot be read or verified, an expired signer
  // included; 1077 with a signer that is not the configured and stored one; 1078 with a good
  // signature over content that is refused.
  const Case cases[] = {
      {"the content tampered with", tampered, 1075},
      {"not hex", "zz" + Bundle(Pki().signer, Pki().subCa.pem), 1075},
      {"no signed data", Hex({0x30, 0x03, 0x02, 0x01, 0x01}), 1075},
      {"another subject of the expected issuer", Bundle(Pki().other, Pki().subCa.pem), 1077,
       [] { ASSERT_EQ(0, trusttest::PutToStorage(2, Pki().other.der)); }},
      {"the issuer in another letter case",
       Bundle(Pki().signer, Pki().subCa.pem), 1077,
       [&] {
         std::string issuer = signer.issuer;
         // The cast matters because toupper is undefined for negative char values, which bytes
         // above 0x7F would give.
         for (char& c : issuer) c = char(toupper(static_cast<unsigned char>(c)));
         Expect(signer.subject, issuer);
       }},
      {"the signer's certificate not stored", Bundle(Pki().signer, Pki().subCa.pem), 1077,
       [&] {
         char* root = ZRQV_Get_CertStorage_Root();
         // Settings still name this signer, so the row shows that matching them is not enough
         // without the stored certificate.
         ASSERT_EQ(0, KTO_DeleteCertificateFromStorageEx(root, 2, signer.subject.c_str(), signer.serial.c_str()));
         ZRQV_Free(root);
       }},
      {"a stored signer of that name and serial with another key", Bundle(Pki().sameNameOtherKey, Pki().subCa.pem),
       1077},
      {"an expired signer", Bundle(Pki().expired, Pki().subCa.pem), 1075,
       [] { ASSERT_EQ(0, trusttest::PutToStorage(2, Pki().expired.der)); }},
      {"a CA whose cn is not the one asked for", Bundle(Pki().signer, Pki().otherCa.pem), 1078},
      {"content that is no certificate", Bundle(Pki().signer, "-----BEGIN CERTIFICATE-----\nAAAA\n"), 1078},
  };
  for (const Case& c : cases) {
    // Rows change the store and the settings, so each one starts again from the known state.
    Prepare();
    c.prepare();
    ASSERT_EQ(0, QV_PutCertificate(s_.get(), kCaDn, "", 1)) << c.name;
    EXPECT_EQ(c.message, Feed(c.text)) << c.name;
    // The message alone would not show a certificate written before the refusal, so the store
    // itself is read.
    for (const std::string& line : StoredSubjects("ca"))
      EXPECT_EQ(std::string::npos, line.find("Sub CA")) << c.name << ": " << line;
  }
  // The expected subject in another letter case is still the signer.
  std::string subject = signer.subject;
  for (char& c : subject) c = char(toupper(static_cast<unsigned char>(c)));
  Expect(subject, signer.issuer);
  ASSERT_EQ(0, QV_PutCertificate(s_.get(), kCaDn, "", 1));
  // The subject is compared without regard to letter case, unlike the issuer in the table above.
  EXPECT_EQ(1073u, Feed(Bundle(Pki().signer, Pki().subCa.pem)));
}

TEST_F(CaDownload, TheLimitDropsOnlyTheChunkThatWouldPassIt) {
  ASSERT_EQ(0, QV_PutCertificate(s_.get(), kCaDn, "", 1));
  const std::string block(9990, 'a');
  QV_OnDataCert(s_.get(), reinterpret_cast<const unsigned char*>(block.data()), int(block.size()));
  // 9,990 + 20 would pass 10,000, so this chunk is dropped whole and not cut to fit; the 10 bytes
  // that follow are still accepted.
  QV_OnDataCert(s_.get(), reinterpret_cast<const unsigned char*>("bbbbbbbbbbbbbbbbbbbb"), 20);
  EXPECT_EQ(1074u, NextMessage());
  EXPECT_EQ(9990, s_->nCACertSize);
  QV_OnDataCert(s_.get(), reinterpret_cast<const unsigned char*>("cccccccccc"), 10);
  EXPECT_EQ(0u, NextMessage()) << "exactly 10,000 fits";
  EXPECT_EQ(10000, s_->nCACertSize);
  EXPECT_EQ('c', s_->caBundle[9999]);
  QV_OnDataCert(s_.get(), reinterpret_cast<const unsigned char*>("d"), 1);
  EXPECT_EQ(1074u, NextMessage());
  QV_OnDataCert(s_.get(), reinterpret_cast<const unsigned char*>("d"), -3);
  EXPECT_EQ(1074u, NextMessage());
  EXPECT_EQ(10000, s_->nCACertSize) << "a negative length changes nothing";
  // Three chunks were refused and each posted 1074, but the user saw a single box.
  ASSERT_EQ(1u, op_.MessageBoxes().size()) << "the box once per session";
  EXPECT_EQ(qvcs::TextOf(20297), op_.MessageBoxes()[0].text);
  EXPECT_EQ(qvcs::TextOf(1424), op_.MessageBoxes()[0].caption);
  QV_OnDataCert(s_.get(), nullptr, 0);
  EXPECT_EQ(1075u, NextMessage()) << "a full buffer is read without a terminator";
}

TEST_F(CaDownload, RootFoldersAreRenamedToTheirSubjectsHash) {
  const fs::path rootFolder = machine_.Host(Root() + "\\root");
  std::vector<fs::path> kept;
  // The folders the fixture's own root created; they are named correctly already and must outlive
  // the repair.
  for (const auto& e : fs::directory_iterator(rootFolder)) kept.push_back(e.path());
  // A folder under a wrong name holding cert.der, and one with nothing to read.
  fs::create_directories(rootFolder / "misnamed");
  std::ofstream(rootFolder / "misnamed" / "cert.der", std::ios::binary)
      .write(reinterpret_cast<const char*>(Pki().otherCa.der.data()), std::streamsize(Pki().otherCa.der.size()));
  fs::create_directories(rootFolder / "empty");

  // The repair runs within this call; the name asked for is not what triggers it, as the next case
  // uses it with other certificates.
  EXPECT_EQ(0, QV_PutCertificate(s_.get(), "Another CA", "", 0));
  EXPECT_FALSE(fs::exists(rootFolder / "misnamed"));
  EXPECT_TRUE(fs::exists(rootFolder / "empty"));
  for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  tarvok::OwnedBin back;
  // Read back by subject through the toolkit, which shows that the new folder name is the one the
  // store itself looks under.
  EXPECT_EQ(0, KTO_GetCertificateFromStorage(Root().c_str(), 1, FieldsOf(Pki().otherCa.der).subject.c_str(),
                                             back.get()));
  EXPECT_EQ(Pki().otherCa.der, std::vector<uint8_t>(back.view().begin(), back.view().end()));
}

// The tidy-up never writes a root over the one the rightly named folder
// holds: an older root of the same subject in a misnamed folder stays where it
// is, and only a second copy of the same certificate goes.
TEST_F(CaDownload, ARightlyNamedRootIsNeverOverwrittenByAMisnamedOne) {
  const fs::path rootFolder = machine_.Host(Root() + "\\root");
  // Writes a certificate straight into a folder of the given name, past the store functions that
  // would choose the right one.
  auto put = [&](const std::string& folder, const std::vector<uint8_t>& der) {
    fs::create_directories(rootFolder / folder);
    std::ofstream(rootFolder / folder / "cert.der", std::ios::binary)
        .write(reinterpret_cast<const char*>(der.data()), std::streamsize(der.size()));
  };
  put("first", Pki().subCa.der);
  ASSERT_EQ(0, QV_PutCertificate(s_.get(), "Another CA", "", 0));
  fs::path current;
  // The right folder is recognised by its content, so the test need not compute the hash name.
  for (const auto& e : fs::directory_iterator(rootFolder))
    if (fs::exists(e.path() / "cert.der") && nimbra::test::ReadBytes(e.path() / "cert.der") == Pki().subCa.der)
      current = e.path();
  ASSERT_FALSE(current.empty());
  ASSERT_FALSE(fs::exists(rootFolder / "first"));

  // Same subject as the current root, so both misnamed folders map to the folder that is already
  // taken; they differ in whether the bytes are equal.
  put("older", Pki().oldSubCa.der);
  put("again", Pki().subCa.der);
  EXPECT_EQ(0, QV_PutCertificate(s_.get(), "Another CA", "", 0));
  EXPECT_EQ(Pki().subCa.der, nimbra::test::ReadBytes(current / "cert.der"));
  EXPECT_EQ(Pki().oldSubCa.der, nimbra::test::ReadBytes(rootFolder / "older" / "cert.der"));
  EXPECT_FALSE(fs::exists(rootFolder / "again")) << "a second copy of the current root";
}

// A page's process runs at low integrity: the store is written through the
// elevation bridge to the real broker, and without a broker nothing is stored.
TEST_F(CaDownload, BelowHighIntegrityTheBridgeStores) {
  const std::string bundle = Bundle(Pki().signer, Pki().subCa.pem);
  nimbra::test::InstallLocalServer(uac::CLSID_UAC, nimbra::test::BuildBinDir() / "uacsvr");
  machine_.config().integrity = plat::kIntegrityLow;
  // The order matters: "absent" must run while the store still holds the signer alone, since
  // "grant" adds the two CA files.
  for (const char* elevation : {"absent", "grant"}) {
    SCOPED_TRACE(elevation);
    machine_.config().elevation = elevation;
    // Changes to the configuration take effect through Apply, so integrity and elevation are both
    // set before it.
    machine_.Apply();
    ASSERT_EQ(0, QV_PutCertificate(s_.get(), kCaDn, "", 1));
    const bool bridge = std::string(elevation) == "grant";
    // Without the bridge the signature is still good but the certificate cannot be stored, which
    // is reported as 1078, the same message as for refused content.
    EXPECT_EQ(bridge ? 1073u : 1078u, Feed(bundle));
    EXPECT_EQ(bridge ? 3u : 1u, StoredSubjects("ca").size()) << "the signer, and the CA under both names";
  }
}

}  // namespace
