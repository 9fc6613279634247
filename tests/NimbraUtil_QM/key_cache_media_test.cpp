// Caching a dialog's choice and restoring it: the late-bound fetches answered
// by the dialogs double with records made here, keys made by the openssl CLI
// (PKCS #8, SEED-CBC) and given a random value by the toolkit.
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <SelectUserCertState.h>
#include <plat/fs.h>
#include <gtest/gtest.h>
#include <tarvok/bin.h>
#include <tarvok/pkcs8.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "test_pki.h"
#include "util_fixture.h"
#include "key_cache/key_cache.h"

namespace {

using namespace util::kcache;
using Bytes = std::vector<uint8_t>;

// Success means exit status 0; the tool's output is not looked at.
bool RunCli(const std::vector<std::string>& args) {
  nimbra::test::ChildOptions o;
  o.args = args;
  nimbra::test::ChildProcess p(o);
  return p.Wait() == 0;
}

// The result borrows the string's bytes without copying them. The string must outlive it and stay
// unchanged, and the toolkit must neither free nor write through it; the const_cast is there
// because the field is not const.
KTO_BIN Bin(const std::string& s) {
  KTO_BIN b{};
  b.data = reinterpret_cast<unsigned char*>(const_cast<char*>(s.data()));
  b.length = static_cast<uint32_t>(s.size());
  return b;
}

// An encrypted key re-encoded by the toolkit with a random value (empty: none).
Bytes WithRandom(const Bytes& encrypted, const std::string& password, const Bytes& random) {
  tarvok::OwnedBin in(encrypted);
  KTO_BIN pw = Bin(password);
  KTO_ENC_PRIVKEY_INFO info{};
  EXPECT_EQ(KTO_PKCS8_DecodeEncPrivKeyInfo(&info, in.get(), &pw), 0);
  if (!random.empty()) {
    // A key made by the openssl CLI has no random value, so the decoded record has no holder for
    // one and it must be created before it is set.
    if (!info.vidRandom) info.vidRandom = KTO_BIN_New();
    KTO_BIN_Set(info.vidRandom, random.data(), uint32_t(random.size()));
  }
  tarvok::OwnedBin out;
  EXPECT_EQ(KTO_PKCS8_EncodeEncPrivKeyInfo(out.get(), &info, &pw), 0);
  KTO_PKCS8_ResetEncPrivKeyInfo(&info);
  return Bytes(out.view().begin(), out.view().end());
}

Bytes RandomOf(const Bytes& encrypted, const std::string& password) {
  tarvok::OwnedBin in(encrypted);
  KTO_BIN pw = Bin(password);
  KTO_ENC_PRIVKEY_INFO info{};
  // A key that does not decode gives the single byte EE, so an empty result can mean one thing:
  // the key was decoded and holds no random value.
  if (KTO_PKCS8_DecodeEncPrivKeyInfo(&info, in.get(), &pw) != 0) return {0xEE};
  Bytes r;
  if (info.vidRandom && info.vidRandom->data) r.assign(info.vidRandom->data, info.vidRandom->data + info.vidRandom->length);
  KTO_PKCS8_ResetEncPrivKeyInfo(&info);
  return r;
}

// Each case sets the location in state, offers a record for the next fetch and calls SetCacheInfo
// or CacheCertKey; Files and CachedBytes then read back what was stored under kAddr. The fixture
// makes two certificates with keys, a signing one and a key-management one, and the key files are
// compared in their encrypted form.
class CachedChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cache seed is held by the process, so it is dropped before and after each case;
    // otherwise a case could read files with a seed left by another.
    clearCacheKey(nullptr);
    m.PlaceDialogs();
    auto dir = tmp.path();
    ca = std::make_unique<nimbra::test::TestCa>(dir / "ca", "/C=KR/O=TestOrg/CN=Media CA");
    ASSERT_TRUE(ca->ok()) << ca->error();
    user = ca->Issue("/C=KR/O=TestOrg/OU=people/CN=media user");
    km = ca->Issue("/C=KR/O=TestOrg/OU=people/CN=media user km");
    ASSERT_FALSE(user.der.empty());
    for (auto* c : {&user, &km}) {
      std::string base = c->key_pem.string();
      // SEED is in OpenSSL's legacy provider. Naming one provider stops the default one from
      // loading by itself, so both have to be named.
      ASSERT_TRUE(RunCli({"openssl", "pkcs8", "-topk8", "-v2", "seed-cbc", "-provider", "legacy", "-provider", "default", "-in", base, "-passout", "pass:" + kPassword,
                       "-outform", "DER", "-out", base + ".p8"}));
      // The same key as unencrypted traditional RSA DER is the form the restored keys are compared
      // with.
      ASSERT_TRUE(RunCli({"openssl", "rsa", "-in", base, "-outform", "DER", "-traditional", "-out", base + ".rsa"}));
    }
    plainKey = nimbra::test::ReadBytes(user.key_pem.string() + ".rsa");
    kmPlainKey = nimbra::test::ReadBytes(km.key_pem.string() + ".rsa");
    random = Bytes(20);
    // The twenty bytes run from A0 to B3 and are all different, so a shifted or reordered value
    // would not compare equal.
    for (size_t i = 0; i < random.size(); ++i) random[i] = uint8_t(0xA0 + i);
    key = WithRandom(nimbra::test::ReadBytes(user.key_pem.string() + ".p8"), kPassword, random);
    // The key-management key gets no random value, so the one given back on restoring can come
    // from the signing key alone.
    kmKey = nimbra::test::ReadBytes(km.key_pem.string() + ".p8");
    ASSERT_TRUE(CertDNs(user.der.data(), int(user.der.size()), subject, issuer));
    state = std::make_unique<SelectUserCertState>();
    // The state is cleared as raw memory, so whatever a case does not set is zero or null.
    std::memset(state.get(), 0, sizeof *state);
    ASSERT_EQ(ZRQV_InitCertKeyDerData(&chosen), 0);
    // The choice carries the certificate and the password but no key. For the file media the key
    // has to come from the fetch.
    std::memcpy(chosen->pCert, user.der.data(), user.der.size());
    chosen->nCertLen = int(user.der.size());
    std::strcpy(chosen->szPassword, kPassword.c_str());
    state->ppCertKeyDerData = &chosen;
    state->xaddr = kAddr;
    state->cacheKeyOut = seed;
    state->opOption = SECOPT_SIGN_CACHE_CERT;
  }
  void TearDown() override {
    ZRQV_FreeCertKeyDerData(chosen);
    // An offer that no fetch took would still be in the environment and would answer a fetch of
    // the next case.
    unsetenv("NIMBRA_FAKE_RECORD");
    clearCacheKey(nullptr);
  }
  // The fetch's next answer: a record holding these bytes.
  void Offer(const Bytes& signKey, bool withKm) {
    // The double runs in this process, so the record is handed over as a pointer printed into an
    // environment variable. Taking it clears the variable and ends the record's life, so one offer
    // serves one fetch and must be made anew before the next.
    CertKeyDerData* r = nullptr;
    ASSERT_EQ(ZRQV_InitCertKeyDerData(&r), 0);
    std::memcpy(r->pCert, user.der.data(), user.der.size());
    r->nCertLen = int(user.der.size());
    std::memcpy(r->pKey, signKey.data(), signKey.size());
    r->nKeyLen = int(signKey.size());
    std::strcpy(r->szSubjectDN, subject.c_str());
    std::strcpy(r->szIssuerDN, issuer.c_str());
    if (withKm) {
      std::memcpy(r->pKmCert, km.der.data(), km.der.size());
      r->nKmCertLen = int(km.der.size());
      std::memcpy(r->pKmKey, kmKey.data(), kmKey.size());
      r->nKmKeyLen = int(kmKey.size());
    }
    char text[32];
    std::snprintf(text, sizeof text, "%p", static_cast<void*>(r));
    setenv("NIMBRA_FAKE_RECORD", text, 1);
  }
  bool Cached(const char* name) {
    tarvok::OwnedBin b;
    return loadCacheDataPID(kAddr, name, b.get(), 1) == 0;
  }
  // One digit per file, 1 when it can be loaded: signing certificate, signing key, key-management
  // certificate, key-management key, record. So 11001 is a signing pair with its record and no
  // key-management pair.
  std::string Files() {
    std::string s;
    for (const char* f : {kCertFile, kKeyFile, kKmCertFile, kKmKeyFile, kSecInfoFile}) s += Cached(f) ? "1" : "0";
    return s;
  }
  // A file that cannot be loaded gives an empty result, which differs from any real key or
  // certificate it is compared with.
  Bytes CachedBytes(const char* name) {
    tarvok::OwnedBin b;
    if (loadCacheDataPID(kAddr, name, b.get(), 1) != 0) return {};
    return Bytes(b.view().begin(), b.view().end());
  }
  static Bytes Of(const unsigned char* p, int len) { return Bytes(p, p + len); }

  static inline const std::string kPassword = "media-pass1";
  static constexpr const char* kAddr = "bank.example:443";
  utiltest::OnMachine m;
  nimbra::test::TempDir tmp;
  std::unique_ptr<nimbra::test::TestCa> ca;
  nimbra::test::IssuedCert user, km;
  Bytes plainKey, kmPlainKey, key, kmKey, random;
  std::string subject, issuer;
  std::unique_ptr<SelectUserCertState> state;
  CertKeyDerData* chosen = nullptr;
  char seed[1024] = {0};
};

