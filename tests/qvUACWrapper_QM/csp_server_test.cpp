// The CSP forwarders against the real CSP server in its own process: the
// listing of a provider's last container, random bytes, signatures byte for
// byte as in process, and CMS signing with key kind 4 through the server.
#include <OskelPKIX_QM.h>
#include <csp_pki.h>
#include <plat/module.h>
#include <qvUACWrapper_QM.h>
#include <tarvok/bin.h>
#include <tarvok/mem.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "bridge_support.h"
#include "fake_calls.h"
#include "planted_library.h"
#include "scoped_env.h"

namespace {

namespace fs = std::filesystem;
using nimbra::test::CspPki;

// Containers are made, listed and opened in process under this one provider name, so both
// processes look at the same keys.
const char kProvider[] = MS_ENHANCED_PROV_A;

// SetUp starts no server: a test makes its containers, calls CSPVistaSvrInitialize itself, points
// raw at a list and only then calls List.
class CspServer : public ::testing::Test {
 protected:
  void SetUp() override {
    machine = bridge_test::MakeMachine();
    list = std::make_unique<CSPDNList>();
  }
  // The loops run until each getter answers null, so they undo repeated initialisations and also
  // clean up when a failed ASSERT left the test early.
  void TearDown() override {
    while (GetpICSPSvr()) CSPVistaSvrUnInitialize();
    while (GetpIUAC()) qvUACUnInitialize();
    unsetenv("NIMBRA_FAKE_ZRQV_IsAcceptableCert");
  }
  // A container holding a key and its certificate.
  std::string Container(const std::string& name, const std::string& serial = "", const std::string& usage = "digitalSignature") {
    std::string cert = pki.Cert(name, "/C=KR/O=Test/CN=" + name, usage, false, serial);
    HCRYPTPROV prov = 0;
    EXPECT_TRUE(CryptAcquireContextA(&prov, name.c_str(), kProvider, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    std::string blob = pki.PrivateBlob(name, true);
    HCRYPTKEY k = 0;
    EXPECT_TRUE(CryptImportKey(prov, reinterpret_cast<const BYTE*>(blob.data()), DWORD(blob.size()), 0, 0, &k));
    EXPECT_TRUE(CryptSetKeyParam(k, KP_CERTIFICATE, reinterpret_cast<const BYTE*>(cert.data()), 0));
    BYTE vid[20];
    // Twenty bytes counting up from the name's first letter: for gamma 'g', 'h', 'i' and so on.
    // The listing test recognises them in what CSP_GetRandomNum4Vista returns.
    for (int i = 0; i < 20; ++i) vid[i] = BYTE(name[0] + i);
    CRYPT_DATA_BLOB b{20, vid};
    EXPECT_TRUE(CryptSetKeyParam(k, KP_VID_RANDOM, reinterpret_cast<const BYTE*>(&b), 0));
    // Only the handles are closed. CRYPT_NEWKEYSET made a lasting container, which the server can
    // open later from its own process.
    CryptDestroyKey(k);
    CryptReleaseContext(prov, 0);
    return cert;
  }
  // The entry lands in the list raw points at, so a test has to set raw before the call.
  int List(int mode = 0, const char* issuers = "") {
    return ZRQV_GetAcceptableCertPriKeyHandlesFromCSP4Vista(kProvider, mode, nullptr, issuers, &raw, nullptr, nullptr);
  }
  // Puts the fake utility library at the installed library's path and sets the answer it gives; a
  // second call replaces both. setenv reaches this process alone: a server already running keeps
  // the environment it started with.
  void PlaceFilter(const char* answer) {
    fs::path to = machine->Host("C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\libNimbraUtil_QM.so");
    fs::create_directories(to.parent_path());
    fs::copy_file(nimbra::test::BuildFakesDir() / "libfake_NimbraUtil_QM.so", to, fs::copy_options::overwrite_existing);
    setenv("NIMBRA_FAKE_ZRQV_IsAcceptableCert", answer, 1);
  }

  std::unique_ptr<nimbra::test::ScratchMachine> machine;
  CspPki pki;
  std::unique_ptr<CSPDNList> list;
  CSPDNList* raw = nullptr;
};

TEST_F(CspServer, WithoutAServerEveryForwarderAnswersMinusOne) {
  // This address is never read, only compared: the failed call must leave the caller's pointer as
  // it was.
  unsigned char* out = reinterpret_cast<unsigned char*>(0x1234);
  int n = 0;
  EXPECT_EQ(CSP_GetRandomNum4Vista(20, &out, &n), -1);
  EXPECT_EQ(out, reinterpret_cast<unsigned char*>(0x1234));
  KTO_BIN sig{}, data{1, reinterpret_cast<unsigned char*>(const_cast<char*>("x"))};
  EXPECT_EQ(CSP_HashNSign4Vista(3, &sig, &data), -1);
  raw = list.get();
  EXPECT_EQ(List(), -1);
}

// Gamma is created last, so the single entry must carry its name and certificate although alpha
// and beta are stored too.
TEST_F(CspServer, TheListingTakesTheLastContainerAndItsKeySignsAsInProcess) {
  Container("alpha");
  Container("beta");
  std::string last = Container("gamma");
  ASSERT_EQ(CheckVista(1), 1);
  ASSERT_EQ(CSPVistaSvrInitialize(), 0);
  raw = list.get();
  ASSERT_EQ(List(), 0);
  ASSERT_EQ(list->nCount, 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(list->signContainer[0]), list->nSignContainerLen[0]), "gamma");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(list->signCertDER[0]), list->nSignCertLen[0]), last);
  EXPECT_NE(std::string(list->szSubjectDN[0]).find("gamma"), std::string::npos) << list->szSubjectDN[0];
  EXPECT_NE(std::string(list->szIssuerDN[0]).find("Test CA"), std::string::npos) << list->szIssuerDN[0];
  EXPECT_STREQ(list->szPolicy[0], "1.2.410.200004.5.2.1.1");
  EXPECT_EQ(std::strlen(list->szExpireDate[0]), 10u);
  EXPECT_EQ(list->hSignKey[0], 0u);

