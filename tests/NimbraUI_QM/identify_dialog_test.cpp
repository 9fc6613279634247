// The identification dialog through the test operator over the national and
// private-CA stores of C: and E:, with certificates whose identify data
// openssl writes from a VID that Python's hashlib computes and keys that carry
// their random value as the randomNum attribute.
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <plat/crypt.h>
#include <plat/shell.h>
#include <plat/test_operator.h>
#include <plat/user.h>
#include <tarvok/bin.h>
#include <tarvok/certinfo.h>
#include <tarvok/pkcs8.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "choice_dialogs.h"
#include "csp_pki.h"
#include "free_check.h"
#include "languages.h"
#include "machine_fixture.h"
#include "password_dialogs.h"
#include "scoped_env.h"
#include "test_pki.h"
#include "vid_certs.h"
#include "seen_texts.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using nimbra::test::ReadBytes;
using nimbra::test::RunProgram;
using plat::testop::Operator;
using plat::testop::Win;

using nimbra::test::kEnglish;
constexpr char kPass[] = "vid-Pass-12";
constexpr char kIdn[] = "8001011234567";
constexpr char kOtherIdn[] = "8001011234568";
constexpr int kSelect = 3016, kIdDialog = 3100, kIdEntry = 3099;

std::string T(int id) {
  char buf[1024] = "";
  ZRQV_LoadString(kEnglish, 0, id, 0, buf, sizeof buf);
  return buf;
}

struct Holder {
  std::string dn;
  Bytes cert, key;  // key: encrypted with kPass, random attribute as given
};

struct Pki {
  nimbra::test::TempDir tmp;
  std::unique_ptr<nimbra::test::TestCa> ca;
  Bytes random;
  Holder user, plain, noRandom;
  std::string error;
};

// The toolkit writes the key's random value as its randomNum attribute.
bool EncryptedKey(const fs::path& dir, const nimbra::test::IssuedCert& c, const Bytes& random, Bytes* out) {
  const auto p8 = dir / (c.key_pem.stem().string() + ".p8");
  if (RunProgram({"openssl", "pkcs8", "-topk8", "-v2", "aes-128-cbc", "-in", c.key_pem.string(), "-outform", "DER",
                  "-out", p8.string(), "-passout", std::string("pass:") + kPass}) != 0)
    return false;
  const Bytes bare = ReadBytes(p8);
  if (random.empty()) return *out = bare, true;
  tarvok::OwnedBin in(bare);
  KTO_BIN pw{uint32_t(std::strlen(kPass)), reinterpret_cast<uint8_t*>(const_cast<char*>(kPass))};
  KTO_ENC_PRIVKEY_INFO info{};
  if (KTO_PKCS8_DecodeEncPrivKeyInfo(&info, in.get(), &pw) != 0) return false;
  info.vidRandom = KTO_BIN_New();
  KTO_BIN_Set(info.vidRandom, random.data(), uint32_t(random.size()));
  tarvok::OwnedBin encoded;
  const bool ok = KTO_PKCS8_EncodeEncPrivKeyInfo(encoded.get(), &info, &pw) == 0;
  KTO_PKCS8_ResetEncPrivKeyInfo(&info);
  *out = Bytes(encoded.view().begin(), encoded.view().end());
  return ok;
}

