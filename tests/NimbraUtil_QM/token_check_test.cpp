// The token module check: signature tokens from the toolkit's encoder,
// signed with openssl cms under our content type, against the national root
// certificate the machine's setting names.
#include <plat/registry.h>
#include <tarvok/st.h>

#include <cstdint>
#include <fstream>

#include "heap_peak.h"
#include "trust_fixture.h"

namespace {

using namespace trusttest;

// Both CAs carry the same subject on separate keys, so a check that compared only names would
// accept a token signed under other. The publisher is an end signer issued by root, for tokens the
// root does not sign itself.
struct TokenPki {
  TestCa root{PkiDir("tokroot"), "/C=KR/O=KISA/CN=Token Root"};
  TestCa other{PkiDir("tokother"), "/C=KR/O=KISA/CN=Token Root"};  // same name, other key
  IssuedCert publisher;
  TokenPki() {
    IssueOptions o;
    o.keyUsage = "digitalSignature";
    publisher = root.Issue("/C=KR/O=KISA/CN=Token List Publisher", o);
  }
};
// Built on the first call and kept for the whole process, so every test sees the same keys and
// certificates. Tests should only read it.
TokenPki& GetTokenPki() {
  static TokenPki* p = new TokenPki;
  return *p;
}

const char kDir[] = "C:\\Program Files\\Vendor\\";

class TokenCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(p.root.ok() && p.other.ok() && !p.publisher.der.empty());
    HKEY key = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenmoor\\NimbraUtil", 0, nullptr, 0, KEY_WRITE, nullptr,
                              &key, nullptr), ERROR_SUCCESS);
    // The setting holds a bare file name. The certificate itself goes into the NPKI\KISA folder
    // below, and the last test removes it there to get the root certificate error.
    const char name[] = "test_root_7.der";
    // REG_SZ data includes its terminating zero, and sizeof counts it: 15 characters give 16
    // bytes.
    ASSERT_EQ(RegSetValueExA(key, "TokenListRootCert", 0, REG_SZ, reinterpret_cast<const BYTE*>(name), sizeof name),
              ERROR_SUCCESS);
    RegCloseKey(key);
    machine.PutFile("C:\\Program Files\\NPKI\\KISA\\test_root_7.der",
                    std::string(p.root.cert().der.begin(), p.root.cert().der.end()));
    for (const auto& [name, bytes] : files) machine.PutFile(kDir + name, bytes);
  }
  // A signature token over the files named, signed by `by`.
  void Token(const std::vector<std::string>& names, const IssuedCert& by, const char* oid = KTO_ST_SIGN_TOKEN_OID) {
    // The entries only point into names and files, so both must stay unchanged until the encoder
    // has run.
    std::vector<KTO_ST_FILE> list;
    for (const std::string& n : names) {
      std::string lower = n;
      for (char& c : lower) c = char(tolower(c));
      // The keys of files are lower case, so "TOKEN.DLL" finds the bytes of "token.dll" while the
      // token lists the name as spelled. A name not in the map makes at() throw.
      const std::string& bytes = files.at(lower);
      list.push_back({n.c_str(), {uint32_t(bytes.size()), reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data()))}});
    }
    tarvok::OwnedBin body;
    ASSERT_EQ(KTO_ST_EncodeSignToken(body.get(), "token.dll", list.data(), int(list.size())), 0);
    fs::path in = tmp.path() / "body.der", out = tmp.path() / "token.sig";
    WriteText(in, std::string(reinterpret_cast<char*>(body.get()->data), body.get()->length));
    // With -nodetach the body travels inside the signature, and -binary keeps openssl from
    // translating line endings in it, which would break the DER.
    ASSERT_EQ(nimbra::test::RunProgram({"openssl", "cms", "-sign", "-nodetach", "-binary", "-econtent_type", oid, "-in",
                                        in.string(), "-signer", by.cert_pem.string(), "-inkey", by.key_pem.string(),
                                        "-outform", "DER", "-out", out.string()}), 0);
    // Each call replaces token.sig, so a later Check sees only the newest token.
    machine.PutFile(std::string(kDir) + "token.sig", ReadAll(out));
  }
  static std::string ReadAll(const fs::path& p) {
    auto v = nimbra::test::ReadBytes(p);
    return std::string(v.begin(), v.end());
  }
  // Name and token get kDir in front unless they are empty, which lets a test leave the field
  // blank. Programs go in as given, so callers write full paths with commas between them.
  int Check(const std::string& name, const std::string& programs, const std::string& token = "token.sig") {
    KTO_PKCS11_PROVIDER_INFO info{};
    KTO_PKCS11_PROVIDER node{&info, nullptr};
    auto put = [](char* field, size_t n, const std::string& v) { snprintf(field, n, "%s", v.c_str()); };
    put(info.szSection, sizeof info.szSection, "Vid_04e8&Pid_0007");
    put(info.szName, sizeof info.szName, name.empty() ? "" : kDir + name);
    put(info.szSignatureToken, sizeof info.szSignatureToken, token.empty() ? "" : kDir + token);
    put(info.szPrograms, sizeof info.szPrograms, programs);
    return ZRQV_VerifyTokenID(&node);
  }

  TokenPki& p = GetTokenPki();
  nimbra::test::ScratchMachine machine{HighMachine()};
  nimbra::test::TempDir tmp;
  // Token hashes these entries while the check reads the machine's copies. A test that changes one
  // side must change the other too, unless the mismatch is the point.
  std::map<std::string, std::string> files = {
      {"token.dll", "module bytes"}, {"helper.dll", "helper bytes"}, {"tool.exe", "tool bytes"}};
};

