// Every validation verdict reads as what happened: each validator code's
// message row says what the code means, in both languages, and only a valid
// path reads as valid; certificates made with openssl for each way a path
// fails (verdict_pki.h) through the validator over the machine's stores, the
// message table and the signed-data verifier.
#include <plat/machine.h>
#include <plat/text.h>
#include <tarvok/mem.h>
#include <tarvok/pvd.h>

#include <cstring>
#include <ctime>

#include "trust_fixture.h"

namespace {

using namespace trusttest;

std::string Text(int id) {
  char buf[1024] = "";
  return ZRQV_LoadString(ZRQV_GetLanguage(), 0, id, 0, buf, sizeof buf) > 0 ? buf : "(missing)";
}

bool Has(const std::string& text, const std::string& words) { return text.find(words) != std::string::npos; }

class Verdicts : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { ZRQV_SetLanguage(GetParam()); }
  void TearDown() override { FreeNimbraLangLibrary(); }
  bool Korean() const { return GetParam() == 1042; }
};

// Every code the validator gives: its class, and words of its message in
// English and Korean (UTF-8 here). 43051 has no row: the toolkit's text.
TEST_P(Verdicts, EveryValidatorCodeReadsAsWhatItMeans) {
  const struct {
    int code, cls;
    const char *english, *korean;
  } rows[] = {
      {KTO_PVD_ERR_ARGUMENT, 2, "cannot be checked", "확인할 수 없"},
      {KTO_PVD_ERR_MEMORY, 2, "memory", "메모리"},
      {KTO_PVD_ERR_DECODE, 2, "cannot be decoded", "해석할 수 없"},
      {KTO_PVD_ERR_REVOKED, 2, "The certificate was revoked", "인증서가 폐지"},
      {KTO_PVD_ERR_EXPIRED, 2, "The certificate has expired", "유효 기간이 지났"},
      {KTO_PVD_ERR_NOT_YET_VALID, 2, "The certificate is not yet valid", "아직 유효하지"},
      {KTO_PVD_ERR_NO_CRL, 1, "certificate's revocation list cannot be found", "인증서의 폐지 목록을 찾을 수 없"},
      {KTO_PVD_ERR_CRL_NOT_YET, 1, "certificate's revocation list is not valid yet", "인증서의 폐지 목록이 아직"},
      {KTO_PVD_ERR_CRL_EXPIRED, 1, "certificate's revocation list is out of date", "인증서의 폐지 목록의 유효 기간"},
      {KTO_PVD_ERR_CA_REVOKED, 2, "issuing certificate was revoked", "상위 인증서가 폐지"},
      {KTO_PVD_ERR_SIGNATURE, 2, "certificate's signature is not valid", "인증서의 서명이"},
      {KTO_PVD_ERR_NOT_CA, 2, "may not issue", "발급할 권한"},
      {KTO_PVD_ERR_NO_ISSUER, 2, "issuing certificate cannot be found", "상위 인증서를 찾을 수 없"},
      {KTO_PVD_ERR_CA_SIGNATURE, 2, "signature of an issuing certificate", "상위 인증서의 서명"},
      {KTO_PVD_ERR_CA_EXPIRED, 2, "issuing certificate has expired", "상위 인증서의 유효 기간이 지났"},
      {KTO_PVD_ERR_CA_NOT_YET_VALID, 2, "issuing certificate is not yet valid", "상위 인증서가 아직"},
      {KTO_PVD_ERR_UNTRUSTED, 2, "trusted root", "신뢰하는 최상위"},
      {KTO_PVD_ERR_NAME_CONSTRAINTS, 2, "name constraints", "이름 제약"},
      {KTO_PVD_ERR_PATH_LENGTH, 2, "path is too long", "너무 깁니다"},
      {KTO_PVD_ERR_CRITICAL_EXTENSION, 2, "extension that is unknown and critical", "중요 확장"},
      {KTO_PVD_ERR_CRITICAL_EXTENSION, 2, "malformed, repeated", "중복된 확장"},
      {KTO_PVD_ERR_ALGORITHM, 2, "Unsupported signature algorithm", "Unsupported signature algorithm"},
      {KTO_PVD_ERR_CRL_SIGNATURE, 2, "revocation list cannot be read", "폐지 목록을 해석할 수 없"},
      {KTO_PVD_ERR_CRL_SIGNATURE, 2, "may not sign revocation lists", "폐지 목록을 서명할 권한"},
      {KTO_PVD_ERR_AKI, 2, "not the one the certificate names", "발급자와 맞지 않"},
      // A list that cannot be had says that revocation could not be checked, and whose list it was.
      {KTO_PVD_ERR_CRL_FETCH, 1, "certificate's revocation list cannot be fetched, so its revocation cannot be checked",
       "인증서의 폐지 목록을 가져올 수 없어 폐지 여부를 확인할 수 없"},
      {KTO_PVD_ERR_DIRECTORY, 1,
       "directory of the certificate's revocation list cannot be reached, so its revocation cannot be checked",
       "인증서의 폐지 목록이 있는 디렉터리에 연결할 수 없어 폐지 여부를 확인할 수 없"},
      {KTO_PVD_ERR_ARL_FETCH, 1,
       "revocation list of an issuing certificate cannot be fetched, so its revocation cannot be checked",
       "상위 인증서의 폐지 목록을 가져올 수 없어 폐지 여부를 확인할 수 없"},
      {KTO_PVD_ERR_ARL_DIRECTORY, 1,
       "directory of an issuing certificate's revocation list cannot be reached, so its revocation cannot be checked",
       "상위 인증서의 폐지 목록이 있는 디렉터리에 연결할 수 없어 폐지 여부를 확인할 수 없"},
      {KTO_PVD_ERR_ARL_NOT_YET, 1, "revocation list of an issuing certificate is not valid yet",
       "상위 인증서의 폐지 목록이 아직 유효하지 않"},
      {KTO_PVD_ERR_NO_ARL, 1, "revocation list of an issuing certificate cannot be found",
       "상위 인증서의 폐지 목록을 찾을"},
      {KTO_PVD_ERR_ARL_EXPIRED, 1, "revocation list of an issuing certificate is out of date",
       "상위 인증서의 폐지 목록의 유효 기간"},
      {KTO_PVD_ERR_CRL_EXTENSION, 1, "critical extension that is not supported, so revocation cannot be checked",
       "지원하지 않는 중요 확장 필드가 있어 폐지 여부를 확인할 수 없"},
  };
  const std::string valid = Text(10123);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.code);
    char out[1024] = "";
    EXPECT_EQ(SetVerifyCertErrMsg(r.code, out, nullptr), r.cls);
    EXPECT_NE(std::string(out), valid) << "no failure reads as valid";
    EXPECT_TRUE(Has(out, Korean() ? plat::Utf8ToAnsi(r.korean) : r.english)) << out;
    // A list not yet valid tells its dates against this computer's, without
    // blaming its clock: a list in force would have decided.
    EXPECT_FALSE(Has(out, "Check the computer's time")) << out;
    EXPECT_FALSE(Has(out, plat::Utf8ToAnsi("시간을 확인하십시오"))) << out;
  }
  // The time-stamped rows of the validator's: a revocation list's time against the PC's.
  for (int code : {KTO_PVD_ERR_CRL_NOT_YET, KTO_PVD_ERR_ARL_NOT_YET}) {
    char out[1024], stamp[32] = "none";
    EXPECT_EQ(SetVerifyCertErrMsg(code, out, stamp), 1) << code;
    EXPECT_EQ(std::strlen(stamp), 19u) << code;
  }
}

