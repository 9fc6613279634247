// The signing dialog on the memory token's driver double and the phone-transfer
// library's double: the key under its password, the random value stored with
// the key when asked for, and the serial modes on both media.
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/test_operator.h>
#include <tarvok/certinfo.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "device_keys.h"
#include "languages.h"
#include "machine_fixture.h"
#include "phone_fixture.h"
#include "token_fixture.h"
#include "seen_texts.h"

using Bytes = std::vector<uint8_t>;
using nimbra::test::ReadBytes;
using nimbra::test::RunProgram;
using plat::testop::Operator;
using plat::testop::Win;
namespace fs = std::filesystem;

namespace {

using nimbra::test::kEnglish;
constexpr char kPass[] = "Aes-Pass12";
constexpr char kServer[] = "127.0.0.1:8080";

std::string T(int id) {
  char buf[1024] = "";
  ZRQV_LoadString(kEnglish, 0, id, 0, buf, sizeof buf);
  return buf;
}

const Bytes kRandom = {0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a,
                       0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a};

// The signing certificate's serial text and a 1024-bit key (RSAPrivateKey DER),
// small enough for the memory token's key record.
struct Signer {
  Bytes key;
  std::string serial;
};
Signer MakeSigner(const fs::path& dir) {
  const auto& cert = usbtest::UserCert(0);
  const fs::path pem = dir / "signer.pem", der = dir / "signer.der";
  Signer s;
  if (RunProgram({"openssl", "genrsa", "-traditional", "-out", pem.string(), "1024"}) != 0 ||
      RunProgram({"openssl", "rsa", "-in", pem.string(), "-traditional", "-outform", "DER", "-out", der.string()}) != 0)
    return s;
  s.key = ReadBytes(der);
  auto info = std::make_unique<KTO_CERT_INFO>();
  if (KTO_ExtractCertInfo(0, nullptr, cert.der.data(), int(cert.der.size()), 1, info.get()) == 0)
    s.serial = info->serial;
  return s;
}

// One signing dialog over a device medium: the first medium, the offered bits,
// the list mode with its serials and the random flag.
struct SignRun {
  CertKeyDerData* record = nullptr;
  int location = 0;
  char csp[256] = "";
  ~SignRun() { ZRQV_FreeCertKeyDerData(record); }
  int operator()(int start, int options, int listMode, const char* serials, int needRandom) {
    ZRQV_FreeCertKeyDerData(record);
    record = nullptr;
    location = start;
    return ZRGUI_Select_Cert_SignEx(kEnglish, 0, "", nullptr, nullptr, serials, listMode, needRandom, 3, 3, nullptr,
                                    nullptr, nullptr, csp, &record, nullptr, &location, 0, nullptr, options, nullptr,
                                    nullptr, kServer, nullptr, nullptr, nullptr, nullptr, 1, nullptr, 1, 1, 1);
  }
  Bytes Key() const { return record ? Bytes(record->pKey, record->pKey + record->nKeyLen) : Bytes(); }
  Bytes Random() const {
    return record && record->pRandom ? Bytes(record->pRandom, record->pRandom + record->nRandomLen) : Bytes();
  }
};

// What one case expects of the medium's list and the answer.
struct Case {
  const char* name;
  int listMode;
  bool listed;  // the signer's serial among the given ones (else one that is nowhere)
  int needRandom;
  bool confirm;  // a row is left and confirmed
};
const Case kCases[] = {
    {"random asked", 0, false, 1, true},
    {"random not asked", 0, false, 0, true},
    {"listed serial keeps the row", 2, true, 1, true},
    {"no listed serial: the notice", 2, false, 0, false},
    {"no listed serial in mode 3: the notice off the disks", 3, false, 0, false},
};

// Runs every case on a medium with its radio; the message boxes are kept.
void RunCases(Operator& op, const Signer& signer, int start, int options, int radio) {
  ::nimbra::test::SeenTexts boxes;
  op.On([](Win& w) { return w.IsMessageBox(); },
        [&](Win& w) {
          boxes.push_back(w.MessageText());
          w.Click(IDOK);
        },
        0);
  SignRun run;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    boxes.clear();
    size_t rows = 0;
    op.OnDialog(3016, [&](Win& w) {
      EXPECT_TRUE(w.Checked(radio));
      rows = w.ReadList(3024).rows.size();
      if (!c.confirm) return void(w.Click(1017));
      w.Type(3013, kPass);
      w.Click(1007);
    });
    const std::string serials = c.listed ? "ff," + signer.serial : "0badc0de";
    ASSERT_EQ(run(start, options, c.listMode, serials.c_str(), c.needRandom), c.confirm ? 0 : -1);
    EXPECT_EQ(rows, c.confirm ? 1u : 0u);
    EXPECT_EQ(boxes, c.confirm ? std::vector<std::string>{} : std::vector<std::string>{T(20129)});
    if (!c.confirm) continue;
    EXPECT_EQ(run.location, start);
    EXPECT_EQ(run.Key(), signer.key);
    EXPECT_EQ(run.Random(), c.needRandom ? kRandom : Bytes());
    EXPECT_EQ(run.record->szPassword[0], 0);
  }
}

