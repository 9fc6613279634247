// The banner download on a throwaway machine: where QV_PutBannerUrl puts the
// site's image and what it refuses, and bundles made by openssl cms fed
// through QV_OnDataBanner, the outcome read as a thread message.
#include <gtest/gtest.h>

#include <NimbraCS_QM.h>
#include <NimbraUtil_QM.h>
#include <oskel/store.h>
#include <plat/registry.h>
#include <plat/test_operator.h>
#include <plat/user.h>
#include <scoped_env.h>
#include <tarvok/asn1.h>
#include <tarvok/certinfo.h>
#include <tarvok/constants.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "download_support.h"
#include "machine_fixture.h"
#include "qv_common/errors.h"
#include "test_pki.h"
#include "trust_fixture.h"
#include "write_fault.h"

namespace {

namespace fs = std::filesystem;
using nimbra::test::MachineSpec;

struct BannerPki {
  nimbra::test::TempDir tmp;
  std::unique_ptr<nimbra::test::TestCa> ca;
  // lookalike: the signer's subject, issuer and serial on another key.
  nimbra::test::IssuedCert signer, other, lookalike;
  std::vector<uint8_t> crl;
  fs::path bmp;
};

// A CA, the configured signer and another one, and a 2x2 bitmap; made once.
const BannerPki& Pki() {
  static const BannerPki* pki = [] {
    auto* p = new BannerPki;
    // A root of the national table, so that the signer's path is checked
    // against the root store and the root's revocation list.
    p->ca = std::make_unique<nimbra::test::TestCa>(
        p->tmp.path() / "ca", "/C=KR/O=KISA/OU=Korea Certification Authority Central/CN=KISA RootCA 4");
    // The CA as it stood before the signer, to issue the look-alike from.
    const auto twin = p->ca->CopyTo(p->tmp.path() / "twin");
    p->signer = p->ca->Issue("/C=KR/O=Banner Test/CN=Banner Signer", {.serial = "5A5A"});
    const fs::path otherKey = p->tmp.path() / "lookalike.key";
    if (nimbra::test::RunProgram({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                                  "-out", otherKey.string()}) == 0)
      p->lookalike = twin->Issue("/C=KR/O=Banner Test/CN=Banner Signer", {.serial = "5A5A", .key = otherKey});
    p->other = p->ca->Issue("/C=KR/O=Banner Test/CN=Someone Else");
    p->crl = trusttest::MakeCrl(*p->ca);
    p->bmp = p->tmp.path() / "banner.bmp";
    std::string bmp("BM", 2);
    auto le = [&](uint32_t v, int n) {
      for (int i = 0; i < n; ++i) bmp.push_back(char((v >> (8 * i)) & 0xff));
    };
    le(70, 4), le(0, 4), le(54, 4), le(40, 4), le(2, 4), le(2, 4), le(1, 2), le(24, 2), le(0, 4), le(16, 4);
    le(2835, 4), le(2835, 4), le(0, 4), le(0, 4);
    bmp.append(16, '\x7f');
    std::ofstream(p->bmp, std::ios::binary) << bmp;
    return p;
  }();
  return *pki;
}

using nimbra::test::ReadText;

class Banner : public ::testing::Test {
 protected:
  // High integrity: the test writes the machine-wide signer setting and root store.
  nimbra::test::ScratchMachine machine_{MachineSpec{.os = MachineSpec::Os::Win7, .integrity = plat::kIntegrityHigh}};
  plat::testop::Operator op_{{.on_failure = PLAT_GTEST_FAILURE}};
  std::unique_ptr<QVSession> s_ = std::make_unique<QVSession>();

  static constexpr int kTextBannerTooLarge = 20296;
  std::vector<std::string> BoxTexts() const {
    std::vector<std::string> out;
    for (const auto& b : op_.MessageBoxes()) out.push_back(b.text);
    return out;
  }

