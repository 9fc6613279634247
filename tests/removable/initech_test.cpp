// The other vendor's store: PEM entries found by CA folder, listed when the
// filter accepts them, and keys decrypted from openssl's traditional
// DEK-Info form; a wrong password never yields a key.
#include <NimbraCertMng_QM.h>
#include <gtest/gtest.h>
#include <plat/machine.h>
#include <tarvok/bin.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "initech/initech.h"
#include "npki_fixture.h"
#include "test_pki.h"

namespace {

namespace fs = std::filesystem;
using namespace certmng;
using namespace npki_test;
using nimbra::test::RunProgram;
using nimbra::test::ScratchMachine;

// The trailing backslash matters: Place appends the CA folder straight onto this text.
constexpr char kRoot[] = "C:\\Program Files\\PPKI\\Initech\\";
constexpr char kPassword[] = "secret pw 1";

// One RSA key in the forms the tests need. The temporary folder is a member, so the files stay on
// disk as long as the texts read from them.
struct Keys {
  nimbra::test::TempDir tmp;
  std::string des3;  // encrypted key text, LF line ends
  std::string aes;   // the same key under AES-128
  std::string der;   // the plain key, PKCS#1 DER
  std::string error;
};

using nimbra::test::ReadText;

// Runs openssl once per process, on the first call, and hands later callers the same object. It is
// deliberately held by a plain pointer with no delete. A failure is kept in error instead of being
// thrown, so a test must assert that error is empty before it uses the texts.
const Keys& GetKeys() {
  static Keys* k = [] {
    auto* k = new Keys;
    fs::path d = k->tmp.path();
    std::string pass = std::string("pass:") + kPassword;
    auto run = [&](std::vector<std::string> args) {
      // Once error is set the remaining commands are skipped, so it names the first command that
      // failed and not a later one that lacked its input. args[1] is the openssl subcommand, as in
      // "openssl genrsa failed".
      if (k->error.empty() && RunProgram(args) != 0) k->error = "openssl " + args[1] + " failed";
    };
    // The three conversions below read this one key, which is why a decrypted des3 text can be
    // compared byte for byte with der.
    run({"openssl", "genrsa", "-out", (d / "plain.pem").string(), "2048"});
    run({"openssl", "rsa", "-in", (d / "plain.pem").string(), "-traditional", "-des3", "-passout", pass, "-out",
         (d / "des3.pem").string()});
    run({"openssl", "rsa", "-in", (d / "plain.pem").string(), "-traditional", "-aes128", "-passout", pass, "-out",
         (d / "aes.pem").string()});
    run({"openssl", "rsa", "-in", (d / "plain.pem").string(), "-traditional", "-outform", "DER", "-out",
         (d / "plain.der").string()});
    k->des3 = ReadText(d / "des3.pem");
    k->aes = ReadText(d / "aes.pem");
    k->der = ReadText(d / "plain.der");
    return k;
  }();
  return *k;
}

// Wraps the text in a KTO_BIN without copying it, so text must outlive the call; the const_cast
// only satisfies the field's type. Leave plain null when just the return code matters.
int Decrypt(const std::string& text, const char* password, std::string* plain = nullptr) {
  KTO_BIN in{static_cast<uint32_t>(text.size()), reinterpret_cast<unsigned char*>(const_cast<char*>(text.data()))};
  tarvok::OwnedBin out;
  int rc = _InitechPRI_DecryptPrivateKey(&in, out.get(), password);
  if (plain) plain->assign(reinterpret_cast<const char*>(out.get()->data), out.get()->length);
  return rc;
}

TEST(InitechKey, TheDes3KeyDecryptsToTheOpensslDerKey) {
  const Keys& k = GetKeys();
  ASSERT_EQ(k.error, "");
  // Guards the fixture: if openssl wrote another key format or cipher, the test stops here and
  // does not blame the decryptor.
  ASSERT_NE(k.des3.find("DEK-Info: DES-EDE3-CBC,"), std::string::npos);
  std::string plain;
  ASSERT_EQ(Decrypt(k.des3, kPassword, &plain), 0);
  EXPECT_EQ(plain, k.der);
}

TEST(InitechKey, BrokenFilesAndWrongPasswordsNeverYieldAKey) {
  const Keys& k = GetKeys();
  ASSERT_EQ(k.error, "");
  std::string crlf;
  // Doubles each LF into CR LF and leaves the other characters as they are, so only the line ends
  // differ from the text that decrypts.
  for (char c : k.des3) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::string noDek = k.des3;
  // Swaps eight characters for eight, so the length and the encrypted body stay the same and only
  // the header's name is unknown.
  noDek.replace(noDek.find("DEK-Info"), 8, "DEK-Inf0");
  // The password is right in each row, so -1 must come from the form of the text. For "no body",
  // find gives the first LF of the blank line and + 2 keeps both, which cuts the text exactly
  // where the base64 would start.
  struct Row {
    const char* name;
    std::string text;
  } rows[] = {
      {"CR LF line ends", crlf},
      {"AES-128 key", k.aes},
      {"no DEK-Info", noDek},
      {"2,048 bytes or more", k.des3 + std::string(2048, 'A')},
      {"no body", k.des3.substr(0, k.des3.find("\n\n") + 2)},
  };
  for (const Row& r : rows) EXPECT_EQ(Decrypt(r.text, kPassword), -1) << r.name;
  // A wrong key still leaves valid-looking block padding about once in 256 tries, so 600 passwords
  // should produce two or so such hits. A decryptor that trusted the padding alone would very
  // likely be caught here.
  int accepted = 0;
  for (int i = 0; i < 600; ++i) accepted += Decrypt(k.des3, ("wrong " + std::to_string(i)).c_str()) == 0;
  EXPECT_EQ(accepted, 0) << "a padding that happens to check out is no key";
}

// Gives each test its own scratch machine with the fake utility library in place, and puts entries
// into the store as plain files. The environment variable that steers the fake is cleared before
// and after, since it belongs to the process and would leak into the next test.
class Initech : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(GetPki().error, "");
    ASSERT_EQ(GetKeys().error, "");
    unsetenv("NIMBRA_FAKE_ZRQV_IsAcceptableCert");
    machine = std::make_unique<ScratchMachine>();
    PlaceLibrary(*machine, nimbra::test::BuildLibDir() / ".." / "fakes" / "libfake_NimbraUtil_QM.so",
                 "libNimbraUtil_QM.so");
  }
  void TearDown() override { unsetenv("NIMBRA_FAKE_ZRQV_IsAcceptableCert"); }
  // Writes PEM text into signCert.der in spite of the extension. The key file is the same 3DES
  // text for each entry, whichever certificate is given.
  void Place(const std::string& ca, const std::string& entry, const nimbra::test::IssuedCert& cert) {
    std::string dir = std::string(kRoot) + ca + "\\USER\\" + entry + "\\";
    // The "x" is a dummy last part: parent_path drops it and leaves the entry folder itself.
    fs::create_directories(machine->Host(dir + "x").parent_path());
    machine->PutFile(dir + "signCert.der", cert.pem);
    machine->PutFile(dir + "signPri.key", GetKeys().des3);
  }
  std::vector<std::string> Dns() {
    HardCertDNList* l = nullptr;
    EXPECT_EQ(ZRQV_GetAcceptableCertDNListFromHard_InitechPRI(0, nullptr, "", &l, &code, text), 0);
    // The names are copied into strings because the list is freed before returning. The loop also
    // accepts a null list.
    std::vector<std::string> dns;
    for (int i = 0; l && i < l->nCount; ++i) {
      dns.push_back(l->ppDNArr[i]);
      EXPECT_EQ(l->pHardCertType[i], 12);
    }
    ZRQV_FreeHardCertDNList(l);
    return dns;
  }

  std::unique_ptr<ScratchMachine> machine;
  int code = 0;
  char text[1024] = {};
};