// The memory token's driver double; its PIN is answered by the prompt double.
class SignToken : public usbtest::TokenMachine {
 protected:
  void SetUp() override {
    usbtest::TokenMachine::SetUp();
    ZRQV_SetLanguage(kEnglish);
    signer = MakeSigner(tmp.path());
    ASSERT_FALSE(signer.key.empty());
    ASSERT_FALSE(signer.serial.empty());
    PlaceDriver();
    PlaceDoubles();
    usbtest::MakeTokenWithOpenssl(*this, tmp.path(), "1234", usbtest::UserCert(0).der,
                                  nimui::test::EncryptedPkcs8(signer.key, kPass, &kRandom));
    Script("ZRGUI_Get_PWD_Single", "1");
    Script("ZRGUI_Get_PWD_Single_OUT", "1234");
  }
  Signer signer;
  Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
};

TEST_F(SignToken, TheKeyItsRandomValueAndTheSerialModes) {
  RunCases(op, signer, 6, 0x400, 3050);
}

// The phone-transfer library's double holding the signer's certificate and key.
class SignPhone : public phonetest::PhoneMachine {
 protected:
  void SetUp() override {
    phonetest::PhoneMachine::SetUp();
    ZRQV_SetLanguage(kEnglish);
    signer = MakeSigner(tmp.path());
    ASSERT_FALSE(signer.key.empty());
    ASSERT_FALSE(signer.serial.empty());
    const Bytes& der = usbtest::UserCert(0).der;
    const Bytes key = nimui::test::EncryptedPkcs8(signer.key, kPass, &kRandom);
    const fs::path certFile = tmp.path() / "cert.der", keyFile = tmp.path() / "key.p8";
    std::ofstream(certFile, std::ios::binary).write(reinterpret_cast<const char*>(der.data()), std::streamsize(der.size()));
    std::ofstream(keyFile, std::ios::binary).write(reinterpret_cast<const char*>(key.data()), std::streamsize(key.size()));
    Holds(certFile, keyFile);
    Install("libfake_ubikey.so");
    ASSERT_EQ(SetMPhoneDataEx("x&defA&defB", 0x11), 0);
    // The session of the page's address, which the signing dialog checks first.
    ASSERT_EQ(SetMPhoneDataEx((std::string(kServer) + "&defA&defB&a|b|c").c_str(), 0x10), 0);
  }
  Signer signer;
  Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
};

TEST_F(SignPhone, TheKeyItsRandomValueAndTheSerialModes) {
  RunCases(op, signer, 9, 0x2000, 3172);
}

}  // namespace
