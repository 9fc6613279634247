// Cloud signing (the configuration, the installed module and its version,
// the provider record that opens it) and the PKCS#11 log-in file, on
// throwaway machines.
#include <NimbraCertMng_QM.h>
#include <OskelPKIX_QM.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <plat/module.h>
#include <plat/test_operator.h>
#include <plat/machine.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "fake_calls.h"
#include "machine_fixture.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Follows one configuration text through cloud signing, then tests the file that remembers a
// PKCS#11 provider for each log-in session. The text is split into an init part, which reaches the
// module when it is opened, and an install part, whose version decides whether the installed
// module is usable. The configuration is held by the library and not by the machine, so SetUp
// clears it before each test. The log-in tests store records under a session key and read them
// back, with or without the process id added to the key.
const char kActiveX[] = "C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\";
// Tests install libQuellcore.so here but load it as Quellcore.dll; the platform layer maps the
// Windows name to the host's library file.
const char kModuleDir[] = "C:\\Program Files\\Brenmoor\\Skarvel\\dll\\";
// Lies under Program Files, so writing it takes high integrity or virtualisation.
const char kLogIn[] = "C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\conf\\p11LogIn.inf";

class Pkcs11Cloud : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("NIMBRA_FAKE_LOG", log_.c_str(), 1);
    Place("libfake_NimbraUtil_QM.so", "libNimbraUtil_QM.so");
    SetSkarvelConfData(nullptr, nullptr);
  }
  void TearDown() override { unsetenv("NIMBRA_FAKE_LOG"); }
  void Place(const char* fake, const char* as) {
    fs::path to = machine_.Host(std::string(kActiveX) + as);
    fs::create_directories(to.parent_path());
    fs::copy_file(nimbra::test::BuildFakesDir() / fake, to, fs::copy_options::overwrite_existing);
  }
  // The fake module of that version installed as the cloud-signing module.
  void Install(const std::string& version) {
    std::string tag = version;
    for (char& c : tag)
      if (c == '.') c = '_';
    fs::path to = machine_.Host(std::string(kModuleDir) + "libQuellcore.so");
    fs::create_directories(to.parent_path());
    fs::copy_file(nimbra::test::BuildFakesDir() / ("libfakequell_" + tag + ".so"), to,
                  fs::copy_options::overwrite_existing);
  }
  std::string Calls() { return nimbra::test::CallLog(log_); }

  nimbra::test::ScratchMachine machine_;
  nimbra::test::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it.
  fs::path log_ = tmp_.path() / "calls.log";
  plat::testop::Operator op_{{.on_failure = PLAT_GTEST_FAILURE}};
};

