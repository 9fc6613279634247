// The root CA update against slapd on 127.0.0.1: roots made by openssl under
// the five directory entries, trust lists of the toolkit's encoder signed by
// the lists' authority under a root of the machine's store, by an ordinary
// certificate under that root, by a self-signed stranger, or out of date.
// Only a list whose signer is the authority and the machine trusts vouches;
// the user's answers in the fingerprint dialog decide what is stored.
#include <NimbraUI_QM.h>
#include <plat/com.h>
#include <plat/registry.h>
#include <plat/test_operator.h>
#include <tarvok/ctl.h>
#include <uac/interfaces.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fstream>
#include <set>

#include "heap_peak.h"
#include "languages.h"
#include "trust_fixture.h"
#include "installer.h"

namespace {

using namespace trusttest;
using plat::testop::Operator;
using plat::testop::Win;

using nimbra::test::kEnglish;
// The five roots in the update's order, as openssl subjects.
const char* const kRootSubjects[] = {
    "/C=KR/O=KISA/OU=Korea Certification Authority Central/CN=KISA RootCA 4",
    "/C=KR/O=KISA/OU=Korea Certification Authority Central/CN=KISA RootCA 1",
    "/C=KR/O=KISA/OU=ROOTCA/CN=CertRSA01",
    "/C=KR/O=Government of Korea/OU=GPKI/CN=Root CA",
    "/C=KR/O=Government of Korea/OU=GPKI/CN=GPKIRootCA",
};
const char* const kRootDns[] = {
    "cn=KISA RootCA 4,ou=Korea Certification Authority Central,o=KISA,c=KR",
    "cn=KISA RootCA 1,ou=Korea Certification Authority Central,o=KISA,c=KR",
    "cn=CertRSA01,ou=ROOTCA,o=KISA,c=KR",
    "cn=Root CA,ou=GPKI,o=Government of Korea,c=KR",
    "cn=GPKIRootCA,ou=GPKI,o=Government of Korea,c=KR",
};

struct UpdatePki {
  std::vector<std::unique_ptr<TestCa>> roots;
  TestCa trusted{PkiDir("upd-trusted"), "/C=KR/O=KISA/OU=ROOTCA/CN=Trusted List Root"};
  TestCa stranger{PkiDir("upd-stranger"), "/C=KR/O=KISA/OU=ROOTCA/CN=KISA-CTL Signer"};
  // A government CA the machine also trusts.
  TestCa government{PkiDir("upd-government"), "/C=KR/O=Government of Korea/OU=GPKI/CN=Some Ministry CA"};
  // Under the trusted root: the lists' authority (named as the lists' entry,
  // signing), an ordinary certificate, and the authority's name on a
  // certificate whose key may sign only certificates. Under the government
  // CA: the authority's name, serial and key usage on a key of its own.
  IssuedCert authority, ordinary, certSignOnly, lookAlike;
  UpdatePki() {
    for (int i = 0; i < 5; ++i)
      roots.push_back(std::make_unique<TestCa>(PkiDir("upd-root" + std::to_string(i)), kRootSubjects[i]));
    IssueOptions signing, certSign;
    signing.keyUsage = "digitalSignature";
    signing.serial = "6B6B";
    certSign.keyUsage = "keyCertSign";
    authority = trusted.Issue("/C=KR/O=KISA/OU=ROOTCA/CN=KISA-CTL", signing);
    lookAlike = government.Issue("/C=KR/O=KISA/OU=ROOTCA/CN=KISA-CTL", signing);
    ordinary = trusted.Issue("/C=KR/O=KISA/OU=ROOTCA/CN=Somebody");
    certSignOnly = trusted.Issue("/C=KR/O=KISA/OU=ROOTCA/CN=KISA-CTL", certSign);
  }
  bool ok() const {
    return trusted.ok() && stranger.ok() && government.ok() && !authority.der.empty() && !ordinary.der.empty() &&
           !certSignOnly.der.empty() && !lookAlike.der.empty() &&
           std::all_of(roots.begin(), roots.end(), [](const auto& r) { return r->ok(); });
  }
};
UpdatePki& Pki() {
  static UpdatePki* p = new UpdatePki;
  return *p;
}

// The fingerprint as openssl prints it, without colons.
std::string OpensslFingerprint(const fs::path& pem) {
  std::string out;
  nimbra::test::RunProgram({"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", pem.string()}, &out);
  out = out.substr(out.find('=') + 1);
  std::string hex;
  for (char c : out)
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
  return hex;
}

class RootCaUpdate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new Directory;
    const UpdatePki& p = Pki();
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(dir_->Start());
    ASSERT_TRUE(dir_->Add(
        "dn: o=KISA,c=KR\nobjectClass: organization\no: KISA\n\n"
        "dn: ou=ROOTCA,o=KISA,c=KR\nobjectClass: organizationalUnit\nou: ROOTCA\n\n"
        "dn: ou=Korea Certification Authority Central,o=KISA,c=KR\nobjectClass: organizationalUnit\n"
        "ou: Korea Certification Authority Central\n\n"
        "dn: o=Government of Korea,c=KR\nobjectClass: organization\no: Government of Korea\n\n"
        "dn: ou=GPKI,o=Government of Korea,c=KR\nobjectClass: organizationalUnit\nou: GPKI\n\n"));
    // The directory serves the stranger that signs list (b) as the third root.
    for (int i = 0; i < 5; ++i) {
      const auto& der = i == 2 ? p.stranger.cert().der : p.roots[size_t(i)]->cert().der;
      std::string dn = kRootDns[i];
      std::string cn = dn.substr(3, dn.find(',') - 3);
      ASSERT_TRUE(dir_->AddEntry(dn, cn, {{"cACertificate;binary", der}}));
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // On XP the store is written in this process; from Vista on through the broker.
  explicit RootCaUpdate(nimbra::test::MachineSpec::Os os = nimbra::test::MachineSpec::Os::WinXP)
      : machine(Spec(os)) {
    ZRQV_SetLanguage(kEnglish);
  }
  static nimbra::test::MachineSpec Spec(nimbra::test::MachineSpec::Os os) {
    nimbra::test::MachineSpec s = HighMachine();
    s.os = os;
    s.language = kEnglish;
    return s;
  }
  // The deployment pins the lists' authority by its fingerprint.
  void SetUp() override {
    MakeStorage(machine);
    ASSERT_EQ(PutToStorage(1, Pki().trusted.cert().der), 0);
    ASSERT_EQ(PutToStorage(1, Pki().government.cert().der), 0);
    SetSetting("TrustListSigner", OpensslFingerprint(Pki().authority.cert_pem));
  }
  void SetSetting(const char* name, const std::string& value) {
    HKEY k = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenmoor\\NimbraUI", 0, nullptr, 0, KEY_WRITE, nullptr,
                              &k, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), DWORD(value.size() + 1));
    RegCloseKey(k);
  }
  void SetDirectories(const std::string& national, const std::string& government) {
    SetSetting("NpkiLdapUrl", national);
    SetSetting("GpkiLdapUrl", government);
  }
  // A signed list vouching for roots 0, 1 and 3 (and, for the stranger, all).
  std::vector<uint8_t> List(const IssuedCert& by, bool current, bool all = false) {
    KTO_BIN_LIST* roots = nullptr;
    for (int i = 0; i < 5; ++i) {
      if (!all && (i == 2 || i == 4)) continue;
      KTO_BIN b = View(i == 2 ? Pki().stranger.cert().der : Pki().roots[size_t(i)]->cert().der);
      KTO_BIN_LIST_Add(&roots, &b);
    }
    const int64_t now = std::time(nullptr);
    tarvok::OwnedBin body;
    EXPECT_EQ(KTO_CTL_Encode(body.get(), current ? now - 3600 : now - 7200, current ? now + 86400 : now - 3600, roots),
              0);
    KTO_BIN_LIST_Free(roots);
    fs::path in = tmp.path() / "body.der", out = tmp.path() / ("ctl" + std::to_string(++lists) + ".der");
    WriteText(in, std::string(body.get()->data, body.get()->data + body.get()->length));
    EXPECT_EQ(nimbra::test::RunProgram({"openssl", "cms", "-sign", "-nodetach", "-binary", "-econtent_type",
                                        KTO_CTL_OID, "-in", in.string(), "-signer", by.cert_pem.string(),
                                        "-inkey", by.key_pem.string(), "-outform", "DER", "-out", out.string()}),
              0);
    return nimbra::test::ReadBytes(out);
  }
  // Replaces the trust list entry with these values.
  void PublishLists(const std::vector<std::vector<uint8_t>>& values) {
    const std::string dn = "cn=KISA-CTL,ou=ROOTCA,o=KISA,c=KR";
    std::vector<std::pair<std::string, std::vector<uint8_t>>> attrs;
    for (const auto& v : values) attrs.emplace_back("certificateTrustList", v);
    nimbra::test::RunProgram({"ldapdelete", "-x", "-H", dir_->Url(), "-D", "cn=admin,c=KR", "-w", "secret", dn});
    ASSERT_TRUE(dir_->AddEntry(dn, "KISA-CTL", attrs));
  }
  // Every certificate file under the machine's certificate folders.
  std::set<std::vector<uint8_t>> StoredDers() {
    std::set<std::vector<uint8_t>> out;
    for (char* (*root)() : {&ZRQV_Get_CertStorage_Root, &ZRQV_Get_NPKI_Root}) {
      char* r = root();
      const fs::path host = machine.Host(r);
      ZRQV_Free(r);
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(host, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec))
        if (it->is_regular_file()) out.insert(nimbra::test::ReadBytes(it->path()));
    }
    return out;
  }
  bool Stored(const std::vector<uint8_t>& der) { return StoredDers().count(der) != 0; }

  static inline Directory* dir_ = nullptr;
  nimbra::test::TempDir tmp;
  nimbra::test::ScratchMachine machine;
  Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
  int lists = 0;
  int code = 0;
  char text[1024] = "";
};

