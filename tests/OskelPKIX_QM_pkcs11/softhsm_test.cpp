// The PKCS#11 layer on a SoftHSM2 token named in npki_pkcs11.cnf, with
// pkcs11-tool and openssl as peers.
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>
#include <tarvok/asn1.h>
#include <tarvok/bin.h>
#include <tarvok/certinfo.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "machine_fixture.h"
#include "p11_test_support.h"

namespace {

namespace fs = std::filesystem;
using nimbra::test::RunProgram;
using nimbra::test::ScratchMachine;
using nimbra::test::TempDir;

constexpr char kSoftHsm[] = "/usr/lib/softhsm/libsofthsm2.so";
constexpr char kModule[] = "C:\\Program Files\\SoftHSM\\softhsm2.dll";
constexpr char kLabel[] = "nimbra";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void WriteFile(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

int Peer(const std::vector<std::string>& args, std::string* out = nullptr) { return RunProgram(args, out); }

std::vector<std::string> Tool(std::vector<std::string> more) {
  std::vector<std::string> a{"pkcs11-tool", "--module", kSoftHsm, "--token-label", kLabel, "--login", "--pin", "1234"};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

void WriteConf(const fs::path& dir) {
  WriteFile(dir / "softhsm2.conf", "directories.tokendir = " + (dir / "tokens").string() +
                                       "\nobjectstore.backend = file\nlog.level = ERROR\nslots.removable = false\n");
  setenv("SOFTHSM2_CONF", (dir / "softhsm2.conf").c_str(), 1);
}

// The PKI and a token template, made once per build folder: CA TestCA with a signing pair
// (id 01), a key-management pair (id 02), a certificate without key usage
// (id 03, no key) and one of another CA (id 04, no key).
struct Pki {
  fs::path dir;
  bool ok = false;
  std::string Path(const std::string& name) const { return (dir / name).string(); }

  bool Issue(const std::string& name, const std::string& subject, const std::string& ca, const std::string& ext) {
    if (Peer({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", Path(name + ".key"), "-subj",
             subject, "-out", Path(name + ".csr")}) != 0)
      return false;
    std::vector<std::string> a{"openssl", "x509", "-req", "-in", Path(name + ".csr"), "-CA", Path(ca + ".crt"),
                               "-CAkey", Path(ca + ".key"), "-CAcreateserial", "-days", "365", "-out",
                               Path(name + ".crt")};
    if (!ext.empty()) {
      WriteFile(Path(name + ".ext"), ext);
      a.insert(a.end(), {"-extfile", Path(name + ".ext")});
    }
    return Peer(a) == 0 && Peer({"openssl", "x509", "-in", Path(name + ".crt"), "-outform", "DER", "-out",
                               Path(name + ".der")}) == 0 &&
           Peer({"openssl", "pkey", "-in", Path(name + ".key"), "-pubout", "-out", Path(name + ".pub")}) == 0 &&
           Peer({"openssl", "pkey", "-in", Path(name + ".key"), "-pubout", "-outform", "DER", "-out",
                Path(name + ".pub.der")}) == 0;
  }

  bool Make() {
    for (const char* ca : {"ca", "other"}) {
      std::string cn = std::string(ca) == "ca" ? "TestCA" : "OtherCA";
      if (Peer({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", Path(std::string(ca) + ".key"),
               "-out", Path(std::string(ca) + ".crt"), "-days", "365", "-subj", "/CN=" + cn + "/O=Test/C=KR"}) != 0)
        return false;
    }
    if (!Issue("s", "/CN=Signer/O=Test/C=KR", "ca",
               "keyUsage=critical,digitalSignature,nonRepudiation\ncertificatePolicies=1.2.3.4\n") ||
        !Issue("k", "/CN=Signer/O=Test/C=KR", "ca", "keyUsage=critical,keyEncipherment\ncertificatePolicies=1.2.3.4\n") ||
        !Issue("p", "/CN=Plain/O=Test/C=KR", "ca", "") ||
        !Issue("o", "/CN=Outsider/O=Test/C=KR", "other", "keyUsage=critical,digitalSignature\n"))
      return false;
    fs::create_directories(dir / "token" / "tokens");
    WriteConf(dir / "token");
    if (Peer({"softhsm2-util", "--init-token", "--free", "--label", kLabel, "--so-pin", "5678", "--pin", "1234"}) != 0)
      return false;
    struct Obj {
      const char *file, *type, *id;
    } objs[] = {{"s.der", "cert", "01"},    {"s.key", "privkey", "01"}, {"s.pub.der", "pubkey", "01"},
                {"k.der", "cert", "02"},    {"k.key", "privkey", "02"}, {"k.pub.der", "pubkey", "02"},
                {"p.der", "cert", "03"},    {"o.der", "cert", "04"}};
    for (const Obj& o : objs)
      if (Peer(Tool({"--write-object", Path(o.file), "--type", o.type, "--id", o.id, "--label", "imported"})) != 0)
        return false;
    return WriteFile(dir / "done", "1"), true;
  }

  // Built in a fresh folder, then renamed into place (a suite running in
  // parallel that loses the race uses the winner's).
  static Pki* Get() {
    auto* p = new Pki();
    fs::path final = nimbra::test::BuildBinDir().parent_path() / "pkcs11-test-pki";
    if (!fs::exists(final / "done")) {
      p->dir = final.string() + ".tmp." + std::to_string(getpid());
      fs::create_directories(p->dir);
      if (p->Make()) {
        std::error_code ec;
        fs::rename(p->dir, final, ec);
      }
      fs::remove_all(p->dir);
    }
    p->dir = final;
    p->ok = fs::exists(final / "done");
    return p;
  }
};

Pki* g_pki = nullptr;

std::string Sha256DigestInfo(const std::string& data) {
  static const unsigned char kPrefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                          0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(kPrefix), sizeof kPrefix) +
         std::string(reinterpret_cast<char*>(md), n);
}

const unsigned char* U(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }
std::string S(const unsigned char* p, int n) { return std::string(reinterpret_cast<const char*>(p), n); }

class Pkcs11SoftHsm : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_pki = Pki::Get();
  }
  static void TearDownTestSuite() {
    delete g_pki;
    g_pki = nullptr;
    unsetenv("SOFTHSM2_CONF");
  }

