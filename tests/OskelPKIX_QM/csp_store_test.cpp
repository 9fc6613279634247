// The MY store kept in step with the key containers: counting and fetching
// certificates with their keys, adding, deleting one, deleting all.
#include <algorithm>
#include <filesystem>

#include "csp_support.h"
#include "write_fault.h"

namespace {

using namespace csp_test;
using nimbra::test::ScratchMachine;
using nimbra::test::CspPki;

// Watches certificates in MY and key containers change together. Register makes a linked pair
// through the library, while AddBare puts a certificate in the store with no container behind it.
// Count and Fetch then look at the store through the library, opening and closing it on each call,
// so they see what earlier calls left and hold nothing open. Handles from a successful Fetch
// belong to the test, which has to release them.
class CspStore : public ::testing::Test {
 protected:
  // A container with the key and a CA-issued certificate registered in MY
  // (the container named after the key unless named).
  std::string Register(const std::string& name, const char* provider = MS_DEF_PROV_A, std::string container = "") {
    if (container.empty()) container = name;
    // Cert makes the key of that name too, so it comes before PutContainer.
    std::string cert = pki.Cert(name, "/CN=" + name);
    PutContainer(pki, name, container.c_str(), provider);
    // PutContainer closes its own handles, so the container is opened again here to get a key
    // handle for the add.
    HCRYPTPROV prov = CSP_AcquireCSP(provider, container.c_str(), 0);
    HCRYPTKEY key = CSP_GetKeyFromCSP(prov);
    EXPECT_EQ(CSP_AddCertificateToStore(0, key, reinterpret_cast<const unsigned char*>(cert.data()), int(cert.size()),
                                        provider, container.c_str()),
              0);
    EXPECT_EQ(CSP_DestroyKey(key), FALSE) << "a successful add uses the key handle up";
    CSP_ReleaseCSP(prov);
    return cert;
  }
  // A certificate in MY without a container behind it.
  void AddBare(const std::string& der) {
    HCERTSTORE s = CertOpenSystemStoreA(0, "MY");
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), DWORD(der.size()));
    // ADD_ALWAYS adds without looking for an equal certificate. The store keeps its own copy, so
    // the context can be freed right after.
    ASSERT_TRUE(CertAddCertificateContextToStore(s, c, CERT_STORE_ADD_ALWAYS, nullptr));
    CertFreeCertificateContext(c);
    CertCloseStore(s, 0);
  }
  int Count() {
    HCERTSTORE s = CSP_OpenSystemStore();
    int n = -1;
    EXPECT_EQ(CSP_GetCertListNumFromReg(s, &n), 0);
    CSP_CloseSystemStore(s);
    return n;
  }
  struct Fetched {
    int rc;
    std::string cert, container;
    HCRYPTPROV prov;
    HCRYPTKEY key;
  };
  Fetched Fetch(int index) {
    HCERTSTORE s = CSP_OpenSystemStore();
    // Certificate byte, length and both handles start with values that a failed call has to
    // replace or that would show up in the checks below.
    unsigned char cert[4096] = {1};
    int certLength = 7, nameLength = 0;
    char* name = nullptr;
    Fetched f{};
    f.prov = f.key = 99;
    f.rc = CSP_GetCertKeyByIndexFromReg(s, index, cert, &certLength, &name, &nameLength, &f.prov, &f.key);
    CSP_CloseSystemStore(s);
    f.cert.assign(reinterpret_cast<char*>(cert), size_t(certLength));
    if (f.rc != 0) {
      // On failure the buffer is cleared and both handles are zero, so a caller that releases them
      // blindly has nothing real to release.
      EXPECT_EQ(cert[0], 0);
      EXPECT_EQ(f.prov, 0u);
      EXPECT_EQ(f.key, 0u);
    } else {
      f.container = name;
      // The length counts the terminating zero: "second" gives 7.
      EXPECT_EQ(nameLength, int(f.container.size() + 1));
      KTO_MemFree(name);
    }
    return f;
  }

  ScratchMachine machine{HighSpec()};
  CspPki pki;
};

