// The fixture of the revocation and recovery programs: the openssl CMP mock's
// PKI made once, the user's pair on the media the cases check, the dialogs
// (the double, or the real library in the cases that place it) and the
// machine's Windows versions and integrity levels.
#pragma once
#include <NimbraCMP_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/csp.h>
#include <plat/com.h>
#include <plat/crypt.h>
#include <plat/module.h>
#include <plat/test_operator.h>
#include <qvUACWrapper_QM.h>
#include <uac/interfaces.h>
#include <tarvok/mem.h>

#include <cstring>
#include <map>

#include "broker_support.h"
#include "cmp_mock.h"
#include "cmp_test_ca.h"
#include "cert_request/revoke_recover.h"
#include "free_check.h"
#include "p11_test_support.h"
#include "lifecycle/process_state.h"
#include "qv_common/errors.h"
#include "signing/steps.h"
#include "sign_fixture.h"

namespace revoketest {

using namespace signtest;
using nimbra::test::CmpMock;
using nimbra::test::CmpPki;
using nimbra::test::CmpTestCa;

inline const CmpPki& Pki() {
  static nimbra::test::TempDir dir;
  static CmpPki pki(dir.path());
  return pki;
}

// The key of a PEM file as PKCS #1 DER, converted once per process and key file.
inline std::string RsaKeyDer(const fs::path& pem, const fs::path& dir) {
  static std::map<fs::path, std::string> converted;
  if (auto it = converted.find(pem); it != converted.end()) return it->second;
  const fs::path der = dir / "user_rsa.der";
  nimbra::test::RunProgram(
      {"openssl", "rsa", "-in", pem.string(), "-outform", "DER", "-traditional", "-out", der.string()});
  std::string key = ReadText(der);
  if (!key.empty()) converted.emplace(pem, key);
  return key;
}

inline std::string SubjectOf(const std::vector<uint8_t>& der) {
  auto info = std::make_unique<KTO_CERT_INFO>();
  if (KTO_ExtractCertInfo(0, nullptr, der.data(), int(der.size()), 1, info.get()) != 0) return "";
  return info->subjectDN;
}

class RevokeRecover : public SignFixture {
 protected:
  void SetUp() override {
    SignFixture::SetUp();
    ASSERT_TRUE(Pki().ok()) << Pki().error;
    PlaceDialogs();
    // The CA's answers are checked against the trusted roots.
    machine_.PutFile("C:\\Program Files\\Brenmoor\\CertStorage\\root\\testca\\cert.der",
                     std::string(Pki().ca->cert().der.begin(), Pki().ca->cert().der.end()));
    subject_ = SubjectOf(Pki().user.der);
    ASSERT_FALSE(subject_.empty());
  }
  virtual void PlaceDialogs() { PlaceFakeDialogs(); }
  int Revoke(const std::string& address, int reason, int caType, int limit = 5, int port = 1) {
    std::string a = address;
    char serial[] = "";
    return QV_RevokeCertificate(s_.get(), port, a.data(), serial, 0, 0, 0, reason, caType, limit);
  }
  // The mock's user with its key, as the revocation dialog hands it out.
  Record UserRecord() {
    CertKeyDerData* r = nullptr;
    EXPECT_EQ(0, ZRQV_InitCertKeyDerData(&r));
    Record rec(r);
    const auto& cert = Pki().user.der;
    const std::string key = RsaKeyDer(Pki().user.key_pem, dir_.path());
    std::memcpy(r->pCert, cert.data(), cert.size());
    r->nCertLen = int(cert.size());
    std::memcpy(r->pKey, key.data(), key.size());
    r->nKeyLen = int(key.size());
    std::snprintf(r->szSubjectDN, sizeof r->szSubjectDN, "%s", subject_.c_str());
    // The entry name as the dialog gives it (the subject here is ASCII).
    for (size_t i = 0; i < subject_.size(); ++i) r->wszSubjectDN[i] = char16_t(subject_[i]);
    return rec;
  }
  void ChooseRevoke(int result, Record rec = nullptr, int location = 0) {
    Env("NIMBRA_FAKE_ZRGUI_Select_Cert_RevokeEx", std::to_string(result));
    if (rec) HandRecord(std::move(rec));
    Env("NIMBRA_FAKE_SIGN_LOCATION", std::to_string(location));
  }
  // The user's certificate in the national hard-disk store.
  void StoreUserOnHardDisk() {
    const std::string key = RsaKeyDer(Pki().user.key_pem, dir_.path());
    int code = 0;
    char text[1024] = "";
    ASSERT_EQ(0, ZRQV_PutCertKeyToHard(subject_.c_str(), nullptr, Pki().user.der.data(), int(Pki().user.der.size()),
                                       reinterpret_cast<const unsigned char*>(key.data()), int(key.size()), nullptr, 0,
                                       nullptr, 0, nullptr, 0, 1, nullptr, 0, 1, &code, text))
        << text;
  }
  // The user's certificate in the national store of removable drive E:.
  void StoreUserOnDrive() {
    const std::string key = RsaKeyDer(Pki().user.key_pem, dir_.path());
    int code = 0;
    char text[1024] = "";
    ASSERT_EQ(0, ZRQV_PutCertKeyToFile_Drv("E:\\", subject_.c_str(), nullptr, Pki().user.der.data(),
                                           int(Pki().user.der.size()), reinterpret_cast<const unsigned char*>(key.data()),
                                           int(key.size()), nullptr, 0, nullptr, 0, nullptr, 0, 1, 1, &code, text))
        << text;
  }
  // The hard disk's entry of the user, or null.
  Record FromHardDisk() {
    CertKeyDerData* r = nullptr;
    int code = 0;
    char text[1024] = "";
    if (ZRQV_GetCertKeyDerDataFromHard(nullptr, subject_.c_str(), nullptr, &r, &code, text) != 0) return nullptr;
    return Record(r);
  }
  // The prompt notices, once the session manager has received `ends` ends
  // (they travel to its process as window messages).
  std::vector<std::string> NoticesAfter(size_t ends) {
    EXPECT_TRUE(tvn_->WaitForCount({{"channel", "window"}, {"msg", "1099"}}, ends));
    return Notices();
  }
  // The folder on the machine's drives that holds a file of this name ("" when none).
  fs::path EntryHolding(const std::string& file, const std::string& drive = "") {
    const fs::path root = drive.empty() ? machine_.root() / "drives" : machine_.root() / "drives" / drive;
    if (!fs::exists(root)) return {};
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.path().filename() == file) return e.path().parent_path();
    return {};
  }
  // The machine becomes a Windows XP one, where the stores need no broker.
  void OnWindowsXP() {
    auto& c = machine_.config();
    c.major = 5, c.minor = 1, c.build = 2600, c.profile.clear();
    machine_.Apply();
  }
  // Windows 7 at medium integrity with the real broker registered; the
  // product folder's library for the broker's own late calls.
  void BelowHighIntegrityWithTheBroker() { brokertest::BrokerAtMediumIntegrity(machine_, {"libNimbraCS_QM.so"}); }
  void TearDown() override {
    while (GetpIUAC()) qvUACUnInitialize();
    SignFixture::TearDown();
  }
  std::string subject_;
};


}  // namespace revoketest