  void SetUp() override {
    ASSERT_TRUE(Pki().ca->ok()) << Pki().ca->error();
    ASSERT_FALSE(Pki().lookalike.der.empty());
    memset(s_.get(), 0, sizeof *s_);
    op_.OnAnyBox([](plat::testop::Win& w) { w.Click(IDOK); })
        .Optional("closes any notice; a case may show none");
    // The signer's CA and its revocation list in the root store, for the path check.
    ASSERT_FALSE(Pki().crl.empty());
    trusttest::MakeStorage(machine_);
    ASSERT_EQ(0, trusttest::PutToStorage(1, Pki().ca->cert().der));
    // The signer is installed with the site's CA certificates, as for the
    // CA-certificate download it also signs.
    ASSERT_EQ(0, trusttest::PutToStorage(2, Pki().signer.der));
    void* crl = nullptr;
    KTO_BIN der{uint32_t(Pki().crl.size()), const_cast<uint8_t*>(Pki().crl.data())};
    ASSERT_EQ(0, KTO_ASN_DecodePDU(&crl, &der, KTO_PDU_CERTIFICATE_LIST));
    std::unique_ptr<char, decltype(&ZRQV_Free)> root(ZRQV_Get_CertStorage_Root(), &ZRQV_Free);
    ASSERT_EQ(0, KTO_PutCrlToStorage(root.get(), SubjectOf(Pki().ca->cert().der).c_str(),
                                     static_cast<KTO_CertificateList*>(crl)));
    KTO_ASN_FreePDU(crl, KTO_PDU_CERTIFICATE_LIST);
    Expect(SubjectOf(Pki().signer.der), IssuerOf(Pki().signer.der));
  }
  static std::string SubjectOf(const std::vector<uint8_t>& der) {
    auto info = std::make_unique<KTO_CERT_INFO>();
    KTO_ExtractCertInfo(0, nullptr, der.data(), int(der.size()), 1, info.get());
    return info->subjectDN;
  }
  static std::string IssuerOf(const std::vector<uint8_t>& der) {
    auto info = std::make_unique<KTO_CERT_INFO>();
    KTO_ExtractCertInfo(0, nullptr, der.data(), int(der.size()), 1, info.get());
    return info->issuerDN;
  }
  void Expect(const std::string& subject, const std::string& issuer) { cstest::SetExpectedSigner(subject, issuer); }
  // openssl cms -sign -nodetach -binary over a file by a signer.
  std::string Bundle(const nimbra::test::IssuedCert& by, const fs::path& content) {
    const fs::path out = Pki().tmp.path() / "bundle.der";
    EXPECT_EQ(0, nimbra::test::RunProgram({"openssl", "cms", "-sign", "-nodetach", "-binary", "-in", content.string(),
                                           "-signer", by.cert_pem.string(), "-inkey", by.key_pem.string(), "-outform",
                                           "DER", "-out", out.string()}));
    return ReadText(out);
  }
  // Feeds the bundle in chunks and returns the message posted to this thread.
  UINT Feed(const std::string& bundle, size_t chunk = 700) {
    for (size_t at = 0; at < bundle.size(); at += chunk) {
      const std::string part = bundle.substr(at, chunk);
      QV_OnDataBanner(s_.get(), reinterpret_cast<const unsigned char*>(part.data()), int(part.size()));
    }
    QV_OnDataBanner(s_.get(), nullptr, 0);
    return NextMessage();
  }
  static UINT NextMessage() { return cstest::NextDownloadMessage(); }
  // The site image is named after the bundle's file without ".sig".
  std::string Start(const std::string& image = "logo.bmp") {
    std::string command = "IMAGE:127.0.0.1:443";
    EXPECT_EQ(0, QV_PutBannerUrl(s_.get(), command.c_str(), ("https://127.0.0.1/b/" + image + ".sig").c_str()))
        << s_->szErrMsg;
    return s_->sBigBannerPath;
  }
  fs::path Host(const std::string& winpath) { return machine_.Host(winpath); }
};

TEST_F(Banner, PutBannerUrlRefusesBadNamesAndTouchesNothing) {
  struct Case {
    const char* command;
    const char* url;
    int result, code;
  };
  const Case cases[] = {
      {"IMAGE:127.0.0.1:443", "https://127.0.0.1/b/logo", -1, 0},
      {"IMAGE:127.0.0.1:443", "https://127.0.0.1/b/logo.bmp", -1, 0},
      {"IMAGE:127.0.0.1:443", "https://127.0.0.1/./b/logo.sig", -1, -602},
      {"127.0.0.1:443:a/b", "https://127.0.0.1/b/logo.sig", -1, -602},
      {"127.0.0.1:443:..", "https://127.0.0.1/b/logo.sig", -1, -602},
      {"IMAGE:127.0.0.1:443", "https://127.0.0.1/b/a\\..sig", -1, -602},
      {"no-such-host.invalid:443", "https://127.0.0.1/b/logo.sig", -1, 0},
  };
  for (const Case& c : cases) {
    s_->nErrCode = 0;
    EXPECT_EQ(c.result, QV_PutBannerUrl(s_.get(), c.command, c.url)) << c.command << " " << c.url;
    EXPECT_EQ(c.code, s_->nErrCode) << c.command << " " << c.url;
  }
  EXPECT_FALSE(fs::exists(Host("C:\\Users\\user\\AppData\\LocalLow\\Brenmoor\\TarvokWeb\\ActiveX\\Download")));
}

TEST_F(Banner, TheConfiguredSignersBitmapIsSavedAndIsThenCurrent) {
  const std::string image = Start();
  EXPECT_NE(std::string::npos, image.find("\\Download\\127.0.0.1_443\\logo.bmp")) << image;
  EXPECT_EQ(1073u, Feed(Bundle(Pki().signer, Pki().bmp)));
  EXPECT_EQ(ReadText(Pki().bmp), ReadText(Host(image)));
  EXPECT_FALSE(fs::exists(Host(image + ".sig")));

  // Listed in the site's URL list: nothing to download.
  std::ofstream(Host(s_->sBannerFilePath)) << "https://127.0.0.1/b/logo.bmp.sig\n";
  EXPECT_EQ(1, QV_PutBannerUrl(s_.get(), "IMAGE:127.0.0.1:443", "https://127.0.0.1/b/logo.bmp.sig"));
  EXPECT_TRUE(fs::exists(Host(image)));
}

// The site's URL list tells whether the image is current. A list whose read
// fails midway (past the first 64 KiB, where the current URL is listed) is no
// answer: the call fails and starts no download over the current image.
TEST_F(Banner, AUrlListReadOnlyInPartStartsNoDownload) {
  const std::string image = Start();
  ASSERT_EQ(1073u, Feed(Bundle(Pki().signer, Pki().bmp)));
  std::string list;
  for (int i = 0; list.size() < 70000; ++i) list += "https://127.0.0.1/b/older" + std::to_string(i) + ".bmp.sig\n";
  list += "https://127.0.0.1/b/logo.bmp.sig\n";
  std::ofstream(Host(s_->sBannerFilePath), std::ios::binary) << list;
  const auto before = nimbra::test::TreeBytes(Host(image).parent_path());
  {
    nimbra::test::ScopedWriteFault fault({0, -1, false, 2});
    EXPECT_EQ(-1, QV_PutBannerUrl(s_.get(), "IMAGE:127.0.0.1:443", "https://127.0.0.1/b/logo.bmp.sig"));
  }
  EXPECT_EQ(nimbra::test::TreeBytes(Host(image).parent_path()), before);
  EXPECT_EQ(1, QV_PutBannerUrl(s_.get(), "IMAGE:127.0.0.1:443", "https://127.0.0.1/b/logo.bmp.sig"))
      << "read whole, the list names the image as current";
}

TEST_F(Banner, OtherSignersContentAndTheLimitAreRefused) {
  struct Case {
    const char* name;
    std::string bundle;
  };
  const fs::path text = Pki().tmp.path() / "not-a-bitmap.txt";
  std::ofstream(text) << "hello";
  const Case cases[] = {
      {"another subject of the same issuer", Bundle(Pki().other, Pki().bmp)},
      {"the signer's names and serial on another key, under the same CA", Bundle(Pki().lookalike, Pki().bmp)},
      {"not a bitmap", Bundle(Pki().signer, text)},
      {"tampered",
       [&] {
         std::string b = Bundle(Pki().signer, Pki().bmp);
         b[b.size() / 2] ^= 1;
         return b;
       }()},
  };
  for (const Case& c : cases) {
    const std::string image = Start();
    EXPECT_EQ(1074u, Feed(c.bundle)) << c.name;
    EXPECT_FALSE(fs::exists(Host(image))) << c.name;
    EXPECT_FALSE(fs::exists(Host(image + ".sig"))) << c.name;
  }
  // Subject in another letter case is the same signer; the issuer is compared exactly.
  std::string subject = SubjectOf(Pki().signer.der);
  for (auto& ch : subject) ch = char(toupper(static_cast<unsigned char>(ch)));
  Expect(subject, IssuerOf(Pki().signer.der));
  Start();
  EXPECT_EQ(1073u, Feed(Bundle(Pki().signer, Pki().bmp)));
  std::string issuer = IssuerOf(Pki().signer.der);
  for (auto& ch : issuer) ch = char(toupper(static_cast<unsigned char>(ch)));
  Expect(SubjectOf(Pki().signer.der), issuer);
  Start("second.bmp");
  EXPECT_EQ(1074u, Feed(Bundle(Pki().signer, Pki().bmp)));

  // 100,000 bytes pass the limit check; one more shows the box once per session.
  Start("big.bmp");
  const std::string block(50000, 'x');
  QV_OnDataBanner(s_.get(), reinterpret_cast<const unsigned char*>(block.data()), int(block.size()));
  QV_OnDataBanner(s_.get(), reinterpret_cast<const unsigned char*>(block.data()), int(block.size()));
  EXPECT_EQ(0u, NextMessage()) << "exactly at the limit";
  QV_OnDataBanner(s_.get(), reinterpret_cast<const unsigned char*>("x"), 1);
  EXPECT_EQ(1074u, NextMessage());
  Start("bigger.bmp");
  const std::string huge(100001, 'x');
  QV_OnDataBanner(s_.get(), reinterpret_cast<const unsigned char*>(huge.data()), int(huge.size()));
  EXPECT_EQ(1u, op_.MessageBoxes().size());
  EXPECT_EQ(qvcs::TextOf(20296), op_.MessageBoxes()[0].text);
  EXPECT_EQ(-1, QV_OnDataBanner(s_.get(), nullptr, -5) - 1) << "a negative length changes nothing";
  EXPECT_EQ(1074u, NextMessage());
}

// The running total is the record's 32-bit field: past 2 GiB it must stay
// over the limit, not turn negative and let the stream be written again.
TEST_F(Banner, AStreamPastTwoGibibytesStaysOverTheLimit) {
  const std::string image = Start("endless.bmp");
  const std::string block(16 << 20, 'x');
  for (int i = 0; i < 135; ++i)  // 2,160 MiB
    QV_OnDataBanner(s_.get(), reinterpret_cast<const unsigned char*>(block.data()), int(block.size()));
  EXPECT_GT(s_->nBannerSize, 100000);
  EXPECT_FALSE(fs::exists(Host(image + ".sig")));
  EXPECT_EQ(1074u, NextMessage());
  EXPECT_EQ(0u, NextMessage()) << "refused once";
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{qvcs::TextOf(kTextBannerTooLarge)}) << "told once";
}

