// Keys, hashes and signatures against the openssl CLI: key blobs both ways,
// signatures byte for byte, RSA decryption of openssl's cipher text, key
// parameters kept in the container, and a container used and changed by
// other processes.
#include <gtest/gtest.h>
#include <plat/crypt.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "machine_fixture.h"
#include "csp_pki.h"

namespace {

using nimbra::test::Reversed;
using nimbra::test::ScratchMachine;
using nimbra::test::CspPki;

// Each test gets its own scratch machine, an openssl work area and one provider context. The
// helpers and TearDown share prov, so a test that releases it midway must acquire it again before
// it ends.
class CryptKeys : public ::testing::Test {
 protected:
  void TearDown() override {
    if (prov) CryptReleaseContext(prov, 0);
  }
  // CRYPT_NEWKEYSET fails if the container exists already, so a test can call this once per
  // container name. A failed ASSERT here leaves only this helper; the test body goes on.
  void Open(const char* provider = MS_ENHANCED_PROV_A, const char* container = "keys") {
    ASSERT_TRUE(CryptAcquireContextA(&prov, container, provider, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  }
  // A failed import is reported but does not stop the test: the handle comes back as 0, which
  // callers check before they use it. The caller destroys the handle. A private key also stays in
  // the container, where Sign finds it.
  HCRYPTKEY Import(const std::string& blob) {
    HCRYPTKEY k = 0;
    EXPECT_TRUE(CryptImportKey(prov, reinterpret_cast<const BYTE*>(blob.data()), DWORD(blob.size()), 0, 0, &k));
    return k;
  }
  // Signs with the key in the container's slot for spec, not with a key handle, so a key must have
  // been imported or generated there first. Failures come back as short texts or an empty string,
  // which then fail the caller's comparison with a real signature.
  std::string Sign(ALG_ID alg, const std::string& data, DWORD spec = AT_SIGNATURE) {
    HCRYPTHASH h = 0;
    if (!CryptCreateHash(prov, alg, 0, 0, &h)) return "create failed";
    CryptHashData(h, reinterpret_cast<const BYTE*>(data.data()), DWORD(data.size()), 0);
    DWORD n = 0;
    std::string sig;
    // The first call has no buffer and only learns the length; the second one fills it.
    if (CryptSignHashA(h, spec, nullptr, 0, nullptr, &n)) {
      sig.resize(n);
      if (!CryptSignHashA(h, spec, nullptr, 0, reinterpret_cast<BYTE*>(sig.data()), &n)) sig = "sign failed";
    }
    CryptDestroyHash(h);
    return sig;
  }

  // Members are destroyed in reverse order and after TearDown, so the context is released while
  // the machine still exists.
  ScratchMachine machine;
  CspPki pki;
  HCRYPTPROV prov = 0;
};

TEST_F(CryptKeys, ASignatureOfAnImportedKeyReversedEqualsOpensslsForEachHash) {
  Open();
  pki.MakeKey("signer");
  // The key must land in the signature slot, since Sign looks there by default; k itself is only
  // checked and destroyed.
  HCRYPTKEY k = Import(pki.PrivateBlob("signer", true));
  ASSERT_NE(k, 0u);
  pki.Write("data.txt", "the letter to sign");
  struct {
    ALG_ID alg;
    const char* dgst;
  } cases[] = {{CALG_MD5, "-md5"}, {CALG_SHA1, "-sha1"}, {CALG_SHA_256, "-sha256"}, {CALG_SHA_512, "-sha512"}};
  for (const auto& c : cases) {
    std::string ours = Sign(c.alg, "the letter to sign");
    ASSERT_TRUE(pki.Run({"openssl", "dgst", c.dgst, "-sign", pki.Path("signer.key"), "-out", pki.Path("sig.bin"), pki.Path("data.txt")}));
    // CryptoAPI gives RSA signatures with the least significant byte first and openssl with the
    // most significant first, hence the reversal. PKCS #1 v1.5 signing has no random part, so the
    // same key and data must give equal bytes.
    EXPECT_EQ(Reversed(ours), pki.Read("sig.bin")) << c.dgst;
  }
  CryptDestroyKey(k);
}

TEST_F(CryptKeys, TheBaseProviderRefusesSha2) {
  Open(MS_DEF_PROV_A);
  HCRYPTHASH h = 0;
  EXPECT_FALSE(CryptCreateHash(prov, CALG_SHA_256, 0, 0, &h));
  EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
  // SHA-1 still works on the same context, so the refusal above concerns the algorithm and not the
  // provider handle.
  EXPECT_TRUE(CryptCreateHash(prov, CALG_SHA1, 0, 0, &h));
  CryptDestroyHash(h);
}

TEST_F(CryptKeys, AnExportedPublicKeyBlobIsReadByOpensslAndImportsForVerification) {
  Open();
  HCRYPTKEY k = 0;
  // The upper half of the flags carries the key length. 1024 bits make a modulus of 128 bytes, the
  // last term of the size checked below.
  ASSERT_TRUE(CryptGenKey(prov, AT_SIGNATURE, RSA1024BIT_KEY | CRYPT_EXPORTABLE, &k));
  DWORD n = 0;
  ASSERT_TRUE(CryptExportKey(k, 0, PUBLICKEYBLOB, 0, nullptr, &n));
  // Blob header, RSA public key header and modulus: 148 bytes in all.
  ASSERT_EQ(n, 8u + 12u + 128u);
  std::string blob(n, '\0');
  ASSERT_TRUE(CryptExportKey(k, 0, PUBLICKEYBLOB, 0, reinterpret_cast<BYTE*>(blob.data()), &n));
  // The explicit length is needed because the literal holds zero bytes; without it the string
  // would end after two characters.
  EXPECT_EQ(blob.substr(0, 8), std::string("\x06\x02\x00\x00\x00\x24\x00\x00", 8));
  EXPECT_EQ(blob.substr(8, 4), "RSA1");
  pki.Write("pub.blob", blob);
  std::string text;
  ASSERT_TRUE(pki.Run({"openssl", "rsa", "-pubin", "-inform", "MSBLOB", "-in", pki.Path("pub.blob"), "-outform", "PEM",
                       "-out", pki.Path("pub.pem")}));
  std::string sig = Sign(CALG_SHA1, "verify me");
  pki.Write("sig.bin", Reversed(sig));
  pki.Write("data.txt", "verify me");
  std::string out;
  EXPECT_TRUE(pki.Run({"openssl", "dgst", "-sha1", "-verify", pki.Path("pub.pem"), "-signature", pki.Path("sig.bin"),
                       pki.Path("data.txt")}, &out));

  // The blob comes back as a public key that checks signatures, and only good ones.
  HCRYPTKEY pub = Import(blob);
  // Both rounds check the same signature; the second hashes a text that differs in its last
  // character. Each round needs a new hash object, because a hash that has been verified takes no
  // more data.
  for (auto [data, good] : {std::pair{"verify me", true}, std::pair{"verify m3", false}}) {
    HCRYPTHASH h = 0;
    CryptCreateHash(prov, CALG_SHA1, 0, 0, &h);
    CryptHashData(h, reinterpret_cast<const BYTE*>(data), DWORD(std::strlen(data)), 0);
    EXPECT_EQ(bool(CryptVerifySignatureA(h, reinterpret_cast<const BYTE*>(sig.data()), DWORD(sig.size()), pub, nullptr, 0)), good);
    if (!good) {
      EXPECT_EQ(GetLastError(), NTE_BAD_SIGNATURE);
    }
    CryptDestroyHash(h);
  }
  CryptDestroyKey(pub);
  CryptDestroyKey(k);
}

TEST_F(CryptKeys, DecryptOpensOpensslCipherTextAndEncryptGoesBack) {
  Open();
  pki.MakeKey("kx");
  HCRYPTKEY k = Import(pki.PrivateBlob("kx", false));  // openssl marks it an exchange key
  ASSERT_NE(k, 0u);
  HCRYPTKEY user = 0;
  // Decryption goes through the handle fetched from the container, which shows that the import
  // stored the key in the exchange slot. The signature slot must still be empty.
  ASSERT_TRUE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &user));
  HCRYPTKEY none = 0;
  EXPECT_FALSE(CryptGetUserKey(prov, AT_SIGNATURE, &none));
  pki.Write("secret.txt", "session key bytes");
  ASSERT_TRUE(pki.Run({"openssl", "pkeyutl", "-encrypt", "-inkey", pki.Path("kx.key"), "-in", pki.Path("secret.txt"),
                       "-out", pki.Path("ct.bin")}));
  // CryptDecrypt expects the cipher text least significant byte first, so openssl's output is
  // turned round.
  std::string ct = Reversed(pki.Read("ct.bin"));
  DWORD n = DWORD(ct.size());
  // Works in place: n goes in as the cipher text length and comes out as the plain text length, so
  // only the first n bytes count afterwards.
  ASSERT_TRUE(CryptDecrypt(user, 0, TRUE, 0, reinterpret_cast<BYTE*>(ct.data()), &n));
  EXPECT_EQ(ct.substr(0, n), "session key bytes");

