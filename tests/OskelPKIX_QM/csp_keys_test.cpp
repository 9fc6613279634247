// The CSP wrappers for providers, keys, random numbers and signatures, with
// openssl checking every signature.

#include <cstring>

#include <plat/handles.h>

#include "csp_support.h"

namespace {

using namespace csp_test;
using nimbra::test::ScratchMachine;
using nimbra::test::CspPki;

// Checks the wrappers against openssl, which works from the same key outside the container. SetUp
// imports the key "user" twice, into "signer" of the enhanced provider and "base" of the default
// one, and leaves prov open on "signer". Tests sign through prov or through a container they open
// themselves, and OpensslVerifies checks the bytes with the public half of user.key. The two
// containers also set the counts that tests see when they list a provider.
class CspKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    pki.MakeKey("user");
    PutContainer(pki, "user", "signer");
    PutContainer(pki, "user", "base", MS_DEF_PROV_A);
    prov = CSP_AcquireCSP(MS_ENHANCED_PROV_A, "signer", 0);
    ASSERT_NE(prov, 0u);
  }
  void TearDown() override { CSP_ReleaseCSP(prov); }
  // Takes the digest by its openssl name. The data and signature files are overwritten on each
  // call, so the answer concerns just the arguments given.
  bool OpensslVerifies(const std::string& digest, const std::string& data, const std::string& sig) {
    pki.Write("data.bin", data);
    pki.Write("sig.bin", sig);
    pki.Run({"openssl", "rsa", "-in", pki.Path("user.key"), "-pubout", "-out", pki.Path("user.pub")});
    return nimbra::test::RunProgram({"openssl", "dgst", "-" + digest, "-verify", pki.Path("user.pub"), "-signature",
                                     pki.Path("sig.bin"), pki.Path("data.bin")}) == 0;
  }

  ScratchMachine machine{HighSpec()};
  CspPki pki;
  HCRYPTPROV prov = 0;
};

TEST_F(CspKeys, OnlyTheTwoSystemLibrariesLoadAndOnlyByTheirExactNames) {
  struct {
    const char* name;
    bool loads;
  } cases[] = {{"advapi32", true}, {"crypt32", true}, {"Advapi32", false}, {"advapi32.dll", false}, {"kernel32", false},
               {nullptr, false}};
  for (const auto& c : cases) {
    HMODULE h = CSP_LoadLibrary(c.name);
    EXPECT_EQ(h != 0, c.loads) << (c.name ? c.name : "(null)");
    // Unloading answers 0 for the null handle of a refused name as well.
    EXPECT_EQ(CSP_UnloadLibrary(h), 0);
  }
  char dir[MAX_PATH];
  // The answer is 1 for success, not the length of the path, which would be 10 here.
  EXPECT_EQ(CSP_GetSystemWindowsDirectory(dir, sizeof dir), 1);
  EXPECT_STREQ(dir, "C:\\Windows");
  // Two bytes make one UTF-16 unit: c7 d1 becomes D55C and b1 db becomes AE00. The caller frees
  // the result with KTO_MemFree.
  WCHAR* w = ZR_ToWideChar("\xc7\xd1\xb1\xdb");  // two Hangul syllables in code page 949
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(std::u16string(w), u"\uD55C\uAE00");
  KTO_MemFree(w);
}

TEST_F(CspKeys, AcquireModesAndTheirAnswers) {
  EXPECT_EQ(CSP_AcquireCSP(MS_DEF_PROV_A, "nowhere", 0), 0u);
  EXPECT_EQ(CSP_AcquireCSP(MS_DEF_PROV_A, "nowhere", 3), 1u) << "deleting answers 1 whatever happened";
  EXPECT_EQ(CSP_AcquireCSP(MS_DEF_PROV_A, "nowhere", 4), 0u);
  // Mode 2 creates the container. Releasing the handle does not delete it, which is why the count
  // below includes it.
  HCRYPTPROV made = CSP_SelCSP(MS_DEF_PROV_A, "made", 2);
  ASSERT_NE(made, 0u);
  EXPECT_EQ(CSP_ReleaseCSP(made), TRUE);
  // An empty name with mode 0 gives a handle for listing the provider's containers.
  HCRYPTPROV all = CSP_AcquireCSP(MS_DEF_PROV_A, "", 0);
  int count = -1;
  ASSERT_EQ(CSP_GetCertListNum(all, &count), 0);
  // "base" from SetUp and "made" from above. "signer" belongs to the enhanced provider and is not
  // listed here.
  EXPECT_EQ(count, 2);
  // The beginning of a name is enough to find it, and the whole name comes back in memory the
  // caller frees.
  char* found = CSP_FindKeyContainer(all, "ma");
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found, "made");
  KTO_MemFree(found);
  EXPECT_EQ(CSP_FindKeyContainer(all, "zz"), nullptr);
  void* name = nullptr;
  int length = 0;
  ASSERT_EQ(CSPCryptGetProvParam(all, PP_NAME, &name, &length, 0), 0);
  EXPECT_STREQ(static_cast<char*>(name), MS_DEF_PROV_A);
  KTO_MemFree(name);
  CSP_ReleaseCSP(all);
  // Starts at 5 so that the reset to 0 shows, even though the call itself is refused.
  int out = 5;
  EXPECT_EQ(CSP_GetKeyContainerNameNHandles(nullptr, "Keycorp CSP", nullptr, nullptr, nullptr, &out), -1);
  EXPECT_EQ(out, 0);
}

