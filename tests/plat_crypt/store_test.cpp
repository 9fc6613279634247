// The user's MY store: certificates in order with their key links, kept
// across opens, replace-existing, deletion through a context, the way from a
// certificate to its private key.
#include <gtest/gtest.h>
#include <plat/crypt.h>

#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "machine_fixture.h"
#include "csp_pki.h"
#include "write_fault.h"

namespace {

using nimbra::test::ScratchMachine;
using nimbra::test::CspPki;

// Checks the user's MY store by adding certificates made on the spot and reading them back. Add
// and Listed each open the store and close it again, so a test that calls one after the other sees
// what outlived the handle, not what one handle remembers. Tests that need a live context open the
// store themselves and walk it with CertEnumCertificatesInStore. The last test works on the
// store's file directly, spoiling it between two calls of Add.
class MyStore : public ::testing::Test {
 protected:
  std::vector<std::string> Listed() {
    std::vector<std::string> out;
    HCERTSTORE s = CertOpenSystemStoreA(0, "MY");
    EXPECT_NE(s, nullptr);
    // The enumeration frees the context it is given and returns the next one, so the loop frees
    // nothing itself and holds nothing when it ends on null.
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(s, c));) {
      char name[256];
      CertGetNameStringA(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, sizeof name);
      out.emplace_back(name);
    }
    CertCloseStore(s, 0);
    return out;
  }
  // Adds a certificate with a link to the container's signature key.
  bool Add(const std::string& der, const char16_t* container, DWORD disposition = CERT_STORE_ADD_REPLACE_EXISTING) {
    HCERTSTORE s = CertOpenSystemStoreA(0, "MY");
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                    reinterpret_cast<const BYTE*>(der.data()), DWORD(der.size()));
    EXPECT_NE(c, nullptr);
    // The link struct holds bare pointers into prov and cont, so both strings must live until the
    // property is set.
    std::u16string prov = u"Microsoft Base Cryptographic Provider v1.0";
    std::u16string cont = container ? container : u"";
    CRYPT_KEY_PROV_INFO info{cont.data(), prov.data(), PROV_RSA_FULL, 0, 0, nullptr, AT_SIGNATURE};
    // With a null container the certificate goes in without a key link.
    if (container) {
      EXPECT_TRUE(CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    }
    // Callers read GetLastError after Add returns, so a failed add's code has to survive the free
    // and the close below.
    BOOL ok = CertAddCertificateContextToStore(s, c, disposition, nullptr);
    CertFreeCertificateContext(c);
    CertCloseStore(s, CERT_CLOSE_STORE_CHECK_FLAG);
    return ok;
  }

  // Declared before pki, so the scratch machine is set up first and torn down last.
  ScratchMachine machine;
  CspPki pki;
};

TEST_F(MyStore, KeepsCertificatesInOrderAcrossOpensAndReplacesDuplicates) {
  EXPECT_TRUE(Listed().empty());
  std::string a = pki.Cert("a", "/CN=Alpha"), b = pki.Cert("b", "/CN=Beta"), c = pki.Cert("c", "/O=Org/CN=Gamma");
  ASSERT_TRUE(Add(a, u"ca"));
  ASSERT_TRUE(Add(b, u"cb"));
  // The second add of Alpha must neither list it twice nor move it behind Beta.
  ASSERT_TRUE(Add(a, u"ca"));
  ASSERT_TRUE(Add(c, nullptr));
  EXPECT_EQ(Listed(), (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));
  EXPECT_FALSE(Add(b, u"cb", CERT_STORE_ADD_NEW));
  EXPECT_EQ(GetLastError(), CRYPT_E_EXISTS);
  // One byte short, the DER's outer length runs past the end of the data, so no context may be
  // made.
  EXPECT_EQ(CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(a.data()), DWORD(a.size() - 1)),
            nullptr);
}

TEST_F(MyStore, DeletingThroughAContextRemovesItAndTheWalkGoesOn) {
  for (const char* n : {"one", "two", "three"}) ASSERT_TRUE(Add(pki.Cert(n, std::string("/CN=") + n), nullptr));
  HCERTSTORE s = CertOpenSystemStoreA(0, "MY");
  std::vector<std::string> walked;
  for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(s, c));) {
    char name[64];
    CertGetNameStringA(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, sizeof name);
    walked.emplace_back(name);
    if (walked.back() == "two") {
      // Deleting frees the context it is given. The duplicate takes that loss, and c stays valid
      // for the next step of the walk.
      EXPECT_TRUE(CertDeleteCertificateFromStore(CertDuplicateCertificateContext(c)));
    }
  }
  CertCloseStore(s, 0);
  EXPECT_EQ(walked, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(Listed(), (std::vector<std::string>{"one", "three"}));
}