TEST_F(RootCaUpdate, ATrustedListsRootsAreStoredAsConfirmedAndOthersNever) {
  SetDirectories(dir_->Url(), dir_->Url());
  PublishLists({List(Pki().stranger.cert(), true, true), List(Pki().authority, false, true), List(Pki().authority, true)});
  std::vector<std::string> asked, shown;
  op.OnDialog(3098, [&](Win& w) {
    asked.push_back(w.Text(3268));
    shown.push_back(w.Text(3269));
    EXPECT_FALSE(w.Visible(3221)) << "answer mode";
    // Yes for the first and the government root, No for the second.
    w.Click(asked.size() == 2 ? 2 : 3);
  }, 3);
  EXPECT_EQ(ZRGUI_Install_RootCA_Cert(kEnglish, 0, &code, text), 0) << code << " " << text;
  EXPECT_EQ(op.HandlersLeft(), 0);
  ASSERT_EQ(asked.size(), 3u) << "roots 0, 1 and 3 are vouched for; the stranger's list counts for nothing";
  EXPECT_NE(asked[0].find("KISA RootCA 4"), std::string::npos) << asked[0];
  EXPECT_EQ(shown[0], OpensslFingerprint(Pki().roots[0]->cert().cert_pem));
  EXPECT_TRUE(Stored(Pki().roots[0]->cert().der));
  EXPECT_FALSE(Stored(Pki().roots[1]->cert().der)) << "declined";
  EXPECT_TRUE(Stored(Pki().roots[3]->cert().der));
  EXPECT_FALSE(Stored(Pki().stranger.cert().der));
  EXPECT_FALSE(Stored(Pki().roots[4]->cert().der));
}

