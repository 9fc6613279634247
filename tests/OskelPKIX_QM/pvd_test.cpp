// Certificate path validation: chains made with openssl, our result against
// `openssl verify -crl_check` on each, the store and directory plumbing.
#include <qvUACWrapper_QM.h>

#include <plat/machine.h>

#include <cstring>

#include "chain_support.h"

namespace {

using namespace chain_test;

struct Row {
  const char* name;
  const char* leaf;
  const char* inter;  // "" for none (the missing intermediate)
  const char* crl;    // CRL of the leaf's issuer
  int expected;
  bool all = false;   // the CAs' revocation too (the root's list: its ARL)
};

class PathAgreement : public ::testing::TestWithParam<Row> {};

TEST_P(PathAgreement, AgreesWithOpensslVerify) {
  const Chains& c = GetChains();
  ASSERT_TRUE(fs::exists(c.dir / "done"));
  const Row& r = GetParam();
  std::vector<std::string> args = {"openssl", "verify", r.all ? "-crl_check_all" : "-crl_check", "-CAfile",
                                   c.Pem("root"), "-CRLfile", c.Pem(std::string(r.crl) + "-crl")};
  if (r.all) args.insert(args.end(), {"-CRLfile", c.Pem("root-crl")});
  if (*r.inter) args.insert(args.end(), {"-untrusted", c.Pem(r.inter)});
  args.push_back(c.Pem(r.leaf));
  bool opensslValid = RunProgram(args) == 0;

  nimbra::test::ScratchMachine machine(LocalSpec());
  Decoded leaf(c.Der(r.leaf));
  ASSERT_NE(leaf.cert, nullptr);
  Buf root(c.Der("root")), inter(*r.inter ? c.Der(r.inter) : ""), crl(c.Der(std::string(r.crl) + "-crl")),
      arl(c.Der("root-crl"));
  KTO_VERIFY_OBJECTS objects{0, 0, root.get(), *r.inter ? inter.get() : nullptr, crl.get(), r.all ? arl.get() : nullptr};
  KTO_PVD_RESULT result{};
  int rc = KTO_VerifyCertPathEx(leaf.cert, "any-policy", "C:\\none", "C:\\none", nullptr, nullptr, 0,
                                r.all ? 0x800C : 0x8008, &objects, &result);
  EXPECT_EQ(rc, r.expected);
  EXPECT_EQ(result.code, rc);
  EXPECT_EQ(rc == 0, opensslValid);
  KTO_PVD_CertPathResult_Reset(&result);
}

INSTANTIATE_TEST_SUITE_P(
    Chains, PathAgreement,
    ::testing::Values(Row{"Valid", "leaf", "inter", "inter", 0},
                      Row{"ExpiredLeaf", "expired", "inter", "inter", KTO_PVD_ERR_EXPIRED},
                      Row{"ExpiredCa", "underold", "old", "old", KTO_PVD_ERR_CA_TIME},
                      Row{"RevokedByCrl", "revoked", "inter", "inter", KTO_PVD_ERR_REVOKED},
                      Row{"WrongIssuer", "wrong", "inter", "inter", KTO_PVD_ERR_SIGNATURE},
                      Row{"MissingIntermediate", "leaf", "", "inter", KTO_PVD_ERR_NO_ISSUER},
                      Row{"AkiWithIssuerAndSerial", "fullaki", "inter", "inter", 0},
                      Row{"AkiIssuerSerialOfAnotherCertificate", "fullaki", "inter2", "inter", KTO_PVD_ERR_AKI},
                      Row{"AkiKeyIdOnlyAcceptsTheReissuedCa", "leaf", "inter2", "inter", 0},
                      Row{"ArlOfTheRootPassesTheIntermediate", "leaf", "inter", "inter", 0, true},
                      Row{"ArlOfTheRootRevokesTheReissuedCa", "leaf", "inter2", "inter", KTO_PVD_ERR_CA_REVOKED, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Store-backed validation: the roots come from the store, the CRL too, and
// on NT 6 the LocalLow store is joined to the caller's root.
class StorePath : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(GetChains().dir / "done"));
    machine = std::make_unique<nimbra::test::ScratchMachine>(LocalSpec());
    fs::create_directories(machine->Host("C:\\Program Files\\Brenmoor"));
  }
  void Put(int type, const std::string& name) {
    Decoded d(GetChains().Der(name));
    ASSERT_EQ(KTO_PutCertificateToStorage(kBase, type, d.cert), 0);
  }
  void PutCrl(const std::string& name, const std::string& issuer) {
    Buf b(GetChains().Der(name));
    void* p = nullptr;
    ASSERT_EQ(KTO_ASN_DecodePDU(&p, b.get(), KTO_PDU_CERTIFICATE_LIST), 0);
    Decoded ca(GetChains().Der(issuer));
    EXPECT_EQ(KTO_PutCrlToStorage(kBase, SubjectText(ca.cert).c_str(), static_cast<KTO_CertificateList*>(p)), 0);
    KTO_ASN_FreePDU(p, KTO_PDU_CERTIFICATE_LIST);
  }
  int Verify(const std::string& leaf, int flags) {
    Decoded d(GetChains().Der(leaf));
    return KTO_VerifyCertPath(d.cert, "any-policy", kBase, "C:\\Program Files\\NPKI", nullptr, nullptr, 0, flags,
                              nullptr);
  }
  static constexpr char kBase[] = "C:\\Program Files\\Brenmoor\\CertStorage";
  std::unique_ptr<nimbra::test::ScratchMachine> machine;
};

TEST_F(StorePath, FindsIssuersRootsAndCrlsInTheStore) {
  Put(1, "root");
  Put(2, "inter");
  PutCrl("inter-crl", "inter");
  EXPECT_EQ(Verify("leaf", 0x08), 0);
  EXPECT_EQ(Verify("revoked", 0x08), KTO_PVD_ERR_REVOKED);
  // Without store look-ups the chain cannot be built.
  EXPECT_EQ(Verify("leaf", 0x108), KTO_PVD_ERR_NO_ISSUER);
  EXPECT_EQ(Verify("leaf", 0x8008), KTO_PVD_ERR_NO_ISSUER);
  // The LocalLow store of NT 6 exists afterwards.
  EXPECT_TRUE(fs::is_directory(machine->Host(plat::ProfilePath() + "\\AppData\\LocalLow\\Brenmoor\\CertStorage")));
}

TEST_F(StorePath, ARootOutsideTheRootFolderIsNotTrusted) {
  Put(2, "root");  // a root certificate filed as a CA is no trust anchor
  Put(2, "inter");
  EXPECT_EQ(Verify("leaf", 0), KTO_PVD_ERR_UNTRUSTED);
}

TEST_F(StorePath, AMissingCrlFailsUnlessSoftFailIsAsked) {
  Put(1, "root");
  Put(2, "inter");
  EXPECT_EQ(Verify("leaf", 0x08), KTO_PVD_ERR_NO_CRL);
  EXPECT_EQ(Verify("revoked", 0x28), 0);
}

TEST(PathCallbacks, ServerTextsSplitAsTheirSeparatorSays) {
  struct Case {
    const char* text;
    int count;
    const char* url1;
    const char* url2;
    const char* extra;
  } cases[] = {
      {"dir.example:389;o=Test,c=KR", 1, "ldap://dir.example:389", "ldap://", "o=Test,c=KR"},
      {"a.example,b.example", 2, "ldap://a.example", "ldap://b.example", ""},
      {"ldap://c.example:3389", 1, "ldap://c.example:3389", "ldap://", ""},
      // ";" is looked for before ",".
      {"a.example:389;o=Test,c=KR", 1, "ldap://a.example:389", "ldap://", "o=Test,c=KR"},
      {"[::1]:389,10.0.0.1", 2, "ldap://[::1]:389", "ldap://10.0.0.1", ""},
  };
  for (const auto& c : cases) {
    char u1[256] = "ldap://", u2[256] = "ldap://", extra[256] = "";
    EXPECT_EQ(parse_ldap_info(c.text, u1, u2, extra), c.count) << c.text;
    EXPECT_STREQ(u1, c.url1) << c.text;
    EXPECT_STREQ(u2, c.url2) << c.text;
    EXPECT_STREQ(extra, c.extra) << c.text;
  }
  // A server is a host and a port: anything that could add URL parts, and
  // ports out of range, are refused.
  for (const char* text :
       {"a.example,b;x", "h:389/o=Test,c=KR", "ldap://h:389/o=Test,c=KR", "h:389?cn", "h#x", "h x", "h:", "h:0",
        "h:65536", "h:+389", "h:0389", "h:389:1", "-h", "h-", "a..b", "a.", "u@h", "[::1", "[h]:389", "::1",
        "ldapx://h", "ldap://ldaps://h", "", ";x", "a.example,", "h%41"}) {
    char u1[256] = "ldap://", u2[256] = "ldap://", extra[256] = "";
    EXPECT_EQ(parse_ldap_info(text, u1, u2, extra), -1) << text;
  }
  char u1[256] = "ldap://", u2[256] = "ldap://", extra[256] = "";
  EXPECT_EQ(parse_ldap_info("ldaps://h:65535", u1, u2, extra), 1);
  std::strcpy(u1, "ldap://");
  std::string tooLong(300, 'h');
  EXPECT_EQ(parse_ldap_info((tooLong + ",b").c_str(), u1, u2, extra), -1);
  EXPECT_STREQ(u1, "ldap://");
}

TEST(PathCallbacks, NullArgumentsAndUnknownKindsAreRefused) {
  KTO_PVD_LDAP_CTX lctx{};
  EXPECT_EQ(CB_LDAP_GetObject(nullptr, 3, "ldap://x/o=y"), 43001);
  EXPECT_EQ(CB_LDAP_GetObject(&lctx, 3, nullptr), 43001);
  EXPECT_EQ(CB_LDAP_GetObject(&lctx, 4, "ldap://x/o=y"), -1);
  EXPECT_EQ(CB_Store_Start(nullptr), 43001);
  EXPECT_EQ(CB_Store_End(nullptr), 43001);
  KTO_BIN out{};
  KTO_PVD_STORE_CTX sctx{};
  EXPECT_EQ(CB_Store_GetObject(&sctx, nullptr, 3, &out, nullptr), 43001);
  EXPECT_EQ(CB_Store_AddObject(&sctx, 3, "cn=x", nullptr, nullptr), 43001);
}

TEST(PathCallbacks, StoreStartKeepsRootsAlreadySetAndAddsLocalLowOnNt6) {
  nimbra::test::ScratchMachine machine(LocalSpec());
  KTO_PVD_STORE_CTX ctx{};
  ctx.npkiRoot = strdup("D:\\mine");
  ASSERT_EQ(CB_Store_Start(&ctx), 0);
  std::string profile = plat::ProfilePath();
  EXPECT_EQ(std::string(ctx.storeRoot), "C:\\Program Files\\Brenmoor\\CertStorage|" + profile +
                                            "\\AppData\\LocalLow\\Brenmoor\\CertStorage");
  EXPECT_STREQ(ctx.npkiRoot, "D:\\mine");
  EXPECT_EQ(CB_Store_End(&ctx), 0);
  EXPECT_EQ(ctx.storeRoot, nullptr);
  EXPECT_EQ(ctx.npkiRoot, nullptr);

  nimbra::test::MachineSpec xp;
  xp.os = nimbra::test::MachineSpec::Os::WinXP;
  nimbra::test::ScratchMachine old(xp);
  ASSERT_EQ(CB_Store_Start(&ctx), 0);
  EXPECT_STREQ(ctx.storeRoot, "C:\\Program Files\\Brenmoor\\CertStorage");
  EXPECT_STREQ(ctx.npkiRoot, "C:\\Program Files\\NPKI");
  CB_Store_End(&ctx);
}

TEST(PathCallbacks, ObjectListsPutCopiesInFront) {
  KTO_PVD_OBJECT_LIST* list = nullptr;
  Buf a(std::string("\x30\x00", 2)), b(std::string("\x30\x01\x05", 3));
  EXPECT_EQ(KTO_GetObjList(&list, a.get()), 0);
  EXPECT_EQ(KTO_GetObjList(&list, b.get()), 0);
  EXPECT_EQ(KTO_GetObjList(&list, nullptr), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->object->length, 3u);
  ASSERT_NE(list->next, nullptr);
  EXPECT_EQ(list->next->object->length, 2u);
  EXPECT_EQ(list->next->next, nullptr);
  KTO_PVD_ObjectList_Free(list);
}

}  // namespace