TEST_F(Pkcs11Cloud, ConfigurationTexts) {
  struct Case {
    const char* name;
    // The "&" ends the init part, and the process id goes in after the first "|": "A|B" with 1234
    // becomes "A|1234|B". At most 2,047 characters fit. In the last long case 2 + 2040 characters,
    // 8 digits and one more "|" make 2,051, so nothing is stored.
    std::string config;
    const char* pid;
    std::string init;  // empty: none stored
    std::string install;
  } cases[] = {
      {"process id after the first field", "A|B&url|x|1.0.0.3", "1234", "A|1234|B", "url|x|1.0.0.3"},
      {"without a process id", "A|B&url|x|1.0.0.3", nullptr, "A|B", "url|x|1.0.0.3"},
      {"no install text", "A|B|C", "7", "A|7|B|C", ""},
      {"2,048 characters", "A|" + std::string(2046, 'b'), nullptr, "", ""},
      {"2,047 characters", "A|" + std::string(2045, 'b'), nullptr, "A|" + std::string(2045, 'b'), ""},
      {"no place for the process id", "AB&url", "1234", "", ""},
      {"the id would make it too long", "A|" + std::string(2040, 'b'), "12345678", "", ""},
      {"empty", "", "1", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused text also clears the one before it: the 2,048-character case follows a stored
    // "A|7|B|C" and still expects nothing.
    SetSkarvelConfData(c.config.c_str(), c.pid);
    // make_unique zeroes the record, so its init text reads as empty when the call below fails.
    auto rec = std::make_unique<KTO_PKCS11_PROVIDER_INFO>();
    char install[2048] = {};
    // Each part is fetched by its own call, with null for the other, because one can be present
    // without the other.
    EXPECT_EQ(GetSkarvelConfData(rec.get(), nullptr), c.init.empty() ? -1 : 0);
    EXPECT_EQ(rec->szInitData, c.init);
    EXPECT_EQ(GetSkarvelConfData(nullptr, install), c.install.empty() ? -1 : 0);
    EXPECT_EQ(install, c.install);
  }
}

TEST_F(Pkcs11Cloud, ModuleVersionAgainstTheInstallText) {
  struct Case {
    const char* installed;  // null: no module
    const char* install;
    int usable;
  } cases[] = {
      {nullptr, "url|x|1.0.0.3", 0}, {"1.0.0.2", "url|x|1.0.0.3", 0}, {"1.0.0.3", "url|x|1.0.0.3", 1},
      {"1.0.1.0", "url|x|1.0.0.3", 1}, {"1.0.0.2", "url|x", 1},       {"1.0.0.3", "url|x|1.0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.installed ? c.installed : "none") + " against " + c.install);
    // Needed for the case without a module. Removing a file that does not exist is no error.
    fs::remove(machine_.Host(std::string(kModuleDir) + "libQuellcore.so"));
    if (c.installed) Install(c.installed);
    SetSkarvelConfData((std::string("A|B&") + c.install).c_str(), nullptr);
    EXPECT_EQ(ZRQV_IsSkarvelAvailable(), c.usable);
  }
  // Installed, but no install text: the user is told.
  SetSkarvelConfData("A|B", nullptr);
  op_.OnMessageBox("The settings cannot be read.", [](plat::testop::Win& box) { box.Click(IDOK); });
  EXPECT_EQ(ZRQV_IsSkarvelAvailable(), 0);
  // The count covers the whole test, so the cases in the loop, the missing module among them,
  // showed no box.
  ASSERT_EQ(op_.MessageBoxes().size(), 1u);
  EXPECT_EQ(op_.MessageBoxes()[0].caption, "Notice");
}

TEST_F(Pkcs11Cloud, ProviderRecordOpensTheModuleWithItsTexts) {
  auto rec = std::make_unique<KTO_PKCS11_PROVIDER_INFO>();
  // Asking for the record with no module installed tells the user, whereas the availability check
  // answers 0 silently.
  op_.OnMessageBox("The module file is missing.", [](plat::testop::Win& box) { box.Click(IDOK); });
  EXPECT_EQ(ZRQV_GetSkarvelProviderInfo(rec.get()), -1);
  ASSERT_EQ(op_.MessageBoxes().size(), 1u);
  EXPECT_EQ(op_.MessageBoxes()[0].caption, "Please wait");

  Install("1.0.0.3");
  SetSkarvelConfData("A|B&url|x|1.0.0.3", "1234");
  ASSERT_EQ(ZRQV_GetSkarvelProviderInfo(rec.get()), 0);
  EXPECT_STREQ(rec->szInfo, "TarvokFerrow");
  EXPECT_STREQ(rec->szName, "C:\\Program Files\\Brenmoor\\Skarvel\\dll\\Quellcore.dll");
  EXPECT_STREQ(rec->szInitData, "A|1234|B");

  KTO_PKCS11_CTX ctx{};
  ASSERT_EQ(KTO_PKCS11_SetProvider(&ctx, rec.get()), 0);
  // The open call is given the context and not the record, so the init text has to be in the
  // context before it.
  memcpy(ctx.szInitData, rec->szInitData, sizeof ctx.szInitData);
  // Scripts an answer for the token check during the open. The log examined below shows that the
  // check is not called at all.
  setenv("NIMBRA_FAKE_ZRQV_VerifyTokenID", "5010", 1);
  int code = 0;
  char text[1024] = {};
  ASSERT_EQ(ZRQV_OpenPKCS11(&ctx, 0, &code, text), 0) << code << " " << text;
  unsetenv("NIMBRA_FAKE_ZRQV_VerifyTokenID");
  using TakeLog = const char* (*)();
  // The module double keeps a log of its own, reached through the loaded module; Calls() reads the
  // separate log file.
  auto take = reinterpret_cast<TakeLog>(GetProcAddress(ctx.hModule, "fake_p11_take_log"));
  ASSERT_NE(take, nullptr);
  std::string calls = take();
  // In PKCS#11, flag value 2 is CKF_OS_LOCKING_OK: with no mutex callbacks given, the module is to
  // use the system's locks.
  EXPECT_THAT(calls, HasSubstr("C_Initialize flags=2 mutex=0 reserved=1|A|1234|B"));
  EXPECT_THAT(calls, Not(HasSubstr("C_CloseAllSessions"))) << "no serial was read";
  EXPECT_THAT(Calls(), Not(HasSubstr("ZRQV_VerifyTokenID")));
  EXPECT_EQ(op_.MessageBoxes().size(), 1u);
  // Closing hands the module the text before the first "|".
  HMODULE keep = LoadLibraryA("C:\\Program Files\\Brenmoor\\Skarvel\\dll\\Quellcore.dll");
  // The extra load above has to come before this close. Modules are reference-counted, so that
  // load keeps the module and its log in memory when the context lets go of it.
  ASSERT_EQ(ZRQV_ClosePKCS11(&ctx, &code, text), 0);
  take = reinterpret_cast<TakeLog>(GetProcAddress(keep, "fake_p11_take_log"));
  EXPECT_THAT(take(), HasSubstr("C_Finalize A\n"));
  FreeLibrary(keep);
}

// Programs and signature are the same in each record, so tests tell records apart by info and
// name.
KTO_PKCS11_PROVIDER_INFO Record(const char* info, const char* name) {
  KTO_PKCS11_PROVIDER_INFO r{};
  strcpy(r.szInfo, info);
  strcpy(r.szName, name);
  strcpy(r.szPrograms, "C:\\a.dll,C:\\b.dll");
  strcpy(r.szSignatureToken, "C:\\token.sig");
  return r;
}

using Pkcs11LogInFile = Pkcs11Cloud;

TEST_F(Pkcs11LogInFile, SessionsRoundTripAndTheProcessIdNamesBrowserSessions) {
  // Raises the machine the fixture has already built; without it the writes below would be
  // refused.
  machine_.config().integrity = plat::kIntegrityHigh;
  machine_.Apply();
  fs::create_directories(machine_.Host(kLogIn).parent_path());
  KTO_PKCS11_PROVIDER_INFO a = Record("Token A", "C:\\a.dll"), b = Record("Token B", "C:\\b.dll");
  ASSERT_EQ(ZRQV_SetLogInPKCS11Provider("host:443:1", &a), 0);
  // With 4242 as process id, "host:443:1" becomes this key when the id is asked for, and finds
  // Token B. "host:443" and "host:443:1:2" are looked up unchanged: with the id added they would
  // name keys never stored and give an empty info.
  ASSERT_EQ(ZRQV_SetLogInPKCS11Provider("host:443:1:4242", &b), 0);  // the double's process id
  ASSERT_EQ(ZRQV_SetLogInPKCS11Provider("host:443", &a), 0);
  ASSERT_EQ(ZRQV_SetLogInPKCS11Provider("host:443:1:2", &a), 0);
  struct Case {
    const char* session;
    int usePid;
    const char* info;
  } cases[] = {{"host:443:1", 1, "Token B"}, {"host:443:1", 0, "Token A"}, {"host:443", 1, "Token A"},
               {"host:443:1:2", 1, "Token A"}, {"elsewhere:1:1", 0, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.session) + " " + std::to_string(c.usePid));
    KTO_PKCS11_PROVIDER_INFO got{};
    ASSERT_EQ(ZRQV_GetLogInPKCS11ProviderPID(c.session, &got, c.usePid), 0);
    EXPECT_STREQ(got.szInfo, c.info);
  }
  KTO_PKCS11_PROVIDER_INFO got{};
  // The call without a process id parameter reads the plain key, so it finds Token A and not Token
  // B.
  ASSERT_EQ(ZRQV_GetLogInPKCS11Provider("host:443:1", &got), 0);
  EXPECT_STREQ(got.szName, "C:\\a.dll");
  EXPECT_STREQ(got.szPrograms, "C:\\a.dll,C:\\b.dll");
  EXPECT_STREQ(got.szSignatureToken, "C:\\token.sig");

  // A null record empties Info and Name; a null session deletes the file.
  ASSERT_EQ(ZRQV_SetLogInPKCS11Provider("host:443", nullptr), 0);
  // The record still holds Token A from the read above, so the empty strings show that the read
  // overwrites old contents.
  ASSERT_EQ(ZRQV_GetLogInPKCS11Provider("host:443", &got), 0);
  EXPECT_STREQ(got.szInfo, "");
  EXPECT_STREQ(got.szName, "");
  ASSERT_EQ(ZRQV_SetLogInPKCS11Provider(nullptr, nullptr), 0);
  EXPECT_FALSE(fs::exists(machine_.Host(kLogIn)));

  // Refused: null arguments, keys that would start another section or line,
  // and a key with no room for its process id.
  EXPECT_EQ(ZRQV_GetLogInPKCS11Provider(nullptr, &got), -1);
  EXPECT_EQ(ZRQV_GetLogInPKCS11ProviderPID("host:443:1", nullptr, 1), -1);
  EXPECT_EQ(ZRQV_SetLogInPKCS11Provider("a]\r\n[b", &a), -1);
  KTO_PKCS11_PROVIDER_INFO bad = Record("Token\r\nName=C:\\evil.dll", "C:\\a.dll");
  EXPECT_EQ(ZRQV_SetLogInPKCS11Provider("host:443", &bad), -1);
  // 250 letters and the 6 characters of ":443:1" make 256, which is accepted as it stands; adding
  // ":4242" would make 261.
  std::string longKey = std::string(250, 'h') + ":443:1";
  ASSERT_EQ(longKey.size(), 256u);
  EXPECT_EQ(ZRQV_GetLogInPKCS11ProviderPID(longKey.c_str(), &got, 1), -1);
  EXPECT_EQ(ZRQV_GetLogInPKCS11ProviderPID(longKey.c_str(), &got, 0), 0);
}

TEST_F(Pkcs11LogInFile, BelowHighIntegrityTheWriteIsRefusedOrVirtualised) {
  fs::create_directories(machine_.Host(kLogIn).parent_path());
  KTO_PKCS11_PROVIDER_INFO a = Record("Token A", "C:\\a.dll"), got{};
  // The fixture's machine runs below high integrity, and with virtualisation off the write fails
  // without leaving a file.
  EXPECT_EQ(ZRQV_SetLogInPKCS11Provider("host:443", &a), -1);
  EXPECT_FALSE(fs::exists(machine_.Host(kLogIn)));

  machine_.config().virtualization = true;
  machine_.Apply();
  ASSERT_EQ(ZRQV_SetLogInPKCS11Provider("host:443", &a), 0);
  // Host gives the real path, which stays empty because the write was redirected; the read below
  // is redirected in the same way and finds the record.
  EXPECT_FALSE(fs::exists(machine_.Host(kLogIn)));
  ASSERT_EQ(ZRQV_GetLogInPKCS11Provider("host:443", &got), 0);
  EXPECT_STREQ(got.szInfo, "Token A");
  ASSERT_EQ(ZRQV_SetLogInPKCS11Provider(nullptr, nullptr), 0);
  // Deleting went to the redirected copy as well. Reading with no file left is no error: it
  // answers 0 and empties the info that held Token A.
  ASSERT_EQ(ZRQV_GetLogInPKCS11Provider("host:443", &got), 0);
  EXPECT_STREQ(got.szInfo, "");
}

}  // namespace