const Pki& GetPki() {
  static const Pki* pki = [] {
    auto* p = new Pki;
    const fs::path d = p->tmp.path();
    p->ca = std::make_unique<nimbra::test::TestCa>(d / "ca", "/C=KR/O=yessign/OU=AccreditedCA/CN=yessignCA Class 1");
    if (!p->ca->ok()) return p->error = p->ca->error(), p;
    for (size_t i = 0; i < 20; ++i) p->random.push_back(uint8_t(0x41 + 5 * i));
    const nimbra::test::IssueOptions o = nimui::test::VidOptions(kIdn, p->random);
    struct {
      Holder* h;
      const char* subject;
      bool vid, random;
    } made[] = {{&p->user, "/C=KR/O=yessign/OU=personal4IB/CN=hong", true, true},
                {&p->plain, "/C=KR/O=yessign/OU=personal4IB/CN=novid", false, true},
                {&p->noRandom, "/C=KR/O=yessign/OU=personal4IB/CN=norandom", true, false}};
    for (auto& m : made) {
      const auto c = p->ca->Issue(m.subject, m.vid ? o : nimbra::test::IssueOptions{});
      if (c.der.empty() || !EncryptedKey(d, c, m.random ? p->random : Bytes{}, &m.h->key))
        return p->error = std::string("could not make ") + m.subject, p;
      m.h->cert = c.der;
      auto info = std::make_unique<KTO_CERT_INFO>();
      if (KTO_ExtractCertInfo(0, nullptr, c.der.data(), int(c.der.size()), 1, info.get()) == 0)
        m.h->dn = info->subjectDN;
    }
    return p;
  }();
  return *pki;
}

// A PKCS #12 file of the holder's certificate and its stored key as it is
// (the encrypted key with its attributes, which openssl's export would drop),
// its MAC under kPass.
std::string Pfx(const Holder& h) {
  const unsigned char* kp = h.key.data();
  X509_SIG* sig = d2i_X509_SIG(nullptr, &kp, long(h.key.size()));
  const unsigned char* cp = h.cert.data();
  std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &cp, long(h.cert.size())), X509_free);
  if (!sig || !x) return X509_SIG_free(sig), "";
  auto freeBags = [](STACK_OF(PKCS12_SAFEBAG) * b) { sk_PKCS12_SAFEBAG_pop_free(b, PKCS12_SAFEBAG_free); };
  std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), decltype(freeBags)> bags(sk_PKCS12_SAFEBAG_new_null(), freeBags);
  PKCS12_SAFEBAG* keyBag = PKCS12_SAFEBAG_create0_pkcs8(sig);
  if (!keyBag) return X509_SIG_free(sig), "";
  sk_PKCS12_SAFEBAG_push(bags.get(), keyBag);
  if (PKCS12_SAFEBAG* certBag = PKCS12_SAFEBAG_create_cert(x.get())) sk_PKCS12_SAFEBAG_push(bags.get(), certBag);
  auto freeSafes = [](STACK_OF(PKCS7) * s) { sk_PKCS7_pop_free(s, PKCS7_free); };
  std::unique_ptr<STACK_OF(PKCS7), decltype(freeSafes)> safes(sk_PKCS7_new_null(), freeSafes);
  if (PKCS7* data = PKCS12_pack_p7data(bags.get())) sk_PKCS7_push(safes.get(), data);
  std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(PKCS12_add_safes(safes.get(), 0), PKCS12_free);
  if (!p12 || !PKCS12_set_mac(p12.get(), kPass, -1, nullptr, 0, 2048, EVP_sha256())) return "";
  unsigned char* der = nullptr;
  const int n = i2d_PKCS12(p12.get(), &der);
  std::string out = n > 0 ? std::string(reinterpret_cast<char*>(der), size_t(n)) : "";
  OPENSSL_free(der);
  return out;
}

enum class Store { HardNational, HardPrivate, DriveNational, DrivePrivate };

class IdentifyDialog : public ::testing::Test {
 protected:
  // Drive E: and the folders the stores are made in.
  static void Prepare(nimbra::test::ScratchMachine& m) {
    m.SetDrive('E', plat::DriveType::Removable);
    fs::create_directories(m.Host("E:\\x").parent_path());
    fs::create_directories(m.Host("C:\\Program Files\\Brenmoor\\x").parent_path());
  }

  void SetUp() override {
    ASSERT_EQ(GetPki().error, "");
    ZRQV_SetLanguage(kEnglish);
    Prepare(machine);
    op.On([](Win& w) { return w.IsMessageBox(); },
          [this](Win& w) {
            boxes.push_back(w.MessageText());
            w.Click(IDOK);
          },
          0)
        .Optional("records every box for the cases to check");
  }
  ~IdentifyDialog() override {
    ZRQV_FreeCertKeyDerData(record);
    ZRQV_Free(r4vid);
  }

