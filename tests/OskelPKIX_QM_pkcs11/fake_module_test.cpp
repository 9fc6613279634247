// The PKCS#11 layer against our fake module: call order, vendor KCDSA
// mechanisms and key type, odd module answers, the cloud-signing module.
#include <OskelPKIX_QM.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <plat/registry.h>
#include <plat/machine.h>
#include <tarvok/mem.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_p11.h"
#include "free_check.h"
#include "machine_fixture.h"
#include "p11_test_support.h"
#include "pkcs11/p11.h"

namespace {

using nimbra::test::ScratchMachine;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// SetUp links this folder and module name to the fake's shared library. The tests that open the
// fake depend on the two staying in step.
constexpr char kModule[] = "C:\\Program Files\\Fake\\fakep11.dll";

// Taking the log also empties it, so each call returns only the module calls made since the last
// one. An extra Log() between an action and its check would swallow the lines being checked.
std::vector<std::string> Log() { return p11test::Lines(fake_p11_take_log()); }

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// One attribute of a fake-token object as the module reports it.
std::vector<uint8_t> Attribute(KTO_PKCS11_CTX& ctx, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
  // Asks twice, as PKCS#11 prescribes: a null pValue yields the length, then the buffer of that
  // size is filled. An attribute the object lacks gives an empty vector, which differs from both
  // kTrue and kFalse.
  CK_ATTRIBUTE a{type, nullptr, 0};
  if (ctx.pFunctionList->C_GetAttributeValue(ctx.hSession, h, &a, 1) != CKR_OK) return {};
  std::vector<uint8_t> v(a.ulValueLen);
  a.pValue = v.data();
  ctx.pFunctionList->C_GetAttributeValue(ctx.hSession, h, &a, 1);
  return v;
}

// Numeric attributes travel as the raw memory of a CK_ULONG, so the expected bytes follow the size
// and byte order of the machine running the test.
std::vector<uint8_t> Ulong(CK_ULONG v) {
  std::vector<uint8_t> b(sizeof v);
  memcpy(b.data(), &v, sizeof v);
  return b;
}
// Boolean attributes are a single byte, unlike the CK_ULONG values above.
const std::vector<uint8_t> kTrue{1}, kFalse{0};

// Gives each test a scratch machine with the fake module linked into it. A test either calls Open
// and works on ctx_, or builds its own context when it wants to see the opening calls in the log,
// which Open discards.
class Pkcs11FakeModule : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake keeps its objects, settings and log outside the fixture, so they would carry over
    // from the previous test without this reset.
    fake_p11_reset();
    p11test::LinkModule(machine_, "C:\\Program Files\\Fake", "fakep11",
                        nimbra::test::BuildLibDir() / "libfakep11.so");
  }
  void TearDown() override {
    // ctx_ is null in tests that did not call Open. Some tests finalise the context themselves and
    // leave it in ctx_, so finalising has to tolerate a context that is already closed.
    if (ctx_) KTO_PKCS11_Finalize(ctx_.get());
  }
  // Opens a context on the fake module and clears the log.
  KTO_PKCS11_CTX& Open(const std::string& info = "", const std::string& init = "") {
    // The new context replaces the old one, and a reference returned by an earlier Open dangles
    // from here on. Dropping the old struct does not finalise it, so a test that opens repeatedly
    // calls KTO_PKCS11_Finalize before the next Open.
    ctx_ = p11test::ContextFor(kModule, info, init);
    EXPECT_EQ(KTO_PKCS11_Initialize(ctx_.get()), 0) << ctx_->nLastError;
    fake_p11_take_log();
    return *ctx_;
  }
  // Adds an object of the given class and identifier, certificates included where a test needs
  // only something to count or find.
  CK_OBJECT_HANDLE AddKey(CK_OBJECT_CLASS cls, const std::string& id, const std::vector<uint8_t>& subject = {}) {
    std::vector<uint8_t> c = Ulong(cls);
    std::vector<CK_ATTRIBUTE> t{{CKA_CLASS, c.data(), c.size()},
                                {CKA_ID, const_cast<char*>(id.data()), id.size()}};
    // The subject attribute is left out altogether when none is given, which lets a test build a
    // key without a subject rather than one with an empty subject.
    if (!subject.empty()) t.push_back({CKA_SUBJECT, const_cast<uint8_t*>(subject.data()), subject.size()});
    return fake_p11_add_object(t.data(), t.size());
  }

  // A certificate object whose value is no certificate (the listing passes it over).
  CK_OBJECT_HANDLE AddCertificate(const std::string& id) {
    // The value is plain text rather than DER. Tests that use this object look at how the search
    // treats it, not at its contents.
    std::vector<uint8_t> cls = Ulong(CKO_CERTIFICATE), value = Bytes("not a certificate");
    std::string subject = "subject";
    CK_ATTRIBUTE t[] = {{CKA_CLASS, cls.data(), cls.size()},
                        {CKA_ID, const_cast<char*>(id.data()), id.size()},
                        {CKA_SUBJECT, subject.data(), subject.size()},
                        {CKA_VALUE, value.data(), value.size()}};
    return fake_p11_add_object(t, 4);
  }

  // Declared before ctx_, so it is destroyed after it, and the context goes while the machine it
  // was opened on still exists.
  ScratchMachine machine_;
  std::unique_ptr<KTO_PKCS11_CTX> ctx_;
};