// Issuer and subject are the same in both certificates, and that is what keeps them out of the
// count and the index.
TEST_F(CspStore, SelfIssuedCertificatesAreNeitherCountedNorFetched) {
  AddBare(pki.Cert("root1", "/CN=Root One", "keyCertSign", true));
  AddBare(pki.Cert("root2", "/CN=Root Two", "keyCertSign", true));
  EXPECT_EQ(Count(), 0);
  EXPECT_EQ(Fetch(0).rc, -1);
}

TEST_F(CspStore, FetchesTheNthCertificateWithItsContainerAndOpenHandles) {
  AddBare(pki.Cert("root", "/CN=Root", "keyCertSign", true));
  Register("first");
  std::string second = Register("second");
  HCRYPTPROV again = CSP_AcquireCSP(MS_DEF_PROV_A, "second", 0);
  // The key handle is passed straight in without being kept, because a successful add uses it up.
  EXPECT_EQ(CSP_AddCertificateToStore(0, CSP_GetKeyFromCSP(again), reinterpret_cast<const unsigned char*>(second.data()),
                                      int(second.size()), MS_DEF_PROV_A, "second"),
            0)
      << "added again: replaced, not doubled";
  CSP_ReleaseCSP(again);
  // The root in front is skipped, so "first" has index 0 and "second" index 1.
  EXPECT_EQ(Count(), 2);
  Fetched f = Fetch(1);
  ASSERT_EQ(f.rc, 0);
  EXPECT_EQ(f.cert, second);
  EXPECT_EQ(f.container, "second");
  Bin data("fetched key signs"), sig;
  // Signing with the provider handle and verifying with the key handle shows that both belong to
  // the same container.
  EXPECT_EQ(CSP_HashNSign(f.prov, 3, sig.get(), data.get()), 0);
  EXPECT_EQ(CSP_HashNVerify(f.prov, 3, data.get(), sig.get(), f.key), 0);
  CSP_DestroyKey(f.key);
  CSP_ReleaseCSP(f.prov);
  // Two certificates end at index 1, so index 2 is past the end.
  EXPECT_EQ(Fetch(2).rc, -1);
}

// Counting does not look for keys, but fetching needs one. A count is therefore no promise that an
// index below it can be fetched.
TEST_F(CspStore, ACertificateWithoutAReachableKeyStopsTheFetchButCounts) {
  for (const char* n : {"a", "b", "c"}) AddBare(pki.Cert(n, std::string("/CN=") + n));
  EXPECT_EQ(Count(), 3);
  EXPECT_EQ(Fetch(0).rc, -1);
  Register("later");
  EXPECT_EQ(Count(), 4);
  // Index 3 would be "later", which has a container, but the walk meets a, b and c first and stops
  // there.
  EXPECT_EQ(Fetch(3).rc, -1) << "the unreachable ones ahead end the walk";
}

TEST_F(CspStore, AddRefusesBrokenCertificatesAndKeysThatRefuseThem) {
  // The comma runs MakeKey first and then yields "k", so the key exists before PutContainer reads
  // it.
  PutContainer(pki, (pki.MakeKey("k"), "k"), "box", MS_DEF_PROV_A);
  HCRYPTPROV prov = CSP_AcquireCSP(MS_DEF_PROV_A, "box", 0);
  HCRYPTKEY key = CSP_GetKeyFromCSP(prov);
  const unsigned char junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
  EXPECT_EQ(CSP_AddCertificateToStore(0, key, junk, sizeof junk, MS_DEF_PROV_A, "box"), -2);
  EXPECT_EQ(CSP_AddCertificateToStore(0, key, junk, 0, MS_DEF_PROV_A, "box"), -2) << "an empty certificate";
  EXPECT_EQ(CSP_AddCertificateToStore(0, key, nullptr, 0, MS_DEF_PROV_A, "box"), -2);
  // Issued for the key "k" that is in the box, so the missing key handle is the one thing wrong in
  // the next call.
  std::string cert = pki.Cert("kc", "/CN=Kc", "digitalSignature", false, "", "k");
  EXPECT_EQ(CSP_AddCertificateToStore(0, 0, reinterpret_cast<const unsigned char*>(cert.data()), int(cert.size()),
                                      MS_DEF_PROV_A, "box"),
            -1)
      << "no key to keep the certificate with";
  EXPECT_EQ(CSP_DestroyKey(key), TRUE) << "a failed add leaves the key handle to the caller";
  CSP_ReleaseCSP(prov);
}

