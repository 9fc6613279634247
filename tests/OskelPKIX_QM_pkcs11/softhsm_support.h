// The SoftHSM2 token of the PKCS#11 suites: a PKI made once per run with
// openssl, a token template with its objects, and a fixture that
// copies the template for every test and names the token in npki_pkcs11.cnf.
#pragma once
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

#include "fixture_cache.h"
#include "machine_fixture.h"
#include "p11_test_support.h"

namespace {

namespace fs = std::filesystem;
using nimbra::test::RunProgram;
using nimbra::test::ScratchMachine;
using nimbra::test::TempDir;

constexpr char kSoftHsm[] = "/usr/lib/softhsm/libsofthsm2.so";
// The path the configuration and the context name. LinkModule puts a link to kSoftHsm in its
// folder, while pkcs11-tool loads kSoftHsm directly.
constexpr char kModule[] = "C:\\Program Files\\SoftHSM\\softhsm2.dll";
constexpr char kLabel[] = "nimbra";

// The helpers marked maybe_unused are compiled into each suite that includes this header, and not
// every suite calls them.
[[maybe_unused]] std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// The temporary stream is closed at the end of the statement, so a program started next reads the
// complete file.
void WriteFile(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

int Peer(const std::vector<std::string>& args, std::string* out = nullptr) { return RunProgram(args, out); }

// Puts the module, token and user login in front of the caller's options. The PIN here has to be
// the one given to softhsm2-util in Make.
std::vector<std::string> Tool(std::vector<std::string> more) {
  std::vector<std::string> a{"pkcs11-tool", "--module", kSoftHsm, "--token-label", kLabel, "--login", "--pin", "1234"};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// Writes a configuration for the token store under dir and makes it the current one. The tokens
// folder itself is not created here: Make creates it for the template, and SetUp copies it.
void WriteConf(const fs::path& dir) {
  WriteFile(dir / "softhsm2.conf", "directories.tokendir = " + (dir / "tokens").string() +
                                       "\nobjectstore.backend = file\nlog.level = ERROR\nslots.removable = false\n");
  // Child programs inherit the variable and the module loaded into the test reads it, so it must
  // be set before either opens the token. The 1 replaces an earlier value, which moves the process
  // from the template to a test's copy.
  setenv("SOFTHSM2_CONF", (dir / "softhsm2.conf").c_str(), 1);
}

// The PKI and a token template: CA TestCA with a signing pair
// (id 01), a key-management pair (id 02), a certificate without key usage
// (id 03, no key) and one of another CA (id 04, no key).
struct Pki {
  TempDir own;
  fs::path dir;
  bool ok = false;
  std::string Path(const std::string& name) const { return (dir / name).string(); }

  // Makes a key and a request, has the named CA sign it, then writes the DER and public key forms
  // the token import needs. The CA's .crt and .key must already exist. The first program that
  // fails ends it with false.
  bool Issue(const std::string& name, const std::string& subject, const std::string& ca, const std::string& ext) {
    if (Peer({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", Path(name + ".key"), "-subj",
             subject, "-out", Path(name + ".csr")}) != 0)
      return false;
    std::vector<std::string> a{"openssl", "x509", "-req", "-in", Path(name + ".csr"), "-CA", Path(ca + ".crt"),
                               "-CAkey", Path(ca + ".key"), "-CAcreateserial", "-days", "365", "-out",
                               Path(name + ".crt")};
    // With an empty ext no extensions are asked for, which is how "p" gets a certificate without
    // key usage.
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
    // "s" and "k" share one subject and CA and differ in key usage. Tests that replace a signing
    // certificate rely on this: the pair 01 goes while 02 stays.
    if (!Issue("s", "/CN=Signer/O=Test/C=KR", "ca",
               "keyUsage=critical,digitalSignature,nonRepudiation\ncertificatePolicies=1.2.3.4\n") ||
        !Issue("k", "/CN=Signer/O=Test/C=KR", "ca", "keyUsage=critical,keyEncipherment\ncertificatePolicies=1.2.3.4\n") ||
        !Issue("p", "/CN=Plain/O=Test/C=KR", "ca", "") ||
        !Issue("o", "/CN=Outsider/O=Test/C=KR", "other", "keyUsage=critical,digitalSignature\n"))
      return false;
    fs::create_directories(dir / "token" / "tokens");
    // Must come before softhsm2-util and pkcs11-tool run, as both find the token store through
    // this configuration.
    WriteConf(dir / "token");
    if (Peer({"softhsm2-util", "--init-token", "--free", "--label", kLabel, "--so-pin", "5678", "--pin", "1234"}) != 0)
      return false;
    // The ids are hexadecimal for pkcs11-tool: "01" is stored as the single byte 0x01. The table
    // gives eight objects, three each for 01 and 02 and a lone certificate each for 03 and 04.
    struct Obj {
      const char *file, *type, *id;
    } objs[] = {{"s.der", "cert", "01"},    {"s.key", "privkey", "01"}, {"s.pub.der", "pubkey", "01"},
                {"k.der", "cert", "02"},    {"k.key", "privkey", "02"}, {"k.pub.der", "pubkey", "02"},
                {"p.der", "cert", "03"},    {"o.der", "cert", "04"}};
    for (const Obj& o : objs)
      if (Peer(Tool({"--write-object", Path(o.file), "--type", o.type, "--id", o.id, "--label", "imported"})) != 0)
        return false;
    return true;
  }

  // Made once per run (fixture_cache.h); each program works on its own copy.
  static Pki* Get() {
    auto* p = new Pki();
    p->dir = p->own.path();
    // dir has to be set before this call, because Make builds its paths from it. A failure is only
    // recorded in ok; SetUp turns it into a failed test.
    p->ok = nimbra::test::MadeOnce("softhsm-pki", p->dir, [p] { return p->Make(); });
    return p;
  }
};

Pki* g_pki = nullptr;

// Returns the 19 prefix bytes followed by the 32-byte SHA-256 hash of data, 51 bytes in all. The
// prefix is added with its size because it contains zero bytes, which would cut it short as a C
// string.
[[maybe_unused]] std::string Sha256DigestInfo(const std::string& data) {
  static const unsigned char kPrefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                          0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(kPrefix), sizeof kPrefix) +
         std::string(reinterpret_cast<char*>(md), n);
}

// The pointer is into s itself, so it is valid only while that string lives unchanged; callers
// pass the length separately.
const unsigned char* U(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }
[[maybe_unused]] std::string S(const unsigned char* p, int n) { return std::string(reinterpret_cast<const char*>(p), n); }

class Pkcs11SoftHsm : public ::testing::Test {
 protected:
  // Runs once per test class, whereas a fixture object lives for one test; hence the global
  // pointer.
  static void SetUpTestSuite() {
    g_pki = Pki::Get();
  }
  static void TearDownTestSuite() {
    delete g_pki;
    g_pki = nullptr;
    unsetenv("SOFTHSM2_CONF");
  }

  void SetUp() override {
    // A failed assertion in SetUp keeps the test body from running.
    ASSERT_TRUE(g_pki && g_pki->ok) << "PKI or token set-up failed";
    // A fresh copy of the token for every test.
    fs::copy(g_pki->dir / "token" / "tokens", work_.path() / "tokens", fs::copy_options::recursive);
    // From here on the copy is the current token, so nothing a test writes or deletes reaches the
    // template.
    WriteConf(work_.path());
    p11test::LinkModule(machine_, "C:\\Program Files\\SoftHSM", "softhsm2", kSoftHsm);
    // "Other" is listed first and has no module behind it, so code that just takes the first
    // provider does not get the working one.
    p11test::WriteConfig(machine_, "Other SoftHSM",
                         {{"SoftHSM", "Soft token", kModule, ""}, {"Other", "Not installed", "C:\\nothing.dll", ""}});
  }
  void TearDown() override {
    // A test that never called OpenAndLogin has no context to finalize.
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
    // The list is freed before the context is used, so the check that follows reads the context's
    // own copy of the name. It also fails if no section was called SoftHSM, since szName is then
    // still empty.
    KTO_PKCS11_FreeProvider(list);
    EXPECT_STREQ(ctx_->szName, kModule);
    EXPECT_EQ(KTO_PKCS11_Initialize(ctx_.get()), 0) << ctx_->nLastError;
    EXPECT_EQ(KTO_PKCS11_SetPin(ctx_.get(), "1234"), 0);
    // No callback is needed to ask for a PIN, as it was set just before.
    EXPECT_EQ(KTO_PKCS11_Login(ctx_.get(), nullptr, nullptr), 0) << ctx_->nLastError;
    return *ctx_;
  }

  // Reduces each identifier to its first byte in hex, so 0x01 becomes "01" and an empty one "00".
  // Equal results fall together in the set. Both lists are freed here and must not be used by the
  // caller afterwards.
  static std::set<std::string> Ids(KTO_BIN_LIST* certs, KTO_BIN_LIST* ids) {
    std::set<std::string> out;
    // The lists run in parallel: entry i of ids belongs to entry i of certs.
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
    // 0 stands for "not found"; PKCS #11 reserves it as the invalid handle, so it cannot be
    // mistaken for a key.
    return rc == 0 ? h : 0;
  }

  // Members are destroyed in reverse order, so the context goes before the machine and the token
  // folder it was working with.
  TempDir work_;
  ScratchMachine machine_;
  std::unique_ptr<KTO_PKCS11_CTX> ctx_;
};

}  // namespace
