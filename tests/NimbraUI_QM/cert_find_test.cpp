// The find button over PKCS#12 files the openssl CLI exports: the record it
// fills (pairs by key usage, keys opened, nothing cut), the wrong-password
// text, and the page's CA filters, through the file and password dialogs.
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/shell.h>
#include <plat/test_operator.h>
#include <plat/user.h>
#include <tarvok/asn1.h>
#include <tarvok/pkcs12.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cert_find.h"
#include "free_check.h"
#include "languages.h"
#include "machine_fixture.h"
#include "pfx_fixture.h"
#include "test_pki.h"

using plat::testop::Operator;
using plat::testop::Win;
namespace nt = nimbra::test;

namespace {

using nimbra::test::kEnglish;
constexpr char kPassword[] = "find-pass 1";

// The English text of an id, to compare with what the product shows. The buffer starts empty, so a
// load that writes nothing yields an empty string.
std::string T(int id) {
  char buf[1024] = "";
  ZRQV_LoadString(kEnglish, 0, id, 0, buf, sizeof buf);
  return buf;
}

// Owns the record a find returns through &r.p and frees it at the end of the scope, also when an
// ASSERT leaves the test early. After a failed find the pointer may still be null.
struct Record {
  CertKeyDerData* p = nullptr;
  ~Record() { ZRQV_FreeCertKeyDerData(p); }
};

// The suite issues three pairs once: sign_ for the signing slots, km_ for the encipherment slots
// and big_, whose certificate is too large for a record. The tests here call CertFindPFX directly
// and meet no dialogs; the operator serves the derived FindCommand.
class CertFind : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new nt::TempDir;
    ca_ = new nt::TestCa(tmp_->path() / "ca", "/C=KR/O=Nowhere/CN=Nowhere CA");
    ASSERT_TRUE(ca_->ok()) << ca_->error();
    nt::IssueOptions sign;
    // The one policy of the signing certificate; it is expected back in szPolicy, and the page's
    // CA filter is matched against it.
    sign.policies = {"1.2.410.200004.5.2.1.2"};
    sign_ = new nt::IssuedCert(ca_->Issue("/C=KR/O=Nowhere/CN=signer", sign));
    nt::IssueOptions km;
    // The key usage alone decides the slot: this pair has to appear in the pKm fields of the
    // record and leave the sign key empty.
    km.keyUsage = "keyEncipherment";
    km_ = new nt::IssuedCert(ca_->Issue("/C=KR/O=Nowhere/CN=encipherer", km));
    nt::IssueOptions big;
    // A DNS name of 4200 letters takes the certificate's DER past 4096 bytes, the size
    // RefusesWhatItCannotOpenOrHold depends on.
    big.extensions = {"subjectAltName = " + std::string(4200, 'a').insert(0, "DNS:")};
    big_ = new nt::IssuedCert(ca_->Issue("/C=KR/O=Nowhere/CN=big", big));
    ASSERT_FALSE(sign_->der.empty() || km_->der.empty() || big_->der.empty()) << ca_->error();
  }
  static void TearDownTestSuite() {
    delete big_;
    delete km_;
    delete sign_;
    delete ca_;
    delete tmp_;
  }
  CertFind() { ZRQV_SetLanguage(kEnglish); }
  // The pair exported to C:\certs\<name> of this machine.
  std::string Pfx(const std::string& name, const nt::IssuedCert& pair, const std::vector<std::string>& extra = {}) {
    // The file has two names: openssl writes it under the host path, while the code under test is
    // given the Windows path that is returned. ExportPfx gives back an error text, so an empty one
    // means success.
    const std::string win = "C:\\certs\\" + name;
    auto host = machine.Host(win);
    EXPECT_EQ(nt::ExportPfx(host, pair, kPassword, extra), "");
    return win;
  }
  static inline nt::TempDir* tmp_ = nullptr;
  static inline nt::TestCa* ca_ = nullptr;
  static inline nt::IssuedCert *sign_ = nullptr, *km_ = nullptr, *big_ = nullptr;
  nt::ScratchMachine machine;
  Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
};