  std::string buf = "back again";
  // n must be taken before the resize: it tells CryptEncrypt that 10 bytes are plain text, while
  // the buffer needs room for the full 128 byte block that replaces them.
  n = DWORD(buf.size());
  buf.resize(128);
  ASSERT_TRUE(CryptEncrypt(user, 0, TRUE, 0, reinterpret_cast<BYTE*>(buf.data()), &n, 128));
  ASSERT_EQ(n, 128u);
  pki.Write("ct2.bin", Reversed(buf));
  std::string plain;
  ASSERT_TRUE(pki.Run({"openssl", "pkeyutl", "-decrypt", "-inkey", pki.Path("kx.key"), "-in", pki.Path("ct2.bin")}, &plain));
  EXPECT_EQ(plain, "back again");

  // The right length for this key, but not a cipher text made with it.
  std::string bad(128, '\x01');
  n = 128;
  EXPECT_FALSE(CryptDecrypt(user, 0, TRUE, 0, reinterpret_cast<BYTE*>(bad.data()), &n));
  CryptDestroyKey(user);
  CryptDestroyKey(k);
}

TEST_F(CryptKeys, BrokenBlobsAreRefused) {
  Open();
  pki.MakeKey("b");
  std::string good = pki.PrivateBlob("b", true);
  // Each case spoils one thing in a good blob. The offsets follow the layout: 8 bytes of header,
  // the magic at 8, the bit length at 12, the exponent at 16 and the modulus from 20. The odd bit
  // length is 0x0401, or 1025, stored low byte first.
  std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"header only", good.substr(0, 8)},
      {"cut in the primes", good.substr(0, good.size() / 2)},
      {"one byte short", good.substr(0, good.size() - 1)},
      {"one byte long", good + "x"},
      {"public magic in a private blob", good.substr(0, 8) + "RSA1" + good.substr(12)},
      {"odd bit length", good.substr(0, 12) + std::string("\x01\x04\x00\x00", 4) + good.substr(16)},
  };
  std::string bad_prime = good;
  // With a 1024 bit key the modulus fills bytes 20 to 147 and p starts at 148, so this flips one
  // bit in p's fourth byte, at 151. All lengths stay right; only the arithmetic between the parts
  // breaks.
  bad_prime[20 + 128 + 3] ^= 0x40;  // p no longer fits n
  cases.emplace_back("parts that do not belong together", bad_prime);
  for (const auto& [what, blob] : cases) {
    HCRYPTKEY k = 0;
    EXPECT_FALSE(CryptImportKey(prov, reinterpret_cast<const BYTE*>(blob.data()), DWORD(blob.size()), 0, 0, &k)) << what;
  }
}