  void SetUp() override {
    ASSERT_TRUE(g_pki && g_pki->ok) << "PKI or token set-up failed";
    // A fresh copy of the token for every test.
    fs::copy(g_pki->dir / "token" / "tokens", work_.path() / "tokens", fs::copy_options::recursive);
    WriteConf(work_.path());
    p11test::LinkModule(machine_, "C:\\Program Files\\SoftHSM", "softhsm2", kSoftHsm);
    p11test::WriteConfig(machine_, "Other SoftHSM",
                         {{"SoftHSM", "Soft token", kModule, ""}, {"Other", "Not installed", "C:\\nothing.dll", ""}});
  }
  void TearDown() override {
    if (ctx_) KTO_PKCS11_Finalize(ctx_.get());
  }

  // The configured SoftHSM provider, opened and logged in with PIN 1234.
  KTO_PKCS11_CTX& OpenAndLogin() {
    KTO_PKCS11_PROVIDER* list = nullptr;
    EXPECT_EQ(KTO_PKCS11_EnumProvider(&list), 0);
    ctx_ = std::make_unique<KTO_PKCS11_CTX>();
    memset(ctx_.get(), 0, sizeof *ctx_);
    for (KTO_PKCS11_PROVIDER* p = list; p; p = p->next)
      if (strcmp(p->info->szSection, "SoftHSM") == 0) {
        EXPECT_EQ(KTO_PKCS11_SetProvider(ctx_.get(), p->info), 0);
      }
    KTO_PKCS11_FreeProvider(list);
    EXPECT_STREQ(ctx_->szName, kModule);
    EXPECT_EQ(KTO_PKCS11_Initialize(ctx_.get()), 0) << ctx_->nLastError;
    EXPECT_EQ(KTO_PKCS11_SetPin(ctx_.get(), "1234"), 0);
    EXPECT_EQ(KTO_PKCS11_Login(ctx_.get(), nullptr, nullptr), 0) << ctx_->nLastError;
    return *ctx_;
  }