// A new download replaces the shown image only once it has arrived whole,
// verified, and been written whole: a refused bundle, a bundle over the
// limit and a write that fails each leave the current image byte for byte.
TEST_F(Banner, TheCurrentImageStaysUntilANewOneIsWrittenWhole) {
  const std::string image = Start();
  ASSERT_EQ(1073u, Feed(Bundle(Pki().signer, Pki().bmp)));
  const std::string current = ReadText(Host(image));
  const fs::path text = Pki().tmp.path() / "not-a-bitmap.txt";
  std::ofstream(text) << "hello";
  // Another bitmap: the same one with its last pixel byte changed.
  std::string other_bmp = current;
  other_bmp.back() ^= 0x5a;
  const fs::path other = Pki().tmp.path() / "other.bmp";
  std::ofstream(other, std::ios::binary) << other_bmp;
  const std::string good = Bundle(Pki().signer, other), refused = Bundle(Pki().signer, text);

  EXPECT_EQ(image, Start()) << "not listed as current: downloaded again";
  EXPECT_EQ(current, ReadText(Host(image))) << "kept while the new one arrives";
  EXPECT_EQ(1074u, Feed(refused));
  EXPECT_EQ(current, ReadText(Host(image)));

  Start();
  const std::string huge(100001, 'x');
  QV_OnDataBanner(s_.get(), reinterpret_cast<const unsigned char*>(huge.data()), int(huge.size()));
  EXPECT_EQ(1074u, NextMessage());
  EXPECT_EQ(current, ReadText(Host(image)));
  EXPECT_FALSE(fs::exists(Host(image + ".sig")));

  Start();
  QV_OnDataBanner(s_.get(), reinterpret_cast<const unsigned char*>(good.data()), int(good.size()));
  {
    nimbra::test::ScopedWriteFault full({0, -1, true});
    QV_OnDataBanner(s_.get(), nullptr, 0);
  }
  EXPECT_EQ(1074u, NextMessage());
  EXPECT_EQ(current, ReadText(Host(image)));
  EXPECT_FALSE(fs::exists(Host(image + ".sig")));

  Start();
  EXPECT_EQ(1073u, Feed(good));
  EXPECT_EQ(other_bmp, ReadText(Host(image))) << "the new image once it is whole";
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{qvcs::TextOf(kTextBannerTooLarge)})
      << "only the download over the limit is told to the user";
}

