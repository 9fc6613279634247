// Per-user data protection: round trips, the key file's mode, entropy, damaged
// or foreign bytes, and a key another machine root holds.
#include <gtest/gtest.h>
#include <plat/crypt.h>
#include <plat/machine.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "machine_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Empty entropy is passed as a null pointer, not as a blob of length 0. The result is copied into
// out before the library's buffer is freed; on failure out keeps its old content.
bool Protect(const Bytes& in, const std::string& entropy, Bytes& out) {
  DATA_BLOB i{DWORD(in.size()), const_cast<BYTE*>(in.data())}, o{};
  DATA_BLOB e{DWORD(entropy.size()), reinterpret_cast<BYTE*>(const_cast<char*>(entropy.data()))};
  if (!CryptProtectData(&i, nullptr, entropy.empty() ? nullptr : &e, nullptr, nullptr, 0, &o)) return false;
  out.assign(o.pbData, o.pbData + o.cbData);
  CryptMemFree(o.pbData);
  return true;
}

bool Unprotect(const Bytes& in, const std::string& entropy, Bytes& out) {
  DATA_BLOB i{DWORD(in.size()), const_cast<BYTE*>(in.data())}, o{};
  DATA_BLOB e{DWORD(entropy.size()), reinterpret_cast<BYTE*>(const_cast<char*>(entropy.data()))};
  if (!CryptUnprotectData(&i, nullptr, entropy.empty() ? nullptr : &e, nullptr, nullptr, 0, &o)) return false;
  out.assign(o.pbData, o.pbData + o.cbData);
  CryptMemFree(o.pbData);
  return true;
}

TEST(DataProtection, RoundTripsOnlyUnderTheSameKeyAndEntropy) {
  nimbra::test::ScratchMachine m;
  // The two zero bytes at the end show that the length decides how much is sealed, not a
  // terminator.
  const Bytes pin = {'1', '2', '3', '4', '5', '6', 0, 0};
  Bytes sealed, back;
  ASSERT_TRUE(Protect(pin, "", sealed));
  // Sealing adds a fixed 32 bytes, so these 8 become 40.
  EXPECT_EQ(sealed.size(), pin.size() + 32);
  EXPECT_EQ(std::string(sealed.begin() + 4, sealed.end()).find("123456"), std::string::npos);
  ASSERT_TRUE(Unprotect(sealed, "", back));
  EXPECT_EQ(back, pin);
  struct stat st {};
  ASSERT_EQ(stat((plat::MachineRoot() / "crypt" / "protect.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Bytes again;
  ASSERT_TRUE(Protect(pin, "", again));
  EXPECT_NE(again, sealed);  // a fresh nonce every time
  // Empty input is valid and must come back as success with nothing in it, not as a failure.
  ASSERT_TRUE(Protect({}, "", again));
  ASSERT_TRUE(Unprotect(again, "", back));
  EXPECT_TRUE(back.empty());

  ASSERT_TRUE(Protect(pin, "ctx", sealed));
  EXPECT_FALSE(Unprotect(sealed, "", back));
  EXPECT_FALSE(Unprotect(sealed, "other", back));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_DATA));
  ASSERT_TRUE(Unprotect(sealed, "ctx", back));
  // One flipped bit at the start, at two places inside or in the last byte is enough for refusal.
  for (size_t at : {size_t(0), size_t(5), size_t(20), sealed.size() - 1}) {
    Bytes bad = sealed;
    bad[at] ^= 1;
    EXPECT_FALSE(Unprotect(bad, "ctx", back)) << at;
  }
  // 31 bytes are one fewer than the fixed overhead, so not even an empty message fits.
  EXPECT_FALSE(Unprotect(Bytes(sealed.begin(), sealed.begin() + 31), "ctx", back));
  EXPECT_FALSE(CryptProtectData(nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr));

  // Another machine root has another key.
  nimbra::test::ScratchMachine other;
  // The entropy is right here, so only the other machine's key can cause the refusal.
  EXPECT_FALSE(Unprotect(sealed, "ctx", back));
}

}  // namespace