TEST_F(CachedChoice, FileMediaWriteWhatTheChoiceHolds) {
  // The location picks the fetch function, the offered record decides on the two key-management
  // files, and saveSecInfo decides on the last digit. The second row has a pair and saveSecInfo 0,
  // which gives 11110.
  struct Case {
    int location;
    bool km;
    int saveSecInfo;
    const char* files;  // cc ck kc kk si
    const char* fetch;
  } cases[] = {
      {0, false, 1, "11001", "GetCertKeyDerData_HARD"},
      {0, true, 0, "11110", "GetCertKeyDerData_HARD"},
      {1, true, 1, "11111", "GetCertKeyDerData_FILE"},
      {7, false, 1, "11001", "GetCertKeyDerData_USBToken"},
      {9, false, 0, "11000", "GetCertKeyDerData_MobilePhone"},
  };
  for (const auto& c : cases) {
    // Files of the row before would otherwise show up as digits of this one.
    DeleteCacheFile("", 0);
    state->certLocation = c.location;
    Offer(key, c.km);
    EXPECT_EQ(SetCacheInfo(state.get(), subject.c_str(), issuer.c_str(), c.saveSecInfo), 0) << c.location;
    EXPECT_EQ(Files(), c.files) << c.location;
    // The key is stored as it was fetched, still encrypted under the password; it is decrypted
    // when the cache is read.
    EXPECT_EQ(CachedBytes(kKeyFile), key);
    EXPECT_NE(m.Calls().find(std::string(c.fetch) + " media user"), std::string::npos) << m.Calls();
    EXPECT_EQ(getenv("NIMBRA_FAKE_RECORD"), nullptr);  // the fetched record was taken (and freed)
  }
}