  void Put(Store where, const Holder& h) {
    int code = 0;
    char text[1024] = "";
    const auto* c = h.cert.data();
    const int cl = int(h.cert.size()), kl = int(h.key.size());
    int rc = -1;
    switch (where) {
      case Store::HardNational:
        rc = ZRQV_PutCertKeyToHard(h.dn.c_str(), nullptr, c, cl, h.key.data(), kl, nullptr, 0, nullptr, 0, nullptr, 0,
                                   1, nullptr, 0, 1, &code, text);
        break;
      case Store::HardPrivate:
        rc = ZRQV_PutCertKeyToHard_PRI(h.dn.c_str(), c, cl, h.key.data(), kl, nullptr, 0, nullptr, 0, nullptr, 0, 1,
                                       &code, text);
        break;
      case Store::DriveNational:
        rc = ZRQV_PutCertKeyToFile_Drv("E:\\", h.dn.c_str(), nullptr, c, cl, h.key.data(), kl, nullptr, 0, nullptr, 0,
                                       nullptr, 0, 1, 1, &code, text);
        break;
      case Store::DrivePrivate:
        rc = ZRQV_PutCertKeyToFile_PRI_Drv("E:\\", h.dn.c_str(), c, cl, h.key.data(), kl, nullptr, 0, nullptr, 0,
                                           nullptr, 0, 1, &code, text);
        break;
    }
    ASSERT_EQ(rc, 0) << text;
  }

  // Types the password and presses OK; the prompt, when it comes, gets number.
  void TypeAndOk(Win& w, const char* password = kPass) {
    w.Clear(3013);
    w.Type(3013, password);
    w.Click(1007);
  }

  int Run(const char* subject = "", const char* issuer = "", int mode = 0, int skip = 0, int limit = 3) {
    ZRQV_FreeCertKeyDerData(record);
    record = nullptr;
    ZRQV_Free(r4vid);
    r4vid = nullptr;
    r4vidLength = -1;
    return ZRGUI_Select_Cert_IdentifyEx(kEnglish, 0, caList, passwordOut, idNumber, subject, issuer, mode, limit, 3,
                                        skip, nullptr, nullptr, nullptr, csp, &record, &r4vid, &r4vidLength, nullptr,
                                        &location, 0, 0, xaddr, nullptr, nullptr, nullptr, 1);
  }

  Bytes R4vid() const {
    const auto* b = static_cast<const uint8_t*>(r4vid);
    return b ? Bytes(b, b + r4vidLength) : Bytes{};
  }

  nimbra::test::ScratchMachine machine{
      nimbra::test::MachineSpec{.os = nimbra::test::MachineSpec::Os::Win7, .integrity = plat::kIntegrityHigh}};
  Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
  ::nimbra::test::SeenTexts boxes;
  CertKeyDerData* record = nullptr;
  void* r4vid = nullptr;
  int r4vidLength = -1, location = 0;
  const char* caList = "";
  const char* xaddr = "";
  char passwordOut[1024] = "", idNumber[1024] = "", csp[256] = "";
};

