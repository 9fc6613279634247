// The certificate request flows over the real dialogs library, driven by
// the test operator, with the CMP test CA as the authority: a throwaway
// machine with the session manager stand-in, the dialogs in the product
// folder, and the helpers that read what a request left behind.
#pragma once
#include <OskelPKIX_QM.h>
#include <plat/module.h>
#include <plat/test_operator.h>
#include <plat/user.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "cmp_mock.h"
#include "cmp_test_ca.h"
#include "languages.h"
#include "sign_fixture.h"
#include "seen_texts.h"

namespace certreqtest {

using namespace signtest;
using plat::testop::Operator;
using plat::testop::Win;

using nimbra::test::kEnglish;
constexpr int kLocationDialog = 3048, kHardRadio = 3048, kNewPasswordDialog = 3011, kNewEntry = 3013,
              kRepeatEntry = 3014, kRenewDialog = 3016, kRenewPassword = 3013, kRenewOk = 1007, kRenewCancel = 1017;
constexpr char kNewPass[] = "a1b3c5d7";

inline const nimbra::test::CmpPki& RequestPki() {
  static nimbra::test::TempDir dir;
  static nimbra::test::CmpPki pki(dir.path());
  return pki;
}

inline std::string Dates(const fs::path& der) {
  std::string out;
  nimbra::test::RunProgram({"openssl", "x509", "-inform", "DER", "-in", der.string(), "-noout", "-dates"}, &out);
  auto field = [&](const char* name) {
    const size_t at = out.find(name);
    if (at == std::string::npos) return std::string();
    std::string v = out.substr(at + std::strlen(name) + 1, out.find('\n', at) - at - std::strlen(name) - 1);
    std::tm tm{};
    if (!strptime(v.c_str(), "%b %d %H:%M:%S %Y", &tm)) return std::string();
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buf);
  };
  return field("notBefore") + "~" + field("notAfter");
}

// The PKIBody tag of a CMP message: 0xA0 ir, 0xA2 cr, 0xA7 kur.
inline uint8_t BodyTag(const std::vector<uint8_t>& msg) {
  auto skip = [&](size_t at, size_t& content) {
    size_t len = msg.at(at + 1), head = 2;
    if (len & 0x80) {
      const size_t k = len & 0x7f;
      len = 0;
      for (size_t i = 0; i < k; ++i) len = (len << 8) | msg.at(at + 2 + i);
      head += k;
    }
    content = at + head;
    return at + head + len;
  };
  size_t inner = 0, headerContent = 0;
  skip(0, inner);
  return msg.at(skip(inner, headerContent));
}

class CertRequestFlow : public SignFixture {
 protected:
  Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
  HMODULE ui_ = 0;
  ::nimbra::test::SeenTexts boxes_;
  std::unique_ptr<nimbra::test::CmpTestCa> ca_;
  std::string ref_ = "mock", secret_ = "1234-5678";
  bool answerYes_ = false;  // how a Yes/No box is answered
  std::string answerNoTo_;  // a box of this text is answered No whatever answerYes_ says

  void SetUp() override {
    SignFixture::SetUp();
    ASSERT_TRUE(RequestPki().ok()) << RequestPki().error;
    ZRQV_SetLanguage(kEnglish);
    fs::create_symlink(nimbra::test::BuildLibDir() / "libNimbraUI_QM.so",
                       machine_.Host(std::string(kActiveX) + "libNimbraUI_QM.so"));
    ui_ = LoadLibraryA((std::string(kActiveX) + "NimbraUI_QM.dll").c_str());
    ASSERT_NE(0u, ui_);
    machine_.PutFile("C:\\Program Files\\Brenmoor\\CertStorage\\root\\testca\\cert.der",
                     std::string(RequestPki().ca->cert().der.begin(), RequestPki().ca->cert().der.end()));
    ca_ = std::make_unique<nimbra::test::CmpTestCa>(RequestPki().ca->cert().cert_pem, RequestPki().ca->cert().key_pem, ref_,
                                                    secret_);
    ASSERT_TRUE(ca_->ok());
    ca_->IssueUnderOrganisation("yessign");
    op.On([](Win& w) { return w.IsMessageBox(); },
          [this](Win& w) {
            boxes_.push_back(w.MessageText());
            const bool yes = answerYes_ && w.MessageText() != answerNoTo_;
            w.Click(GetDlgItem(w.hwnd, IDOK) ? IDOK : yes ? IDYES : IDNO);
          },
          0)
        .Optional("records every box for the cases to check");
  }
  void TearDown() override {
    ca_.reset();
    if (ui_) FreeLibrary(ui_);
    SignFixture::TearDown();
  }
  void ChooseHardDisk() {
    op.OnDialog(kLocationDialog, [](Win& w) {
      w.Click(kHardRadio);
      w.Click(IDOK);
    });
  }
  void EnterNewPassword() {
    op.OnDialog(kNewPasswordDialog, [](Win& w) {
      w.Type(kNewEntry, kNewPass);
      w.Type(kRepeatEntry, kNewPass);
      w.Click(IDOK);
    });
  }
  int Request(int caType, int option = 0, int copyToDevice = 0) {
    char address[] = "127.0.0.1;ignored", ref[16], auth[16];
    // The request is protected under the authorisation code, whatever the CA's own secret.
    std::snprintf(ref, sizeof ref, "%s", ref_.c_str());
    std::snprintf(auth, sizeof auth, "%s", secret_.c_str());
    return QV_RequestCertificate(s_.get(), ca_->port(), address, ref, auth, caType, option, nullptr, nullptr,
                                 copyToDevice);
  }
  size_t Ends() {
    size_t n = 0;
    for (const auto& m : Notices()) n += m == "1099";
    return n;
  }
  // The notices since `before` once `ends` 1099s were recorded.
  std::vector<std::string> NoticesSince(size_t before, size_t ends) {
    EXPECT_TRUE(tvn_->WaitForCount({{"channel", "window"}, {"msg", "1099"}}, ends));
    const auto n = Notices();
    return before <= n.size() ? std::vector<std::string>(n.begin() + before, n.end()) : n;
  }
  // Every signCert.der of the machine's hard-disk stores.
  std::vector<fs::path> StoredCerts() {
    std::vector<fs::path> out;
    for (auto& e : fs::recursive_directory_iterator(machine_.root()))
      if (e.path().filename() == "signCert.der") out.push_back(e.path());
    return out;
  }
  std::string Subject(const fs::path& der) {
    std::string out;
    nimbra::test::RunProgram({"openssl", "x509", "-inform", "DER", "-in", der.string(), "-noout", "-subject"}, &out);
    return out;
  }
  // The stored private key opens under the new password and belongs to the certificate.
  void ExpectKeyOpens(const fs::path& certDer) {
    const fs::path key = certDer.parent_path() / "signPri.key";
    ASSERT_TRUE(fs::exists(key)) << key;
    std::string fromKey, fromCert;
    // The keys are sealed with SEED, which only the legacy provider knows.
    EXPECT_EQ(0, nimbra::test::RunProgram({"openssl", "pkey", "-provider", "legacy", "-provider", "default", "-inform",
                                           "DER", "-in", key.string(), "-passin", std::string("pass:") + kNewPass,
                                           "-pubout"},
                                          &fromKey));
    nimbra::test::RunProgram({"openssl", "x509", "-inform", "DER", "-in", certDer.string(), "-noout", "-pubkey"},
                             &fromCert);
    EXPECT_EQ(fromCert, fromKey);
    EXPECT_NE("", fromKey);
  }
};

}  // namespace certreqtest