TEST_F(CspKeys, SignaturesComeBackBigEndianAndVerifyWithOpensslAndHere) {
  struct {
    int digestId;
    const char* dgst;
  } cases[] = {{2, "md5"}, {3, "sha1"}, {6, "sha256"}, {8, "sha512"}, {99, "sha1"}};
  Bin data("sign these bytes");
  for (const auto& c : cases) {
    Bin sig;
    ASSERT_EQ(CSP_HashNSign(prov, c.digestId, sig.get(), data.get()), 0) << c.digestId;
    // 128 bytes are the 1024 bits of the key's modulus.
    EXPECT_EQ(sig.b.length, 128u);
    EXPECT_TRUE(OpensslVerifies(c.dgst, data.str(), sig.str())) << c.digestId;
  }
  // The base provider has no SHA-2.
  HCRYPTPROV base = CSP_AcquireCSP(MS_DEF_PROV_A, "base", 0);
  Bin none;
  EXPECT_EQ(CSP_HashNSign(base, 6, none.get(), data.get()), -1);
  // A failed signing leaves the output empty, so there is nothing for the caller to use or free.
  EXPECT_EQ(none.b.data, nullptr);
  CSP_ReleaseCSP(base);

  // Verification with the key's own public half.
  HCRYPTKEY key = CSP_GetKeyFromCSP(prov);
  ASSERT_NE(key, 0u);
  Bin sig, other("other bytes");
  ASSERT_EQ(CSP_HashNSign(prov, 6, sig.get(), data.get()), 0);
  EXPECT_EQ(CSP_HashNVerify(prov, 6, data.get(), sig.get(), key), 0);
  EXPECT_EQ(CSP_HashNVerify(prov, 6, other.get(), sig.get(), key), -1);
  // These layer calls take 4 where CSP_HashNSign takes 6 for the same result: the signature made
  // with 4 below verifies as SHA-256.
  EXPECT_EQ(KTO_VerifySign_CSP(prov, 4, data.get(), sig.get(), key), 0);
  EXPECT_EQ(KTO_VerifySign_CSP(prov, 4, other.get(), sig.get(), key), -1);
  EXPECT_EQ(CSP_DestroyKey(key), TRUE);
  // The first call ended the handle, so a second one answers FALSE.
  EXPECT_EQ(CSP_DestroyKey(key), FALSE);
  Bin viaLayer;
  ASSERT_EQ(KTO_GenSignature_CSP(viaLayer.get(), prov, data.get(), 4), 0);
  EXPECT_TRUE(OpensslVerifies("sha256", data.str(), viaLayer.str()));
}

struct Report {
  int64_t total, done;
  int flags;
  // Lets whole vectors of reports be compared in one EXPECT_EQ.
  bool operator==(const Report&) const = default;
};
// Global because Record is a plain function passed as the callback. Tests clear it before each
// signing they record.
std::vector<Report> g_reports;
int Record(void*, const char*, int64_t total, int64_t done, int flags) {
  g_reports.push_back({total, done, flags});
  return 0;
}