// One table over the stores: the right number passes; a wrong number the
// caller gave fails with 20191, empties it and the next OK prompts; with the
// identity number skipped only the random value comes back.
TEST_F(IdentifyDialog, VidCheckOnEveryDiskStore) {
  const Pki& p = GetPki();
  // A drive is found by its national folder: the private-CA case has one
  // beside, and its row follows the national rows.
  struct Case {
    Store store;
    int location, radio;
    bool nationalBeside;
  } cases[] = {{Store::HardNational, 0, 3048, false},
               {Store::HardPrivate, 0, 3048, false},
               {Store::DriveNational, 1, 3049, false},
               {Store::DrivePrivate, 1, 3049, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.store));
    nimbra::test::ScratchMachine fresh{
        nimbra::test::MachineSpec{.os = nimbra::test::MachineSpec::Os::Win7, .integrity = plat::kIntegrityHigh}};
    Prepare(fresh);
    Put(c.store, p.user);
    if (c.nationalBeside) Put(Store::DriveNational, p.plain);
    const int row = c.nationalBeside ? 1 : 0;
    boxes.clear();

    // The right number given by the caller.
    op.OnDialog(kSelect, [&](Win& w) {
      EXPECT_TRUE(w.Checked(c.radio));
      EXPECT_EQ(w.ReadList(3024).rows.size(), size_t(row + 1));
      w.ClickRow(3024, row);
      TypeAndOk(w);
    });
    std::strcpy(idNumber, kIdn);
    location = c.location;
    ASSERT_EQ(Run(), 0);
    EXPECT_EQ(R4vid(), p.random);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(Bytes(record->pCert, record->pCert + record->nCertLen), p.user.cert);
    EXPECT_STREQ(idNumber, kIdn);
    EXPECT_STREQ(passwordOut, kPass);
    EXPECT_EQ(location, c.location);
    EXPECT_TRUE(boxes.empty()) << boxes[0];

    // A wrong number: 20191, the dialog stays, the next OK asks for the number.
    int prompts = 0;
    op.OnDialog(kSelect, [&](Win& w) {
      w.ClickRow(3024, row);
      TypeAndOk(w);
      EXPECT_EQ(boxes, std::vector<std::string>{T(20191)});
      TypeAndOk(w);
    });
    op.OnDialog(kIdDialog, [&](Win& w) {
      ++prompts;
      w.Type(kIdEntry, kIdn);
      w.Click(IDOK);
    });
    std::strcpy(idNumber, kOtherIdn);
    ASSERT_EQ(Run(), 0);
    EXPECT_EQ(prompts, 1);
    EXPECT_STREQ(idNumber, kIdn);
    EXPECT_EQ(R4vid(), p.random);
    boxes.clear();

    // Skipped: no prompt, no comparison, the random value still.
    op.OnDialog(kSelect, [&](Win& w) {
      w.ClickRow(3024, row);
      TypeAndOk(w);
    });
    std::strcpy(idNumber, kOtherIdn);
    ASSERT_EQ(Run("", "", 0, 1), 0);
    EXPECT_EQ(R4vid(), p.random);
    EXPECT_STREQ(idNumber, "");
    EXPECT_TRUE(boxes.empty());
  }
}