// Through the validator with the revocation flags of the certificate's issuer
// class (CRL and ARL; a missing list accepted for an issuer no table names)
// and the lists a signature of it carries, and through the signed-data
// verifier, which validates its signer likewise with no list handed in.
TEST_P(Verdicts, EachCertificateReadsAsWhatHappened) {
  const nimbra::test::VerdictPki& pki = nimbra::test::GetVerdictPki();
  ASSERT_EQ(pki.error, "");
  StorageMachine machine;
  ASSERT_EQ(StoreVerdictPki(pki), 0);
  nimbra::test::TempDir tmp;
  const std::string content = "Pay 100 won to account 1234";
  WriteText(tmp.path() / "content.txt", content);
  char* storage = ZRQV_Get_CertStorage_Root();
  char* npki = ZRQV_Get_NPKI_Root();
  for (const nimbra::test::Verdict& v : pki.cases) {
    SCOPED_TRACE(v.name);
    auto cert = tarvok::OwnedPdu<KTO_Certificate>{nullptr, tarvok::PduFree{KTO_PDU_CERTIFICATE}};
    ASSERT_EQ(tarvok::DecodePdu(v.cert.der, KTO_PDU_CERTIFICATE, cert), 0);
    char* issuer = nullptr;
    ASSERT_EQ(KTO_ExtractRDN(0, cert->issuer, &issuer), 0);
    const int type = ZRQV_GetIssuerCAType(issuer, v.cert.der.data(), int(v.cert.der.size()), 0);
    KTO_free(issuer);
    ASSERT_LE(v.carried.size(), 2u);
    KTO_BIN carried[2] = {};
    for (size_t i = 0; i < v.carried.size(); ++i) carried[i] = View(v.carried[i]);
    KTO_VERIFY_OBJECTS objects{0,       0,
                               nullptr, nullptr,
                               v.carried.size() > 0 ? &carried[0] : nullptr,
                               v.carried.size() > 1 ? &carried[1] : nullptr};
    const int rc = KTO_VerifyCertPathEx(cert.get(), "any-policy", storage, npki, nullptr, nullptr, 0,
                                        type == 0 ? 0x2C : 0x0C, &objects, nullptr);
    EXPECT_EQ(rc, v.code);
    const nimbra::test::Message& m = nimbra::test::MessageOf(v.code);
    char out[1024] = "";
    EXPECT_EQ(SetVerifyCertErrMsg(rc, out, nullptr), m.messageClass);
    EXPECT_EQ(std::string(out), Text(m.textId));
    EXPECT_TRUE(Has(out, Korean() ? m.korean : m.english)) << out;
    if (v.code) {
      EXPECT_TRUE(Has(KTO_GetErrReason(v.code, 1), m.reason)) << KTO_GetErrReason(v.code, 1);
    }

    // Signed by the certificate's key, verified at level 1 (CRL and ARL).
    const fs::path signedFile = tmp.path() / "signed.der";
    ASSERT_EQ(nimbra::test::RunProgram({"openssl", "cms", "-sign", "-binary", "-nodetach", "-in",
                                        (tmp.path() / "content.txt").string(), "-signer", v.cert.cert_pem.string(),
                                        "-inkey", v.cert.key_pem.string(), "-outform", "DER", "-out",
                                        signedFile.string()}),
              0);
    const std::vector<uint8_t> message = nimbra::test::ReadBytes(signedFile);
    unsigned char *got = nullptr, *signer = nullptr;
    int gotLen = 0, signerLen = 0, code = 0;
    int64_t when = 0;
    char msg[1024] = "";
    const int result = ZRQV_VerifySignedDataEx(message.data(), int(message.size()), nullptr, 0, 1, nullptr, &got,
                                               &gotLen, &signer, &signerLen, &when, &code, msg);
    KTO_free(got);
    KTO_free(signer);
    EXPECT_EQ(result, v.bare ? -1 : 0);
    EXPECT_EQ(code, v.bare);
    if (v.bare) {
      EXPECT_EQ(std::string(msg), Text(nimbra::test::MessageOf(v.bare).textId));
    }
  }
  ZRQV_Free(storage);
  ZRQV_Free(npki);
}