TEST_F(CachedChoice, RefusalsAndAFailedFetchWriteNothing) {
  // These locations are refused by both calls. Location 9 below is refused by CacheCertKey alone;
  // SetCacheInfo takes it in the case above.
  for (int location : {3, 4, 5, 11}) {
    state->certLocation = location;
    EXPECT_EQ(SetCacheInfo(state.get(), subject.c_str(), issuer.c_str(), 1), -1) << location;
    EXPECT_EQ(CacheCertKey(state.get(), subject.c_str(), issuer.c_str()), -1) << location;
  }
  state->certLocation = 9;
  EXPECT_EQ(CacheCertKey(state.get(), subject.c_str(), issuer.c_str()), -1);
  state->certLocation = 0;
  EXPECT_EQ(CacheCertKey(state.get(), nullptr, issuer.c_str()), -1);
  // The double's return value is scripted here, so the location is a good one and the fetch itself
  // fails.
  m.Script("NIMBRA_FAKE_GetCertKeyDerData_HARD", "-3");
  EXPECT_EQ(SetCacheInfo(state.get(), subject.c_str(), issuer.c_str(), 1), -1);
  state->xaddr = "";
  EXPECT_EQ(SetCacheInfo(state.get(), subject.c_str(), issuer.c_str(), 1), -1);
  EXPECT_EQ(Files(), "00000");
}