// A Windows CSP container whose key keeps the random value as a key parameter:
// the dialog asks the key for it (no password), the right number passes and
// the random value comes back; a wrong one fails with 20191 and the next OK
// prompts.
TEST_F(IdentifyDialog, VidCheckOnTheCspKeysRandomValue) {
  const Pki& p = GetPki();
  const char kProv[] = "Keycorp CSP";
  nimbra::test::CspPki cspPki;
  cspPki.MakeKey("csp-hong");
  nimbra::test::IssueOptions o = nimui::test::VidOptions(kIdn, p.random);
  o.key = cspPki.Path("csp-hong.key");
  const Bytes cert = p.ca->Issue("/C=KR/O=yessign/OU=personal4IB/CN=csp-hong", o).der;
  ASSERT_FALSE(cert.empty()) << p.ca->error();
  {
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextA(&prov, "identify-hong", kProv, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    const std::string blob = cspPki.PrivateBlob("csp-hong", true);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptImportKey(prov, reinterpret_cast<const BYTE*>(blob.data()), DWORD(blob.size()), 0, 0, &key));
    ASSERT_TRUE(CryptSetKeyParam(key, KP_CERTIFICATE, cert.data(), 0));
    Bytes random = p.random;
    CRYPT_DATA_BLOB vid{DWORD(random.size()), random.data()};
    ASSERT_TRUE(CryptSetKeyParam(key, KP_VID_RANDOM, reinterpret_cast<const BYTE*>(&vid), 0));
    CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
  }
  op.OnDialog(nimui::kSelectCspDialog, [&](Win& w) {
    const auto rows = w.ReadList(nimui::kCspList).rows;
    for (size_t r = 0; r < rows.size(); ++r)
      if (rows[r].cells[0] == kProv) w.ClickRow(nimui::kCspList, int(r));
    w.Click(IDOK);
  }, 0);
  int prompts = 0;
  op.OnDialog(kIdDialog, [&](Win& w) {
    ++prompts;
    w.Type(kIdEntry, kIdn);
    w.Click(IDOK);
  }, 0);
  struct Case {
    const char* given;
    std::vector<std::string> boxes;
    int prompts;
  } cases[] = {{kIdn, {}, 0}, {kOtherIdn, {T(20191)}, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    boxes.clear();
    prompts = 0;
    size_t rows = 0;
    op.OnDialog(kSelect, [&](Win& w) {
      EXPECT_TRUE(w.Checked(3050));
      rows = w.ReadList(3024).rows.size();
      w.ClickRow(3024, 0);
      w.Click(1007);
      if (!boxes.empty()) w.Click(1007);
    });
    std::strcpy(csp, kProv);
    std::strcpy(idNumber, c.given);
    location = 3;
    ASSERT_EQ(Run(), 0);
    EXPECT_EQ(rows, 1u);
    EXPECT_EQ(boxes, c.boxes);
    EXPECT_EQ(prompts, c.prompts);
    EXPECT_EQ(R4vid(), p.random);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(Bytes(record->pCert, record->pCert + record->nCertLen), cert);
    EXPECT_STREQ(idNumber, kIdn);
    EXPECT_STREQ(csp, kProv);
    EXPECT_EQ(location, 3);
  }
}

// Find takes a PKCS #12 file: the check runs over the random value of its key
// with the number the caller gave, and the location comes back as 11; a key
// without one is refused with 20190 and the dialog stays.
TEST_F(IdentifyDialog, FoundFileIsCheckedOverItsKeysRandomValue) {
  const Pki& p = GetPki();
  struct Case {
    const Holder* holder;
    int result;
    std::vector<std::string> boxes;
  } cases[] = {{&p.user, 0, {}}, {&p.noRandom, -1, {T(20190)}}};
  caList = "yessignCA Class 1";  // the page's acceptable CAs, which a found file must meet
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    const std::string pfx = Pfx(*c.holder);
    ASSERT_FALSE(pfx.empty());
    machine.PutFile("C:\\certs\\found.pfx", pfx);
    boxes.clear();
    op.OnFileDialog([](Win& w) {
      w.Clear(PLAT_FILEDLG_NAME);
      w.Type(PLAT_FILEDLG_NAME, "C:\\certs\\found.pfx");
      w.Click(IDOK);
    });
    op.OnDialog(nimui::kSinglePasswordDialog, [](Win& w) {
      w.Type(3013, kPass);
      w.Click(IDOK);
    });
    op.OnDialog(kSelect, [&](Win& w) {
      w.Click(3224);
      if (c.result != 0) w.Click(1017);
    });
    std::strcpy(idNumber, kIdn);
    location = 0;
    EXPECT_EQ(Run(), c.result);
    EXPECT_EQ(boxes, c.boxes);
    if (c.result == 0) {
      EXPECT_EQ(R4vid(), p.random);
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(Bytes(record->pCert, record->pCert + record->nCertLen), p.user.cert);
      EXPECT_EQ(location, 11);
    } else {
      EXPECT_EQ(record, nullptr);
      EXPECT_EQ(r4vid, nullptr);
      EXPECT_EQ(location, 0);
    }
  }
}

