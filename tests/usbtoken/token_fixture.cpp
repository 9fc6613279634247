/*
 * Points the NIMBRA_FAKE_ environment variables at a per-test call log and token image, copies
 * fakes into the scratch machine, and builds token images by running the openssl program. The
 * image file is the shared state: Blank creates it at 8192 bytes, and Poke needs it at that size.
 * The openssl helpers work from a PIN to a key and IV, then to encrypted records laid out at fixed
 * addresses. They report failure by returning empty bytes, which callers test before going on.
 */
#include "fake_calls.h"
#include "token_fixture.h"

#include <OskelPKIX_QM.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <tuple>

extern char** environ;

namespace usbtest {

void TokenMachine::SetUp() {
  setenv("NIMBRA_FAKE_LOG", log.c_str(), 1);
  setenv("NIMBRA_FAKE_KOOKUSB_IMAGE", image.c_str(), 1);
  ZRQV_SetLanguage(1033);
}

void TokenMachine::TearDown() {
  std::vector<std::string> names;
  // The names are gathered first because unsetenv changes environ, which this loop is still
  // walking. Variables set through Script carry the same prefix, so they go too and don't leak
  // into the next test.
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "NIMBRA_FAKE_", 12) == 0) names.emplace_back(*e, std::strchr(*e, '=') - *e);
  for (const auto& n : names) unsetenv(n.c_str());
}

void TokenMachine::Place(const std::string& fake, const std::string& winFolder, const std::string& as) {
  fs::path to = machine.Host(winFolder + "\\" + as);
  fs::create_directories(to.parent_path());
  fs::copy_file(nimbra::test::BuildFakesDir() / fake, to, fs::copy_options::overwrite_existing);
}

void TokenMachine::PlaceDoubles() {
  const std::string activex = "C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX";
  Place("libfake_NimbraUI_QM.so", activex, "libNimbraUI_QM.so");
  Place("libfake_NimbraUtil_QM.so", activex, "libNimbraUtil_QM.so");
}

void TokenMachine::Script(const std::string& name, const std::string& value) {
  setenv(("NIMBRA_FAKE_" + name).c_str(), value.c_str(), 1);
}

void TokenMachine::Blank() {
  std::ofstream f(image, std::ios::binary | std::ios::trunc);
  std::string zeros(8192, '\0');
  f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
}

Bytes TokenMachine::Memory() const { return nimbra::test::ReadBytes(image); }

// Rewrites the whole file with the changed bytes patched in. A failed ASSERT leaves only this
// function, before the file is opened for writing, so the old image survives and the caller
// carries on.
void TokenMachine::Poke(int address, const Bytes& bytes) {
  Bytes mem = Memory();
  ASSERT_EQ(mem.size(), 8192u);
  ASSERT_LE(address + bytes.size(), mem.size());
  std::memcpy(mem.data() + address, bytes.data(), bytes.size());
  std::ofstream f(image, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(mem.data()), static_cast<std::streamsize>(mem.size()));
}

std::string TokenMachine::Calls() const { return nimbra::test::CallLog(log); }

int TokenMachine::CountCalls(const std::string& name) const {
  std::string all = Calls();
  int n = 0;
  // A hit counts only at the start of a log line, so a name inside another call's arguments is
  // ignored. It is matched as a prefix: "Open" also counts a line starting with "OpenEx".
  for (size_t at = 0; (at = all.find(name, at)) != std::string::npos; at += name.size())
    if (at == 0 || all[at - 1] == '\n') ++n;
  return n;
}

namespace {

void WriteFile(const fs::path& p, const Bytes& b) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

std::string Hex(const Bytes& b, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n && i < b.size(); ++i) {
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

}  // namespace

// openssl's answers are fixed by their inputs (a digest; CBC under a given key
// and IV): each is asked for once per process. A token's key alone takes
// fifteen digests, and most cases make a token from the same PIN.
template <class Key>
class Answers {
 public:
  Bytes Get(const Key& key, const std::function<Bytes()>& ask) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (auto it = known_.find(key); it != known_.end()) return it->second;
    }
    // Runs without the lock, so a slow openssl process doesn't hold up other lookups. Two threads
    // may then ask for the same key; emplace keeps the first answer.
    Bytes answer = ask();
    std::lock_guard<std::mutex> lock(mu_);
    if (!answer.empty()) known_.emplace(key, answer);  // a failed run is asked again
    return answer;
  }

 private:
  std::mutex mu_;
  std::map<Key, Bytes> known_;
};

Bytes OpensslSha1(const fs::path& dir, const Bytes& in) {
  // The directory is left out of the key because it only holds scratch files and doesn't affect
  // the digest.
  static Answers<Bytes> answers;
  return answers.Get(in, [&]() -> Bytes {
    fs::path src = dir / "sha1.in", out = dir / "sha1.out";
    WriteFile(src, in);
    if (nimbra::test::RunProgram({"openssl", "dgst", "-sha1", "-binary", "-out", out.string(), src.string()}) != 0)
      return {};
    return nimbra::test::ReadBytes(out);
  });
}