// A hostile page names paths as it likes: on Windows 7 at medium integrity
// (the LocalLow folder) and on XP (Program Files), a refused command leaves
// no path behind, so its chunks write and delete nothing, and a site folder
// that is a link out of the download folder is refused.
class HostileBanner : public ::testing::TestWithParam<MachineSpec::Os> {
 protected:
  nimbra::test::ScratchMachine machine_{MachineSpec{.os = GetParam()}};
  plat::testop::Operator op_{{.on_failure = PLAT_GTEST_FAILURE}};
  std::unique_ptr<QVSession> s_ = std::make_unique<QVSession>();

  void SetUp() override {
    memset(s_.get(), 0, sizeof *s_);
    op_.OnAnyBox([](plat::testop::Win& w) { w.Click(IDOK); })
        .Optional("closes any notice; a case may show none");
  }
  // The chunks a page sends after its put: past the limit, then the end.
  void FeedChunks() {
    const std::string huge(100001, 'x');
    QV_OnDataBanner(s_.get(), reinterpret_cast<const unsigned char*>(huge.data()), int(huge.size()));
    QV_OnDataBanner(s_.get(), reinterpret_cast<const unsigned char*>("evil"), 4);
    QV_OnDataBanner(s_.get(), nullptr, 0);
    while (cstest::NextDownloadMessage() != 0) {
    }
  }
  std::string Download() const {
    return GetParam() == MachineSpec::Os::WinXP
               ? "C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\Download"
               : "C:\\Users\\user\\AppData\\LocalLow\\Brenmoor\\TarvokWeb\\ActiveX\\Download";
  }
};

