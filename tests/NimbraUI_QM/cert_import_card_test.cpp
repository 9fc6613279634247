// The import into the IC card, read through a private pcscd from our card
// emulator: the card's key opens with the new password afterwards.
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cert_import.h"
#include "iccard_fixture.h"
#include "languages.h"
#include "pfx_fixture.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using iccard_test::List;
using plat::testop::Win;

using nimbra::test::kEnglish;
// The two passwords differ so that OpensWith can tell which of them protects the key on the card.
constexpr char kFilePass[] = "file-pass 1", kNewPass[] = "Imp0rt-Pass!";
constexpr int kNewPasswordDialog = 3011, kSinglePasswordDialog = 3041, kCardPin = 101;

struct Pki {
  nimbra::test::TempDir tmp;
  std::unique_ptr<nimbra::test::TestCa> ca;
  nimbra::test::IssuedCert holder;
  std::string pfx, error;
};

// A national certificate over a 768-bit key (its encrypted form fits the
// card's key file), in a PKCS #12 file openssl exports.
const Pki& GetPki() {
  // Made on first use, shared by the tests and never deleted. A failed step leaves its text in
  // error, and SetUp asserts that it is empty before a test touches the card.
  static const Pki* pki = [] {
    auto* p = new Pki;
    const fs::path d = p->tmp.path(), pem = d / "small.pem";
    p->ca = std::make_unique<nimbra::test::TestCa>(d / "ca", "/C=KR/O=yessign/OU=AccreditedCA/CN=yessignCA");
    if (!p->ca->ok() ||
        nimbra::test::RunProgram({"openssl", "genrsa", "-traditional", "-out", pem.string(), "768"}) != 0)
      return p->error = "openssl could not make the key", p;
    nimbra::test::IssueOptions o;
    // Handing in the key makes the CA certify the small one instead of a key of its own choosing.
    o.key = pem;
    p->holder = p->ca->Issue("/C=KR/O=yessign/OU=personal4IB/CN=card user", o);
    if (p->holder.der.empty()) return p->error = p->ca->error(), p;
    p->pfx = (d / "card.p12").string();
    p->error = nimbra::test::ExportPfx(p->pfx, p->holder, kFilePass);
    return p;
  }();
  return *pki;
}

// Each test starts with an empty card in the emulator and an answer waiting for the PIN dialog. It
// fills the global ImportState() by hand, runs ImportPFX, and then asks through OpensWith which
// password opens the key on the card.
class CardImport : public iccard_test::IcCardTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(GetPki().error, "");
    ZRQV_SetLanguage(kEnglish);
    zrsc_test::PkiCard empty;
    Rig(empty.Config());
    op_.OnDialog(
        kCardPin,
        [](Win& w) {
          w.Type(1001, "1234");
          w.Click(IDOK);
        },
        0);
  }
  // The import state is global and holds paths and a password, so it is zeroed to keep one test's
  // choices out of the next.
  void TearDown() override { nimui::ZeroImportState(); }
  // Lists the card anew and opens the key found by subject and issuer name. A result of 0 or more
  // means it opened and -2 a wrong password; -100 is this helper's own value for a card that
  // cannot be listed or holds nothing.
  int OpensWith(const char* password) {
    List list;
    if (ListCard(list) != 0 || list->nCount < 1) return -100;
    CertKeyDerData* r = nullptr;
    const int rc = GetCertKeyDerData_ICCARD("card user", "yessignCA", nullptr, password, list.get(), &r, &code_, msg_);
    // Freed whatever the result was, since only the code matters here.
    ZRQV_FreeCertKeyDerData(r);
    return rc;
  }
};

TEST_F(CardImport, TheCardKeyOpensWithTheNewPassword) {
  const std::string win = "C:\\certs\\card.p12";
  const fs::path host = machine_.Host(win);
  fs::create_directories(host.parent_path());
  fs::copy_file(GetPki().pfx, host);
  op_.OnDialog(kNewPasswordDialog, [](Win& w) {
    w.Type(3013, kNewPass);
    w.Type(3014, kNewPass);
    w.Click(IDOK);
  });
  auto& s = nimui::ImportState();
  s.format = nimui::kImportPfx;
  s.parts = nimui::kImportSign;
  // Location 2 sends the import to the card.
  s.location = 2;
  std::snprintf(s.path, sizeof s.path, "%s", win.c_str());
  std::snprintf(s.filePassword, sizeof s.filePassword, "%s", kFilePass);
  char error[1024] = "";
  ASSERT_EQ(nimui::ImportPFX(error), 0) << error;
  EXPECT_GE(OpensWith(kNewPass), 0) << msg_;
  // The file's password must no longer work, which shows that the key was encrypted anew and not
  // copied over as it was.
  EXPECT_EQ(OpensWith(kFilePass), -2);
}

// A DER pair: the key password is asked and must open the sign key, which
// goes onto the card under that same password; no new password is asked.
TEST_F(CardImport, ADerPairGoesOntoTheCardUnderItsOwnKeyPassword) {
  const fs::path cert = machine_.Host("C:\\der\\signCert.der"), key = machine_.Host("C:\\der\\signPri.key");
  fs::create_directories(cert.parent_path());
  const Bytes& der = GetPki().holder.der;
  // The stream is a temporary, so the certificate is written out and closed before the import
  // reads it.
  std::ofstream(cert, std::ios::binary).write(reinterpret_cast<const char*>(der.data()), std::streamsize(der.size()));
  ASSERT_EQ(nimbra::test::RunProgram({"openssl", "pkcs8", "-topk8", "-in", GetPki().holder.key_pem.string(), "-v2",
                                      "aes-128-cbc", "-outform", "DER", "-out", key.string(), "-passout",
                                      std::string("pass:") + kFilePass}),
            0);
  // Only the single-password dialog gets an answer; filePassword stays empty in the state, so the
  // key's password has to come from here.
  op_.OnDialog(kSinglePasswordDialog, [](Win& w) {
    w.Type(3013, kFilePass);
    w.Click(IDOK);
  });
  auto& s = nimui::ImportState();
  s.format = nimui::kImportDer;
  s.parts = nimui::kImportSign;
  s.location = 2;
  // The first path is the sign certificate and the second its key.
  std::snprintf(s.derPaths[0], 260, "C:\\der\\signCert.der");
  std::snprintf(s.derPaths[1], 260, "C:\\der\\signPri.key");
  char error[1024] = "";
  ASSERT_EQ(nimui::ImportPFX(error), 0) << error;
  EXPECT_GE(OpensWith(kFilePass), 0) << msg_;
  // The reverse of the test before: here the key keeps kFilePass, and kNewPass was never given to
  // the import.
  EXPECT_EQ(OpensWith(kNewPass), -2);
}

}  // namespace
