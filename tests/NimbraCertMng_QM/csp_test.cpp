// Windows CSP certificates: the listings (signing entries, key-management
// certificates joining them, what is left out and released), the provider
// choice, deleting everything, and releasing a list's handles.
#include <NimbraCertMng_QM.h>
#include <OskelPKIX_QM.h>
#include <csp_pki.h>
#include <gtest/gtest.h>
#include <tarvok/bin.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include <plat/handles.h>

#include "machine_fixture.h"
#include "write_fault.h"

namespace {

namespace fs = std::filesystem;
using nimbra::test::CspPki;
using nimbra::test::ScratchMachine;

const char kProv[] = "Keycorp CSP";

// Gives each test its own machine, with doubles of the utility and dialogs libraries in the
// ActiveX folder, and helpers that fill key containers and the MY store. A listing's result goes
// into the list member, which TearDown frees. A test that frees it earlier must set it to null, or
// it would be freed twice.
class CspCerts : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto [fake, as] : {std::pair{"libfake_NimbraUtil_QM.so", "libNimbraUtil_QM.so"},
                            std::pair{"libfake_NimbraUI_QM.so", "libNimbraUI_QM.so"}}) {
      fs::path to = machine.Host(std::string("C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\") + as);
      fs::create_directories(to.parent_path());
      fs::copy_file(nimbra::test::BuildFakesDir() / fake, to, fs::copy_options::overwrite_existing);
    }
  }
  void TearDown() override {
    // Environment variables outlast a test within the process, so a refusal or a chosen provider
    // would otherwise carry over into the next one.
    for (const char* v : {"NIMBRA_FAKE_ZRQV_IsAcceptableCert", "NIMBRA_FAKE_ZRGUI_SelectCSP_OUT"}) unsetenv(v);
    if (list) ZRQV_FreeCSPListAll(list);
  }
  // A container holding a key (made for it) and, unless usage is empty, a
  // certificate with that subject and key usage.
  std::string Container(const std::string& name, const std::string& cn, const std::string& usage,
                        const char* provider = kProv) {
    HCRYPTPROV p = 0;
    std::string cert;
    // CRYPT_NEWKEYSET fails if the container already exists, so a test must use each name only
    // once per provider.
    EXPECT_TRUE(CryptAcquireContextA(&p, name.c_str(), provider, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    // The counter gives every container its own key, k1, k2 and so on, with k1c naming the first
    // one's certificate.
    std::string key = "k" + std::to_string(++keys);
    pki.MakeKey(key);
    std::string blob = pki.PrivateBlob(key, true);
    HCRYPTKEY k = 0;
    EXPECT_TRUE(CryptImportKey(p, reinterpret_cast<const BYTE*>(blob.data()), DWORD(blob.size()), 0, 0, &k));
    if (!usage.empty()) {
      cert = pki.Cert(key + "c", "/O=Test/CN=" + cn, usage, false, "", key);
      // The call takes no length, as the encoded certificate carries its own.
      EXPECT_TRUE(CryptSetKeyParam(k, KP_CERTIFICATE, reinterpret_cast<const BYTE*>(cert.data()), 0));
    }
    CryptDestroyKey(k);
    CryptReleaseContext(p, 0);
    return cert;
  }
  // Registers the container's certificate in MY.
  void Register(const std::string& name, const std::string& cert, const char* provider = kProv) {
    // Opens an existing container. Callers pass Container(...) as the certificate argument, which
    // is evaluated before this body runs, so the container is there by now.
    HCRYPTPROV p = CSP_AcquireCSP(provider, name.c_str(), 0);
    EXPECT_EQ(CSP_AddCertificateToStore(0, CSP_GetKeyFromCSP(p), reinterpret_cast<const unsigned char*>(cert.data()),
                                        int(cert.size()), provider, name.c_str()),
              0);
    CSP_ReleaseCSP(p);
  }
  int InMy() {
    HCERTSTORE s = CSP_OpenSystemStore();
    // Starting from -1 keeps a count that failed from looking like an empty store.
    int n = -1;
    CSP_GetCertListNumFromReg(s, &n);
    CSP_CloseSystemStore(s);
    return n;
  }
  // Makes a container with no key in it. Given the machine's user name, it makes the default key
  // set.
  void Empty(const std::string& name) {
    HCRYPTPROV p = 0;
    ASSERT_TRUE(CryptAcquireContextA(&p, name.c_str(), kProv, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    CryptReleaseContext(p, 0);
  }
  // Container names come as bytes with a separate length, so the length decides where the text
  // ends.
  std::string Text(const unsigned char* p, int n) { return std::string(reinterpret_cast<const char*>(p), size_t(n)); }

  ScratchMachine machine;
  CspPki pki;
  int keys = 0;
  CSPDNList* list = nullptr;
  int code = 0;
  char text[1024] = "";
};

// The order of creation matters. km-first comes before any signing entry for Alice and is not
// joined, while km-alice comes after sign-alice and is. Bob has no signing entry, and a
// certificate for key agreement counts as neither kind.
TEST_F(CspCerts, KeyManagementCertificatesJoinTheLastSigningEntryOfTheirSubject) {
  Container("km-first", "Alice", "keyEncipherment");
  Container("sign-alice", "Alice", "digitalSignature");
  Container("km-alice", "Alice", "keyEncipherment");
  Container("km-bob", "Bob", "keyEncipherment");
  Container("agree", "Alice", "keyAgreement");
  Empty("no-key");
  Container("sign-carol", "Carol", "digitalSignature,nonRepudiation");
  // Taken after the containers are made, so the later comparisons count only what the listing
  // itself holds open.
  size_t before = plat::OpenHandleCount();
  ASSERT_EQ(ZRQV_GetAcceptableCertPriKeyHandlesFromCSP(kProv, 1, nullptr, "", &list, &code, text), 0);
  ASSERT_EQ(list->nCount, 2);
  EXPECT_NE(std::string(list->szSubjectDN[0]).find("Alice"), std::string::npos);
  EXPECT_EQ(Text(list->signContainer[0], list->nSignContainerLen[0]), "sign-alice");
  EXPECT_EQ(Text(list->kmContainer[0], list->nKmContainerLen[0]), "km-alice");
  EXPECT_GT(list->nKmCertLen[0], 0);
  // Alice's entry holds four handles, a key and a provider for each of her two certificates.
  // Carol's has only the signing pair, which makes the six counted below.
  for (HANDLE h : {list->hSignKey[0], list->hSignProv[0], list->hKmKey[0], list->hKmProv[0]}) EXPECT_NE(h, 0u);
  EXPECT_EQ(Text(list->signContainer[1], list->nSignContainerLen[1]), "sign-carol");
  // A length of zero marks an entry without a key-management certificate.
  EXPECT_EQ(list->nKmCertLen[1], 0);
  EXPECT_NE(std::string(list->szIssuerDN[1]).find("Test CA"), std::string::npos);
  EXPECT_STREQ(list->szPolicy[1], "1.2.410.200004.5.2.1.1");
  // Six handles stay open for the list; everything opened for the others went back.
  EXPECT_EQ(plat::OpenHandleCount(), before + 6);
  // The containers that gave no key were passed over: a listing that found
  // certificates leaves no failure behind.
  EXPECT_EQ(code, 0);
  EXPECT_STREQ(text, "");
  // The handles work: the signing key signs.
  KTO_BIN data{4, reinterpret_cast<unsigned char*>(const_cast<char*>("data"))}, sig{};
  EXPECT_EQ(CSP_HashNSign(list->hSignProv[1], 3, &sig, &data), 0);
  KTO_BIN_Reset(&sig);
  EXPECT_EQ(ZRQV_FreeCSPListAll(list), 0);
  list = nullptr;
  EXPECT_EQ(plat::OpenHandleCount(), before);
  // The provider had no default key set: the listing made one and went on.
  HCRYPTPROV def = CSP_AcquireCSP(kProv, nullptr, 0);
  EXPECT_NE(def, 0u);
  CSP_ReleaseCSP(def);
}

// The default key set opens the provider for a listing. When it is there but
// cannot be read, or is no key set, both listings name it with code 152 and
// leave it byte for byte: no empty key set is made over the user's keys.
TEST_F(CspCerts, ADefaultKeySetThatCannotBeOpenedIsNamedAndNeverMadeAnew) {
  // A usable certificate is present, so the failure below comes from the default key set and not
  // from having nothing to list.
  Container("sign-alice", "Alice", "digitalSignature");
  const fs::path keys = machine.root() / "crypt" / "keys";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
  } cases[] = {
      {"a folder stands in its place",
       [](const fs::path& f) {
         // The inner folder keeps the new one from being empty, so a plain remove of this path
         // would fail as well.
         fs::remove(f);
         fs::create_directories(f / "inside");
       }},
      {"it is no key set", [](const fs::path& f) { std::ofstream(f, std::ios::binary | std::ios::trunc) << "junk"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file name of the default key set is not assumed: the tree is noted first, and the entry
    // that appears after Empty is the one to spoil.
    std::set<fs::path> before;
    for (auto& e : fs::recursive_directory_iterator(keys)) before.insert(e.path());
    Empty(machine.config().user);
    fs::path file;
    for (auto& e : fs::recursive_directory_iterator(keys))
      if (!before.count(e.path())) file = e.path();
    ASSERT_FALSE(file.empty());
    c.spoil(file);
    // Taken after the spoiling, so the comparison is with the damaged state the listings must
    // leave alone.
    const auto kept = nimbra::test::TreeBytes(keys);
    // The full listing takes the provider in a writable buffer. It is already filled in here, so
    // no choice by the user is needed.
    char provider[256] = "Keycorp CSP";
    for (bool acceptable : {true, false}) {
      SCOPED_TRACE(acceptable ? "acceptable listing" : "full listing");
      // Cleared before each call, so a code or text left by the previous listing cannot satisfy
      // the checks.
      code = 0;
      text[0] = 0;
      EXPECT_EQ(acceptable ? ZRQV_GetAcceptableCertPriKeyHandlesFromCSP(kProv, 1, nullptr, "", &list, &code, text)
                           : ZRQV_GetCertPriKeyHandlesFromCSP(0, &list, provider, &code, text),
                -1);
      EXPECT_EQ(code, CERTMNG_ERR_CSP_CONTAINER);
      EXPECT_NE(std::string(text).find("(" + machine.config().user + ")"), std::string::npos) << text;
      ZRQV_FreeCSPListAll(list);
      list = nullptr;
      EXPECT_EQ(nimbra::test::TreeBytes(keys), kept) << "the key set was changed";
    }
    // Clears the spoiled entry, file or folder, so that Empty can make the default key set anew
    // for the next case.
    fs::remove_all(file);
  }
}

TEST_F(CspCerts, ARefusingFilterLeavesAnEmptyListAndNothingOpen) {
  Container("one", "One", "digitalSignature");
  setenv("NIMBRA_FAKE_ZRQV_IsAcceptableCert", "0", 1);
  size_t before = plat::OpenHandleCount();
  EXPECT_EQ(ZRQV_GetAcceptableCertPriKeyHandlesFromCSP(kProv, 0, nullptr, "CA", &list, &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_CSP_NOTHING_FOUND);
  // A listing that fails for want of certificates still hands back a list, which the caller has to
  // free.
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->nCount, 0);
  EXPECT_EQ(plat::OpenHandleCount(), before);
  ZRQV_FreeCSPListAll(list);
  list = nullptr;
  EXPECT_EQ(ZRQV_GetAcceptableCertPriKeyHandlesFromCSP(nullptr, 0, nullptr, "", &list, &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_CSP_OPEN);
  // The double builds its text from the code and the detail it is given, so this shows code 150
  // with "NULL" standing in for the missing provider name.
  EXPECT_STREQ(text, "text 150 NULL");
}

TEST_F(CspCerts, EveryContainerIsExaminedAndTheListStopsAtTwelve) {
  // A container with a very long name and no key must not end the walk before the others are
  // reached.
  Empty(std::string(1100, 'L'));
  // Adding 100 keeps the names equally long, c100 to c113, so their alphabetical order is also the
  // order of creation.
  for (int i = 0; i < 14; ++i) Container("c" + std::to_string(100 + i), "User " + std::to_string(i), "digitalSignature");
  size_t before = plat::OpenHandleCount();
  ASSERT_EQ(ZRQV_GetAcceptableCertPriKeyHandlesFromCSP(kProv, 1, nullptr, nullptr, &list, &code, text), 0);
  EXPECT_EQ(list->nCount, 12);
  // The twelfth entry, index 11, is c111; c112 and c113 are left out.
  EXPECT_EQ(Text(list->signContainer[11], list->nSignContainerLen[11]), "c111");
  // Twelve signing entries with a key and a provider handle each make 24, so the two containers
  // beyond the limit keep nothing open.
  EXPECT_EQ(plat::OpenHandleCount(), before + 24);
}

TEST_F(CspCerts, TheUserChoosesTheProviderWhenNoneIsNamed) {
  Container("mine", "Mine", "digitalSignature");
  char provider[256] = "";
  // With an empty name the choice goes to the dialog. The double has no provider to give yet, so
  // the listing ends as one whose provider could not be opened.
  EXPECT_EQ(ZRQV_GetCertPriKeyHandlesFromCSP(0, &list, provider, &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_CSP_OPEN);
  ZRQV_FreeCSPListAll(list);
  list = nullptr;
  setenv("NIMBRA_FAKE_ZRGUI_SelectCSP_OUT", kProv, 1);
  ASSERT_EQ(ZRQV_GetCertPriKeyHandlesFromCSP(0, &list, provider, &code, text), 0);
  // The chosen name is written back into the caller's buffer.
  EXPECT_STREQ(provider, kProv);
  EXPECT_EQ(list->nCount, 1);
}

TEST_F(CspCerts, DeletingAllRemovesEveryContainerAndItsCertificateInMy) {
  // Unlike the listing, which makes a missing default key set, deletion fails without one.
  EXPECT_EQ(ZRQV_DelAllCertPriKeyFromCSP(kProv), -1) << "no default key set to open the provider with";
  Empty(machine.config().user);
  Register("signed", Container("signed", "Signed", "digitalSignature"));
  Empty("no-key");
  // With no usage given the container gets a key but no certificate. Together with no-key and
  // signed, the three states a container can be in here are all covered.
  Container("no-cert", "", "");
  Register("other", Container("other", "Other", "digitalSignature", MS_DEF_PROV_A), MS_DEF_PROV_A);
  ASSERT_EQ(InMy(), 2);
  EXPECT_EQ(ZRQV_DelAllCertPriKeyFromCSP(kProv), 0);
  HCRYPTPROV all = CSP_AcquireCSP(kProv, "", 0);
  int left = -1;
  CSP_GetCertListNum(all, &left);
  CSP_ReleaseCSP(all);
  EXPECT_EQ(left, 0);
  EXPECT_EQ(InMy(), 1) << "another provider's certificate stays";
  // The other provider's container must still open too, not only keep its entry in MY.
  EXPECT_NE(CSP_AcquireCSP(MS_DEF_PROV_A, "other", 0), 0u);
}

}  // namespace