TEST_F(CspKeys, FilesAreHashedInBlocksWithProgressAndSignedAsAWhole) {
  std::string content(20000, 'f');
  machine.PutFile("C:\\work\\big.bin", content);
  machine.PutFile("C:\\work\\empty.bin", "");
  g_reports.clear();
  Bin sig;
  ASSERT_EQ(CSP_FileHashNSign(prov, 6, sig.get(), "C:\\work\\big.bin", Record), 0);
  // 20000 bytes are read as 8192 + 8192 + 3616. One report comes before the first block and one
  // after each block; the closing report has total 0 and carries the return code in done, here 0.
  EXPECT_EQ(g_reports, (std::vector<Report>{{20000, 0, 128}, {20000, 8192, 128}, {20000, 16384, 128},
                                            {20000, 20000, 128}, {0, 0, 128}}));
  EXPECT_TRUE(OpensslVerifies("sha256", content, sig.str()));
  HCRYPTKEY key = CSP_GetKeyFromCSP(prov);
  EXPECT_EQ(CSP_FileHashNVerify(prov, 6, "C:\\work\\big.bin", sig.get(), key, nullptr), 0);
  // One added byte must be enough to make the old signature fail. The null callback shows that
  // progress is optional.
  machine.PutFile("C:\\work\\big.bin", content + "!");
  EXPECT_EQ(CSP_FileHashNVerify(prov, 6, "C:\\work\\big.bin", sig.get(), key, nullptr), -1);
  CSP_DestroyKey(key);

  g_reports.clear();
  Bin empty;
  ASSERT_EQ(CSP_FileHashNSign(prov, 3, empty.get(), "C:\\work\\empty.bin", Record), 0);
  // An empty file has no block to report, so the opening report and the closing one remain, and
  // they look alike.
  EXPECT_EQ(g_reports, (std::vector<Report>{{0, 0, 128}, {0, 0, 128}}));
  EXPECT_TRUE(OpensslVerifies("sha1", "", empty.str()));

  g_reports.clear();
  Bin missing;
  int rc = CSP_FileHashNSign(prov, 3, missing.get(), "C:\\work\\missing.bin", Record);
  EXPECT_NE(rc, 0);
  // The file cannot be opened, so there is no opening report, just the closing one with the error
  // in done.
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].done, rc) << "the last report carries the result";
}

TEST_F(CspKeys, TheCertificateVerifySignatureSignsTheGivenValueWithoutADigestInfo) {
  unsigned char value[36];
  // The largest value is 35 * 7 = 245, so no byte wraps and all 36 differ; a reversed or shifted
  // value would be noticed.
  for (int i = 0; i < 36; ++i) value[i] = static_cast<unsigned char>(i * 7);
  unsigned char out[128];
  int n = 0;
  ASSERT_EQ(CSP_SignCertificateVerify(prov, 0, value, out, &n), 0);
  ASSERT_EQ(n, 128);
  pki.Write("value.bin", std::string(reinterpret_cast<char*>(value), 36));
  pki.Write("sig.bin", std::string(reinterpret_cast<char*>(out), 128));
  // Without a digest option, pkeyutl compares the 36 bytes with what the signature holds under its
  // padding. A DigestInfo around them would make this fail.
  EXPECT_TRUE(pki.Run({"openssl", "pkeyutl", "-verify", "-inkey", pki.Path("user.key"), "-in", pki.Path("value.bin"),
                       "-sigfile", pki.Path("sig.bin")}));
}

TEST_F(CspKeys, GeneratedKeysAndTheirPublicHalves) {
  HCRYPTPROV fresh = CSP_AcquireCSP(MS_ENHANCED_PROV_A, "fresh", 2);
  char* name = nullptr;
  EXPECT_EQ(CSP_GenerateRSAKeyPair(fresh, 2, &name), 0u);
  EXPECT_EQ(CSP_GetKeyFromCSP(fresh), 0u) << "a refused key use creates no key";
  // A key made where no container can be named goes back with the failure.
  HCRYPTPROV nameless = CSP_AcquireCSP(MS_ENHANCED_PROV_A, nullptr, 1);
  ASSERT_NE(nameless, 0u);
  // Counted after the provider handle was opened, so that handle is in both counts and just a
  // leaked key handle could change the second.
  const size_t handles = plat::OpenHandleCount();
  EXPECT_EQ(CSP_GenerateRSAKeyPair(nameless, 0, &name), 0u);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(plat::OpenHandleCount(), handles) << "no key handle is left behind";
  CSP_ReleaseCSP(nameless);
  KTO_BIN* pub = nullptr;
  HCRYPTKEY key = 0;
  // Public key, container name and key handle all pass to the caller, each with its own release
  // call below.
  ASSERT_EQ(KTO_GenerateKeyPair_CSP(nullptr, 1024, 0, &pub, fresh, &name, &key), 0);
  EXPECT_STREQ(name, "fresh");
  KTO_MemFree(name);
  // The public key the layer built checks what the container signs.
  Bin data("made in the container"), sig;
  ASSERT_EQ(CSP_HashNSign(fresh, 3, sig.get(), data.get()), 0);
  // Checks with the exported public key alone, so pub must match the private key that stayed in
  // the container.
  EXPECT_EQ(KTO_VerifySign(sig.get(), pub, nullptr, data.get(), 3), 0);
  KTO_BIN_Free(pub);
  void *header = nullptr, *rsa = nullptr;
  unsigned char* modulus = nullptr;
  ASSERT_EQ(CSP_ExportRSAKeyPair(fresh, key, &header, &rsa, &modulus), 0);
  // Compared by length, since the zero bytes would end a string comparison early.
  EXPECT_EQ(std::memcmp(header, "\x06\x02\x00\x00\x00\x24\x00\x00", 8), 0);
  // The four bytes after the mark are the key size, low byte first: 00 04 00 00 is 1024, as
  // requested above.
  EXPECT_EQ(std::memcmp(rsa, "RSA1\x00\x04\x00\x00", 8), 0);
  EXPECT_EQ(CSP_ExportRSAKeyPair(fresh, key, &header, nullptr, &modulus), -1);
  KTO_MemFree(header);
  KTO_MemFree(rsa);
  KTO_MemFree(modulus);
  CSP_DestroyKey(key);
  CSP_ReleaseCSP(fresh);
}