TEST_F(CachedChoice, LogOnCachesTheSigningPairOnly) {
  state->certLocation = 1;
  // The offered record does hold a key-management pair, so the zeros in 11000 show that
  // CacheCertKey leaves it out, as it does the record.
  Offer(key, true);
  ASSERT_EQ(CacheCertKey(state.get(), subject.c_str(), issuer.c_str()), 0);
  EXPECT_EQ(Files(), "11000");
}

TEST_F(CachedChoice, RestoresTheChoiceWithItsKeysAndRandom) {
  state->certLocation = 1;
  Offer(key, true);
  ASSERT_EQ(SetCacheInfo(state.get(), subject.c_str(), issuer.c_str(), 1), 0);
  int location = -1, code = 0;
  char text[1024] = "";
  CertKeyDerData* out = nullptr;
  // The caller passes an address and no password, DN or location. The password that opens the keys
  // has to come from the stored record.
  ASSERT_EQ(GetCacheInfo(kAddr, "", nullptr, &location, &out, &code, text), 0) << text;
  EXPECT_EQ(location, 1);
  EXPECT_EQ(Of(out->pCert, out->nCertLen), user.der);
  // What went in as encrypted PKCS #8 comes back as the bare RSA key, and the random value that
  // was inside it is returned apart in pRandom.
  EXPECT_EQ(Of(out->pKey, out->nKeyLen), plainKey);
  EXPECT_EQ(Of(out->pKmCert, out->nKmCertLen), km.der);
  EXPECT_EQ(Of(out->pKmKey, out->nKmKeyLen), kmPlainKey);
  EXPECT_EQ(Of(out->pRandom, out->nRandomLen), random);
  ZRQV_FreeCertKeyDerData(out);
}

TEST_F(CachedChoice, ReaderResults) {
  state->certLocation = 0;
  Bytes bare = nimbra::test::ReadBytes(user.key_pem.string() + ".p8");
  // The rows below rest on this: the key must decode and hold no random value, or the -5 would
  // prove nothing.
  ASSERT_TRUE(RandomOf(bare, kPassword).empty());
  Offer(bare, false);
  ASSERT_EQ(SetCacheInfo(state.get(), subject.c_str(), issuer.c_str(), 1), 0);
  int location = -1, code = 0;
  char text[1024] = "";
  CertKeyDerData* out = nullptr;
  // No random value: the sign dialogs still take the cache.
  ASSERT_EQ(GetCacheInfo(kAddr, "", nullptr, &location, &out, &code, text), 0);
  EXPECT_EQ(Of(out->pKey, out->nKeyLen), plainKey);
  ZRQV_FreeCertKeyDerData(out);

  // The first two rows differ in checkRandom alone: the same key without a random value is refused
  // with -5 when it is asked for and accepted when it is not. A wrong password gives -4, and
  // locations 3 and 8 are not served by this reader.
  struct Case {
    const char* password;
    int location;
    int checkRandom;
    int want;
  } cases[] = {
      {kPassword.c_str(), 0, 1, -5}, {kPassword.c_str(), 0, 0, 0}, {"wrong", 0, 0, -4},
      {kPassword.c_str(), 3, 0, -1}, {kPassword.c_str(), 8, 0, -1},
  };
  for (const auto& c : cases) {
    out = nullptr;
    code = 0;
    EXPECT_EQ(GetCertKeyFromCache(kAddr, &out, nullptr, nullptr, c.password, "", c.location, nullptr, nullptr,
                                  c.checkRandom, &code, text),
              c.want)
        << c.password << " " << c.location;
    if (c.want == -4) {
      EXPECT_NE(code, 0);
    }
    ZRQV_FreeCertKeyDerData(out);
  }
  out = nullptr;
  // Nothing was cached under this address, so the reader fails on opening the files, before the
  // password matters.
  EXPECT_EQ(GetCertKeyFromCache("other:1", &out, nullptr, nullptr, kPassword.c_str(), "", 0, nullptr, nullptr, 0,
                                &code, text),
            -1);
  EXPECT_EQ(code, ZRQV_ERR_FILE_OPEN);
  EXPECT_EQ(out, nullptr);
}