// The mobile signing item: the relay's record is handed out with its random
// value and no VID check runs (no prompt, whatever number was given), since
// the server compares.
TEST_F(IdentifyDialog, MobileSigningHandsOutTheRelaysRandomWithoutTheCheck) {
  const fs::path relay = machine.Host("C:\\Program Files\\Brenmoor\\Tarvok Mobile Relay\\libHalvix.so");
  fs::create_directories(relay.parent_path());
  fs::copy_file(nimbra::test::BuildFakesDir() / "libfake_halvix_2_0_1_0.so", relay);
  nimbra::test::ScopedEnv first("NIMBRA_FAKE_RELAY_1", "relay-cert"), random("NIMBRA_FAKE_RELAY_2", "random-value"),
      signature("NIMBRA_FAKE_RELAY_3", "signature");
  ClearMPhoneData(nullptr, 10);
  ASSERT_EQ(SetMPhoneDataEx("x&defaultA", 0x21), 0);
  ASSERT_EQ(SetMPhoneDataEx("srv.example:443&lastA&b&1|2|3", 0x20), 0);
  xaddr = "srv.example:443";
  std::vector<std::vector<UINT>> menus;
  op.OnMenu([&](plat::testop::MenuView& m) {
    menus.push_back(m.Ids());
    EXPECT_TRUE(m.Pick(1197));
  });
  op.OnDialog(kSelect, [](Win& w) { w.Click(3172); });
  std::strcpy(idNumber, kOtherIdn);
  ASSERT_EQ(Run(), 0);
  ZRQV_UninitMobilePhone(10);
  EXPECT_EQ(menus, (std::vector<std::vector<UINT>>{{1197, 1193}}));
  EXPECT_TRUE(boxes.empty()) << boxes[0];
  EXPECT_EQ(R4vid(), Bytes({'r', 'a', 'n', 'd', 'o', 'm', '-', 'v', 'a', 'l', 'u', 'e'}));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(record->pCert), size_t(record->nCertLen)), "relay-cert");
  EXPECT_EQ(location, 10);
}

// What the check refuses keeps the dialog open with its text; the caller's
// outputs stay as they were when the dialog is left with Cancel.
TEST_F(IdentifyDialog, RefusedChecksStayOpenAndHandNothingOut) {
  const Pki& p = GetPki();
  struct Case {
    const Holder* holder;
    int text;
  } cases[] = {{&p.noRandom, 20190}, {&p.plain, 20189}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    nimbra::test::ScratchMachine fresh{
        nimbra::test::MachineSpec{.os = nimbra::test::MachineSpec::Os::Win7, .integrity = plat::kIntegrityHigh}};
    Prepare(fresh);
    Put(Store::HardNational, *c.holder);
    boxes.clear();
    op.OnDialog(kSelect, [&](Win& w) {
      TypeAndOk(w);
      w.Click(1017);
    });
    std::strcpy(idNumber, kIdn);
    location = 0;
    EXPECT_EQ(Run(), -1);
    EXPECT_EQ(boxes, std::vector<std::string>{T(c.text)});
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(r4vid, nullptr);
    EXPECT_EQ(r4vidLength, -1);
    EXPECT_STREQ(idNumber, kIdn);
  }
}

TEST_F(IdentifyDialog, WrongPasswordsUpToTheLimitEndWithMinusTwo) {
  Put(Store::HardNational, GetPki().user);
  op.OnDialog(kSelect, [&](Win& w) {
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(w.Text(3013), "");
      TypeAndOk(w, "wrong-pass-1");
    }
  });
  std::strcpy(idNumber, kIdn);
  EXPECT_EQ(Run("", "", 0, 0, 3), -2);
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(r4vid, nullptr);
  EXPECT_EQ(boxes.size(), 3u);
}

// A cancelled identity prompt leaves the dialog open and hands nothing out.
TEST_F(IdentifyDialog, CancelledPromptStays) {
  Put(Store::HardNational, GetPki().user);
  op.OnDialog(kSelect, [&](Win& w) {
    TypeAndOk(w);
    w.Click(1017);
  });
  op.OnDialog(kIdDialog, [](Win& w) { w.Click(IDCANCEL); });
  idNumber[0] = 0;
  EXPECT_EQ(Run(), -1);
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(r4vid, nullptr);
  EXPECT_TRUE(boxes.empty());
}