OpensslKey OpensslRecordKey(const fs::path& dir, const std::string& pin) {
  Bytes d = OpensslSha1(dir, Bytes(pin.begin(), pin.end()));
  // With the digest above this makes 14 rounds. The first 16 of the 20 bytes become the key; the
  // last 4 are hashed once more, and 16 bytes of that give the IV.
  for (int i = 1; i < 14; ++i) d = OpensslSha1(dir, d);
  if (d.size() != 20) return {};
  Bytes iv = OpensslSha1(dir, Bytes(d.begin() + 16, d.end()));
  return {Hex(d, 16), Hex(iv, 16)};
}

Bytes OpensslSeed(const fs::path& dir, bool encrypt, const OpensslKey& k, const Bytes& in) {
  static Answers<std::tuple<bool, std::string, std::string, Bytes>> answers;
  return answers.Get({encrypt, k.key, k.iv, in}, [&]() -> Bytes {
    fs::path src = dir / "seed.in", out = dir / "seed.out";
    WriteFile(src, in);
    // Clears the output of an earlier call, so it can't be taken for this one's.
    fs::remove(out);
    // SEED lives in the legacy provider. Naming one provider stops the default from loading by
    // itself, so both are listed. Padding is on: 32 bytes encrypt to 48, and empty input to 16.
    int rc = nimbra::test::RunProgram({"openssl", "enc", encrypt ? "-e" : "-d", "-seed-cbc", "-K", k.key, "-iv", k.iv,
                                       "-in", src.string(), "-out", out.string(), "-provider", "legacy", "-provider",
                                       "default"});
    return rc == 0 ? nimbra::test::ReadBytes(out) : Bytes{};
  });
}

Bytes Record(const Bytes& data) {
  // The length excludes its own two bytes: 300 bytes of data start with 01 2C and make a 302-byte
  // record. Data must stay below 65536 bytes to fit.
  Bytes r(data.size() + 2);
  r[0] = static_cast<uint8_t>(data.size() >> 8);
  r[1] = static_cast<uint8_t>(data.size() & 0xFF);
  if (!data.empty()) std::memcpy(r.data() + 2, data.data(), data.size());
  return r;
}

Bytes Slice(const Bytes& mem, int address, int length) {
  if (address < 0 || length < 0 || static_cast<size_t>(address + length) > mem.size()) return {};
  return Bytes(mem.begin() + address, mem.begin() + address + length);
}

// A blank token reads as length 0 and gives empty bytes. So does a length that runs past the end,
// since Slice never returns a shortened piece.
Bytes ReadRecord(const Bytes& mem, int address) {
  Bytes len = Slice(mem, address, 2);
  if (len.size() != 2) return {};
  return Slice(mem, address + 2, (len[0] << 8) | len[1]);
}

Bytes TokenImageWithOpenssl(const fs::path& dir, const std::string& pin, const Bytes& cert, const Bytes& key) {
  const OpensslKey k = OpensslRecordKey(dir, pin);
  if (k.key.empty()) return {};
  const Bytes encKey = OpensslSeed(dir, true, k, key), encCert = OpensslSeed(dir, true, k, cert);
  // Padding makes even empty input encrypt to a full block, so an empty result here means openssl
  // failed.
  if (encKey.empty() || encCert.empty()) return {};
  Bytes image(8192, 0);
  const auto put = [&](size_t address, const Bytes& record) {
    std::memcpy(image.data() + address, record.data(), record.size());
  };
  put(3300, Record(OpensslSha1(dir, Bytes(pin.begin(), pin.end()))));
  // The encrypted key may take at most 998 bytes before its record reaches the certificate's at
  // 5000, which in turn has 3190 bytes up to the end.
  put(4000, Record(encKey));
  put(5000, Record(encCert));
  return image;
}

void MakeTokenWithOpenssl(TokenMachine& t, const fs::path& dir, const std::string& pin, const Bytes& cert,
                          const Bytes& key) {
  const Bytes image = TokenImageWithOpenssl(dir, pin, cert, key);
  ASSERT_EQ(image.size(), 8192u);
  // Poke needs an existing 8192-byte file, so Blank comes first. The size check above stops a
  // failed build before the current token is wiped.
  t.Blank();
  t.Poke(0, image);
}

Bytes PatternBytes(size_t n, uint8_t seed) {
  Bytes b(n);
  // Values wrap at 256: seed 250 gives 250, 1, 8. The pattern repeats after 256 bytes.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

const char kUserSubject[] = "/C=KR/O=yessign/OU=personal4IB/CN=Hong Gildong";

const nimbra::test::IssuedCert& UserCert(int which) {
  // These statics are initialised in order, as the CA needs the directory and the certificates
  // need the CA. They are never deleted, so returned references stay valid until the process ends.
  static nimbra::test::TempDir* dir = new nimbra::test::TempDir;
  static nimbra::test::TestCa* ca = new nimbra::test::TestCa(dir->path(), "/C=KR/O=yessign/CN=yessignCA Class 1");
  static std::vector<nimbra::test::IssuedCert>* certs = [] {
    auto* v = new std::vector<nimbra::test::IssuedCert>;
    v->push_back(ca->Issue(kUserSubject, {.policies = {"1.2.410.200005.1.1.1"}}));
    v->push_back(ca->Issue(kUserSubject, {.policies = {"1.2.410.200005.1.1.2"}}));
    v->push_back(ca->Issue("/C=KR/O=yessign/OU=personal4IB/CN=Kim Cheolsu"));
    return v;
  }();
  return (*certs)[static_cast<size_t>(which)];
}

}  // namespace usbtest