TEST_F(Initech, EntriesOfTheirCaFolderAreListedByExpiryUnderTheirFolderNames) {
  auto& y = *GetPki().yessign;
  auto early = y.Issue("/C=KR/O=Corp/OU=PrivCA/CN=early", {.enddate = "280101000000Z"});
  auto late = y.Issue("/C=KR/O=Corp/OU=PrivCA/CN=late", {.enddate = "320101000000Z"});
  EXPECT_TRUE(Dns().empty()) << "no store lists nothing";
  Place("PrivCA", "cn=early,ou=PrivCA,o=Corp,c=KR", early);
  Place("PrivCA", "cn=late,OU=PRIVCA,o=Corp,c=KR", late);
  // The folder is PrivCA but the name says ou=OtherCA, so this entry must stay out of the list.
  // The entry above differs from its folder only in case and is listed.
  Place("PrivCA", "cn=stray,ou=OtherCA,o=Corp,c=KR", late);
  // Latest expiry first: late ends in 2032, early in 2028. The names come back with the folder's
  // own spelling, capitals included.
  EXPECT_EQ(Dns(), (std::vector<std::string>{"cn=late,OU=PRIVCA,o=Corp,c=KR", "cn=early,ou=PrivCA,o=Corp,c=KR"}));
  // The fake filter now refuses each certificate, which must give an empty list and still return
  // 0, as Dns checks.
  setenv("NIMBRA_FAKE_ZRQV_IsAcceptableCert", "0", 1);
  EXPECT_TRUE(Dns().empty());
  EXPECT_EQ(ZRQV_GetAcceptableCertDNListFromHard_InitechPRI(0, nullptr, "", nullptr, &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_INVALID_ARGUMENT);
}

TEST_F(Initech, AReadGivesTheDerCertificateAndThePlainKey) {
  auto cert = GetPki().yessign->Issue("/C=KR/O=Corp/OU=PrivCA/CN=reader");
  const std::string entry = "cn=reader,ou=PrivCA,o=Corp,c=KR";
  Place("PrivCA", entry, cert);
  CertKeyDerData* raw = nullptr;
  ASSERT_EQ(ZRQV_GetCertKeyDerDataFromHard_InitechPRI(entry.c_str(), &raw, kPassword, &code, text), 0) << text;
  std::unique_ptr<CertKeyDerData, decltype(&ZRQV_FreeCertKeyDerData)> d(raw, &ZRQV_FreeCertKeyDerData);
  // The file held PEM, so equality with the DER bytes shows that the read converted it.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(d->pCert), d->nCertLen), Str(cert.der));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(d->pKey), d->nKeyLen), GetKeys().der);
  EXPECT_EQ(std::string(d->szSubjectDN), entry);
  EXPECT_EQ(d->nHardCertType, 12);

  // Each row breaks one thing: the password, the missing ou part, an entry that does not exist,
  // and an ou of ".." that must not be followed as a folder. The last two report the same code.
  struct Row {
    const char* entry;
    const char* password;
    int code;
  } rows[] = {
      {entry.c_str(), "wrong", 128},
      {"cn=reader,o=Corp,c=KR", kPassword, 132},
      {"cn=nobody,ou=PrivCA,o=Corp,c=KR", kPassword, 110},
      {"cn=x,ou=..,o=Corp,c=KR", kPassword, 110},
  };
  for (const Row& r : rows) {
    // A non-null marker that is not dereferenced; it proves that a failing read sets the pointer
    // to null itself.
    raw = reinterpret_cast<CertKeyDerData*>(8);
    EXPECT_EQ(ZRQV_GetCertKeyDerDataFromHard_InitechPRI(r.entry, &raw, r.password, &code, text), -1) << r.entry;
    EXPECT_EQ(code, r.code) << r.entry;
    EXPECT_EQ(raw, nullptr);
  }
}

}  // namespace