// Every revocation list of the issuer counts, wherever it comes from: one the
// caller hands in, each store root's copy (the machine's and, from NT 6 on,
// the profile's). A serial that any of them names is revoked, also where no
// list is asked for (reading what the machine holds is no look-up); that it
// is not named is read from the newest in force; a list whose signature is
// broken says nothing either way.
TEST(Revocation, EveryListOfTheIssuerIsReadWhereverItComesFrom) {
  const nimbra::test::VerdictPki& pki = nimbra::test::GetVerdictPki();
  ASSERT_EQ(pki.error, "");
  const nimbra::test::Verdict& valid = pki.cases[0];
  const nimbra::test::Verdict* since = nullptr;
  for (const auto& v : pki.cases)
    if (!since && v.carried.size() == 1 && v.code == KTO_PVD_ERR_REVOKED) since = &v;
  ASSERT_TRUE(since);
  std::vector<uint8_t> current;
  for (const auto& c : pki.crls)
    if (c.issuerDn == pki.caDn) current = c.der;
  ASSERT_FALSE(current.empty());
  std::vector<uint8_t> broken = current;
  broken.back() ^= 0x01;
  const std::vector<uint8_t>&older = pki.caCrlOlder, &outOfDate = pki.caCrlOutOfDate, none;
  const struct {
    const char* why;
    const nimbra::test::Verdict& who;
    const std::vector<uint8_t>&given, &machineList, &profileList;
    int code;
    int flags = 0x08;
  } rows[] = {
      {"an out-of-date list handed in beside a current stored one", valid, outOfDate, current, none, 0},
      {"a list with a broken signature handed in beside a current stored one", valid, broken, current, none, 0},
      {"only a list with a broken signature", valid, broken, none, none, KTO_PVD_ERR_CRL_SIGNATURE},
      {"an out-of-date list naming the signer handed in, none stored", *since, outOfDate, none, none,
       KTO_PVD_ERR_REVOKED},
      {"the machine's out-of-date list beside the profile's current one", valid, none, outOfDate, current, 0},
      {"the machine's older list beside the profile's newer one naming the signer", *since, none, older, current,
       KTO_PVD_ERR_REVOKED},
      {"the profile's older list beside the machine's newer one naming the signer", *since, none, current, older,
       KTO_PVD_ERR_REVOKED},
      {"no list asked for, the stored list naming the signer", *since, none, current, none, KTO_PVD_ERR_REVOKED, 0},
      {"no list asked for, a list handed in naming the signer", *since, outOfDate, none, none, KTO_PVD_ERR_REVOKED, 0},
      {"no list asked for, only an out-of-date list", valid, outOfDate, none, none, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    StorageMachine machine;
    for (const auto& root : pki.roots) ASSERT_EQ(PutToStorage(1, root), 0);
    for (const auto& ca : pki.cas) ASSERT_EQ(PutToStorage(2, ca), 0);
    if (!r.machineList.empty()) {
      ASSERT_EQ(PutCrlToStorage(pki.caDn, r.machineList), 0);
    }
    if (!r.profileList.empty()) {
      tarvok::OwnedPdu<KTO_CertificateList> list{nullptr, tarvok::PduFree{KTO_PDU_CERTIFICATE_LIST}};
      ASSERT_EQ(tarvok::DecodePdu(r.profileList, KTO_PDU_CERTIFICATE_LIST, list), 0);
      const std::string profileStore = plat::ProfilePath() + "\\AppData\\LocalLow\\Brenmoor\\CertStorage";
      fs::create_directories(machine.Host(profileStore));
      ASSERT_EQ(KTO_PutCrlToStorage(profileStore.c_str(), pki.caDn.c_str(), list.get()), 0);
    }
    auto cert = tarvok::OwnedPdu<KTO_Certificate>{nullptr, tarvok::PduFree{KTO_PDU_CERTIFICATE}};
    ASSERT_EQ(tarvok::DecodePdu(r.who.cert.der, KTO_PDU_CERTIFICATE, cert), 0);
    KTO_BIN given = View(r.given);
    KTO_VERIFY_OBJECTS objects{0, 0, nullptr, nullptr, r.given.empty() ? nullptr : &given, nullptr};
    char* storage = ZRQV_Get_CertStorage_Root();
    char* npki = ZRQV_Get_NPKI_Root();
    EXPECT_EQ(
        KTO_VerifyCertPathEx(cert.get(), "any-policy", storage, npki, nullptr, nullptr, 0, r.flags, &objects, nullptr),
        r.code);
    ZRQV_Free(storage);
    ZRQV_Free(npki);
  }
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, Verdicts, ::testing::Values(1042, 1033),
                         [](const auto& info) { return info.param == 1042 ? "Korean" : "English"; });

}  // namespace