TEST_F(RootCaUpdate, AStrangersOrAnExpiredListStoresNothing) {
  SetDirectories(dir_->Url(), dir_->Url());
  for (bool stranger : {true, false}) {
    SCOPED_TRACE(stranger ? "signed by a self-signed stranger" : "out of date");
    PublishLists({stranger ? List(Pki().stranger.cert(), true, true) : List(Pki().authority, false, true)});
    code = 0;
    // No fingerprint is asked for: an unhandled dialog would fail the test.
    EXPECT_EQ(ZRGUI_Install_RootCA_Cert(kEnglish, 0, &code, text), -1);
    EXPECT_EQ(code, stranger ? KTO_CTL_ERR_SIGNER : KTO_CTL_ERR_EXPIRED) << text;
    EXPECT_FALSE(Stored(Pki().stranger.cert().der));
    EXPECT_FALSE(Stored(Pki().roots[0]->cert().der));
  }
}

// Any certificate under a stored root validates; with the TrustListSigner
// setting only the signer it pins vouches for roots.
TEST_F(RootCaUpdate, OnlyThePinnedAuthorityVouches) {
  SetDirectories(dir_->Url(), dir_->Url());
  const std::string authorityPin = OpensslFingerprint(Pki().authority.cert_pem);
  struct Row {
    const char* name;
    const IssuedCert& signer;
    std::string pin;
    int code;  // 0: the list counts
  } rows[] = {
      {"no pin: the authority's name, serial and signing key usage under a stored root", Pki().lookAlike, "",
       KTO_CTL_ERR_SIGNER},
      {"the authority's name, serial and key usage on another key under a stored root", Pki().lookAlike,
       authorityPin, KTO_CTL_ERR_SIGNER},
      {"an ordinary certificate under the stored root", Pki().ordinary, authorityPin, KTO_CTL_ERR_SIGNER},
      {"the authority's name on a key that may not sign lists", Pki().certSignOnly, authorityPin,
       KTO_CTL_ERR_SIGNER},
      {"the authority, pinned to another signer", Pki().authority, OpensslFingerprint(Pki().ordinary.cert_pem),
       KTO_CTL_ERR_SIGNER},
      {"the pinned signer, colons and lower case", Pki().ordinary, "", 0},
  };
  std::string pinned;
  for (char c : OpensslFingerprint(Pki().ordinary.cert_pem)) {
    if (!pinned.empty() && pinned.size() % 3 == 2) pinned += ':';
    pinned += char(std::tolower(static_cast<unsigned char>(c)));
  }
  rows[5].pin = pinned;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SetSetting("TrustListSigner", r.pin);
    PublishLists({List(r.signer, true)});
    code = 0;
    int asked = 0;
    if (r.code == 0) op.OnDialog(3098, [&](Win& w) { ++asked, w.Click(3); }, 3);
    const int rc = ZRGUI_Install_RootCA_Cert(kEnglish, 0, &code, text);
    if (r.code == 0) {
      EXPECT_EQ(rc, 0) << code << " " << text;
      EXPECT_EQ(asked, 3);
      EXPECT_TRUE(Stored(Pki().roots[0]->cert().der));
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(code, r.code) << text;
      EXPECT_FALSE(Stored(Pki().roots[0]->cert().der));
    }
  }
}