TEST_F(CspStore, DeletingOneContainerTakesItsCertificateAlong) {
  std::string one = Register("one");
  Register("two");
  HCRYPTPROV prov = CSP_AcquireCSP(MS_DEF_PROV_A, "one", 0);
  HCRYPTKEY key = CSP_GetKeyFromCSP(prov);
  EXPECT_EQ(CSP_DeleteCertificateFormCSPNReg(MS_DEF_PROV_A, prov, key, "one",
                                             reinterpret_cast<const unsigned char*>(one.data()), int(one.size())),
            0);
  // The delete does not use up the handles, unlike a successful add; the caller still releases
  // both.
  CSP_DestroyKey(key);
  CSP_ReleaseCSP(prov);
  EXPECT_EQ(CSP_AcquireCSP(MS_DEF_PROV_A, "one", 0), 0u);
  // "two" keeps its certificate.
  EXPECT_EQ(Count(), 1);
  // A container whose certificate is not in MY is deleted all the same.
  std::string loose = pki.Cert("loose", "/CN=Loose");
  PutContainer(pki, "loose", "loose", MS_DEF_PROV_A);
  // Provider and key handles are given as 1 and the delete still succeeds: they need to be
  // non-zero, and the container is found by provider and name.
  EXPECT_EQ(CSP_DeleteCertificateFormCSPNReg(MS_DEF_PROV_A, 1, 1, "loose",
                                             reinterpret_cast<const unsigned char*>(loose.data()), int(loose.size())),
            0);
  EXPECT_EQ(CSP_AcquireCSP(MS_DEF_PROV_A, "loose", 0), 0u);
  // The container went with the call before, so the same call now fails.
  EXPECT_EQ(CSP_DeleteCertificateFormCSPNReg(MS_DEF_PROV_A, 1, 1, "loose",
                                             reinterpret_cast<const unsigned char*>(loose.data()), int(loose.size())),
            -1);
  // "two" still exists, so the refusal comes from the zero provider handle.
  EXPECT_EQ(CSP_DeleteCertificateFormCSPNReg(MS_DEF_PROV_A, 0, 1, "two",
                                             reinterpret_cast<const unsigned char*>(loose.data()), int(loose.size())),
            -1);
}

TEST_F(CspStore, DeletingAllEmptiesTheProviderAndItsCertificatesOnly) {
  EXPECT_EQ(CSP_DeleteAllKeyNCert("Keycorp CSP"), 0) << "no containers";
  Register("signed", "Keycorp CSP");
  std::string kept = Register("elsewhere", MS_DEF_PROV_A);
  // Together with the empty container below, this gives the walk three kinds: key with
  // certificate, key without one, and no key at all. None may stop the others from being deleted.
  PutContainer(pki, (pki.MakeKey("nocert"), "nocert"), "nocert", "Keycorp CSP");
  HCRYPTPROV empty = CSP_AcquireCSP("Keycorp CSP", "empty", 2);
  CSP_ReleaseCSP(empty);
  // The two made by Register; the containers without a certificate add nothing.
  ASSERT_EQ(Count(), 2);
  EXPECT_EQ(CSP_DeleteAllKeyNCert("Keycorp CSP"), 0);
  HCRYPTPROV all = CSP_AcquireCSP("Keycorp CSP", "", 0);
  int n = -1;
  CSP_GetCertListNum(all, &n);
  CSP_ReleaseCSP(all);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(Count(), 1);
  EXPECT_EQ(Fetch(0).cert, kept);
}