TEST_F(CryptKeys, KeyParametersStayWithTheKeyInItsContainer) {
  Open();
  HCRYPTKEY k = 0;
  ASSERT_TRUE(CryptGenKey(prov, AT_SIGNATURE, 0, &k));
  std::string cert = pki.Cert("me", "/CN=Me");
  // No length is passed for a certificate, so it has to be taken from the encoding itself.
  // KP_VID_RANDOM below differs: it takes a pointer to a blob structure that carries its own
  // length.
  ASSERT_TRUE(CryptSetKeyParam(k, KP_CERTIFICATE, reinterpret_cast<const BYTE*>(cert.data()), 0));
  BYTE vid[20];
  for (int i = 0; i < 20; ++i) vid[i] = BYTE(i + 1);
  CRYPT_DATA_BLOB blob{20, vid};
  ASSERT_TRUE(CryptSetKeyParam(k, KP_VID_RANDOM, reinterpret_cast<const BYTE*>(&blob), 0));
  // One byte more than the 20 that were accepted above.
  BYTE longer[21] = {};
  CRYPT_DATA_BLOB too_long{21, longer};
  EXPECT_FALSE(CryptSetKeyParam(k, KP_VID_RANDOM, reinterpret_cast<const BYTE*>(&too_long), 0));
  EXPECT_FALSE(CryptSetKeyParam(k, KP_CERTIFICATE, reinterpret_cast<const BYTE*>("\x30\x03\x02\x01\x01"), 0));
  // Both handles are closed, so what is read back below must come from the stored container and
  // not from state held by the key handle.
  CryptDestroyKey(k);
  CryptReleaseContext(prov, 0);

  ASSERT_TRUE(CryptAcquireContextA(&prov, "keys", MS_ENHANCED_PROV_A, PROV_RSA_FULL, 0));
  ASSERT_TRUE(CryptGetUserKey(prov, AT_SIGNATURE, &k));
  DWORD n = 0;
  ASSERT_TRUE(CryptGetKeyParam(k, KP_CERTIFICATE, nullptr, &n, 0));
  std::string back(n, '\0');
  ASSERT_TRUE(CryptGetKeyParam(k, KP_CERTIFICATE, reinterpret_cast<BYTE*>(back.data()), &n, 0));
  // The two refused calls above must have left the first certificate and the first 20 bytes in
  // place.
  EXPECT_EQ(back, cert);
  BYTE got[20];
  n = sizeof got;
  ASSERT_TRUE(CryptGetKeyParam(k, KP_VID_RANDOM, got, &n, 0));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got), n), std::string(reinterpret_cast<char*>(vid), 20));
  CryptDestroyKey(k);
  HCRYPTKEY x = 0;
  // Only a signature key was generated, so the exchange slot reports that it has no key.
  EXPECT_FALSE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &x));
  EXPECT_EQ(GetLastError(), NTE_NO_KEY);
}