// With no pin written, the lists' authority is known by the national root's
// key as the product installs that root (a file of the national store's KISA
// folder): the root itself, or a certificate it issued itself under the
// lists' entry name to sign. The genuine authority counts; its name, serial
// and key usage under another stored CA, an ordinary certificate of the
// national root, or the authority's name on a key that may not sign, do not.
TEST_F(RootCaUpdate, WithoutAPinTheNationalRootsOwnAuthorityVouches) {
  SetDirectories(dir_->Url(), dir_->Url());
  HKEY k = 0;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenmoor\\NimbraUI", 0, KEY_WRITE, &k), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(k, "TrustListSigner"), ERROR_SUCCESS);
  RegCloseKey(k);
  char* npki = ZRQV_Get_NPKI_Root();
  const std::string national = std::string(npki) + "\\KISA\\A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0_9.der";
  ZRQV_Free(npki);
  const auto& root = Pki().trusted.cert().der;
  struct Row {
    const char* name;
    const IssuedCert& signer;
    bool rootInstalled;  // the authority's root is among the national roots
    int code;            // 0: the list counts
  } rows[] = {
      {"the authority, its root not among the national roots", Pki().authority, false, KTO_CTL_ERR_SIGNER},
      {"the authority's name, serial and key usage on another key under a stored root", Pki().lookAlike, true,
       KTO_CTL_ERR_SIGNER},
      {"an ordinary certificate of the national root", Pki().ordinary, true, KTO_CTL_ERR_SIGNER},
      {"the authority's name on a key that may not sign lists", Pki().certSignOnly, true, KTO_CTL_ERR_SIGNER},
      {"the authority the national root issued", Pki().authority, true, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.rootInstalled) machine.PutFile(national, std::string(root.begin(), root.end()));
    PublishLists({List(r.signer, true)});
    code = 0;
    int asked = 0;
    if (r.code == 0) op.OnDialog(3098, [&](Win& w) { ++asked, w.Click(3); }, 3);
    const int rc = ZRGUI_Install_RootCA_Cert(kEnglish, 0, &code, text);
    if (r.code == 0) {
      EXPECT_EQ(rc, 0) << code << " " << text;
      EXPECT_EQ(asked, 3);
      EXPECT_TRUE(Stored(Pki().roots[0]->cert().der));
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(code, r.code) << text;
      EXPECT_FALSE(Stored(Pki().roots[0]->cert().der));
    }
  }
}