  static std::set<std::string> Ids(KTO_BIN_LIST* certs, KTO_BIN_LIST* ids) {
    std::set<std::string> out;
    EXPECT_EQ(KTO_BIN_LIST_Count(certs), KTO_BIN_LIST_Count(ids));
    for (int i = 0; i < KTO_BIN_LIST_Count(ids); ++i) {
      KTO_BIN* id = KTO_BIN_LIST_Get(ids, i);
      char hex[8];
      snprintf(hex, sizeof hex, "%02x", id->length ? id->data[0] : 0);
      out.insert(hex);
      EXPECT_GT(KTO_BIN_LIST_Get(certs, i)->length, 100u);
    }
    KTO_BIN_LIST_Free(certs);
    KTO_BIN_LIST_Free(ids);
    return out;
  }

  std::set<std::string> CertIds(int usage) {
    KTO_BIN_LIST *certs = nullptr, *ids = nullptr;
    EXPECT_EQ(KTO_PKCS11_GetCertList(ctx_.get(), usage, &certs, &ids), 0) << ctx_->nLastError;
    return Ids(certs, ids);
  }

  CK_OBJECT_HANDLE Key(bool priv, const std::string& id) {
    CK_OBJECT_HANDLE h = 0;
    int rc = priv ? KTO_PKCS11_GetPrivKeyHandle(ctx_.get(), U(id), int(id.size()), 0, &h)
                  : KTO_PKCS11_GetPubKeyHandle(ctx_.get(), U(id), int(id.size()), 0, &h);
    return rc == 0 ? h : 0;
  }

  TempDir work_;
  ScratchMachine machine_;
  std::unique_ptr<KTO_PKCS11_CTX> ctx_;
};

TEST_F(Pkcs11SoftHsm, ListsCertificatesByUsage) {
  OpenAndLogin();
  using Set = std::set<std::string>;
  EXPECT_EQ(CertIds(1), (Set{"01", "03", "04"}));
  EXPECT_EQ(CertIds(2), (Set{"02", "03"}));
  EXPECT_EQ(CertIds(0), (Set{"01", "02", "03", "04"}));
}

TEST_F(Pkcs11SoftHsm, ListsAcceptableCertificatesThroughTheFilter) {
  OpenAndLogin();
  KTO_BIN_LIST *certs = nullptr, *ids = nullptr;
  ASSERT_EQ(KTO_PKCS11_GetAcceptableCertList(ctx_.get(), 1, nullptr, "testca:1.2.3.4", 0, &certs, &ids), 0);
  EXPECT_EQ(Ids(certs, ids), (std::set<std::string>{"01", "02"}));

  // Mode 0: the other CA's Name, as DER, from its certificate.
  std::string other = ReadFile(g_pki->Path("o.der"));
  KTO_BIN in{uint32_t(other.size()), reinterpret_cast<unsigned char*>(other.data())};
  void* pdu = nullptr;
  ASSERT_EQ(KTO_ASN_DecodePDU(&pdu, &in, KTO_PDU_CERTIFICATE), 0);
  KTO_Name* issuer = static_cast<KTO_Certificate*>(pdu)->issuer;
  KTO_PKCS11_ISSUER_NODE node{nullptr, issuer->der.length, issuer->der.data};
  certs = ids = nullptr;
  EXPECT_EQ(KTO_PKCS11_GetAcceptableCertList(ctx_.get(), 0, &node, "", 1, &certs, &ids), 0);
  KTO_ASN_FreePDU(pdu, KTO_PDU_CERTIFICATE);
  EXPECT_EQ(Ids(certs, ids), (std::set<std::string>{"04"}));
}

TEST_F(Pkcs11SoftHsm, WrongPinIsTheModulesCode) {
  auto ctx = p11test::ContextFor(kModule);
  ASSERT_EQ(KTO_PKCS11_Initialize(ctx.get()), 0) << ctx->nLastError;
  ASSERT_EQ(KTO_PKCS11_SetPin(ctx.get(), "9999"), 0);
  EXPECT_EQ(KTO_PKCS11_Login(ctx.get(), nullptr, nullptr), -1);
  EXPECT_EQ(ctx->nLastError, int(CKR_PIN_INCORRECT));
  KTO_PKCS11_Finalize(ctx.get());
}