TEST_F(CryptKeys, TheSsl3HashSignsTheValueItIsGivenWithoutADigestInfo) {
  Open(MS_DEF_PROV_A);
  pki.MakeKey("tls");
  // The handle can go at once: the key stays in the container, and CryptSignHashA picks it by
  // AT_SIGNATURE.
  CryptDestroyKey(Import(pki.PrivateBlob("tls", true)));
  // 36 bytes are an MD5 value of 16 and a SHA-1 value of 20 together, the size this hash type
  // holds.
  std::string value(36, '\0');
  for (int i = 0; i < 36; ++i) value[i] = char(0x40 + i);
  HCRYPTHASH h = 0;
  ASSERT_TRUE(CryptCreateHash(prov, CALG_SSL3_SHAMD5, 0, 0, &h));
  // This hash computes nothing itself, so it refuses data; its value can only be set whole through
  // HP_HASHVAL.
  EXPECT_FALSE(CryptHashData(h, reinterpret_cast<const BYTE*>("x"), 1, 0));
  ASSERT_TRUE(CryptSetHashParam(h, HP_HASHVAL, reinterpret_cast<const BYTE*>(value.data()), 0));
  DWORD n = 128;
  std::string sig(128, '\0');
  ASSERT_TRUE(CryptSignHashA(h, AT_SIGNATURE, nullptr, 0, reinterpret_cast<BYTE*>(sig.data()), &n));
  CryptDestroyHash(h);
  pki.Write("value.bin", value);
  pki.Write("sig.bin", Reversed(sig));
  // Without a digest option pkeyutl compares the 36 bytes directly with what the signature holds,
  // so a DigestInfo wrapped around them would make this fail.
  EXPECT_TRUE(pki.Run({"openssl", "pkeyutl", "-verify", "-inkey", pki.Path("tls.key"), "-in", pki.Path("value.bin"),
                       "-sigfile", pki.Path("sig.bin")}));
}