TEST_P(HostileBanner, RefusedCommandsLeaveThePagesVictimsAsTheyWere) {
  const fs::path victim = machine_.Host("C:\\Users\\user\\victim2.txt");
  const fs::path desktop = machine_.Host("C:\\Users\\user\\Desktop");
  fs::create_directories(desktop);
  struct Case {
    const char* command;
    const char* url;
  };
  const Case cases[] = {
      {"C:\\Users\\user\\AppData\\LocalLow\\..\\..\\victim2.txt", "https://127.0.0.1/b/logo.sig"},
      {"C:\\Users\\user\\Desktop\\evil2.bat", "https://127.0.0.1/b/logo.sig"},
      {"C:\\victim2.txt", "https://127.0.0.1/b/logo.sig"},
      {"IMAGE:no-such-host.invalid:443", "https://127.0.0.1/b/logo.sig"},
      {"IMAGE:127.0.0.1:443", "https://127.0.0.1/b/../../victim2.txt.sig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    std::ofstream(victim) << "mine";
    // A put accepted earlier leaves no path for a refused one to reuse.
    ASSERT_EQ(0, QV_PutBannerUrl(s_.get(), "IMAGE:127.0.0.1:443", "https://127.0.0.1/b/ok.bmp.sig"));
    EXPECT_EQ(-1, QV_PutBannerUrl(s_.get(), c.command, c.url));
    EXPECT_STREQ("", s_->sBigBannerPath);
    FeedChunks();
    EXPECT_EQ("mine", ReadText(victim));
    EXPECT_FALSE(fs::exists(machine_.Host("C:\\Users\\user\\victim2.txt.sig")));
    EXPECT_FALSE(fs::exists(machine_.Host("C:\\victim2.txt.sig")));
    EXPECT_FALSE(fs::exists(desktop / "evil2.bat.sig"));
    EXPECT_FALSE(fs::exists(machine_.Host(Download() + "\\127.0.0.1_443\\ok.bmp.sig")));
  }
  // The control: an accepted put takes the chunks into its own folder.
  ASSERT_EQ(0, QV_PutBannerUrl(s_.get(), "IMAGE:127.0.0.1:443", "https://127.0.0.1/b/ok.bmp.sig"));
  QV_OnDataBanner(s_.get(), reinterpret_cast<const unsigned char*>("part"), 4);
  EXPECT_EQ("part", ReadText(machine_.Host(Download() + "\\127.0.0.1_443\\ok.bmp.sig")));
}

TEST_P(HostileBanner, ASiteFolderThatLinksOutIsRefused) {
  const fs::path outside = machine_.Host("C:\\Users\\outside");
  fs::create_directories(outside);
  std::ofstream(outside / "logo.bmp") << "mine";
  const fs::path download = machine_.Host(Download());
  fs::create_directories(download);
  fs::create_directory_symlink(outside, download / "127.0.0.1_443");
  EXPECT_EQ(-1, QV_PutBannerUrl(s_.get(), "IMAGE:127.0.0.1:443", "https://127.0.0.1/b/logo.bmp.sig"));
  FeedChunks();
  EXPECT_EQ("mine", ReadText(outside / "logo.bmp"));
  EXPECT_FALSE(fs::exists(outside / "logo.bmp.sig"));
}

INSTANTIATE_TEST_SUITE_P(Os, HostileBanner, ::testing::Values(MachineSpec::Os::Win7, MachineSpec::Os::WinXP),
                         [](const auto& i) { return i.param == MachineSpec::Os::WinXP ? "WinXP" : "Win7"; });

}  // namespace