  KTO_BIN data{}, theirs{}, ours{};
  KTO_BIN_Set(&data, "sign through the server", 23);
  // The call names no container: the server signs with the key the listing picked, so List has to
  // come first. Digest kind 6 is used on both sides, and the results can only be equal because the
  // signature has no random part.
  ASSERT_EQ(CSP_HashNSign4Vista(6, &theirs, &data), 0);
  HCRYPTPROV here = CSP_AcquireCSP(kProvider, "gamma", 0);
  ASSERT_EQ(CSP_HashNSign(here, 6, &ours, &data), 0);
  CSP_ReleaseCSP(here);
  EXPECT_EQ(KTO_BIN_Cmp(&theirs, &ours), 0);
  unsigned char* random = nullptr;
  int n = 0;
  // The argument 4 does not set the length: n comes back as 20, the size of the blob Container
  // stored under KP_VID_RANDOM, and the first byte is the 'g' of gamma. A zero follows the 20
  // bytes, and the caller frees the buffer.
  ASSERT_EQ(CSP_GetRandomNum4Vista(4, &random, &n), 0);
  ASSERT_EQ(n, 20);
  EXPECT_EQ(random[0], 'g');
  EXPECT_EQ(random[20], 0);
  KTO_free(random);
  KTO_BIN_Reset(&data);
  KTO_BIN_Reset(&theirs);
  KTO_BIN_Reset(&ours);
}

TEST_F(CspServer, FilterKeyUsageAndLongSerialsShapeTheEntry) {
  // The serial has 200 hex digits. The leading 7 keeps the top bit clear, so DER needs no zero
  // byte in front of it; the entry keeps the first 127 digits.
  std::string serial = "7" + std::string(199, 'a');
  Container("serial", serial);
  ASSERT_EQ(CSPVistaSvrInitialize(), 0);
  raw = list.get();
  ASSERT_EQ(List(), 0);
  ASSERT_EQ(list->nCount, 1);
  EXPECT_EQ(std::string(list->szSerial[0]), ("7" + std::string(199, 'a')).substr(0, 127));

  // A filter that refuses leaves the list as it was.
  PlaceFilter("0");
  auto fresh = std::make_unique<CSPDNList>();
  raw = fresh.get();
  // A refusal by the filter is not an error: the call answers 0 and adds nothing.
  ASSERT_EQ(List(1, "Other CA"), 0);
  EXPECT_EQ(fresh->nCount, 0);
  EXPECT_EQ(fresh->nSignCertLen[0], 0);

  // A certificate that neither signs nor enciphers keys gives no entry.
  PlaceFilter("1");
  Container("zeta", "", "keyAgreement");
  // Zeta is now the last container, so the listing judges it and not the earlier one. The count of
  // 5 set beforehand shows that the listing itself writes the 0.
  fresh->nCount = 5;
  ASSERT_EQ(List(), 0);
  EXPECT_EQ(fresh->nCount, 0);
}