TEST_F(CertFind, FillsTheRecordByKeyUsageFromEachProtection) {
  // The same checks run over openssl's default protection, SEED-CBC and the -legacy algorithms.
  // SEED needs the legacy provider, and once a provider is named openssl no longer loads the
  // default one by itself, so both are listed.
  const struct {
    const char* name;
    const nt::IssuedCert* pair;
    std::vector<std::string> extra;
    bool signing;
  } cases[] = {
      {"aes.pfx", sign_, {}, true},
      {"seed.pfx", sign_, {"-keypbe", "SEED-CBC", "-certpbe", "SEED-CBC", "-provider", "legacy", "-provider", "default"}, true},
      {"legacy.pfx", km_, {"-legacy"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Pfx(c.name, *c.pair, c.extra);
    Record r;
    ASSERT_EQ(nimui::CertFindPFX(kPassword, path.c_str(), nullptr, &r.p), 0);
    EXPECT_EQ(r.p->nOrigin, 10);
    EXPECT_STREQ(r.p->szPassword, kPassword);
    EXPECT_NE(std::string(r.p->szSubjectDN).find(c.signing ? "signer" : "encipherer"), std::string::npos);
    EXPECT_NE(std::string(r.p->szIssuerDN).find("Nowhere CA"), std::string::npos);
    const unsigned char* cert = c.signing ? r.p->pCert : r.p->pKmCert;
    const int32_t certLen = c.signing ? r.p->nCertLen : r.p->nKmCertLen;
    // Comparing the whole DER, length included, shows that the certificate was not cut on its way
    // into the record.
    EXPECT_EQ(std::vector<uint8_t>(cert, cert + certLen), c.pair->der);
    // The opened key: a DER RSAPrivateKey (SEQUENCE), in the pair's slot only.
    EXPECT_GT(c.signing ? r.p->nKeyLen : r.p->nKmKeyLen, 600);
    EXPECT_EQ((c.signing ? r.p->pKey : r.p->pKmKey)[0], 0x30);
    EXPECT_EQ(c.signing ? r.p->nKmKeyLen : r.p->nKeyLen, 0);
    if (c.signing) {
      EXPECT_STREQ(r.p->szPolicy, "1.2.410.200004.5.2.1.2");
    }
  }
}

TEST_F(CertFind, RefusesWhatItCannotOpenOrHold) {
  const std::string good = Pfx("good.pfx", *sign_);
  const std::string big = Pfx("big.pfx", *big_);
  // Without this the size refusal below could not be told from some other failure of the file.
  ASSERT_GT(big_->der.size(), 4096u);
  Record wrong, tooBig, missing;
  EXPECT_EQ(nimui::CertFindPFX("not it", good.c_str(), nullptr, &wrong.p), KTO_PKCS12_ERR_PASSWORD);
  EXPECT_EQ(nimui::CertFindPFX(kPassword, big.c_str(), nullptr, &tooBig.p), KTO_PKCS12_ERR_CERT_SIZE);
  EXPECT_EQ(tooBig.p, nullptr) << "nothing is cut into a record, and a failed find hands none back";
  EXPECT_NE(nimui::CertFindPFX(kPassword, "C:\\certs\\none.pfx", nullptr, &missing.p), 0);
  // A find with nowhere to put the record is refused with -1, even though file and password are
  // right.
  EXPECT_EQ(nimui::CertFindPFX(kPassword, good.c_str(), nullptr, nullptr), -1);
}

// The first find only learns what the key looks like; the following ones run under a FreeChecker,
// which counts freed blocks that still hold the secret.
TEST_F(CertFind, LeavesNoFreedCopyOfThePasswordOrTheKey) {
  if (!nt::FreeChecker::available()) GTEST_SKIP() << "the sanitizer's allocator owns free()";
  const std::string path = Pfx("wipe.pfx", *sign_);
  // A slice of the opened private key, as the record holds it.
  static char slice[32];
  {
    Record r;
    ASSERT_EQ(nimui::CertFindPFX(kPassword, path.c_str(), nullptr, &r.p), 0);
    // Bytes 300 to 331 of the key, copied to static storage so that the sample itself never lies
    // in a heap block that is freed.
    std::memcpy(slice, r.p->pKey + 300, sizeof slice);
  }
  for (std::string_view secret : {std::string_view(kPassword), std::string_view(slice, sizeof slice)}) {
    size_t hits = 0, size = 0;
    {
      // The checker starts before the find and is read after the record is freed, so it watches
      // the find's working buffers as well as the record itself.
      nt::FreeChecker check(secret);
      Record r;
      EXPECT_EQ(nimui::CertFindPFX(kPassword, path.c_str(), nullptr, &r.p), 0);
      ZRQV_FreeCertKeyDerData(r.p);
      // Already freed by hand within the checker's reach; cleared so that the destructor does not
      // free it again.
      r.p = nullptr;
      hits = check.hits();
      size = check.first_hit_size();
    }
    EXPECT_EQ(hits, 0u) << "first block of " << size << " bytes";
  }
}

// A filter is a comma-separated list of issuer names, each with an optional ":" and policies split
// by "|". One fitting entry gives 0, otherwise the result is -2. With the policy ending in 1.2,
// "Nowhere CA:...1.1|...1.2" passes by its second policy, while the same name with only ...1.1 is
// refused although the issuer fits.
TEST(CaTextFilter, MatchesTheIssuerAndThePolicyPart) {
  const char* policy = "1.2.410.200004.5.2.1.2";
  struct Case {
    const char* filter;
    int result;
  } cases[] = {
      {"", 0},
      {"Nowhere CA", 0},
      {"Other CA,Nowhere CA", 0},
      {"Nowhere CA:1.2.410.200004.5.2.1.2", 0},
      {"Nowhere CA:1.2.410.200004.5.2.1.1|1.2.410.200004.5.2.1.2", 0},
      {"Nowhere CA:1.2.410.200004.5.2.1.1", -2},
      {"Other CA", -2},
      {"Nowhere CA Class 2", -2},  // holds the name, but the part before ":" differs
  };
  for (const Case& c : cases) EXPECT_EQ(nimui::AcceptedByCaText(c.filter, "Nowhere CA", policy), c.result) << c.filter;
}

// Drives the find button's handler: each test sets the filter in state, Find answers the two
// dialogs, and the record arrives in found through state's ppCertKeyDerData.
class FindCommand : public CertFind {
 protected:
  // One find through the file and password dialogs with the state's filter.
  int Find(const std::string& path, const char* password, char* errorText) {
    op.OnFileDialog([path](Win& w) {
      w.Clear(PLAT_FILEDLG_NAME);
      w.Type(PLAT_FILEDLG_NAME, path);
      w.Click(IDOK);
    });
    op.OnDialog(3041, [password](Win& w) {
      w.Type(3013, password);
      w.Click(IDOK);
    });
    // Emptied so that a password seen afterwards comes from this find and not from an earlier one.
    typed[0] = 0;
    return nimui::OnCommandFind(0, errorText, typed, state.get());
  }
  // All zero means no CA text, no CA list and location 0; each test fills in only what it is
  // about.
  std::unique_ptr<SelectUserCertState> state = [] {
    auto s = std::make_unique<SelectUserCertState>();
    std::memset(s.get(), 0, sizeof *s);
    return s;
  }();
  CertKeyDerData* found = nullptr;
  char typed[128] = "";
  ~FindCommand() override { ZRQV_FreeCertKeyDerData(found); }
  void SetUp() override { state->ppCertKeyDerData = &found; }
};

TEST_F(FindCommand, TakesAnAcceptableCertificateAndReportsEachRefusal) {
  const std::string path = Pfx("find.pfx", *sign_);
  char error[1024] = "";
  std::strcpy(state->strCAList, "Other CA,Nowhere CA");
  EXPECT_EQ(Find(path, kPassword, error), 0) << error;
  EXPECT_STREQ(typed, kPassword);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->nOrigin, 10);

  // The slot is freed and cleared between finds, as the destructor frees whatever found still
  // points to.
  ZRQV_FreeCertKeyDerData(found);
  found = nullptr;
  EXPECT_EQ(Find(path, "wrong", error), KTO_PKCS12_ERR_PASSWORD);
  EXPECT_EQ(std::string(error), T(10081));

  // The issuer fits but the certificate does not carry policy 9.9.9, so a file that opens
  // correctly is still refused.
  std::strcpy(state->strCAList, "Nowhere CA:9.9.9");
  EXPECT_EQ(Find(path, kPassword, error), -2);

  // An empty text passes in AcceptedByCaText, but here the list is null as well, and the command
  // refuses a certificate when it has neither.
  state->strCAList[0] = 0;
  EXPECT_EQ(Find(path, kPassword, error), -2) << "no CA text and no CA list: 164";

  state->certLocation = 8;
  // Called without Find, so no dialog answers are queued: location 8 with no password buffer has
  // to end in -1 and text 20002 before any dialog opens.
  EXPECT_EQ(nimui::OnCommandFind(0, error, nullptr, state.get()), -1);
  EXPECT_EQ(std::string(error), T(20002));
}

TEST_F(FindCommand, BuildsTheFilterFromTheCaListOfNames) {
  const std::string path = Pfx("names.pfx", *sign_);
  // The CA's own subject Name, as DER, is the one node of the list.
  std::vector<uint8_t> caDer = ca_->cert().der;
  void* cert = nullptr;
  KTO_BIN in{uint32_t(caDer.size()), caDer.data()};
  // The same type number 177 has to go to decoding and freeing, and the cast to KTO_Certificate
  // relies on it.
  ASSERT_EQ(KTO_ASN_DecodePDU(&cert, &in, 177), 0);
  const KTO_BIN& subject = static_cast<KTO_Certificate*>(cert)->subject->der;
  // The subject's bytes belong to the decoded certificate, so they are copied before it is freed.
  std::vector<uint8_t> nameDer(subject.data, subject.data + subject.length);
  KTO_ASN_FreePDU(cert, 177);
  KTO_BIN name{uint32_t(nameDer.size()), nameDer.data()};
  CANameNode node{&name, nullptr};
  state->caDNList = &node;
  char error[1024] = "";
  // strCAList is still empty, which alone gave -2 in the test above; the acceptance therefore
  // comes from the name in the list.
  EXPECT_EQ(Find(path, kPassword, error), 0) << error;
}

}  // namespace