// The outdated files are removed only once the update stored what replaces
// them; the government ones are the very files of two entries it writes again.
TEST_F(RootCaUpdate, OutdatedRootsGoOnlyOnceTheirReplacementsAreStored) {
  char* npki = ZRQV_Get_NPKI_Root();
  char* storage = ZRQV_Get_CertStorage_Root();
  const std::string national = std::string(npki) + "\\KISA\\C8D08EC749AE1F2042B24B7F13C977580CA1CDC1_1.der";
  const std::string rootCa =
      std::string(storage) + "\\root\\2df9c06ae840c62438fb338257ebd9dc0f95a0b2\\cert_3cc2814b00e7524d9baa47b7e161f50e.der";
  const std::string gpkiRoot =
      std::string(storage) + "\\root\\0ef12e12c6f31a2ea28b9028473313fccdd888c6\\cert_48479209034cb66f1005525650458b7b.der";
  ZRQV_Free(npki);
  ZRQV_Free(storage);
  const std::string old = "old root";
  for (const std::string* f : {&national, &rootCa, &gpkiRoot}) machine.PutFile(*f, old);
  auto untouched = [&] {
    for (const std::string* f : {&national, &rootCa, &gpkiRoot})
      EXPECT_EQ(nimbra::test::ReadBytes(machine.Host(*f)), std::vector<uint8_t>(old.begin(), old.end())) << *f;
  };

  EXPECT_EQ(ZRGUI_Install_RootCA_Cert(kEnglish, 0, &code, text), 43001) << "no directories";
  untouched();
  SetDirectories(dir_->Url(), dir_->Url());
  {
    SCOPED_TRACE("a directory without the trust list entry");
    nimbra::test::RunProgram({"ldapdelete", "-x", "-H", dir_->Url(), "-D", "cn=admin,c=KR", "-w", "secret",
                              "cn=KISA-CTL,ou=ROOTCA,o=KISA,c=KR"});
    const int rc = ZRGUI_Install_RootCA_Cert(kEnglish, 0, &code, text);
    EXPECT_NE(rc, 0);
    EXPECT_NE(rc, -1);
    EXPECT_EQ(code, rc);
    untouched();
  }
  {
    SCOPED_TRACE("an expired list");
    PublishLists({List(Pki().authority, false, true)});
    EXPECT_EQ(ZRGUI_Install_RootCA_Cert(kEnglish, 0, &code, text), -1);
    untouched();
  }
  {
    SCOPED_TRACE("the user says No to every root");
    PublishLists({List(Pki().authority, true)});
    int asked = 0;
    op.OnDialog(3098, [&](Win& w) { ++asked, w.Click(2); }, 3);
    EXPECT_EQ(ZRGUI_Install_RootCA_Cert(kEnglish, 0, &code, text), -1);
    EXPECT_EQ(asked, 3);
    untouched();
  }
  {
    SCOPED_TRACE("Yes: roots 0, 1 and 3 are stored");
    op.OnDialog(3098, [&](Win& w) { w.Click(3); }, 3);
    EXPECT_EQ(ZRGUI_Install_RootCA_Cert(kEnglish, 0, &code, text), 0) << code << " " << text;
    EXPECT_FALSE(fs::exists(machine.Host(national)));
    EXPECT_EQ(nimbra::test::ReadBytes(machine.Host(rootCa)), Pki().roots[3]->cert().der) << "its replacement";
    EXPECT_EQ(nimbra::test::ReadBytes(machine.Host(gpkiRoot)), std::vector<uint8_t>(old.begin(), old.end()))
        << "no list vouched for its replacement";
  }
  EXPECT_EQ(op.HandlersLeft(), 0);
}