// A key file replaced alone, the signing key's or the key-management key's
// (the record's digest covers both), is refused before any password.
TEST_F(CachedChoice, AReplacedKeyFileIsRefusedBeforeAnyPassword) {
  struct Row {
    const char* name;
    int location;
    bool km;
    const char* file;
    // A reference to the fixture's key, used both to build the replacement and to put the right
    // bytes back.
    const Bytes& original;
  } rows[] = {{"signing key", 0, false, kKeyFile, key}, {"key-management key", 1, true, kKmKeyFile, kmKey}};
  int location = -1, code = 0;
  char text[1024] = "";
  CertKeyDerData* out = nullptr;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    state->certLocation = r.location;
    Offer(key, r.km);
    ASSERT_EQ(SetCacheInfo(state.get(), subject.c_str(), issuer.c_str(), 1), 0);
    // The replacement is a sound key: the same private key under the same password, with a random
    // value of twenty sevens. It would decrypt without complaint, so the digest in the record is
    // what has to catch it.
    Bytes other = WithRandom(r.original, kPassword, Bytes(20, 7));
    ASSERT_EQ(saveCacheDataPID(kAddr, r.file, other.data(), int(other.size()), 1), 0);
    location = -1;
    EXPECT_EQ(GetCacheInfo(kAddr, "", nullptr, &location, &out, &code, text), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(location, -1);
    // With the original bytes back the same read succeeds, which shows that the replaced file
    // alone caused the refusal.
    ASSERT_EQ(saveCacheDataPID(kAddr, r.file, r.original.data(), int(r.original.size()), 1), 0);
    ASSERT_EQ(GetCacheInfo(kAddr, "", nullptr, &location, &out, &code, text), 0) << text;
    ZRQV_FreeCertKeyDerData(out);
    out = nullptr;
  }
  clearCacheKey(nullptr);  // another process without the seed
  // The files are the ones that were just read with success, so the lost seed is the reason for
  // this failure.
  EXPECT_EQ(GetCacheInfo(kAddr, "", nullptr, &location, &out, &code, text), -1);
}

// A choice without a key-management pair leaves no earlier choice's pair behind.
TEST_F(CachedChoice, AChoiceWithoutAPairDropsTheEarlierPair) {
  state->certLocation = 1;
  Offer(key, true);
  ASSERT_EQ(SetCacheInfo(state.get(), subject.c_str(), issuer.c_str(), 1), 0);
  ASSERT_EQ(Files(), "11111");
  // Without this rule a reader would get the new signing pair together with the key-management
  // pair of the choice before it.
  Offer(key, false);
  ASSERT_EQ(SetCacheInfo(state.get(), subject.c_str(), issuer.c_str(), 1), 0);
  EXPECT_EQ(Files(), "11001");
}

// Keys and passwords stay their owner's: the cache folders are 0700, the files 0600.
TEST_F(CachedChoice, CacheFilesAreTheirOwnersAlone) {
  state->certLocation = 1;
  Offer(key, true);
  ASSERT_EQ(SetCacheInfo(state.get(), subject.c_str(), issuer.c_str(), 1), 0);
  ASSERT_EQ(SetCertLocation(kAddr, 1), 0);
  auto dir = SessionDir(kAddr, 1);
  ASSERT_TRUE(dir);
  const std::filesystem::path host = m.machine.Host(*dir);
  // The mask keeps all permission bits, and the comparisons are exact, so an extra bit fails the
  // case just as a missing one does.
  auto mode = [](const std::filesystem::path& p) {
    return std::filesystem::status(p).permissions() & std::filesystem::perms::mask;
  };
  using P = std::filesystem::perms;
  EXPECT_EQ(mode(host), P::owner_all);
  EXPECT_EQ(mode(host.parent_path()), P::owner_all);
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(host)) {
    ++files;
    EXPECT_EQ(mode(e.path()), P::owner_read | P::owner_write) << e.path();
  }
  // Five are the files that Files() looks for; the sixth is there once SetCertLocation has run.
  // The exact count also keeps the loop from passing on an empty folder.
  EXPECT_EQ(files, 6);
}