// Mode 1 shows only the caller's certificate, or 20126 and an empty list.
TEST_F(IdentifyDialog, MatchedOnlyMode) {
  const Pki& p = GetPki();
  Put(Store::HardNational, p.user);
  Put(Store::HardPrivate, p.plain);
  std::string issuer;
  {
    auto info = std::make_unique<KTO_CERT_INFO>();
    ASSERT_EQ(KTO_ExtractCertInfo(0, nullptr, p.plain.cert.data(), int(p.plain.cert.size()), 1, info.get()), 0);
    issuer = info->issuerDN;
  }
  struct Case {
    std::string subject, issuer;
    size_t rows;
    std::vector<std::string> boxes;
  } cases[] = {
      {"", issuer, 0, {T(20126)}},
      {p.plain.dn, "", 0, {T(20126)}},
      {p.plain.dn + " ", issuer, 0, {T(20126)}},
      {p.plain.dn, issuer, 1, {}},
      {p.user.dn, issuer, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    boxes.clear();
    Win::ListData list;
    op.OnDialog(kSelect, [&](Win& w) {
      list = w.ReadList(3024);
      w.Click(1017);
    });
    EXPECT_EQ(Run(c.subject.c_str(), c.issuer.c_str(), 1), -1);
    EXPECT_EQ(boxes, c.boxes);
    ASSERT_EQ(list.rows.size(), c.rows);
    if (c.rows) {
      EXPECT_EQ(list.selected, 0);
      EXPECT_EQ(list.rows[0].cells[6], c.subject);
    }
  }
}

// Start location 4 (virtual smart card) opens on the hard disk; Cancel leaves
// the caller's location as it was.
TEST_F(IdentifyDialog, VirtualCardStartOpensOnTheHardDiskAndCancelKeepsTheLocation) {
  Put(Store::HardNational, GetPki().user);
  op.OnDialog(kSelect, [&](Win& w) {
    EXPECT_TRUE(w.Checked(3048));
    w.Click(1017);
  });
  location = 4;
  EXPECT_EQ(Run(), -1);
  EXPECT_EQ(location, 4);
}

// The password, the identity number and the key's random value are wiped
// wherever the dialog held them (the caller wipes its own copy of the last).
TEST_F(IdentifyDialog, NoCopyOfPasswordIdentityNumberOrRandomIsFreedUnwiped) {
  if (!nimbra::test::FreeChecker::available()) GTEST_SKIP() << "free() is the sanitizer's";
  const Pki& p = GetPki();
  Put(Store::HardNational, p.user);
  const std::string_view random(reinterpret_cast<const char*>(p.random.data()), p.random.size());
  for (std::string_view secret : {std::string_view(kPass), std::string_view(kIdn), random}) {
    SCOPED_TRACE(secret.size());
    nimbra::test::FreeChecker check(secret);
    op.OnDialog(kSelect, [&](Win& w) {
      TypeAndOk(w);
      TypeAndOk(w);
    });
    op.OnDialog(kIdDialog, [&](Win& w) {
      w.Type(kIdEntry, kIdn);
      w.Click(IDOK);
    });
    std::strcpy(idNumber, kOtherIdn);
    ASSERT_EQ(Run(), 0);
    ZRQV_FreeCertKeyDerData(record);
    record = nullptr;
    ASSERT_NE(r4vid, nullptr);
    std::memset(r4vid, 0, size_t(r4vidLength));
    ZRQV_Free(r4vid);
    r4vid = nullptr;
    EXPECT_EQ(check.hits(), 0u) << "first block of " << check.first_hit_size() << " bytes";
    EXPECT_EQ(boxes, std::vector<std::string>{"The identity number does not match the certificate."})
        << "the other identity number, and nothing else";
    boxes.clear();
  }
}

}  // namespace