TEST_F(CspKeys, RandomNumbersAndTheKeysIdentityRandom) {
  unsigned char* out = nullptr;
  ASSERT_EQ(CSP_CryptGenRandom(prov, 20, &out), TRUE);
  KTO_MemFree(out);
  // Cleared so that the check after the refused call shows that it wrote nothing.
  out = nullptr;
  EXPECT_EQ(CSP_CryptGenRandom(prov, 21, &out), FALSE) << "the working buffer holds 20 bytes";
  EXPECT_EQ(out, nullptr);

  HCRYPTKEY key = CSP_GetKeyFromCSP(prov);
  int n = 0;
  // Fails until the value has been set on the key; after CSP_CryptSetKeyParam the same 20 bytes
  // come back.
  EXPECT_EQ(CSP_GetRandomNum(key, &out, &n), -1);
  BYTE vid[20];
  for (int i = 0; i < 20; ++i) vid[i] = BYTE(0xA0 + i);
  CRYPT_DATA_BLOB blob{20, vid};
  ASSERT_EQ(CSP_CryptSetKeyParam(key, KP_VID_RANDOM, &blob, 0), TRUE);
  ASSERT_EQ(CSP_GetRandomNum(key, &out, &n), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), std::string(reinterpret_cast<char*>(vid), 20));
  KTO_MemFree(out);
  CSP_DestroyKey(key);
}

TEST_F(CspKeys, DecryptionOpensOpensslCipherText) {
  HCRYPTPROV kx = CSP_AcquireCSP(MS_DEF_PROV_A, "exchange", 2);
  std::string blob = pki.Read("user.blob");  // an exchange key
  HCRYPTKEY k = 0;
  ASSERT_TRUE(CryptImportKey(kx, reinterpret_cast<const BYTE*>(blob.data()), DWORD(blob.size()), 0, 0, &k));
  pki.Write("secret.bin", "sixteen byte key");
  ASSERT_TRUE(pki.Run({"openssl", "pkeyutl", "-encrypt", "-inkey", pki.Path("user.key"), "-in", pki.Path("secret.bin"),
                       "-out", pki.Path("ct.bin")}));
  // openssl writes the cipher text high byte first and CryptoAPI expects it low byte first.
  std::string ct = Reversed(pki.Read("ct.bin"));
  unsigned char* plain = nullptr;
  int n = 0;
  ASSERT_EQ(CSP_CryptDecrypt(k, 0, TRUE, 0, reinterpret_cast<BYTE*>(ct.data()), int(ct.size()), &plain, &n), TRUE);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), n), "sixteen byte key");
  KTO_MemFree(plain);
  CSP_DestroyKey(k);
  CSP_ReleaseCSP(kx);
}

TEST_F(CspKeys, AMissingSystemFunctionGivesEachWrappersFailureValue) {
  machine.config().hidden_exports = {"CryptSignHashA", "CryptGenRandom", "CryptDestroyKey", "CertOpenSystemStoreA"};
  // The hidden names take effect here. prov was opened before that, and its release function is
  // not in the list, so TearDown still works.
  machine.Apply();
  Bin data("x"), sig;
  EXPECT_EQ(CSP_HashNSign(prov, 3, sig.get(), data.get()), -1);
  unsigned char* out = nullptr;
  EXPECT_EQ(CSP_CryptGenRandom(prov, 20, &out), FALSE);
  EXPECT_EQ(CSP_DestroyKey(1), FALSE);
  EXPECT_EQ(CSP_OpenSystemStore(), nullptr);
  EXPECT_EQ(KTO_GenSignature_CSP(sig.get(), prov, data.get(), 4), -1);
}

}  // namespace