TEST_F(TokenCheck, EveryListedFileMatches) {
  Token({"TOKEN.DLL", "helper.dll", "tool.exe"}, p.root.cert());  // names compare without case
  const std::string programs = std::string(kDir) + "helper.dll," + kDir + "tool.exe";
  EXPECT_EQ(Check("token.dll", ""), 0);
  EXPECT_EQ(Check("token.dll", programs), 0);
  Token({"token.dll", "helper.dll"}, p.publisher);  // a signer the root issued
  EXPECT_EQ(Check("token.dll", std::string(kDir) + "helper.dll"), 0);
  // The second token lists two files, so tool.exe, though installed and unaltered, is now unknown
  // to it.
  EXPECT_EQ(Check("token.dll", programs), KTO_ST_ERR_NOT_LISTED);
  machine.PutFile(std::string(kDir) + "helper.dll", "helper bytes, altered");
  EXPECT_EQ(Check("token.dll", std::string(kDir) + "helper.dll"), KTO_ST_ERR_DIGEST);
}

// Modules are hashed as they are read: a genuine 2 MiB module passes, and a
// byte changed at its end still tells.
TEST_F(TokenCheck, ModulesOfAnySizeAreHashedWhole) {
  std::string big(2 << 20, '\0');
  // The i / 4096 term makes neighbouring 4 KiB blocks differ: byte 0 is 0 and byte 4096 is 1.
  // Without it each block would be the same, and a block hashed twice in place of the next could
  // go unnoticed.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + i / 4096);
  // The map entry has to change before Token runs, because the listed digest is taken from it.
  files["token.dll"] = big;
  machine.PutFile(std::string(kDir) + "token.dll", big);
  Token({"token.dll"}, p.root.cert());
  EXPECT_EQ(Check("token.dll", ""), 0);
  big.back() ^= 1;
  machine.PutFile(std::string(kDir) + "token.dll", big);
  EXPECT_EQ(Check("token.dll", ""), KTO_ST_ERR_DIGEST);
}

TEST_F(TokenCheck, RefusesWhatTheRootDoesNotVouchFor) {
  // This signer's subject equals the root's, so only the key can tell them apart.
  Token({"token.dll"}, p.other.cert());
  EXPECT_EQ(Check("token.dll", ""), KTO_ST_ERR_SIGNER);
  Token({"token.dll"}, p.root.cert(), "1.2.840.113549.1.7.1");  // plain signed data
  EXPECT_EQ(Check("token.dll", ""), KTO_ST_ERR_DECODE);
  machine.PutFile(std::string(kDir) + "token.sig", "not a token");
  EXPECT_EQ(Check("token.dll", ""), KTO_ST_ERR_DECODE);
}

// A token file is weighed as it is read: a sparse 1.5 GiB one is refused
// without being held.
TEST_F(TokenCheck, AHugeTokenFileIsRefusedWithoutBeingHeld) {
  // The file is made at its host path because PutFile would need the whole content in memory.
  const fs::path token = machine.Host(std::string(kDir) + "huge.sig");
  std::ofstream(token, std::ios::binary).put('0');
  // 3 << 29 is 1,610,612,736 bytes. The file grows with zeros after the first '0', which is 0x30,
  // the DER tag of a SEQUENCE, so it begins as a real token would.
  fs::resize_file(token, uint64_t(3) << 29);
  // Created right before the check so that the setup is not counted. The bound of 64 MiB is far
  // below the file's size.
  nimbra::test::HeapPeak peak;
  EXPECT_EQ(Check("token.dll", "", "huge.sig"), ZRQV_ERR_HSM_READ);
  EXPECT_LT(peak.Growth(), size_t(64) << 20) << nimbra::test::HeapPeak::Method();
}

TEST_F(TokenCheck, ProviderAndFileFailures) {
  // A valid token is in place first, so each failure below comes from the one input that was
  // changed.
  Token({"token.dll"}, p.root.cert());
  EXPECT_EQ(ZRQV_VerifyTokenID(nullptr), ZRQV_ERR_HSM_PROVIDER);
  EXPECT_EQ(Check("", ""), ZRQV_ERR_HSM_PROVIDER);
  EXPECT_EQ(Check("token.dll", "", ""), ZRQV_ERR_HSM_PROVIDER);
  EXPECT_EQ(Check("missing.dll", ""), ZRQV_ERR_HSM_READ);
  EXPECT_EQ(Check("token.dll", "", "missing.sig"), ZRQV_ERR_HSM_READ);
  EXPECT_EQ(Check("token.dll", std::string(kDir) + "missing.dll"), ZRQV_ERR_HSM_READ);
  fs::remove(machine.Host("C:\\Program Files\\NPKI\\KISA\\test_root_7.der"));
  EXPECT_EQ(Check("token.dll", ""), ZRQV_ERR_HSM_ROOT_CERT);
}

}  // namespace