TEST_F(MyStore, SelfIssuedCertificatesHaveEqualNamesAndKeysAreFoundThroughTheLink) {
  std::string self = pki.Cert("root", "/CN=Root", "keyCertSign", true);
  std::string leaf = pki.Cert("leaf", "/CN=Leaf");
  HCRYPTPROV p = 0;
  // The container is made without a key pair. The name and provider must match the link Add
  // writes, since the lookup below goes by that link.
  ASSERT_TRUE(CryptAcquireContextA(&p, "leafbox", MS_DEF_PROV_A, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  CryptReleaseContext(p, 0);
  ASSERT_TRUE(Add(self, nullptr));
  ASSERT_TRUE(Add(leaf, u"leafbox"));
  HCERTSTORE s = CertOpenSystemStoreA(0, "MY");
  // Root was added first, so it comes first; it has no key link.
  PCCERT_CONTEXT c = CertEnumCertificatesInStore(s, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(CertCompareCertificateName(c->dwCertEncodingType, &c->pCertInfo->Issuer, &c->pCertInfo->Subject));
  HCRYPTPROV prov = 0;
  DWORD spec = 0;
  BOOL free_it = FALSE;
  EXPECT_FALSE(CryptAcquireCertificatePrivateKey(c, 0, nullptr, &prov, &spec, &free_it));
  EXPECT_EQ(GetLastError(), CRYPT_E_NO_KEY_PROPERTY);
  // Frees Root's context and moves on to Leaf.
  c = CertEnumCertificatesInStore(s, c);
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(CertCompareCertificateName(c->dwCertEncodingType, &c->pCertInfo->Issuer, &c->pCertInfo->Subject));
  ASSERT_TRUE(CryptAcquireCertificatePrivateKey(c, 0, nullptr, &prov, &spec, &free_it));
  EXPECT_EQ(spec, DWORD(AT_SIGNATURE));
  // True means the caller owns prov and must release it, as done below.
  EXPECT_TRUE(free_it);
  char name[64];
  DWORD n = sizeof name;
  ASSERT_TRUE(CryptGetProvParam(prov, PP_CONTAINER, reinterpret_cast<BYTE*>(name), &n, 0));
  EXPECT_STREQ(name, "leafbox");
  CryptReleaseContext(prov, 0);
  // The container gone, the key is no longer reachable.
  ASSERT_TRUE(CryptAcquireContextA(&p, "leafbox", MS_DEF_PROV_A, PROV_RSA_FULL, CRYPT_DELETEKEYSET));
  EXPECT_FALSE(CryptAcquireCertificatePrivateKey(c, 0, nullptr, &prov, &spec, &free_it));
  // Leaf is the last certificate, so this call also frees c before the store closes.
  EXPECT_EQ(CertEnumCertificatesInStore(s, c), nullptr);
  CertCloseStore(s, 0);
}

// A store file that cannot be read, or that is not a store as we write them,
// is not an empty store: the add fails and every byte of it stays, and so do
// its certificates' key links. So does a store whose write fails, which
// says what failed (a full disk).
TEST_F(MyStore, AStoreThatCannotBeReadOrWrittenIsLeftAsItWas) {
  namespace fs = std::filesystem;
  const fs::path file = machine.root() / "crypt" / "stores" / "MY.sto";
  const std::string one = pki.Cert("one", "/CN=One"), two = pki.Cert("two", "/CN=Two");
  const std::string three = pki.Cert("three", "/CN=Three"), extra = pki.Cert("extra", "/CN=Extra");
  auto bytes = [&] {
    std::ifstream f(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  // The temporary stream closes at the end of the statement, so the bytes are on file before the
  // next add opens it.
  auto put = [&](const std::string& b) { std::ofstream(file, std::ios::binary | std::ios::trunc) << b; };
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::function<void()> mend;
    bool fault;
    DWORD error;
  };
  std::vector<Case> cases{
      {"a folder stands in its place",
       [&] {
         fs::remove(file);
         fs::create_directories(file / "inside");
       },
       [&] { fs::remove_all(file); }, false, ERROR_ACCESS_DENIED},
      {"it names one certificate more than it holds",
       [&] {
         std::string b = bytes();
         // Going by the case's name, this byte belongs to the count: the file then claims four
         // certificates and holds three.
         b[4] = char(b[4] + 1);
         put(b);
       },
       [] {}, false, ERROR_ACCESS_DENIED},
      {"it is not a store", [&] { put("not a store at all"); }, [] {}, false, ERROR_ACCESS_DENIED},
      {"the disk is full", [] {}, [] {}, true, ERROR_DISK_FULL},
  };
  // Root reads files whatever their mode, so the add would not fail for it.
  if (::geteuid() != 0)
    cases.push_back({"its mode is 0200", [&] { fs::permissions(file, fs::perms(0200)); },
                     [&] { fs::permissions(file, fs::perms(0600)); }, false, ERROR_ACCESS_DENIED});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Some cases mend nothing, so each one starts by clearing away what the last left.
    fs::remove_all(file);
    ASSERT_TRUE(Add(one, u"c1"));
    ASSERT_TRUE(Add(two, u"c2"));
    ASSERT_TRUE(Add(three, u"c3"));
    // Takes in the whole folder, so a stray file left beside the store would show up too.
    const auto kept = nimbra::test::TreeBytes(file.parent_path());
    c.spoil();
    const auto before = c.fault ? kept : nimbra::test::TreeBytes(file.parent_path());
    {
      // Held in an optional so that the fault exists in its own case only, and ends with this
      // block before the folder is read again.
      std::optional<nimbra::test::ScopedWriteFault> fault;
      if (c.fault) fault.emplace(plat::WriteFault{0, -1, true});
      EXPECT_FALSE(Add(extra, u"cx"));
      EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(nimbra::test::TreeBytes(file.parent_path()), before);
    c.mend();
    // Here the file was never spoilt, so the three certificates must still be listed.
    if (c.fault) {
      EXPECT_EQ(Listed(), (std::vector<std::string>{"One", "Two", "Three"}));
    }
  }
}

}  // namespace