// A container name longer than the walks' buffers is read whole: it ends
// neither the count, nor the search, nor the delete of every container, and
// each container after it goes with its certificate.
TEST_F(CspStore, AContainerNameLongerThanTheBuffersIsWalkedPast) {
  const std::string longName(1200, 'a');  // listed ahead of the others by name as well as by age
  // The certificate is called "long"; just the container bears the 1200-character name.
  Register("long", "Keycorp CSP", longName);
  Register("m1", "Keycorp CSP");
  Register("m2", "Keycorp CSP");
  std::string kept = Register("elsewhere", MS_DEF_PROV_A);
  ASSERT_EQ(Count(), 4);
  HCRYPTPROV all = CSP_AcquireCSP("Keycorp CSP", "", 0);
  int n = -1;
  EXPECT_EQ(CSP_GetCertListNum(all, &n), 0);
  // "elsewhere" belongs to another provider, so three of the four containers are listed.
  EXPECT_EQ(n, 3);
  // A search for "m2" does not match the long name and has to get past it.
  char* found = CSP_FindKeyContainer(all, "m2");
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found, "m2");
  KTO_MemFree(found);
  found = CSP_FindKeyContainer(all, "aaa");
  ASSERT_NE(found, nullptr);
  // The search text is 3 characters, but the result holds all 1200, so its memory must fit the
  // name found and not a fixed size.
  EXPECT_EQ(std::string(found), longName);
  KTO_MemFree(found);
  CSP_ReleaseCSP(all);

  EXPECT_EQ(CSP_DeleteAllKeyNCert("Keycorp CSP"), 0);
  all = CSP_AcquireCSP("Keycorp CSP", "", 0);
  n = -1;
  CSP_GetCertListNum(all, &n);
  CSP_ReleaseCSP(all);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(Count(), 1);
  EXPECT_EQ(Fetch(0).cert, kept);
}

// A save killed midway leaves a copy of its container, the private key with
// it, beside the containers: deleting every container takes that copy too.
TEST_F(CspStore, DeletingAllLeavesNoCopyOfAKeyAKilledSaveLeft) {
  Register("signed", "Keycorp CSP");
  HCRYPTPROV made = 0;
  // The container is created before the killed run, so the run itself has just the key import to
  // save.
  ASSERT_TRUE(CryptAcquireContextA(&made, "late", "Keycorp CSP", PROV_RSA_FULL, CRYPT_NEWKEYSET));
  CryptReleaseContext(made, 0);
  pki.MakeKey("late");
  // Prepared outside the callback, so the writes being interrupted are the container's and not the
  // PKI's.
  const std::string blob = pki.PrivateBlob("late", true);
  ASSERT_TRUE(nimbra::test::KillWriterMidway([&] {
    HCRYPTPROV p = 0;
    HCRYPTKEY k = 0;
    if (CryptAcquireContextA(&p, "late", "Keycorp CSP", PROV_RSA_FULL, 0))
      CryptImportKey(p, reinterpret_cast<const BYTE*>(blob.data()), DWORD(blob.size()), 0, 0, &k);
  }));
  auto files = [&] {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : nimbra::test::TreeBytes(machine.root() / "crypt" / "keys"))
      if (name.back() != '/') names.push_back(std::filesystem::path(name).filename().string());
    return names;
  };
  const auto before = files();
  // Without a leftover file the final check would pass and prove nothing, so its presence is
  // required first.
  ASSERT_TRUE(std::any_of(before.begin(), before.end(), [](const std::string& n) { return n.rfind(".~", 0) == 0; }))
      << "the killed save left no copy: the test stopped it in the wrong place";

  EXPECT_EQ(CSP_DeleteAllKeyNCert("Keycorp CSP"), 0);
  // The list must be empty altogether: container files as well as the copies whose names begin
  // with ".~".
  EXPECT_EQ(files(), std::vector<std::string>{}) << "a container or a copy of one is left";
}

}  // namespace
