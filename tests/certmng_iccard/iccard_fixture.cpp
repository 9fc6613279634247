#include "iccard_fixture.h"
#include "test_pki.h"

#include <QVSmartCard_QM.h>
#include <plat/registry.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace iccard_test {

namespace fs = std::filesystem;
using nimbra::test::IssueOptions;
using nimbra::test::TestCa;

namespace {

constexpr char kActiveX[] = "C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\";

nimbra::test::MachineSpec Spec() {
  nimbra::test::MachineSpec s;
  s.language = 1033;
  s.integrity = plat::kIntegrityHigh;  // icReader.inf and the drivers' Default entry are writable
  return s;
}

using nimbra::test::ReadText;

// "/C=KR/O=x/CN=y" as the certificate manager writes it: "cn=y,o=x,c=KR".
std::string DnText(const std::string& slashed) {
  std::vector<std::string> parts;
  std::stringstream ss(slashed.substr(1));
  std::string part;
  while (std::getline(ss, part, '/')) {
    auto eq = part.find('=');
    std::string name = part.substr(0, eq);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    parts.insert(parts.begin(), name + part.substr(eq));
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

// The certificate DER under the password, as the key database stores it:
// AES-128-OFB with the password's MD5 as key and a zero IV, in PEM.
std::string Encrypted(const fs::path& dir, const Blob& der, const std::string& password) {
  fs::path in = dir / "plain.der", pw = dir / "pw.txt", md5 = dir / "md5.bin", enc = dir / "enc.bin";
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(der.data()), std::streamsize(der.size()));
  std::ofstream(pw, std::ios::binary) << password;
  std::string hexKey;
  if (nimbra::test::RunProgram({"openssl", "dgst", "-md5", "-binary", "-out", md5.string(), pw.string()}) != 0)
    return {};
  hexKey = Hex(ReadText(md5));
  if (nimbra::test::RunProgram({"openssl", "enc", "-aes-128-ofb", "-K", hexKey, "-iv", std::string(32, '0'), "-in",
                                in.string(), "-out", enc.string()}) != 0)
    return {};
  std::string b64;
  if (nimbra::test::RunProgram({"openssl", "base64", "-in", enc.string()}, &b64) != 0) return {};
  return "-----BEGIN ENCRYPTED CERTIFICATE-----\n" + b64 + "-----END ENCRYPTED CERTIFICATE-----\n";
}

Pki* MakePki() {
  auto* p = new Pki;
  const std::string npkiCa = "/C=kr/O=yessign/OU=AccreditedCA/CN=yessignCA";
  const std::string gpkiCa = "/C=KR/O=Government of Korea/OU=GPKI/CN=CA131000001";
  const std::string otherCa = "/C=KR/O=Nowhere/CN=Nowhere CA";
  TestCa n(p->dir.path() / "npki", npkiCa), g(p->dir.path() / "gpki", gpkiCa), o(p->dir.path() / "other", otherCa);
  for (TestCa* ca : {&n, &g, &o})
    if (!ca->ok()) p->error += ca->error() + "\n";
  if (!p->error.empty()) return p;
  const std::string npkiUser = "/C=KR/O=yessign/OU=personal4IB/CN=npki user";
  const std::string npki2User = "/C=KR/O=yessign/OU=personal4IB/CN=npki second";
  const std::string gpkiUser = "/C=KR/O=Government of Korea/OU=GPKI/CN=gpki user";
  const std::string otherUser = "/C=KR/O=Nowhere/CN=other user";
  IssueOptions withPolicy;
  withPolicy.policies = {"1.2.410.200005.1.1.1"};
  auto a = n.Issue(npkiUser, withPolicy), b = n.Issue(npki2User), c = g.Issue(gpkiUser), d = o.Issue(otherUser);
  // A certificate longer than the 30 records the card's certificate file fills when cleared.
  IssueOptions padded;
  padded.extensions = {"nsComment = \"" + std::string(900, 'x') + "\""};
  auto big = n.Issue(npki2User, padded);
  for (const auto* x : {&a, &b, &c, &d, &big})
    if (x->der.empty()) p->error += n.error() + g.error() + o.error();
  p->npki = a.der;
  p->npki2 = b.der;
  p->npkiBig = big.der;
  p->gpki = c.der;
  p->other = d.der;
  p->npkiPem = a.pem;
  p->npkiDn = DnText(npkiUser);
  p->npki2Dn = DnText(npki2User);
  p->gpkiDn = DnText(gpkiUser);
  p->otherDn = DnText(otherUser);
  p->npkiIssuer = DnText(npkiCa);
  p->gpkiIssuer = DnText(gpkiCa);
  p->otherIssuer = DnText(otherCa);
  p->npkiEncrypted = Encrypted(p->dir.path(), a.der, kCertPassword);
  const fs::path rsa = p->dir.path() / "rsa.der";
  if (nimbra::test::RunProgram(
          {"openssl", "rsa", "-in", a.key_pem.string(), "-traditional", "-outform", "DER", "-out", rsa.string()}) == 0)
    p->rsaKey = nimbra::test::ReadBytes(rsa);
  if (p->rsaKey.empty()) p->error += "openssl rsa failed\n";
  if (p->npkiEncrypted.empty()) p->error += "openssl enc failed\n";
  return p;
}

}  // namespace

const Pki& GetPki() {
  static const Pki* pki = MakePki();
  return *pki;
}

std::string Hex(const std::string& s) {
  static const char d[] = "0123456789abcdef";
  std::string o;
  for (unsigned char c : s) o += {d[c >> 4], d[c & 15]};
  return o;
}
std::string Hex(const Blob& b) { return Hex(Text(b)); }
std::string VendorSet(const std::string& dn, const std::string& cert, const std::string& key,
                      const std::string& random, const std::string& kmCert, const std::string& kmKey) {
  return dn + "|" + Hex(cert) + "|" + Hex(key) + "|" + Hex(random) + "|" + Hex(kmCert) + "|" + Hex(kmKey);
}
std::string Text(const Blob& b) { return std::string(b.begin(), b.end()); }
Blob BlobOf(const std::string& s) { return Blob(s.begin(), s.end()); }

zrsc_test::PkiCard BothKinds() {
  using zrsc_test::Bytes;
  using zrsc_test::Der;
  const Pki& pki = GetPki();
  zrsc_test::PkiCard card;
  card.cert = pki.npki;
  card.key = Der(300, 1);
  card.random = Bytes(20, 2);
  card.npki_km = true;
  card.km_cert = pki.npki2;
  card.km_key = Der(200, 3);
  card.gpki = true;
  card.gcert = pki.gpki;
  card.gkey = Der(250, 4);
  card.grandom = Bytes(20, 5);
  return card;
}

IcCardTest::IcCardTest() : machine_(Spec()) {
  // The card service is the machine's: its elevated processes (the broker) reach the same pcscd.
  machine_.config().smartcard_socket = zrsc_test::UsePrivatePcscd();
  machine_.Apply();
  machine_.Host("C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\temp\\icReader.inf");
  auto place = [&](const fs::path& from, const std::string& as) {
    fs::path to = machine_.Host(std::string(kActiveX) + as);
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  };
  place(nimbra::test::BuildFakesDir() / "libfake_NimbraUtil_QM.so", "libNimbraUtil_QM.so");
  place(nimbra::test::BuildFakesDir() / "libfake_NimbraUI_QM.so", "libNimbraUI_QM.so");
  for (const char* lang : {"libNimbraLangKR_QM.so", "libNimbraLangEN_QM.so"})
    place(nimbra::test::BuildLibDir() / lang, lang);
  Script("NIMBRA_FAKE_LOG", log_.string());
  Script("NIMBRA_FAKE_ICCDRV_STORE", store_.string());
  EXPECT_EQ(GetPki().error, "");
}

IcCardTest::~IcCardTest() {
  env_.Restore();
  ZRSC_DisconnectCard();
  ZRSC_SetPassword("");
  ZRSC_SetCardReader(nullptr);  // a choice the process kept goes with the case's machine
}

zrsc_test::PcscRig& IcCardTest::Rig(const std::string& config, int cards) {
  rig_ = std::make_unique<zrsc_test::PcscRig>();
  EXPECT_TRUE(rig_->Start(config, cards)) << "pcscd and the card emulator did not start (see " << rig_->dir() << ")";
  return *rig_;
}

void IcCardTest::Script(const std::string& name, const std::string& value) {
  env_.Set(name, value);
}

std::string IcCardTest::Calls() {
  std::string s = ReadText(log_);
  fs::remove(log_);
  return s;
}

void IcCardTest::VendorCard(const char* variant, const std::vector<std::string>& sets) {
  fs::path to = machine_.Host("C:\\Vendor\\libvendor.so");
  fs::create_directories(to.parent_path());
  fs::copy_file(nimbra::test::BuildFakesDir() / (std::string("libfake_iccdrv_") + variant + ".so"), to,
                fs::copy_options::overwrite_existing);
  HKEY k = 0;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Brenmoor\\SmartCards\\Vendor", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &k, nullptr),
            ERROR_SUCCESS);
  const char path[] = "C:\\Vendor\\vendor.dll";
  RegSetValueExA(k, "DLLPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(path), sizeof path);
  RegCloseKey(k);
  std::ofstream out(store_, std::ios::trunc);
  for (const auto& s : sets) out << s << "\n";
}

std::vector<std::string> IcCardTest::VendorSets() const {
  std::vector<std::string> sets;
  std::ifstream in(store_);
  for (std::string line; std::getline(in, line);) sets.push_back(line);
  return sets;
}

int IcCardTest::ListCard(List& list) {
  std::memset(list.get(), 0, sizeof(SmartCardCertList));
  std::strcpy(list->szCardPIN, "1234");
  return ZRQV_GetCertKeysFromICCard(list.get(), &code_, msg_);
}

void IcCardTest::UseDialogsLibraryAnsweringPin(const std::string& pin) {
  const auto lib = machine_.Host("C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\libNimbraUI_QM.so");
  std::filesystem::create_directories(lib.parent_path());
  std::filesystem::copy_file(nimbra::test::BuildLibDir() / "libNimbraUI_QM.so", lib,
                             std::filesystem::copy_options::overwrite_existing);
  op_.On([](plat::testop::Win& w) { return w.TemplateId() == 101; },
         [pin](plat::testop::Win& w) {
           w.Type(1001, pin);
           w.Click(IDOK);
         },
         0)
      .Optional("answers the PIN dialog whenever a flow asks; a flow that holds the PIN asks nothing");
}

}  // namespace iccard_test