TEST_F(CryptKeys, AContainerMadeHereSignsInAnotherProcess) {
  ASSERT_TRUE(CryptAcquireContextA(&prov, "shared", nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  pki.MakeKey("shared");
  CryptDestroyKey(Import(pki.PrivateBlob("shared", true)));
  std::string hex;
  // The tool gets only the container name and the text, so it can sign only if it finds the key in
  // the stored container.
  ASSERT_EQ(nimbra::test::RunProgram({(nimbra::test::BuildBinDir() / "crypt_sign_tool").string(), "shared", "far away"}, &hex), 0);
  std::string ours = Sign(CALG_SHA1, "far away");
  std::string ours_hex;
  // The unsigned type matters: a negative char would print as more than two hex digits. The buffer
  // holds two digits and the terminator.
  for (unsigned char c : ours) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", c);
    ours_hex += b;
  }
  EXPECT_EQ(hex, ours_hex);
}

// Two processes put a key each into the two slots of one container at the
// same moment, trial after trial: both keys are there afterwards, never only
// the one whose write came last.
TEST_F(CryptKeys, TwoProcessesImportingIntoOneContainerEachKeepTheirKey) {
  pki.MakeKey("slot-sign");
  pki.MakeKey("slot-exchange");
  // One key is for signatures and one for exchange, so the children write different slots and
  // neither has cause to replace the other's key. Making the blobs before the fork leaves the
  // children only the acquire and import to race on.
  const std::string blobs[2] = {pki.PrivateBlob("slot-sign", true), pki.PrivateBlob("slot-exchange", false)};
  constexpr int kTrials = 20;
  int lost = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    // A new container for each trial, so a key from an earlier trial cannot hide a loss.
    const std::string name = "shared " + std::to_string(trial);
    HCRYPTPROV made = 0;
    ASSERT_TRUE(CryptAcquireContextA(&made, name.c_str(), nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    CryptReleaseContext(made, 0);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t children[2];
    for (int i = 0; i < 2; ++i) {
      children[i] = fork();
      ASSERT_GE(children[i], 0);
      if (children[i] == 0) {
        // The child must close its own copy of the write end, or its read would never see the end
        // of the pipe.
        close(go[1]);
        char c;
        (void)!read(go[0], &c, 1);  // both start when the pipe closes
        HCRYPTPROV p = 0;
        HCRYPTKEY k = 0;
        const bool ok = CryptAcquireContextA(&p, name.c_str(), nullptr, PROV_RSA_FULL, 0) &&
                        CryptImportKey(p, reinterpret_cast<const BYTE*>(blobs[i].data()), DWORD(blobs[i].size()), 0,
                                       0, &k);
        // _exit leaves at once, without running the fixture's cleanup or the rest of the test in
        // the child.
        _exit(ok ? 0 : 1);
      }
    }
    close(go[0]);
    // This releases the children: with the last write end closed, both reads return.
    close(go[1]);
    // Both children must be done before the container is opened, or a key still on its way would
    // count as lost.
    for (pid_t child : children) {
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "an import reported failure";
    }
    HCRYPTPROV p = 0;
    ASSERT_TRUE(CryptAcquireContextA(&p, name.c_str(), nullptr, PROV_RSA_FULL, 0));
    // Each slot is counted alone, so one trial can add up to two to lost.
    for (DWORD spec : {DWORD(AT_SIGNATURE), DWORD(AT_KEYEXCHANGE)}) {
      HCRYPTKEY k = 0;
      if (CryptGetUserKey(p, spec, &k)) CryptDestroyKey(k);
      else ++lost;
    }
    CryptReleaseContext(p, 0);
  }
  EXPECT_EQ(lost, 0) << "keys lost in " << kTrials << " trials";
}

TEST_F(CryptKeys, RandomBytesFillTheBuffer) {
  ASSERT_TRUE(CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  BYTE a[20] = {}, b[20] = {};
  ASSERT_TRUE(CryptGenRandom(prov, 20, a));
  ASSERT_TRUE(CryptGenRandom(prov, 20, b));
  // Two draws of 20 bytes agree by chance once in 2^160. Buffers left at zero would be equal and
  // fail here.
  EXPECT_NE(std::memcmp(a, b, 20), 0);
}

}  // namespace