TEST_F(Pkcs11SoftHsm, OurSignatureVerifiesWithOpenssl) {
  OpenAndLogin();
  const std::string msg = "message to sign";
  std::string di = Sha256DigestInfo(msg);
  ctx_->hPrivKey = Key(true, "\x01");
  ASSERT_NE(ctx_->hPrivKey, 0u);
  unsigned char* sig = nullptr;
  int len = 0;
  ASSERT_EQ(KTO_PKCS11_SignData(ctx_.get(), 0, U(di), int(di.size()), &sig, &len, 1, nullptr), 0) << ctx_->nLastError;
  ASSERT_EQ(len, 256);
  WriteFile(work_.path() / "msg", msg);
  WriteFile(work_.path() / "sig", S(sig, len));
  KTO_PKCS11_Free(sig);
  EXPECT_EQ(Peer({"openssl", "dgst", "-sha256", "-verify", g_pki->Path("s.pub"), "-signature",
                 (work_.path() / "sig").string(), (work_.path() / "msg").string()}),
            0);
}

TEST_F(Pkcs11SoftHsm, PeerSignatureVerifiesWithOurs) {
  OpenAndLogin();
  const std::string msg = "signed by the peer";
  WriteFile(work_.path() / "msg", msg);
  ASSERT_EQ(Peer(Tool({"--sign", "--id", "01", "--mechanism", "SHA256-RSA-PKCS", "--input-file",
                      (work_.path() / "msg").string(), "--output-file", (work_.path() / "sig").string()})),
            0);
  std::string sig = ReadFile(work_.path() / "sig"), di = Sha256DigestInfo(msg);
  CK_OBJECT_HANDLE pub = Key(false, "\x01");
  ASSERT_NE(pub, 0u);
  EXPECT_EQ(KTO_PKCS11_VerifyData(ctx_.get(), pub, U(di), int(di.size()), U(sig), int(sig.size()), 1), 0)
      << ctx_->nLastError;
  sig[10] ^= 0x40;
  EXPECT_EQ(KTO_PKCS11_VerifyData(ctx_.get(), pub, U(di), int(di.size()), U(sig), int(sig.size()), 1), -1);
  EXPECT_EQ(ctx_->nLastError, int(CKR_SIGNATURE_INVALID));
}

TEST_F(Pkcs11SoftHsm, EncryptionWithA2048BitKeyOpensWithOpenssl) {
  OpenAndLogin();
  const std::string plain = "session key bytes";
  unsigned char* out = nullptr;
  int len = 0;
  ASSERT_EQ(KTO_PKCS11_EncryptWithPublicKey(ctx_.get(), 0, U(std::string("\x02")), 1, 0, U(plain), int(plain.size()),
                                            &out, &len),
            0)
      << ctx_->nLastError;
  ASSERT_EQ(len, 256);
  WriteFile(work_.path() / "enc", S(out, len));
  KTO_PKCS11_Free(out);
  std::string opened;
  ASSERT_EQ(Peer({"openssl", "pkeyutl", "-decrypt", "-inkey", g_pki->Path("k.key"), "-in",
                 (work_.path() / "enc").string(), "-out", (work_.path() / "dec").string()}),
            0);
  EXPECT_EQ(ReadFile(work_.path() / "dec"), plain);
}

TEST_F(Pkcs11SoftHsm, PeerEncryptionDecryptsOnTheToken) {
  OpenAndLogin();
  const std::string plain = "from the peer";
  WriteFile(work_.path() / "plain", plain);
  ASSERT_EQ(Peer({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", g_pki->Path("k.pub"), "-in",
                 (work_.path() / "plain").string(), "-out", (work_.path() / "enc").string()}),
            0);
  std::string enc = ReadFile(work_.path() / "enc");
  unsigned char* out = nullptr;
  int len = 0;
  ASSERT_EQ(KTO_PKCS11_DecryptWithPrivateKey(ctx_.get(), 0, U(std::string("\x02")), 1, 0, U(enc), int(enc.size()),
                                             &out, &len),
            0)
      << ctx_->nLastError;
  EXPECT_EQ(S(out, len), plain);
  KTO_PKCS11_Free(out);
}