// Opening walks the slots in order and takes the first whose token information can be read: with
// two slots and an unreadable first token, slot 10 is asked and slot 11 opened. Session flags 6
// are serial (4) plus read-write (2). A write-protected token gets 4, the serial flag alone.
TEST_F(Pkcs11FakeModule, OpensTheFirstSlotWhoseTokenReads) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, unsigned long>> settings;
    std::vector<std::string> log;
  } cases[] = {
      {"plain token",
       {},
       {"C_Initialize null", "C_GetSlotList present=1", "C_GetTokenInfo slot=10", "C_OpenSession slot=10 flags=6"}},
      {"already initialised by another user",
       {{"init_rv", CKR_CRYPTOKI_ALREADY_INITIALIZED}},
       {"C_Initialize null", "C_GetSlotList present=1", "C_GetTokenInfo slot=10", "C_OpenSession slot=10 flags=6"}},
      {"write-protected token: read-only session",
       {{"token_flags", CKF_WRITE_PROTECTED | CKF_LOGIN_REQUIRED}},
       {"C_Initialize null", "C_GetSlotList present=1", "C_GetTokenInfo slot=10", "C_OpenSession slot=10 flags=4"}},
      {"first token unreadable",
       {{"slots", 2}, {"bad_first", 1}},
       {"C_Initialize null", "C_GetSlotList present=1", "C_GetTokenInfo slot=10", "C_GetTokenInfo slot=11",
        "C_OpenSession slot=11 flags=6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_p11_reset();
    for (auto& [k, v] : c.settings) fake_p11_set(k, v);
    // Built directly rather than through Open, because the log of the opening calls is what is
    // compared here.
    auto ctx = p11test::ContextFor(kModule);
    ASSERT_EQ(KTO_PKCS11_Initialize(ctx.get()), 0) << ctx->nLastError;
    EXPECT_EQ(Log(), c.log);
    EXPECT_EQ(ctx->hSession, 7u);
    EXPECT_NE(ctx->hModule, 0u);
    EXPECT_EQ(KTO_PKCS11_Finalize(ctx.get()), 0);
    // The order matters: log out while the session exists, close the session, then finalise the
    // module. It is the same for every row, so C_Finalize is sent even where C_Initialize answered
    // that the module was already initialised.
    EXPECT_THAT(Log(), ElementsAre("C_Logout", "C_CloseSession 7", "C_Finalize null"));
    // The cleared fields mark the context as closed; a handle or function table left behind would
    // point into an unloaded module.
    EXPECT_EQ(ctx->hSession, 0u);
    EXPECT_EQ(ctx->hModule, 0u);
    EXPECT_EQ(ctx->pFunctionList, nullptr);
  }
}

// Failures come from two sources and share nLastError: the layer's own codes, 1004 for a module
// that cannot be loaded and 1005 for no usable token, and the module's own return value passed on
// unchanged, as with CKR_GENERAL_ERROR.
TEST_F(Pkcs11FakeModule, AFailedOpenStoresItsCauseAndFinalises) {
  struct Case {
    const char* name;
    std::string module;
    std::vector<std::pair<const char*, unsigned long>> settings;
    int code;
  } cases[] = {
      {"no token", kModule, {{"slots", 0}}, 1005},
      {"only an unreadable token", kModule, {{"bad_first", 1}}, 1005},
      {"initialisation refused", kModule, {{"init_rv", CKR_GENERAL_ERROR}}, CKR_GENERAL_ERROR},
      {"module missing", "C:\\Program Files\\Fake\\missing.dll", {}, 1004},
      {"empty path", "", {}, 1004},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_p11_reset();
    for (auto& [k, v] : c.settings) fake_p11_set(k, v);
    // Starts zeroed, with only path and PIN filled in, so the checks below show what the failed
    // open left behind. The PIN has to survive, while the module handle and function table must be
    // clear.
    KTO_PKCS11_CTX ctx{};
    strcpy(ctx.szName, c.module.c_str());
    strcpy(ctx.szPin, "1234");
    EXPECT_EQ(KTO_PKCS11_Initialize(&ctx), -1);
    EXPECT_EQ(ctx.nLastError, c.code);
    EXPECT_EQ(ctx.hModule, 0u);
    EXPECT_EQ(ctx.pFunctionList, nullptr);
    EXPECT_STREQ(ctx.szPin, "1234") << "finalising keeps the PIN";
  }
  // A library without C_GetFunctionList.
  p11test::LinkModule(machine_, "C:\\Program Files\\Fake", "notp11", nimbra::test::BuildLibDir() / "libTarvok.so");
  // This library exists and can be linked, but it has no PKCS#11 entry point. The caller gets the
  // same 1004 as for a missing file.
  KTO_PKCS11_CTX ctx{};
  strcpy(ctx.szName, "C:\\Program Files\\Fake\\notp11.dll");
  EXPECT_EQ(KTO_PKCS11_Initialize(&ctx), -1);
  EXPECT_EQ(ctx.nLastError, 1004);
}

// For this module the PIN of the context is passed over: "1234" is set, yet C_Login receives eight
// characters from the machine's configuration. The initialisation text is used twice, whole when
// the module is initialised and only up to the first bar when it is finalised, so "abc|def" ends
// as "abc".
TEST_F(Pkcs11FakeModule, CloudModuleGetsItsInitialisationTextAndTheConfiguredUserPin) {
  KTO_PKCS11_CTX& ctx = Open("TarvokFerrow", "abc|def");
  strcpy(ctx.szPin, "1234");
  ASSERT_EQ(KTO_PKCS11_Login(&ctx, nullptr, nullptr), 0);
  EXPECT_THAT(Log(), ElementsAre("C_GetTokenInfo slot=10", "C_Login user=1 len=8"));
  EXPECT_STREQ(fake_p11_last_pin(), "glidrupe");
  KTO_PKCS11_Finalize(&ctx);
  EXPECT_THAT(Log(), ElementsAre("C_Logout", "C_CloseSession 7", "C_Finalize abc"));

  fake_p11_reset();
  // A second context is needed to see the initialisation call, since Open has already discarded
  // that line. The text arrives with "1|" put in front of it.
  auto again = p11test::ContextFor(kModule, "TarvokFerrow", "abc|def");
  ASSERT_EQ(KTO_PKCS11_Initialize(again.get()), 0);
  EXPECT_EQ(Log()[0], "C_Initialize flags=2 mutex=0 reserved=1|abc|def");
  KTO_PKCS11_Finalize(again.get());
}

// Counterpart of the test before, which writes no such setting and so sees the default. Here the
// registry value replaces it.
TEST_F(Pkcs11FakeModule, CloudUserPinIsASettingOfTheMachine) {
  nimbra::test::MachineSpec spec;
  // Writing below HKEY_LOCAL_MACHINE takes an elevated process, which the fixture's own machine
  // does not ask for. The new machine needs its own link to the module.
  spec.integrity = plat::kIntegrityHigh;
  ScratchMachine admin(spec);
  p11test::LinkModule(admin, "C:\\Program Files\\Fake", "fakep11", nimbra::test::BuildLibDir() / "libfakep11.so");
  HKEY key = 0;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenmoor\\PKCS11", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  const char pin[] = "otherpin";
  // sizeof counts the terminator, as REG_SZ data should, so 9 bytes are stored while the login
  // below reports a length of 8.
  ASSERT_EQ(RegSetValueExA(key, "CloudUserPin", 0, REG_SZ, reinterpret_cast<const BYTE*>(pin), sizeof pin),
            ERROR_SUCCESS);
  RegCloseKey(key);
  KTO_PKCS11_CTX& ctx = Open("TarvokFerrow", "x");
  ASSERT_EQ(KTO_PKCS11_Login(&ctx, nullptr, nullptr), 0);
  EXPECT_THAT(Log(), ElementsAre("C_GetTokenInfo slot=10", "C_Login user=1 len=8"));
  EXPECT_STREQ(fake_p11_last_pin(), "otherpin");
}

TEST_F(Pkcs11FakeModule, CloudModuleWithoutInitialisationTextFailsWith1002) {
  auto ctx = p11test::ContextFor(kModule, "TarvokFerrow", "");
  EXPECT_EQ(KTO_PKCS11_Initialize(ctx.get()), -1);
  EXPECT_EQ(ctx->nLastError, 1002);
  EXPECT_EQ(ctx->hModule, 0u);
  // C_Initialize is absent from the log: the missing text is noticed before the module is
  // initialised. The module is loaded by then, so the cleanup still reaches its C_Finalize.
  EXPECT_THAT(Log(), ElementsAre("C_Finalize "));
}

// Reading the serial opens the module by a route of its own: it lists the slots with and without
// the token filter and closes all sessions of the slot before opening a new one. It leaves module
// and session open, so the caller still has to finalise the context.
TEST_F(Pkcs11FakeModule, SerialIsTheFirstEightCharactersAndTheModuleStaysLoaded) {
  fake_p11_set_serial("ABCDEFGHIJKLMNOP");
  auto ctx = p11test::ContextFor(kModule);
  unsigned char* serial = nullptr;
  int length = 0;
  ASSERT_EQ(KTO_PKCS11_GetSerial(ctx.get(), &serial, &length), 0);
  ASSERT_EQ(length, 8);
  // The string is built from an explicit length, so the check does not depend on a terminator
  // after the eight bytes.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(serial), 8), "ABCDEFGH");
  KTO_PKCS11_Free(serial);
  EXPECT_EQ(Log(), (std::vector<std::string>{"C_Initialize null", "C_GetSlotList present=0", "C_GetSlotList present=1",
                                             "C_CloseAllSessions slot=10", "C_OpenSession slot=10 flags=6",
                                             "C_GetInfo", "C_GetTokenInfo slot=10"}));
  EXPECT_NE(ctx->hModule, 0u);
  EXPECT_EQ(ctx->hSession, 7u);
  // The later open loads the module again and replaces the session.
  ASSERT_EQ(KTO_PKCS11_Initialize(ctx.get()), 0);
  KTO_PKCS11_Finalize(ctx.get());

  fake_p11_reset();
  fake_p11_set("slots", 0);
  auto none = p11test::ContextFor(kModule);
  // The same situation that KTO_PKCS11_Initialize reports as 1005 comes back here as the PKCS#11
  // code CKR_TOKEN_NOT_PRESENT. A caller that handles a missing token has to know both.
  EXPECT_EQ(KTO_PKCS11_GetSerial(none.get(), &serial, &length), -1);
  EXPECT_EQ(none->nLastError, CKR_TOKEN_NOT_PRESENT);
  KTO_PKCS11_Finalize(none.get());
}

// The checker looks for the PIN text in memory as it is freed, so a temporary copy that is
// released without being wiped counts as a hit. It cannot work when a sanitizer has replaced the
// allocator, hence the skip.
TEST_F(Pkcs11FakeModule, PinsLeaveNoCopyInFreedMemory) {
  if (!nimbra::test::FreeChecker::available()) GTEST_SKIP() << "the sanitizer's allocator is in place";
  {
    // Each checker lives in its own block, so the first has stopped watching before the second
    // starts on a different text.
    nimbra::test::FreeChecker check("Zq8#pinX");
    KTO_PKCS11_CTX& ctx = Open();
    ASSERT_EQ(KTO_PKCS11_SetPin(&ctx, "Zq8#pinX"), 0);
    // Setting the PIN a second time covers the replacement path, where the earlier value must be
    // wiped as well.
    ASSERT_EQ(KTO_PKCS11_SetPin(&ctx, "Zq8#pinX"), 0);
    ASSERT_EQ(KTO_PKCS11_Login(&ctx, nullptr, nullptr), 0);
    KTO_PKCS11_Finalize(&ctx);
    EXPECT_EQ(check.hits(), 0u) << check.first_hit_size();
  }
  {
    // The test does not pass this PIN in. The library obtains it from the configuration, so the
    // copies made on that path are the ones under examination.
    nimbra::test::FreeChecker check("glidrupe");
    KTO_PKCS11_CTX& ctx = Open("TarvokFerrow", "a|b");
    ASSERT_EQ(KTO_PKCS11_Login(&ctx, nullptr, nullptr), 0);
    KTO_PKCS11_Finalize(&ctx);
    EXPECT_EQ(check.hits(), 0u) << check.first_hit_size();
  }
}

// A negative result is how a callback says that the user gave up. Login turns it into 1008 and
// does not send C_Login.
int CancelPin(void*, char*, int) { return -1; }
// Login hands its own second parameter through as arg. The test points it at an int, in which the
// callback records how much room it was offered.
int GivePin(void* arg, char* pin, int size) {
  *static_cast<int*>(arg) = size;
  strcpy(pin, "4321");
  return 0;
}

// Covers when C_Login is sent and which answers count as success. A token without the login flag
// is not logged in to at all, and both "already logged in" answers succeed. A callback is
// consulted when the context holds no PIN.
TEST_F(Pkcs11FakeModule, Login) {
  struct Case {
    const char* name;
    CK_FLAGS flags;
    CK_RV login_rv;
    const char* pin;
    KTO_PKCS11_PIN_CALLBACK callback;
    int result, code;
    std::vector<std::string> log;
  } cases[] = {
      {"token without login", CKF_TOKEN_INITIALIZED, 0, "", nullptr, 0, 77, {"C_GetTokenInfo slot=10"}},
      {"PIN set", CKF_LOGIN_REQUIRED, 0, "1234", nullptr, 0, 77, {"C_GetTokenInfo slot=10", "C_Login user=1 len=4"}},
      {"already logged in", CKF_LOGIN_REQUIRED, CKR_USER_ALREADY_LOGGED_IN, "1234", nullptr, 0, 77,
       {"C_GetTokenInfo slot=10", "C_Login user=1 len=4"}},
      {"another user logged in", CKF_LOGIN_REQUIRED, CKR_USER_ANOTHER_ALREADY_LOGGED_IN, "1234", nullptr, 0, 77,
       {"C_GetTokenInfo slot=10", "C_Login user=1 len=4"}},
      {"wrong PIN", CKF_LOGIN_REQUIRED, CKR_PIN_INCORRECT, "1234", nullptr, -1, int(CKR_PIN_INCORRECT),
       {"C_GetTokenInfo slot=10", "C_Login user=1 len=4"}},
      {"no PIN and no callback", CKF_LOGIN_REQUIRED, 0, "", nullptr, -1, 77, {"C_GetTokenInfo slot=10"}},
      {"PIN entry cancelled", CKF_LOGIN_REQUIRED, 0, "", CancelPin, -1, 1008, {"C_GetTokenInfo slot=10"}},
      {"PIN entered", CKF_LOGIN_REQUIRED, 0, "", GivePin, 0, 77, {"C_GetTokenInfo slot=10", "C_Login user=1 len=4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake's settings persist until changed, so each row starts from a reset and sets both the
    // token flags and the login answer anew.
    fake_p11_reset();
    fake_p11_set("token_flags", c.flags);
    fake_p11_set("login_rv", c.login_rv);
    KTO_PKCS11_CTX& ctx = Open();
    strcpy(ctx.szPin, c.pin);
    // 77 is a marker that none of the expected errors uses. Where it is still there afterwards,
    // Login left the field alone; that includes the row without PIN and callback, which fails with
    // -1 but stores no code.
    ctx.nLastError = 77;
    int size = 0;
    EXPECT_EQ(KTO_PKCS11_Login(&ctx, &size, c.callback), c.result);
    EXPECT_EQ(ctx.nLastError, c.code);
    EXPECT_EQ(Log(), c.log);
    // A second log line means that C_Login was reached. Without it the fake has received no PIN in
    // this round, and there is nothing to compare.
    if (c.log.size() > 1) {
      EXPECT_STREQ(fake_p11_last_pin(), c.callback == GivePin ? "4321" : c.pin);
    }
    if (c.callback == GivePin) {
      // The callback is offered 127 characters, so front-ends must keep what they write within
      // that size.
      EXPECT_EQ(size, 127);
      EXPECT_STREQ(ctx.szPin, "4321") << "the PIN stays for the front-end to wipe";
    }
    KTO_PKCS11_Finalize(&ctx);
  }
}

TEST_F(Pkcs11FakeModule, SigningUsesTheMechanismOfTheSignatureId) {
  KTO_PKCS11_CTX& ctx = Open();
  // Plain numbers suffice as handles, because the fake signs without looking the key up. Passing 0
  // as the key below makes the calls fall back to these two.
  ctx.hPrivKey = 41;
  ctx.hPubKey = 42;
  // Ids 1 and 3 share one mechanism, and 21 and 22 map to 0x82 and 0x81, in falling order. The
  // mapping therefore cannot be replaced by adding an offset to the id.
  const std::pair<int, CK_MECHANISM_TYPE> table[] = {{1, CKM_RSA_PKCS}, {3, CKM_RSA_PKCS}, {21, 0x82}, {22, 0x81},
                                                     {27, 0x83},        {28, 0x84},        {29, 0x85}};
  const unsigned char data[] = "digest";
  for (auto [alg, mech] : table) {
    SCOPED_TRACE(alg);
    unsigned char* sig = nullptr;
    int len = 0;
    ASSERT_EQ(KTO_PKCS11_SignData(&ctx, 0, data, 6, &sig, &len, alg, nullptr), 0);
    char init[64];
    snprintf(init, sizeof init, "C_SignInit mech=0x%lx key=41", mech);
    // The first C_Sign asks only for the length, the second fills a buffer of the 64 bytes it
    // named.
    EXPECT_THAT(Log(), ElementsAre(init, "C_Sign out=null", "C_Sign out=64"));
    ASSERT_EQ(len, 64);
    // Verified with the same mechanism (the fake's signature depends on it).
    EXPECT_EQ(KTO_PKCS11_VerifyData(&ctx, 0, data, 6, sig, len, alg), 0) << ctx.nLastError;
    snprintf(init, sizeof init, "C_VerifyInit mech=0x%lx key=42", mech);
    EXPECT_THAT(Log(), ElementsAre(init, "C_Verify"));
    // One flipped bit is enough to make the signature wrong. The module's own code,
    // CKR_SIGNATURE_INVALID, has to reach the caller.
    sig[0] ^= 1;
    EXPECT_EQ(KTO_PKCS11_VerifyData(&ctx, 9, data, 6, sig, len, alg), -1);
    EXPECT_EQ(ctx.nLastError, int(CKR_SIGNATURE_INVALID));
    // Drops the lines of the failed verification, which would otherwise appear in the next round's
    // exact comparison.
    fake_p11_take_log();
    KTO_PKCS11_Free(sig);
  }
  // An explicit key wins over the context's.
  unsigned char* sig = nullptr;
  int len = 0;
  ASSERT_EQ(KTO_PKCS11_SignData(&ctx, 5, data, 6, &sig, &len, 1, nullptr), 0);
  // The context still holds 41 as its private key, so key=5 can only come from the argument.
  EXPECT_EQ(Log()[0], "C_SignInit mech=0x1 key=5");
  KTO_PKCS11_Free(sig);
}

TEST_F(Pkcs11FakeModule, ModuleAnswersBeyondReasonAreRefused) {
  KTO_PKCS11_CTX& ctx = Open();
  unsigned char* out = nullptr;
  int len = 0;
  // The module claims a signature of 2 to the power of 40 bytes. The low 32 bits of that number
  // are all zero, so a check made after narrowing it to an int would see 0 and let it pass.
  fake_p11_set("sign_len", 1ul << 40);
  EXPECT_EQ(KTO_PKCS11_SignData(&ctx, 1, reinterpret_cast<const unsigned char*>("d"), 1, &out, &len, 1, nullptr), -1);
  EXPECT_EQ(ctx.nLastError, int(CKR_GENERAL_ERROR));
  EXPECT_EQ(out, nullptr);

  std::vector<uint8_t> cls = Ulong(CKO_CERTIFICATE);
  std::string v = "not much";
  CK_ATTRIBUTE t[] = {{CKA_CLASS, cls.data(), cls.size()}, {CKA_VALUE, v.data(), v.size()}};
  fake_p11_add_object(t, 2);
  // The same claim for an attribute of a stored object. Here it is reported as 1006, the memory
  // error, not as the general error given for the signature.
  fake_p11_set("value_len", 1ul << 40);
  KTO_BIN_LIST *certs = nullptr, *ids = nullptr;
  EXPECT_EQ(KTO_PKCS11_GetCertList(&ctx, 0, &certs, &ids), -1);
  EXPECT_EQ(ctx.nLastError, 1006);
  EXPECT_EQ(certs, nullptr);
  // The listing fails in the middle of a search. The search has to be ended on this path too,
  // because a PKCS#11 session refuses a new one while the old is still active.
  EXPECT_THAT(Log().back(), "C_FindObjectsFinal");
}

TEST_F(Pkcs11FakeModule, EncryptionOutputIsSizedByTheModule) {
  KTO_PKCS11_CTX& ctx = Open();
  AddKey(CKO_PUBLIC_KEY, "k");
  fake_p11_take_log();
  // 4,096 bits are 512 bytes. A buffer of the fixed size that suits a 2,048-bit key, 256 bytes,
  // would be too small, so the length must come from the module.
  fake_p11_set("encrypt_len", 512);  // a 4,096-bit key
  unsigned char* out = nullptr;
  int len = 0;
  const unsigned char in[] = "secret";
  ASSERT_EQ(KTO_PKCS11_EncryptWithPublicKey(&ctx, 0, reinterpret_cast<const unsigned char*>("k"), 1, 0, in, 6, &out,
                                            &len),
            0)
      << ctx.nLastError;
  EXPECT_EQ(len, 512);
  KTO_PKCS11_Free(out);
  std::vector<std::string> log = Log();
  // Guards the iterator arithmetic below, which steps back three entries from the end.
  ASSERT_GE(log.size(), 3u);
  // Only the last three calls are compared. The key is named by its identifier with a handle of 0,
  // so the calls that look it up may come first.
  EXPECT_THAT(std::vector<std::string>(log.end() - 3, log.end()),
              ElementsAre(HasSubstr("C_EncryptInit mech=0x1"), "C_Encrypt out=null", "C_Encrypt out=512"));
}

TEST_F(Pkcs11FakeModule, KeysAreFoundByIdentifier) {
  KTO_PKCS11_CTX& ctx = Open();
  // Both keys carry the same identifier, as the two halves of a pair do. Only the object class
  // tells them apart, so each lookup must ask for its own class.
  CK_OBJECT_HANDLE priv = AddKey(CKO_PRIVATE_KEY, "id1"), pub = AddKey(CKO_PUBLIC_KEY, "id1");
  CK_OBJECT_HANDLE h = 0;
  const auto* id = reinterpret_cast<const unsigned char*>("id1");
  ASSERT_EQ(KTO_PKCS11_GetPrivKeyHandle(&ctx, id, 3, 0, &h), 0);
  EXPECT_EQ(h, priv);
  ASSERT_EQ(KTO_PKCS11_GetPubKeyHandle(&ctx, id, 3, 0, &h), 0);
  EXPECT_EQ(h, pub);
  EXPECT_EQ(KTO_PKCS11_GetPrivKeyHandle(&ctx, reinterpret_cast<const unsigned char*>("id2"), 3, 0, &h), -1);
  EXPECT_EQ(ctx.nLastError, 1101);

  unsigned char* out = nullptr;
  int len = 0;
  // The input does not matter in this call: no key has the identifier "id2", so it fails with 1101
  // before anything is decrypted.
  EXPECT_EQ(KTO_PKCS11_DecryptWithPrivateKey(&ctx, 0, reinterpret_cast<const unsigned char*>("id2"), 3, 0, id, 3, &out,
                                             &len),
            -1);
  EXPECT_EQ(ctx.nLastError, 1101);
  ASSERT_EQ(KTO_PKCS11_DecryptWithPrivateKey(&ctx, 0, id, 3, 0, reinterpret_cast<const unsigned char*>("cipher"), 6,
                                             &out, &len),
            0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), "plain");
  KTO_PKCS11_Free(out);
}

// The pair is requested without an identifier, so the library draws one itself and returns it to
// the caller, who frees it. The identifier returned must match the CKA_ID stored on both keys,
// since later lookups go by it.
TEST_F(Pkcs11FakeModule, KcdsaKeyPairUsesTheVendorMechanismKeyTypeAndParameters) {
  KTO_PKCS11_CTX& ctx = Open();
  const unsigned char params[] = {1, 2, 3, 4};
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  unsigned char* id = nullptr;
  int idLen = 0;
  ASSERT_EQ(KTO_PKCS11_GenKeyPair(&ctx, 5, 1, 2048, params, 4, &pub, &priv, &id, &idLen), 0) << ctx.nLastError;
  std::vector<std::string> log = Log();
  EXPECT_EQ(log[0], "C_GenerateRandom n=20");
  EXPECT_EQ(log[1], "C_GenerateKeyPair mech=0x80 pub=9 priv=10");
  // A 20-byte random identifier becomes its first 20 hex digits, as the token holds it.
  ASSERT_EQ(idLen, 20);
  // The fake's random bytes count up from 0xa0. Twenty of them would make 40 digits, but the
  // length stays 20, so only the first ten bytes, a0 to a9, show up in the text.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(id), 20), "a0a1a2a3a4a5a6a7a8a9");
  KTO_PKCS11_Free(id);
  for (CK_OBJECT_HANDLE h : {pub, priv}) {
    EXPECT_EQ(Attribute(ctx, h, CKA_KEY_TYPE), Ulong(9));
    // The domain parameters are stored under a vendor attribute and must be on both keys exactly
    // as they were passed in.
    EXPECT_EQ(Attribute(ctx, h, 0x190), std::vector<uint8_t>(params, params + 4));
    EXPECT_EQ(Attribute(ctx, h, CKA_LABEL), Bytes("Brenmoor GenKey"));
    EXPECT_EQ(Attribute(ctx, h, CKA_ID), Bytes("a0a1a2a3a4a5a6a7a8a9"));
    EXPECT_EQ(Attribute(ctx, h, CKA_TOKEN), kTrue);
  }
  EXPECT_EQ(Attribute(ctx, pub, CKA_VERIFY), kTrue);
  EXPECT_EQ(Attribute(ctx, priv, CKA_SIGN), kTrue);
  EXPECT_EQ(Attribute(ctx, priv, CKA_UNWRAP), kFalse);

  unsigned char* value = nullptr;
  int valueLen = 0, bits = 0;
  // The leading 1 selects KCDSA. Its public key is a single value, so the modulus and exponent
  // outputs are passed as null.
  ASSERT_EQ(KTO_PKCS11_ExportPubKey(&ctx, 1, pub, nullptr, nullptr, nullptr, nullptr, &bits, &value, &valueLen), 0);
  EXPECT_EQ(valueLen, 128);
  // 1024 agrees with the 128 bytes of the value times 8, not with the 2048 requested when the pair
  // was generated.
  EXPECT_EQ(bits, 1024);
  KTO_PKCS11_Free(value);
}

// Usage 1 yields a signing pair, usage 2 a pair for encrypting and wrapping. The flags that must
// be off are checked as well, because one missing from the template would read back as an empty
// vector and match neither constant.
TEST_F(Pkcs11FakeModule, RsaKeyPairTemplatesFollowTheUsage) {
  KTO_PKCS11_CTX& ctx = Open();
  struct Case {
    int usage;
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, bool>> pub, priv;
  } cases[] = {
      {1,
       {{CKA_VERIFY, true}, {CKA_WRAP, false}, {CKA_ENCRYPT, false}, {CKA_PRIVATE, false}},
       {{CKA_SIGN, true}, {CKA_UNWRAP, false}, {CKA_DECRYPT, false}, {CKA_SENSITIVE, true}, {CKA_PRIVATE, true}}},
      {2,
       {{CKA_VERIFY, false}, {CKA_WRAP, true}, {CKA_ENCRYPT, true}},
       {{CKA_SIGN, false}, {CKA_UNWRAP, true}, {CKA_DECRYPT, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usage);
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    // The identifier is passed by address and replaced by its hex form, so it has to come from the
    // library's allocator. The result is later released with KTO_PKCS11_Free.
    auto* id = static_cast<unsigned char*>(KTO_malloc(4));
    memcpy(id, "\x01\xab\x02\xcd", 4);
    int idLen = 4;
    ASSERT_EQ(KTO_PKCS11_GenKeyPair(&ctx, 1, c.usage, 2048, nullptr, 0, &pub, &priv, &id, &idLen), 0);
    EXPECT_THAT(Log(), Contains("C_GenerateKeyPair mech=0x0 pub=11 priv=10"));
    // Four bytes give the digits 01ab02cd, cut to the original length of 4. Identifiers that
    // differ only in their second half would therefore become equal.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(id), idLen), "01ab");
    KTO_PKCS11_Free(id);
    EXPECT_EQ(Attribute(ctx, pub, CKA_KEY_TYPE), Ulong(CKK_RSA));
    EXPECT_EQ(Attribute(ctx, pub, CKA_MODULUS_BITS), Ulong(2048));
    // The exponent is 65537, written as the big-endian bytes 01 00 01.
    EXPECT_EQ(Attribute(ctx, pub, CKA_PUBLIC_EXPONENT), (std::vector<uint8_t>{1, 0, 1}));
    for (auto [type, on] : c.pub) EXPECT_EQ(Attribute(ctx, pub, type), on ? kTrue : kFalse) << type;
    for (auto [type, on] : c.priv) EXPECT_EQ(Attribute(ctx, priv, type), on ? kTrue : kFalse) << type;
  }
  // A random-number failure releases the identifier.
  fake_p11_set("random_rv", CKR_DEVICE_ERROR);
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  unsigned char* id = nullptr;
  int idLen = 0;
  EXPECT_EQ(KTO_PKCS11_GenKeyPair(&ctx, 1, 1, 2048, nullptr, 0, &pub, &priv, &id, &idLen), -1);
  EXPECT_EQ(ctx.nLastError, int(CKR_DEVICE_ERROR));
  EXPECT_EQ(id, nullptr);
  // Starts at a value that is not null, so the null seen afterwards shows that the failing call
  // cleared the output itself.
  unsigned char* rnd = reinterpret_cast<unsigned char*>(1);
  EXPECT_EQ(KTO_PKCS11_GenRandom(&ctx, &rnd, 16), -1);
  EXPECT_EQ(rnd, nullptr);
}

TEST_F(Pkcs11FakeModule, ExportGives1024BitsWhenTheTokenNamesNone) {
  KTO_PKCS11_CTX& ctx = Open();
  std::vector<uint8_t> cls = Ulong(CKO_PUBLIC_KEY), mod(256, 0xC3), exp{1, 0, 1}, bits2048 = Ulong(2048);
  CK_ATTRIBUTE t[] = {{CKA_CLASS, cls.data(), cls.size()},
                      {CKA_MODULUS, mod.data(), mod.size()},
                      {CKA_PUBLIC_EXPONENT, exp.data(), exp.size()},
                      {CKA_MODULUS_BITS, bits2048.data(), bits2048.size()}};
  // The first object takes three attributes of the template and so lacks CKA_MODULUS_BITS. Its
  // modulus has 256 bytes, which is 2048 bits, yet 1024 is expected: the answer is a fixed
  // fallback and is not worked out from the modulus.
  CK_OBJECT_HANDLE without = fake_p11_add_object(t, 3), with = fake_p11_add_object(t, 4);
  for (auto [h, want] : {std::pair{without, 1024}, std::pair{with, 2048}}) {
    unsigned char *m = nullptr, *e = nullptr;
    int mLen = 0, eLen = 0, bits = 0;
    // The leading 0 selects RSA, so here the KCDSA value outputs are the ones passed as null.
    ASSERT_EQ(KTO_PKCS11_ExportPubKey(&ctx, 0, h, &m, &mLen, &e, &eLen, &bits, nullptr, nullptr), 0);
    EXPECT_EQ(bits, want);
    EXPECT_EQ(std::vector<uint8_t>(m, m + mLen), mod);
    EXPECT_EQ(std::vector<uint8_t>(e, e + eLen), exp);
    KTO_PKCS11_Free(m);
    KTO_PKCS11_Free(e);
  }
}

// A module whose object search does not end: it names one object over and
// over, or ever new ones, or takes longer than the machine allows. Each
// search is cut off at its bound (counted in answers the module gave, not in
// time) and the cause is named.
TEST_F(Pkcs11FakeModule, ObjectSearchesThatDoNotEndAreCutOffAndNamed) {
  // Twice the library's bound, so a search that stops near ten thousand was stopped by the library
  // and not by the fake running out of answers.
  const unsigned long kLong = 20000;  // answers each lying search offers
  const struct {
    const char* name;
    const char* lie;          // find_repeat (of the certificate) or find_new
    unsigned long timeoutMs;  // the machine's setting; 0: none
    unsigned long mostAnswers;
  } cases[] = {
      {"one certificate answered over and over", "find_repeat", 0, 2},
      {"ever new certificates", "find_new", 0, 10001},
      // A millisecond is over long before ten thousand answers are read.
      {"a search longer than the machine's setting", "find_new", 1, 10000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round gets a machine of its own, so the timeout written in one round is not still in
    // force in another.
    nimbra::test::MachineSpec spec;
    spec.integrity = plat::kIntegrityHigh;
    ScratchMachine admin(spec);
    p11test::LinkModule(admin, "C:\\Program Files\\Fake", "fakep11", nimbra::test::BuildLibDir() / "libfakep11.so");
    // A timeout of 0 means that the value is not written, which leaves the library on its built-in
    // limits.
    if (c.timeoutMs) {
      HKEY key = 0;
      ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenmoor\\PKCS11", 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &key, nullptr),
                ERROR_SUCCESS);
      // REG_DWORD data is exactly four bytes. The table holds an unsigned long, which can be
      // wider, so it is copied before its size is taken.
      const DWORD ms = c.timeoutMs;
      ASSERT_EQ(
          RegSetValueExA(key, "ObjectSearchTimeoutMs", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&ms), sizeof ms),
          ERROR_SUCCESS);
      RegCloseKey(key);
    }
    if (ctx_) KTO_PKCS11_Finalize(ctx_.get());
    fake_p11_reset();
    KTO_PKCS11_CTX& ctx = Open();
    const CK_OBJECT_HANDLE cert = AddCertificate("id1");
    // The two settings take different values: find_repeat wants the handle to name again and
    // again, find_new a number of answers.
    fake_p11_set(c.lie, std::string(c.lie) == "find_repeat" ? cert : kLong);
    fake_p11_set("find_count", kLong);
    KTO_BIN_LIST *certs = nullptr, *ids = nullptr;
    EXPECT_EQ(KTO_PKCS11_GetCertList(&ctx, 0, &certs, &ids), -1);
    EXPECT_EQ(ctx.nLastError, KTO_PKCS11_ERR_SEARCH);
    EXPECT_EQ(certs, nullptr);
    EXPECT_EQ(ids, nullptr);
    // A repeated handle is recognised at its second answer, hence 2. With ever new handles the one
    // after the ten thousandth oversteps the limit, hence 10001. The timed case must stop no later
    // than ten thousand.
    EXPECT_LE(fake_p11_found_count(), c.mostAnswers);
    EXPECT_EQ(Log().back(), "C_FindObjectsFinal");
    char text[101];
    KTO_PKCS11_GetErrorMsg(ctx.nLastError, text, 1033);
    EXPECT_STREQ(text, "The token's object search does not end or repeats an object.");
    KTO_PKCS11_Finalize(ctx_.get());
    // The context is dropped while this round's machine still exists, and TearDown then finds
    // nothing left to finalise.
    ctx_.reset();
  }
}

// A module whose search answers objects of another class or identifier than
// the template names: none is taken for what was asked for, whatever the
// call does with it (a certificate's handle is no private key).
TEST_F(Pkcs11FakeModule, ObjectsOtherThanTheOnesAskedForAreRefused) {
  // No private key with the identifier "id1" exists. An honest module would find nothing and the
  // lookup would give 1101, so the separate code shows that the wrong answer was noticed and not
  // mistaken for an empty one.
  KTO_PKCS11_CTX& ctx = Open();
  const CK_OBJECT_HANDLE cert = AddCertificate("id1");
  AddKey(CKO_PRIVATE_KEY, "id2");
  AddKey(CKO_PUBLIC_KEY, "id1");
  const auto* id1 = reinterpret_cast<const unsigned char*>("id1");
  struct Case {
    const char* name;
    const char* setting;
    unsigned long value;
  } lies[] = {{"every object answered", "find_any", 1},
              {"the certificate answered over and over", "find_repeat", cert}};
  for (const Case& c : lies) {
    SCOPED_TRACE(c.name);
    fake_p11_set(c.setting, c.value);
    fake_p11_set("find_count", 5);
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(KTO_PKCS11_GetPrivKeyHandle(&ctx, id1, 3, 0, &h), -1);
    // The handle must stay untouched on failure, so that a caller who overlooks the result does
    // not go on with the certificate's handle.
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(ctx.nLastError, KTO_PKCS11_ERR_WRONG_OBJECT);
    // Here the requested private key does exist. The count below stays at 3, so the call gives up
    // at the first foreign object and does not delete some and then fail.
    EXPECT_EQ(KTO_PKCS11_DeleteCertKey(&ctx, 0, reinterpret_cast<const unsigned char*>("id2"), 3, nullptr, 0), -1);
    EXPECT_EQ(ctx.nLastError, KTO_PKCS11_ERR_WRONG_OBJECT);
    EXPECT_EQ(fake_p11_object_count(), 3u) << "nothing of another kind is deleted";
    // Takes this lie back before the next one is set, so that the two are not active together.
    fake_p11_set(c.setting, 0);
  }
  // The listing has to check the class of what it is given as well: with this setting the search
  // also answers both keys.
  fake_p11_set("find_any", 1);
  KTO_BIN_LIST *certs = nullptr, *ids = nullptr;
  EXPECT_EQ(KTO_PKCS11_GetCertList(&ctx, 0, &certs, &ids), -1);
  EXPECT_EQ(ctx.nLastError, KTO_PKCS11_ERR_WRONG_OBJECT);
  EXPECT_EQ(certs, nullptr);
}

// A public key whose key values the module does not give, or gives with
// lengths that do not hold between its two answers, is no public key: the
// export fails and names it, and hands out nothing.
TEST_F(Pkcs11FakeModule, APublicKeyThatCannotBeReadIsAnError) {
  // The objects pile up on the token over the rounds, but each export names its own by handle, so
  // earlier rows do not interfere.
  KTO_PKCS11_CTX& ctx = Open();
  const std::vector<uint8_t> cls = Ulong(CKO_PUBLIC_KEY), mod(256, 0xC3), exp{1, 0, 1}, y(128, 0x5A);
  struct Case {
    const char* name;
    bool kcdsa;
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::vector<uint8_t>>> attrs;
    CK_ATTRIBUTE_TYPE lieType;
    unsigned long lieLength;  // 0: the module tells the truth
  } cases[] = {
      {"a modulus whose length the module shrinks",
       false,
       {{CKA_MODULUS, mod}, {CKA_PUBLIC_EXPONENT, exp}},
       CKA_MODULUS,
       64},
      {"an exponent whose length the module shrinks",
       false,
       {{CKA_MODULUS, mod}, {CKA_PUBLIC_EXPONENT, exp}},
       CKA_PUBLIC_EXPONENT,
       1},
      {"no exponent", false, {{CKA_MODULUS, mod}}, 0, 0},
      {"no modulus", false, {{CKA_PUBLIC_EXPONENT, exp}}, 0, 0},
      {"a KCDSA value whose length the module shrinks", true, {{CKA_VALUE, y}}, CKA_VALUE, 16},
      {"no KCDSA value", true, {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CK_ATTRIBUTE> t{{CKA_CLASS, const_cast<uint8_t*>(cls.data()), cls.size()}};
    for (const auto& [type, v] : c.attrs) t.push_back({type, const_cast<uint8_t*>(v.data()), v.size()});
    const CK_OBJECT_HANDLE h = fake_p11_add_object(t.data(), t.size());
    // Both settings are written in every round. A row that tells the truth writes zeros and so
    // cancels the lie of the row before.
    fake_p11_set("lie_type", c.lieType);
    fake_p11_set("lie_len", c.lieLength);
    unsigned char *m = nullptr, *e = nullptr, *v = nullptr;
    int mLen = 0, eLen = 0, vLen = 0, bits = 0;
    // All outputs are passed for both key kinds, and all must come back null. In the rows with a
    // faulty exponent the modulus can be read, so an implementation that reads it first has to
    // release it again on failure.
    EXPECT_EQ(KTO_PKCS11_ExportPubKey(&ctx, c.kcdsa, h, &m, &mLen, &e, &eLen, &bits, &v, &vLen), -1);
    EXPECT_EQ(ctx.nLastError, KTO_PKCS11_ERR_PUBLIC_KEY);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(v, nullptr);
  }
}

// Follows one random value through storing, reading and deleting. All three calls find the object
// by the label built from the identifier, so a change to the label format would orphan values
// already on tokens.
TEST_F(Pkcs11FakeModule, RandomObjectIsLabelledByTheIdentifier) {
  KTO_PKCS11_CTX& ctx = Open();
  const unsigned char id[] = {0x01, 0xAB};
  const unsigned char value[] = {9, 8, 7};
  ASSERT_EQ(KTO_PKCS11_PutRandom(&ctx, id, 2, value, 3), 0);
  ASSERT_EQ(fake_p11_object_count(), 1u);
  // The fake numbers its objects from 100 after a reset, and the count above has confirmed that
  // there is just this one.
  CK_OBJECT_HANDLE h = 100;
  // The identifier is written as lower-case hex after the prefix: the bytes 0x01 and 0xAB become
  // "01ab".
  EXPECT_EQ(Attribute(ctx, h, CKA_LABEL), Bytes("R4VID=01ab"));
  EXPECT_EQ(Attribute(ctx, h, CKA_APPLICATION), Bytes("Brenmoor PKI Application"));
  EXPECT_EQ(Attribute(ctx, h, CKA_CLASS), Ulong(CKO_DATA));
  EXPECT_EQ(Attribute(ctx, h, CKA_PRIVATE), kTrue);
  EXPECT_EQ(Attribute(ctx, h, CKA_MODIFIABLE), kFalse);
  unsigned char* out = nullptr;
  int len = 0;
  ASSERT_EQ(KTO_PKCS11_GetRandom(&ctx, id, 2, &out, &len), 0);
  EXPECT_EQ(std::vector<uint8_t>(out, out + len), std::vector<uint8_t>(value, value + 3));
  KTO_PKCS11_Free(out);
  ASSERT_EQ(KTO_PKCS11_DelRandom(&ctx, id, 2), 0);
  EXPECT_EQ(fake_p11_object_count(), 0u);
  // The pointer still holds the freed address from the earlier read. Clearing it makes the null
  // check below meaningful.
  out = nullptr;
  EXPECT_EQ(KTO_PKCS11_GetRandom(&ctx, id, 2, &out, &len), -1);
  EXPECT_EQ(ctx.nLastError, 1101);
  EXPECT_EQ(out, nullptr);
}

// DER of the Name CN=Alice.
const std::vector<uint8_t> kAlice{0x30, 0x10, 0x31, 0x0e, 0x30, 0x0c, 0x06, 0x03, 0x55,
                                  0x04, 0x03, 0x0c, 0x05, 'A',  'l',  'i',  'c',  'e'};

// The subject narrows a deletion by identifier. Keys with a different subject stay, and the call
// still returns 0, so success does not mean that something was deleted. Names are compared without
// regard to letter case. A key without a subject, or a call without one, leaves the identifier
// alone to decide.
TEST_F(Pkcs11FakeModule, DeleteKeyKeepsKeysOfAnotherSubject) {
  struct Case {
    const char* name;
    const char* subjectDN;
    bool keySubject;
    unsigned long left;
  } cases[] = {
      {"another subject", "cn=Bob", true, 2},
      {"same subject in other letter case", "CN=ALICE", true, 0},
      {"no subject given", "", true, 0},
      {"key without subject", "cn=Bob", false, 0},
  };
  KTO_PKCS11_CTX& ctx = Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the token between rows. The session opened before the loop goes on working, so the
    // context need not be opened again.
    fake_p11_reset();
    AddKey(CKO_PRIVATE_KEY, "id", c.keySubject ? kAlice : std::vector<uint8_t>{});
    AddKey(CKO_PUBLIC_KEY, "id", c.keySubject ? kAlice : std::vector<uint8_t>{});
    EXPECT_EQ(KTO_PKCS11_DeleteKey(&ctx, 0, reinterpret_cast<const unsigned char*>("id"), 2, c.subjectDN), 0);
    EXPECT_EQ(fake_p11_object_count(), c.left);
  }
  // A handle is destroyed directly; neither handle nor identifier does nothing.
  CK_OBJECT_HANDLE h = AddKey(CKO_PRIVATE_KEY, "zz");
  EXPECT_EQ(KTO_PKCS11_DeleteKey(&ctx, 0, nullptr, 0, nullptr), 0);
  EXPECT_EQ(KTO_PKCS11_DeleteKey(&ctx, h, nullptr, 0, "cn=Bob"), 0);
  // The second attempt on the same handle proves that the first one destroyed the object: the
  // module no longer knows it.
  EXPECT_EQ(KTO_PKCS11_DeleteKey(&ctx, h, nullptr, 0, nullptr), -1);
  EXPECT_EQ(ctx.nLastError, int(CKR_OBJECT_HANDLE_INVALID));
}

TEST_F(Pkcs11FakeModule, DeleteCertKeyRemovesBothPairsAndTheSigningRandom) {
  KTO_PKCS11_CTX& ctx = Open();
  // Three identifiers times three classes make nine objects, and the random value stored below is
  // the tenth.
  for (const char* id : {"s", "k", "other"})
    for (CK_OBJECT_CLASS cls : {CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) AddKey(cls, id);
  ASSERT_EQ(KTO_PKCS11_PutRandom(&ctx, reinterpret_cast<const unsigned char*>("s"), 1,
                                 reinterpret_cast<const unsigned char*>("r"), 1),
            0);
  ASSERT_EQ(fake_p11_object_count(), 10u);
  // The first identifier names the signing pair, the second the other pair. The random value is
  // stored under the first.
  ASSERT_EQ(KTO_PKCS11_DeleteCertKey(&ctx, 0, reinterpret_cast<const unsigned char*>("s"), 1,
                                     reinterpret_cast<const unsigned char*>("k"), 1),
            0);
  // Three objects of "s", three of "k" and the random value are gone, 7 of 10, which leaves the
  // three named "other".
  EXPECT_EQ(fake_p11_object_count(), 3u);
}

// Returns the handle of a matching object, or 0. A given identifier settles the matter: "id-b"
// finds nothing although the subject matches. Only with an empty identifier is the subject
// compared, again without regard to letter case.
TEST_F(Pkcs11FakeModule, ExistAlreadyLetsTheIdentifierDecide) {
  KTO_PKCS11_CTX& ctx = Open();
  CK_OBJECT_HANDLE alice = AddKey(CKO_CERTIFICATE, "id-a", kAlice);
  KTO_BIN same{4, const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>("id-a"))};
  KTO_BIN other{4, const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>("id-b"))};
  KTO_BIN none{};
  EXPECT_EQ(oskel::p11::ExistAlready(&ctx, CKO_CERTIFICATE, &same, "cn=Alice"), alice);
  EXPECT_EQ(oskel::p11::ExistAlready(&ctx, CKO_CERTIFICATE, &other, "cn=Alice"), 0u);
  EXPECT_EQ(oskel::p11::ExistAlready(&ctx, CKO_CERTIFICATE, &none, "CN=alice"), alice);
  EXPECT_EQ(oskel::p11::ExistAlready(&ctx, CKO_CERTIFICATE, &same, ""), alice);
  EXPECT_EQ(oskel::p11::ExistAlready(&ctx, CKO_CERTIFICATE, &none, "cn=Bob"), 0u);
  // Identifier and subject both fit here, but the object is a certificate, so asking for a public
  // key has to find nothing.
  EXPECT_EQ(oskel::p11::ExistAlready(&ctx, CKO_PUBLIC_KEY, &same, "cn=Alice"), 0u);
}

}  // namespace