// The roots' files are read no further than a certificate file of the stores
// can be: a sparse 1.5 GiB file among the national roots is passed over, and
// one at an outdated root's place is removed as the "old root" above is, each
// without being held (before, each was read whole).
TEST_F(RootCaUpdate, AnOversizedRootFileIsPassedOverWithoutBeingHeld) {
  SetDirectories(dir_->Url(), dir_->Url());
  HKEY k = 0;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenmoor\\NimbraUI", 0, KEY_WRITE, &k), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(k, "TrustListSigner"), ERROR_SUCCESS);  // the national roots decide
  RegCloseKey(k);
  char* npki = ZRQV_Get_NPKI_Root();
  const std::string kisa = std::string(npki) + "\\KISA\\";
  ZRQV_Free(npki);
  const auto& root = Pki().trusted.cert().der;
  machine.PutFile(kisa + "A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0_9.der", std::string(root.begin(), root.end()));
  const std::string outdated = kisa + "C8D08EC749AE1F2042B24B7F13C977580CA1CDC1_1.der";
  const std::string passed = kisa + "B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0_9.der";
  for (const std::string& big : {passed, outdated}) {
    const fs::path host = machine.Host(big);
    std::ofstream(host, std::ios::binary | std::ios::trunc).put('0');
    fs::resize_file(host, std::uintmax_t(3) << 29);
  }
  PublishLists({List(Pki().authority, true)});
  int asked = 0;
  op.OnDialog(3098, [&](Win& w) { ++asked, w.Click(3); }, 3);
  nimbra::test::HeapPeak peak;
  EXPECT_EQ(ZRGUI_Install_RootCA_Cert(kEnglish, 0, &code, text), 0) << code << " " << text;
  EXPECT_LT(peak.Growth(), size_t(64) << 20) << nimbra::test::HeapPeak::Method();
  EXPECT_EQ(asked, 3);
  EXPECT_FALSE(fs::exists(machine.Host(outdated)));
  ASSERT_TRUE(fs::remove(machine.Host(passed)));  // the listing below reads every file whole
  EXPECT_TRUE(Stored(Pki().roots[0]->cert().der));
}

// A Windows 7 process at medium integrity may not write the stores: the
// removal and the additions go through the real elevated broker.
class RootCaUpdateBroker : public RootCaUpdate {
 protected:
  RootCaUpdateBroker() : RootCaUpdate(nimbra::test::MachineSpec::Os::Win7) {}
  void SetUp() override {
    RootCaUpdate::SetUp();
    SetDirectories(dir_->Url(), dir_->Url());
    nimbra::test::InstallLocalServer(uac::CLSID_UAC, nimbra::test::BuildBinDir() / "uacsvr");
    machine.config().integrity = plat::kIntegrityMedium;
    machine.Apply();
  }
};

TEST_F(RootCaUpdateBroker, RemovesAndStoresThroughTheBroker) {
  char* npki = ZRQV_Get_NPKI_Root();
  const std::string outdated = std::string(npki) + "\\KISA\\BFB627D8035A76654C6101415631E58B7B3AD9CC_4.der";
  ZRQV_Free(npki);
  machine.PutFile(outdated, "old root");
  PublishLists({List(Pki().authority, true)});
  op.OnDialog(3098, [&](Win& w) { w.Click(3); }, 3);
  EXPECT_EQ(ZRGUI_Install_RootCA_Cert(kEnglish, 0, &code, text), 0) << code << " " << text;
  EXPECT_EQ(op.HandlersLeft(), 0);
  EXPECT_FALSE(fs::exists(machine.Host(outdated)));
  for (int i : {0, 1, 3}) EXPECT_TRUE(Stored(Pki().roots[size_t(i)]->cert().der)) << i;
}

}  // namespace