TEST_F(Pkcs11SoftHsm, GeneratedKeyPairsReadBackWithThePeer) {
  OpenAndLogin();
  CK_OBJECT_HANDLE pub1 = 0, priv1 = 0, pub2 = 0, priv2 = 0;
  unsigned char* id1 = nullptr;
  int id1Len = 0;
  ASSERT_EQ(KTO_PKCS11_GenKeyPair(ctx_.get(), 1, 1, 2048, nullptr, 0, &pub1, &priv1, &id1, &id1Len), 0)
      << ctx_->nLastError;
  ASSERT_EQ(id1Len, 20);
  std::string id1Text = S(id1, id1Len);
  KTO_PKCS11_Free(id1);
  EXPECT_EQ(id1Text.find_first_not_of("0123456789abcdef"), std::string::npos) << id1Text;
  unsigned char* km = nullptr;
  int kmLen = 0;
  ASSERT_EQ(KTO_PKCS11_GenKeyPair(ctx_.get(), 1, 2, 2048, nullptr, 0, &pub2, &priv2, &km, &kmLen), 0);
  std::string kmText = S(km, kmLen);
  KTO_PKCS11_Free(km);

  unsigned char *mod = nullptr, *exp = nullptr;
  int modLen = 0, expLen = 0, bits = 0;
  ASSERT_EQ(KTO_PKCS11_ExportPubKey(ctx_.get(), 0, pub1, &mod, &modLen, &exp, &expLen, &bits, nullptr, nullptr), 0);
  EXPECT_EQ(modLen, 256);
  EXPECT_EQ(bits, 2048);
  EXPECT_EQ(S(exp, expLen), std::string("\x01\x00\x01", 3));
  KTO_PKCS11_Free(mod);
  KTO_PKCS11_Free(exp);
  KTO_PKCS11_Finalize(ctx_.get());

  std::string listing;
  ASSERT_EQ(Peer(Tool({"--list-objects", "--type", "pubkey"}), &listing), 0);
  std::string privs;
  ASSERT_EQ(Peer(Tool({"--list-objects", "--type", "privkey"}), &privs), 0);
  listing += privs;
  // Each object: its label, the ID as hex of the ASCII identifier, and its usage.
  auto hexOf = [](const std::string& s) {
    std::string h;
    for (unsigned char c : s) {
      char b[3];
      snprintf(b, sizeof b, "%02x", c);
      h += b;
    }
    return h;
  };
  auto block = [&](const std::string& kind, const std::string& id) {
    size_t at = listing.find("ID:         " + hexOf(id));
    while (at != std::string::npos) {
      size_t start = listing.rfind("Object;", at);
      if (start != std::string::npos && listing.compare(listing.rfind('\n', start) + 1, kind.size(), kind) == 0) {
        size_t end = listing.find("Object;", at);
        return listing.substr(start, end == std::string::npos ? std::string::npos : end - start);
      }
      at = listing.find("ID:         " + hexOf(id), at + 1);
    }
    return std::string();
  };
  std::string p1 = block("Public Key", id1Text), k1 = block("Private Key", id1Text), p2 = block("Public Key", kmText),
              k2 = block("Private Key", kmText);
  for (const std::string* b : {&p1, &k1, &p2, &k2}) EXPECT_NE(b->find("label:      Brenmoor GenKey"), std::string::npos) << *b;
  EXPECT_NE(p1.find("Usage:      verify\n"), std::string::npos) << p1;
  EXPECT_NE(k1.find("Usage:      sign\n"), std::string::npos) << k1;
  EXPECT_NE(p2.find("Usage:      encrypt, wrap\n"), std::string::npos) << p2;
  EXPECT_NE(k2.find("Usage:      decrypt, unwrap\n"), std::string::npos) << k2;
}

TEST_F(Pkcs11SoftHsm, RandomObjectsAndRandomNumbers) {
  OpenAndLogin();
  const std::string id("\x01\xab", 2), value = "vid random";
  ASSERT_EQ(KTO_PKCS11_PutRandom(ctx_.get(), U(id), 2, U(value), int(value.size())), 0) << ctx_->nLastError;
  unsigned char* out = nullptr;
  int len = 0;
  ASSERT_EQ(KTO_PKCS11_GetRandom(ctx_.get(), U(id), 2, &out, &len), 0);
  EXPECT_EQ(S(out, len), value);
  KTO_PKCS11_Free(out);
  std::string listing;
  ASSERT_EQ(Peer(Tool({"--list-objects", "--type", "data"}), &listing), 0);
  EXPECT_NE(listing.find("R4VID=01ab"), std::string::npos) << listing;
  EXPECT_NE(listing.find("Brenmoor PKI Application"), std::string::npos) << listing;
  ASSERT_EQ(KTO_PKCS11_DelRandom(ctx_.get(), U(id), 2), 0);
  EXPECT_EQ(KTO_PKCS11_GetRandom(ctx_.get(), U(id), 2, &out, &len), -1);
  EXPECT_EQ(ctx_->nLastError, 1101);

  unsigned char* rnd = nullptr;
  ASSERT_EQ(KTO_PKCS11_GenRandom(ctx_.get(), &rnd, 32), 0);
  EXPECT_NE(std::string(reinterpret_cast<char*>(rnd), 32), std::string(32, '\0'));
  KTO_PKCS11_Free(rnd);
}