TEST_F(CachedChoice, PKCS11KeepsCertificateAndRecordOnly) {
  state->certLocation = 8;
  KTO_PKCS11_CTX ctx{};
  std::strcpy(ctx.szName, "Token");
  std::strcpy(ctx.szPin, "0000");
  state->pkcs11Ctx = &ctx;
  // saveSecInfo is 0 and the record is written all the same, unlike for the file media. No record
  // is offered either, so the certificate comes from the choice itself.
  ASSERT_EQ(SetCacheInfo(state.get(), subject.c_str(), issuer.c_str(), 0), 0);
  EXPECT_EQ(Files(), "10001");
  EXPECT_EQ(m.Calls().find("GetCertKeyDerData"), std::string::npos);  // no fetch
}

// The token behind location 8 is SoftHSM2: the record names the provider and
// the PIN, and the reader gives back the certificate and key id it finds there.
TEST_F(CachedChoice, PKCS11ReaderFindsTheCertificateOnTheToken) {
  const char* kModule = "C:\\Program Files\\SoftHSM\\softhsm2.dll";
  auto dir = tmp.path() / "hsm";
  // The token folder and the configuration must be in place before a tool or the module starts,
  // since SoftHSM finds its store through this variable. The temporary stream closes at the end of
  // its statement, so the file is complete by then.
  std::filesystem::create_directories(dir / "tokens");
  std::ofstream(dir / "softhsm2.conf") << "directories.tokendir = " << (dir / "tokens").string()
                                       << "\nobjectstore.backend = file\nlog.level = ERROR\n";
  setenv("SOFTHSM2_CONF", (dir / "softhsm2.conf").c_str(), 1);
  const std::string so = "/usr/lib/softhsm/libsofthsm2.so";
  ASSERT_TRUE(RunCli({"softhsm2-util", "--init-token", "--free", "--label", "kcache", "--so-pin", "5678", "--pin",
                      "1234"}));
  std::string der = (tmp.path() / "user.der").string();
  std::ofstream(der, std::ios::binary).write(reinterpret_cast<const char*>(user.der.data()), user.der.size());
  // Certificate and private key get the same id, 0a. That id is what ties them together on the
  // token, and the reader hands it back in place of a key.
  for (auto [file, type] : {std::pair{der, "cert"}, {user.key_pem.string(), "privkey"}})
    ASSERT_TRUE(RunCli({"pkcs11-tool", "--module", so, "--token-label", "kcache", "--login", "--pin", "1234",
                        "--write-object", file, "--type", type, "--id", "0a", "--label", "user"}));
  // The provider is configured as softhsm2.dll; on the test machine the library of that name is
  // libsofthsm2.so in the same folder, linked to the installed one.
  auto host = m.machine.Host("C:\\Program Files\\SoftHSM\\libsofthsm2.so");
  std::filesystem::create_directories(host.parent_path());
  std::filesystem::create_symlink(so, host);
  // The token check of the opening is the utility's own: its double says yes.
  std::filesystem::copy_file(nimbra::test::BuildFakesDir() / "libfake_NimbraUtil_QM.so",
                             m.machine.Host(std::string(utiltest::kActiveX) + "libNimbraUtil_QM.so"));

  // The provider as the configuration lists it, and a module path set by the
  // caller with no info text.
  char system[512] = {};
  GetSystemDirectoryA(system, sizeof system);
  m.machine.PutFile(std::string(system) + "\\npki_pkcs11.cnf",
                    std::string("[PKCS#11.Driver]\r\nDriver=H\r\n[H]\r\nInfo=Soft HSM\r\nName=") + kModule + "\r\n");
  KTO_PKCS11_CTX ctx{};
  state->pkcs11Ctx = &ctx;
  state->certLocation = 8;
  CertKeyDerData* out = nullptr;
  for (const char* info : {"Soft HSM", ""}) {
    SCOPED_TRACE(info);
    // The context is used for both rounds, so it is cleared to keep the info text of the first
    // from reaching the second.
    std::memset(&ctx, 0, sizeof ctx);
    std::strcpy(ctx.szName, kModule);
    std::strcpy(ctx.szInfo, info);
    std::strcpy(ctx.szPin, "1234");
    ASSERT_EQ(SetCacheInfo(state.get(), subject.c_str(), issuer.c_str(), 0), 0);
    // The reader's context starts empty, so the module path and PIN found in it afterwards were
    // restored from the cached record.
    KTO_PKCS11_CTX reader{};
    out = nullptr;
    ASSERT_EQ(GetPKCS11CertKeyFromCache(&reader, kAddr, subject.c_str(), issuer.c_str(), "", nullptr, &out), 0);
    EXPECT_STREQ(reader.szName, kModule);
    EXPECT_STREQ(reader.szPin, "1234");
    EXPECT_EQ(Of(out->pCert, out->nCertLen), user.der);
    EXPECT_EQ(Of(out->pSignKeyId, out->nSignKeyIdLen), Bytes{0x0a});
    EXPECT_EQ(out->nKeyLen, 0);  // the key stays on the token
    ZRQV_FreeCertKeyDerData(out);
    // Each successful read leaves the provider open in the caller's context, and closing it is the
    // caller's part.
    ZRQV_ClosePKCS11(&reader, nullptr, nullptr);
  }
  KTO_PKCS11_CTX reader{};

  // Through the location file, and a DN the token does not hold.
  int location = -1, code = 0;
  char text[1024] = "";
  out = nullptr;
  ASSERT_EQ(GetCacheInfo(kAddr, "", &reader, &location, &out, &code, text), 0) << text;
  EXPECT_EQ(location, 8);
  EXPECT_EQ(Of(out->pCert, out->nCertLen), user.der);
  ZRQV_FreeCertKeyDerData(out);
  ZRQV_ClosePKCS11(&reader, nullptr, nullptr);
  out = nullptr;
  EXPECT_EQ(GetPKCS11CertKeyFromCache(&reader, kAddr, "cn=not it", issuer.c_str(), "", nullptr, &out), -1);
  EXPECT_EQ(out, nullptr);
  ZRQV_ClosePKCS11(&reader, nullptr, nullptr);
  // The configuration lies in this case's temporary folder, so the variable must not outlive it.
  unsetenv("SOFTHSM2_CONF");
}

