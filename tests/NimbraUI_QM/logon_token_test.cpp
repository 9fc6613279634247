// The log-on dialog over the memory USB token (its driver double and a token
// image made with openssl): the pair is handed back, but with caching asked
// for (opOption 0x60) and a mask that names the token, the session's cache
// stays empty, since the cache keeps no USB-token pair.
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <gtest/gtest.h>
#include <plat/test_operator.h>
#include <tarvok/asn1.h>
#include <tarvok/bin.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "device_keys.h"
#include "languages.h"
#include "token_fixture.h"

namespace {

using plat::testop::Win;

using nimbra::test::kEnglish;
constexpr char kPass[] = "Token-Pass1";
constexpr char kXaddr[] = "token.example";

class LogOnToken : public usbtest::TokenMachine {
 protected:
  // The destructor body runs before the members and the base class go, so the record and the cache
  // file are dropped while the scratch machine still exists.
  ~LogOnToken() override {
    ZRQV_FreeCertKeyDerData(record);
    DeleteCacheFile(kXaddr, 0);
  }
  // Counts the entries of this session's cache folder. A folder that cannot be opened sets ec and
  // ends the loop at once, so a missing folder counts as 0, the same as an empty one.
  size_t CacheFiles() {
    char temp[1024] = "", name[260] = "";
    GetNimbraTempPath(temp, sizeof temp);
    MakeSessionInfoEx(kXaddr, name, 1);
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(machine.Host(std::string(temp) + "\\data\\" + name), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      ++n;
    return n;
  }
  plat::testop::Operator op{{.on_failure = PLAT_GTEST_FAILURE}};
  CertKeyDerData* record = nullptr;
  char csp[256] = "";
};

TEST_F(LogOnToken, ATokensPairIsHandedBackButNeverCached) {
  const auto& cert = usbtest::UserCert(0);
  ASSERT_FALSE(cert.der.empty());
  const auto keyPem = tmp.path() / "key.pem", keyDer = tmp.path() / "key.der";
  ASSERT_EQ(nimbra::test::RunProgram({"openssl", "genrsa", "-traditional", "-out", keyPem.string(), "1024"}), 0);
  ASSERT_EQ(nimbra::test::RunProgram(
                {"openssl", "rsa", "-in", keyPem.string(), "-traditional", "-outform", "DER", "-out", keyDer.string()}),
            0);
  // The key is wrapped under kPass, the same text the dialog handler types, so OK can open the key
  // that was put on the token.
  const usbtest::Bytes stored = nimui::test::EncryptedPkcs8(nimbra::test::ReadBytes(keyDer), kPass, nullptr);
  ASSERT_FALSE(stored.empty());
  PlaceDriver();
  PlaceDoubles();
  usbtest::MakeTokenWithOpenssl(*this, tmp.path(), "1234", cert.der, stored);
  Script("ZRGUI_Get_PWD_Single", "1");  // the token's PIN dialog answers "1234"
  Script("ZRGUI_Get_PWD_Single_OUT", "1234");

  KTO_BIN in{uint32_t(cert.der.size()), const_cast<uint8_t*>(cert.der.data())};
  void* decoded = nullptr;
  ASSERT_EQ(KTO_ASN_DecodePDU(&decoded, &in, 177), 0);
  const KTO_BIN& issuer = static_cast<KTO_Certificate*>(decoded)->issuer->der;
  // The issuer bytes are copied out because the reference points into the decoded certificate,
  // which the next line frees. The vector must then outlive node, whose name points at its data.
  std::vector<uint8_t> ca(issuer.data, issuer.data + issuer.length);
  KTO_ASN_FreePDU(decoded, 177);
  KTO_BIN caName{uint32_t(ca.size()), ca.data()};
  CANameNode node{&caName, nullptr};

  // Mask 0 and mask 0x400 must end alike: the pair comes back, the location is still 6 and the
  // cache folder holds nothing.
  for (int mask : {0, 0x400}) {
    SCOPED_TRACE(mask);
    op.OnDialog(3016, [](Win& w) {
      // A failed ASSERT here returns from this handler, not from the test.
      ASSERT_EQ(w.ReadList(3024).rows.size(), 1u);
      w.Type(3013, kPass);
      w.Click(1007);
    });
    ZRQV_FreeCertKeyDerData(record);
    record = nullptr;
    int location = 6;
    ASSERT_EQ(ZRGUI_Select_Cert_LogOnEx(kEnglish, 0, &node, 3, 3, nullptr, nullptr, nullptr, csp, &record, nullptr,
                                        &location, mask, 0x60, 0x400, nullptr, nullptr, kXaddr, "", nullptr, 0,
                                        nullptr, nullptr, 0, 0),
              0);
    EXPECT_EQ(location, 6);
    ASSERT_TRUE(record);
    // DER can hold zero bytes, so the comparison goes by length and not as a C string.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record->pCert), size_t(record->nCertLen)),
              std::string(cert.der.begin(), cert.der.end()));
    EXPECT_STREQ(record->szPassword, "");
    EXPECT_EQ(CacheFiles(), 0u);
  }
}

}  // namespace