TEST_F(Pkcs11SoftHsm, DeletesFollowTheSubjectRule) {
  OpenAndLogin();
  // Give the signing keys the subject of their certificate.
  CK_FUNCTION_LIST* f = ctx_->pFunctionList;
  std::string der = ReadFile(g_pki->Path("s.der"));
  auto info = std::make_unique<KTO_CERT_INFO>();
  ASSERT_EQ(KTO_ExtractCertInfo(0, nullptr, U(der), int(der.size()), 1, info.get()), 0);
  KTO_BIN in{uint32_t(der.size()), reinterpret_cast<unsigned char*>(der.data())};
  void* pdu = nullptr;
  ASSERT_EQ(KTO_ASN_DecodePDU(&pdu, &in, KTO_PDU_CERTIFICATE), 0);
  KTO_Name* subject = static_cast<KTO_Certificate*>(pdu)->subject;
  for (bool priv : {true, false}) {
    CK_ATTRIBUTE a{CKA_SUBJECT, subject->der.data, subject->der.length};
    ASSERT_EQ(f->C_SetAttributeValue(ctx_->hSession, Key(priv, "\x01"), &a, 1), CKR_OK);
  }
  KTO_ASN_FreePDU(pdu, KTO_PDU_CERTIFICATE);

  EXPECT_EQ(KTO_PKCS11_DeleteKey(ctx_.get(), 0, U(std::string("\x01")), 1, "cn=Somebody Else,o=Test,c=KR"), 0);
  EXPECT_NE(Key(true, "\x01"), 0u);
  EXPECT_NE(Key(false, "\x01"), 0u);
  EXPECT_EQ(KTO_PKCS11_DeleteKey(ctx_.get(), 0, U(std::string("\x01")), 1, info->subjectDN), 0);
  EXPECT_EQ(Key(true, "\x01"), 0u);
  EXPECT_EQ(Key(false, "\x01"), 0u);

  ASSERT_EQ(KTO_PKCS11_PutRandom(ctx_.get(), U(std::string("\x01")), 1, U(std::string("r")), 1), 0);
  ASSERT_EQ(KTO_PKCS11_DeleteCertKey(ctx_.get(), 0, U(std::string("\x01")), 1, U(std::string("\x02")), 1), 0);
  EXPECT_EQ(CertIds(0), (std::set<std::string>{"03", "04"}));
  EXPECT_EQ(Key(true, "\x02"), 0u);
  unsigned char* out = nullptr;
  int len = 0;
  EXPECT_EQ(KTO_PKCS11_GetRandom(ctx_.get(), U(std::string("\x01")), 1, &out, &len), -1);
  EXPECT_EQ(ctx_->nLastError, 1101);
}

TEST_F(Pkcs11SoftHsm, SerialOfTheToken) {
  auto ctx = p11test::ContextFor(kModule);
  unsigned char* serial = nullptr;
  int len = 0;
  ASSERT_EQ(KTO_PKCS11_GetSerial(ctx.get(), &serial, &len), 0) << ctx->nLastError;
  ASSERT_EQ(len, 8);
  std::string s = S(serial, len);
  KTO_PKCS11_Free(serial);
  std::string slots;
  ASSERT_EQ(Peer({"pkcs11-tool", "--module", kSoftHsm, "--list-token-slots"}, &slots), 0);
  EXPECT_NE(slots.find("serial num         : " + s), std::string::npos) << s << "\n" << slots;
  ASSERT_EQ(KTO_PKCS11_Initialize(ctx.get()), 0) << ctx->nLastError;
  KTO_PKCS11_Finalize(ctx.get());
}

}  // namespace
