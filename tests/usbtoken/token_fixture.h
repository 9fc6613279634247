// A throwaway machine with the memory token's driver double, the dialogs and
// utility doubles, and an 8 KiB token image; plus the openssl side of the
// token's layout (PIN hash, record key and SEED-CBC records).
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "machine_fixture.h"
#include "test_pki.h"

namespace usbtest {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

class TokenMachine : public ::testing::Test {
 public:
  nimbra::test::ScratchMachine machine;
  nimbra::test::TempDir tmp;
  fs::path log = tmp.path() / "calls.log";
  fs::path image = tmp.path() / "token.bin";

  void SetUp() override;
  void TearDown() override;
  // A fake under a real module name in a machine folder (Windows path).
  void Place(const std::string& fake, const std::string& winFolder, const std::string& as);
  void PlaceDriver() { Place("libfake_KOOKUSBXP.so", "C:\\Windows\\system32", "libKOOKUSBXP.so"); }
  void PlaceDoubles();
  void Script(const std::string& name, const std::string& value);
  // A blank token (all zero), or the image's bytes.
  void Blank();
  Bytes Memory() const;
  void Poke(int address, const Bytes& bytes);
  std::string Calls() const;
  int CountCalls(const std::string& name) const;
};

// The openssl side: hex texts of the record key and IV derived from the PIN,
// the PIN hash, and SEED-CBC with the legacy provider.
struct OpensslKey {
  std::string key, iv;
};
Bytes OpensslSha1(const fs::path& dir, const Bytes& in);
OpensslKey OpensslRecordKey(const fs::path& dir, const std::string& pin);
Bytes OpensslSeed(const fs::path& dir, bool encrypt, const OpensslKey& k, const Bytes& in);
// A record: 2-byte big-endian length, then the bytes.
Bytes Record(const Bytes& data);
Bytes Slice(const Bytes& mem, int address, int length);
Bytes ReadRecord(const Bytes& mem, int address);
// An 8 KiB token image made entirely with openssl: PIN hash, key and
// certificate records (empty when openssl failed).
Bytes TokenImageWithOpenssl(const fs::path& dir, const std::string& pin, const Bytes& cert, const Bytes& key);
// The same, written to the machine's token.
void MakeTokenWithOpenssl(TokenMachine& t, const fs::path& dir, const std::string& pin, const Bytes& cert,
                          const Bytes& key);
Bytes PatternBytes(size_t n, uint8_t seed);
// Certificates issued once per process by one test CA: 0 signing, 1 key
// management (same subject as 0), 2 another subject.
const nimbra::test::IssuedCert& UserCert(int which);
extern const char kUserSubject[];

}  // namespace usbtest
