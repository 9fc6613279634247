// The session cache's readers: server addresses from pages name folders, and
// the cache files may have been changed by anyone who can write the profile.
#include <OskelPKIX_QM.h>
#include <oskel/crypto.h>
#include <tarvok/bin.h>
#include <tarvok/constants.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "key_cache/key_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace util::kcache;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (int pidFlag : {0, 1}) {
    auto name = SessionName(text, pidFlag, 4242);
    // A name never steps out of the data folder nor names a drive.
    if (name && (name->size() >= kSessionNameSize || name->find_first_of("\\/:") != std::string::npos ||
                 name->find("..") != std::string::npos))
      __builtin_trap();
  }
  (void)LocationFromText(std::span<const uint8_t>(data, size));
  const unsigned char key[] = "key";
  (void)verifySecInfoData(data, static_cast<int>(size), key, 3, "cn=a", "cn=b");
  // A sealed record opened under a fixed key, then checked as the restore does.
  static const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  tarvok::OwnedBin sealed(std::span<const uint8_t>(data, size)), k(kKey), plain;
  KTO_CIPHER_PARAM param{};
  if (KTO_Decryption(plain.get(), sealed.get(), k.get(), &param, nullptr, KTO_CIPHER_SEED, KTO_MODE_CBC) == 0)
    (void)verifySecInfoData(plain.get()->data, static_cast<int>(plain.get()->length), key, 3, "cn=a", "cn=b");
  return 0;
}
