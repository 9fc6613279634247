// The signing exports on a throwaway machine: the session manager stand-in,
// the dialogs library (its double, or the real one) in the product folder,
// signers made by the test CA, and the openssl CLI as the peer that checks
// every signature.
#pragma once
#include <gtest/gtest.h>

#include <NimbraCS_QM.h>
#include <NimbraCertMng_QM.h>
#include <NimbraUtil_QM.h>
#include <plat/module.h>
#include <scoped_env.h>
#include <tarvok/bin.h>
#include <fixture_cache.h>
#include <tarvok/certinfo.h>
#include <test_pki.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "block_fixture.h"
#include "fake_calls.h"
#include "test_pki.h"

namespace signtest {

namespace fs = std::filesystem;
using nimbra::test::ScopedEnv;
using nimbra::test::ScopedEnvs;

inline constexpr char kActiveX[] = "C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\";
// The password of the signer's key on the hard disk.
inline constexpr char kPass[] = "Aes-Pass12";

struct RecordFree {
  void operator()(CertKeyDerData* r) const { ZRQV_FreeCertKeyDerData(r); }
};
using Record = std::unique_ptr<CertKeyDerData, RecordFree>;

inline std::string ReadText(const fs::path& p) { return nimbra::test::ReadText(p); }
// A file read straight into one string (empty on failure): no stream buffer
// goes back to the heap holding a key, where a free() check would find it.
inline std::string ReadWhole(const fs::path& p) {
  std::error_code ec;
  std::string out(fs::file_size(p, ec), '\0');
  const int fd = ec ? -1 : open(p.c_str(), O_RDONLY | O_CLOEXEC);
  const ssize_t n = fd < 0 ? -1 : read(fd, out.data(), out.size());
  if (fd >= 0) close(fd);
  if (n != ssize_t(out.size())) out.clear();
  return out;
}
inline void WriteBytes(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}
inline std::string Unhex(const std::string& h) { return blocktest::Unhex(h); }
inline std::string Unbase64(const std::string& b64, const fs::path& dir) {
  WriteBytes(dir / "b64.txt", b64 + "\n");
  std::string out;
  nimbra::test::RunProgram({"openssl", "base64", "-d", "-A", "-in", (dir / "b64.txt").string()}, &out);
  return out;
}
// DER length octets.
inline std::string DerLength(size_t n) {
  if (n < 0x80) return std::string(1, char(n));
  std::string b;
  while (n) {
    b.insert(b.begin(), char(n & 0xff));
    n >>= 8;
  }
  return std::string(1, char(0x80 | b.size())) + b;
}
// A bare SignedData wrapped into its ContentInfo, as openssl reads it.
inline std::string WrapSignedData(const std::string& sd) {
  const std::string oid("\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02", 11);
  std::string explicit0 = "\xa0" + DerLength(sd.size()) + sd;
  std::string body = oid + explicit0;
  return "\x30" + DerLength(body.size()) + body;
}

// One signer of the test CA with its key as DER (PKCS #8) and its certificate.
struct Signer {
  nimbra::test::IssuedCert cert;
  std::string keyDer;
};

class SignFixture : public blocktest::BlockFixture {
 protected:
  fs::path pki_ = dir_.path() / "pki";
  std::unique_ptr<nimbra::test::TestCa> ca_;
  Signer signer_;
  fs::path log_ = dir_.path() / "fake.log";
  ScopedEnvs env_;
  const std::string gate_ = "bank.example:443";

  void SetUp() override {
    BlockFixture::SetUp();
    fs::create_directories(pki_);
    // The CA and the first signer are made once per program; each case issues
    // from its own copy.
    const Made& made = MadeOncePerProgram();
    ASSERT_TRUE(made.ca->ok()) << made.ca->error();
    ca_ = made.ca->CopyTo(pki_);
    ASSERT_TRUE(ca_->ok()) << ca_->error();
    signer_ = {made.ca->InCopy(made.signer.cert, pki_), made.signer.keyDer};
    Env("NIMBRA_FAKE_LOG", log_.string());
    StartTvn({});
  }
  void TearDown() override {
    DropUnusedRecord();
    // Last set, first put back: each one restores what the one before it left.
    env_.Restore();
    BlockFixture::TearDown();
  }
  void Env(const char* name, const std::string& value) { env_.Set(name, value); }