// The listing's filter is the installed utility library, never one of its
// name the process loaded from elsewhere first (here from the current folder,
// where a page or a download can put one): that one lets every certificate
// through.
TEST_F(CspServer, AUtilityOfItsNameFromElsewhereNeverFiltersTheListing) {
  Container("planted");
  ASSERT_EQ(CSPVistaSvrInitialize(), 0);
  PlaceFilter("0");
  nimbra::test::TempDir scratch;
  const fs::path mark = scratch.path() / "mark";
  nimbra::test::ScopedEnv marks("NIMBRA_FAKE_PLANTED_MARK", mark.string());
  {
    nimbra::test::PlantedLibrary planted(*machine, nimbra::test::BuildFakesDir() / "libfake_planted.so",
                                         "NimbraUtil_QM.dll");
    ASSERT_TRUE(planted.ok());
    HMODULE other = LoadLibraryA(planted.path("NimbraUtil_QM.dll").c_str());
    ASSERT_NE(other, HMODULE{0});
    raw = list.get();
    EXPECT_EQ(List(1, "Other CA"), 0);
    EXPECT_EQ(list->nCount, 0) << "the installed filter refuses the certificate";
    EXPECT_TRUE(FreeLibrary(other));
  }
  const std::string marked = nimbra::test::CallLog(mark);
  // The load line proves that the planted library really was in the process; without it, the
  // absence of call lines would prove nothing.
  EXPECT_NE(marked.find("lib=libNimbraUtil_QM.so"), std::string::npos) << "the planted library never loaded";
  EXPECT_EQ(marked.find("call="), std::string::npos) << marked;
}

TEST_F(CspServer, KeyKindFourSignsCmsThroughTheServerWhateverTheHandle) {
  std::string cert = Container("cms");
  ASSERT_EQ(CSPVistaSvrInitialize(), 0);
  raw = list.get();
  ASSERT_EQ(List(), 0);
  std::string content = std::string(9000, 'c') + " end";
  // The content goes to two places: the signer reads the file by its machine path, and openssl
  // takes pki's copy as the detached content.
  machine->PutFile("C:\\work\\c.txt", content);
  pki.Write("c.txt", content);
  KTO_CMS_CTX ctx{};
  ctx.digestId = 6;
  ctx.keyKind = KTO_CMS_KEY_CSP;
  // This test opened no such handle, so signing can succeed only if key kind 4 leaves it unused
  // and goes to the server.
  ctx.keyContext = reinterpret_cast<void*>(uintptr_t(0x7777));
  KTO_BIN c{};
  KTO_BIN_Set(&c, cert.data(), uint32_t(cert.size()));
  KTO_BIN data{};
  KTO_BIN_Set(&data, content.data(), uint32_t(content.size()));
  KTO_CMS_DATA memory{};
  memory.kind = KTO_CMS_KIND_MEMORY;
  memory.contentType = KTO_CMS_TYPE_DATA;
  memory.data = data;
  KTO_CMS_DATA file{};
  file.kind = KTO_CMS_KIND_FILE;
  file.contentType = KTO_CMS_TYPE_DATA;
  file.path = "C:\\work\\c.txt";
  // Flag 0x20 is tried with memory and with file input, but only the file's message is verified
  // with -content, because that one does not carry its data.
  struct Case {
    KTO_CMS_DATA* in;
    int flags;
    bool detached;
  } cases[] = {{&memory, 0, false}, {&memory, 0x20, false}, {&file, 0x20, true}};
  for (const auto& k : cases) {
    KTO_CMS_DATA out{};
    out.kind = KTO_CMS_KIND_MEMORY;
    ASSERT_EQ(KTO_SignData(&out, &ctx, nullptr, &c, nullptr, nullptr, nullptr, nullptr, k.in, 0, k.flags), 0);
    pki.Write("m.p7s", std::string(reinterpret_cast<char*>(out.data.data), out.data.length));
    KTO_BIN_Reset(&out.data);
    std::vector<std::string> args{"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", pki.Path("m.p7s"),
                                  "-CAfile", pki.CaPem(), "-out", "/dev/null"};
    if (k.detached) args.insert(args.end(), {"-content", pki.Path("c.txt")});
    EXPECT_EQ(nimbra::test::RunProgram(args), 0) << "flags " << k.flags;
  }
  EXPECT_EQ(GetpIUAC(), nullptr) << "the signer's own broker connection is closed again";
  KTO_BIN_Reset(&c);
  KTO_BIN_Reset(&data);
}

}  // namespace