TEST_F(CachedChoice, CardKeyCarriesTheEntrysRandom) {
  auto list = std::make_unique<SmartCardCertList>();
  std::memset(list.get(), 0, sizeof *list);
  // The wanted certificate is the second entry, so taking the first one without comparing DNs
  // would fail the case.
  list->nCount = 2;
  std::strcpy(list->szSubjectDN[0], "cn=someone else");
  std::strcpy(list->szSubjectDN[1], subject.c_str());
  std::strcpy(list->szIssuerDN[1], issuer.c_str());
  Bytes bare = nimbra::test::ReadBytes(user.key_pem.string() + ".p8");
  std::memcpy(list->keyDER[1], bare.data(), bare.size());
  list->nKeyLen[1] = int(bare.size());
  std::strcpy(list->szCardPIN, "123456");
  state->item.sccl = list.get();
  state->certLocation = 2;

  Offer(bare, false);
  ASSERT_EQ(SetCacheInfo(state.get(), subject.c_str(), issuer.c_str(), 1), 0);
  EXPECT_TRUE(RandomOf(CachedBytes(kKeyFile), kPassword).empty());  // the entry has none

  // The card entry offers 24 bytes, and the cached key ends up with a random value of 20.
  Bytes cardRandom(24, 0x5A);
  std::memcpy(list->extraDER[1], cardRandom.data(), cardRandom.size());
  list->nExtraLen[1] = int(cardRandom.size());
  Offer(bare, false);
  ASSERT_EQ(SetCacheInfo(state.get(), subject.c_str(), issuer.c_str(), 1), 0);
  EXPECT_EQ(RandomOf(CachedBytes(kKeyFile), kPassword), Bytes(20, 0x5A));
  tarvok::OwnedBin rec;
  ASSERT_EQ(loadSecInfoDataPID(kAddr, subject.c_str(), issuer.c_str(), nullptr, rec.get(), 1), 0);
  // For a card the record keeps the card's PIN as well, taken from the list the dialog filled.
  EXPECT_STREQ(reinterpret_cast<const SecInfoData*>(rec.get()->data)->pin, "123456");

  // The fetch could still be answered, so the call fails because no list entry has the chosen
  // subject.
  std::strcpy(list->szSubjectDN[1], "cn=not it");
  Offer(bare, false);
  EXPECT_EQ(SetCacheInfo(state.get(), subject.c_str(), issuer.c_str(), 1), -1);  // no matched entry
}

}  // namespace