  struct Made {
    nimbra::test::TempDir dir;
    std::unique_ptr<nimbra::test::TestCa> ca;
    Signer signer;
  };
  static const Made& MadeOncePerProgram() {
    static const std::unique_ptr<Made> made = [] {
      auto m = std::make_unique<Made>();
      m->ca = std::make_unique<nimbra::test::TestCa>(m->dir.path(), "/C=KR/O=Sign Test/CN=Sign Test CA");
      if (m->ca->ok()) m->signer = IssueSigner(*m->ca, m->dir.path(), "/C=KR/O=Sign Test/OU=people/CN=signer one");
      return m;
    }();
    return *made;
  }
  static std::string CertText(const Signer& s) { return std::string(s.cert.der.begin(), s.cert.der.end()); }
  Signer MakeSigner(const std::string& subject) { return IssueSigner(*ca_, pki_, subject); }
  static Signer IssueSigner(nimbra::test::TestCa& ca, const fs::path& pki, const std::string& subject) {
    Signer s;
    s.cert = ca.Issue(subject);
    EXPECT_FALSE(s.cert.der.empty()) << ca.error();
    fs::path der = pki / (s.cert.key_pem.stem().string() + ".p8");
    // The same key gives the same DER: converted once per run. The certificate
    // names the key (its text is not read here, so no copy of it is freed).
    EXPECT_TRUE(nimbra::test::MadeOnce("sign-key-der\n" + der.filename().string() + "\n" + CertText(s), pki,
                                       [&] {
                                         return nimbra::test::RunProgram({"openssl", "pkey", "-in",
                                                                          s.cert.key_pem.string(), "-outform", "DER",
                                                                          "-out", der.string()}) == 0;
                                       }));
    s.keyDer = ReadText(der);
    return s;
  }
  // The signer's certificate and key (under kPass) in the hard-disk store.
  void StoreOnHardDisk(const Signer& s) {
    fs::path p8 = pki_ / "hard.p8";
    // Any encryption of the key under kPass serves: made once per run for each key.
    ASSERT_TRUE(nimbra::test::MadeOnce(std::string("sign-hard-p8\n") + kPass + "\n" + CertText(s), pki_, [&] {
      return nimbra::test::RunProgram({"openssl", "pkcs8", "-topk8", "-v2", "aes-128-cbc", "-in",
                                       s.cert.key_pem.string(), "-outform", "DER", "-out", p8.string(), "-passout",
                                       std::string("pass:") + kPass}) == 0;
    }));
    StoreKeyOnHardDisk(s, ReadText(p8));
  }
  // The signer's certificate with a key already encrypted as the store keeps it.
  void StoreKeyOnHardDisk(const Signer& s, const std::string& key) {
    auto info = std::make_unique<KTO_CERT_INFO>();
    ASSERT_EQ(0, KTO_ExtractCertInfo(0, nullptr, s.cert.der.data(), int(s.cert.der.size()), 1, info.get()));
    int code = 0;
    char text[1024] = "";
    ASSERT_EQ(0, ZRQV_PutCertKeyToHard(info->subjectDN, nullptr, s.cert.der.data(), int(s.cert.der.size()),
                                       reinterpret_cast<const unsigned char*>(key.data()), int(key.size()), nullptr, 0,
                                       nullptr, 0, nullptr, 0, 1, nullptr, 0, 1, &code, text))
        << text;
  }
  // The dialogs library's double in the product folder.
  void PlaceFakeDialogs() {
    fs::path to = machine_.Host(std::string(kActiveX) + "libNimbraUI_QM.so");
    fs::copy_file(nimbra::test::BuildFakesDir() / "libfake_NimbraUI_QM.so", to, fs::copy_options::overwrite_existing);
  }
  // The build's real dialogs library in the product folder, loaded from there
  // and held as a browser holds it; the handle is the caller's to free.
  HMODULE PlaceRealDialogs() {
    fs::create_symlink(nimbra::test::BuildLibDir() / "libNimbraUI_QM.so",
                       machine_.Host(std::string(kActiveX) + "libNimbraUI_QM.so"));
    return LoadLibraryA((std::string(kActiveX) + "NimbraUI_QM.dll").c_str());
  }
  // A record as the sign dialog hands it out for a software key.
  Record SoftwareRecord(const Signer& s) {
    CertKeyDerData* r = nullptr;
    EXPECT_EQ(0, ZRQV_InitCertKeyDerData(&r));
    Record rec(r);
    memcpy(r->pCert, s.cert.der.data(), s.cert.der.size());
    r->nCertLen = int(s.cert.der.size());
    memcpy(r->pKey, s.keyDer.data(), s.keyDer.size());
    r->nKeyLen = int(s.keyDer.size());
    return rec;
  }
  // The record the double's next choice hands out (the double clears the
  // variable when it does; the call under test owns the record then).
  void HandRecord(Record rec) {
    DropUnusedRecord();
    pending_ = rec.release();
    char addr[32];
    std::snprintf(addr, sizeof addr, "%p", static_cast<void*>(pending_));
    Env("NIMBRA_FAKE_SIGN_RECORD", addr);
  }
  // A record no dialog took is the test's to free.
  void DropUnusedRecord() {
    if (pending_ && getenv("NIMBRA_FAKE_SIGN_RECORD")) ZRQV_FreeCertKeyDerData(pending_);
    pending_ = nullptr;
    unsetenv("NIMBRA_FAKE_SIGN_RECORD");
  }
  // The double's sign dialog answers result and, on 0, hands out rec at location.
  void Choose(int result, Record rec = nullptr, int location = 0) {
    Env("NIMBRA_FAKE_ZRGUI_Select_Cert_SignEx", std::to_string(result));
    Env("NIMBRA_FAKE_ZRGUI_Select_Cert_SignExHTML", std::to_string(result));
    if (rec) HandRecord(std::move(rec));
    Env("NIMBRA_FAKE_SIGN_LOCATION", std::to_string(location));
  }
  CertKeyDerData* pending_ = nullptr;
  // The double's log lines that begin with name, split at each space into
  // their arguments (an empty text stays an empty argument); the banner path,
  // which holds spaces, reads as "BANNER".
  std::vector<std::vector<std::string>> Logged(const std::string& name) {
    char banner[MAX_PATH] = {};
    MakeBannerPath(gate_.c_str(), banner);
    std::vector<std::vector<std::string>> out;
    for (std::string line : nimbra::test::CallLines(log_)) {
      if (*banner)
        for (size_t at; (at = line.find(banner)) != std::string::npos;) line.replace(at, strlen(banner), "BANNER");
      std::vector<std::string> words;
      size_t start = 0;
      for (size_t sp; (sp = line.find(' ', start)) != std::string::npos; start = sp + 1)
        words.push_back(line.substr(start, sp - start));
      words.push_back(line.substr(start));
      if (words[0] == name) out.push_back(words);
    }
    return out;
  }
  // The prompt notices the session manager received, in order.
  std::vector<std::string> Notices() {
    std::vector<std::string> out;
    for (auto& e : tvn_->Events())
      if (e["channel"] == "window" && (e["msg"] == "1098" || e["msg"] == "1099")) out.push_back(e["msg"]);
    return out;
  }
  // openssl cms -verify of a DER ContentInfo against the test CA (or caPem): the content, or "" when it fails.
  std::string CmsVerify(const std::string& der, const std::string& caPem = "") {
    WriteBytes(dir_.path() / "sig.der", der);
    fs::path content = dir_.path() / "content.out";
    fs::remove(content);
    int rc = nimbra::test::RunProgram({"openssl", "cms", "-verify", "-inform", "DER", "-in",
                                       (dir_.path() / "sig.der").string(), "-CAfile",
                                       caPem.empty() ? ca_->cert().cert_pem.string() : caPem,
                                       "-purpose", "any", "-out", content.string()});
    return rc == 0 ? ReadText(content) : std::string("<verify failed>");
  }
  // openssl pkeyutl -verify of a PKCS #1 signature over data (SHA-256).
  bool Pkcs1Verify(const std::string& sig, const std::string& data, const Signer& s) {
    WriteBytes(dir_.path() / "p1.sig", sig);
    WriteBytes(dir_.path() / "p1.dat", data);
    return nimbra::test::RunProgram({"openssl", "pkeyutl", "-verify", "-certin", "-inkey", s.cert.cert_pem.string(),
                                     "-rawin", "-digest", "sha256", "-in", (dir_.path() / "p1.dat").string(),
                                     "-sigfile", (dir_.path() / "p1.sig").string()}) == 0;
  }
  int LastCode() { return QV_LastErrCode(s_.get()); }
  // openssl cms -decrypt (SEED through the legacy provider) of a DER envelope for s: the content, or a mark.
  std::string CmsDecrypt(const std::string& der, const Signer& s) {
    WriteBytes(dir_.path() / "env.der", der);
    fs::path plain = dir_.path() / "plain.out";
    fs::remove(plain);
    int rc = nimbra::test::RunProgram({"openssl", "cms", "-decrypt", "-provider", "legacy", "-provider", "default",
                                       "-inform", "DER", "-in", (dir_.path() / "env.der").string(), "-recip",
                                       s.cert.cert_pem.string(), "-inkey", s.cert.key_pem.string(), "-out",
                                       plain.string()});
    return rc == 0 ? ReadText(plain) : std::string("<decrypt failed>");
  }
  // Base64 of bytes on one line (openssl base64 -A).
  std::string Base64(const std::string& bytes) {
    WriteBytes(dir_.path() / "b64.bin", bytes);
    std::string out;
    nimbra::test::RunProgram({"openssl", "base64", "-A", "-in", (dir_.path() / "b64.bin").string()}, &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
};

// A multi-sign run of three transfers over a signing fixture (the dialogs'
// double or the real ones), ended with the test.
template <class Base>
class MultiSignRun : public Base {
 protected:
  const std::vector<std::string> items_ = {"transfer 1 to A", "transfer 2 to B", "transfer 3 to C"};
  int handle_ = -7;

  void TearDown() override {
    QV_MultiSignFinal(this->s_.get(), handle_);
    Base::TearDown();
  }
  void Start() {
    ASSERT_EQ(0, QV_MultiSignInit(this->s_.get(), &handle_));
    for (size_t i = 0; i < items_.size(); ++i) {
      int count = 0;
      ASSERT_EQ(0, QV_SetMultiSignData(this->s_.get(), handle_, items_[i].c_str(), &count));
      EXPECT_EQ(int(i + 1), count);
    }
  }
  // The index-th signature of the run, or "<none>".
  std::string Result(int index) {
    char* out = nullptr;
    if (QV_GetMultiSignedData(this->s_.get(), handle_, index, &out) != 0) return "<none>";
    std::string text(out);
    QV_Free(out);
    return text;
  }
};

}  // namespace signtest
