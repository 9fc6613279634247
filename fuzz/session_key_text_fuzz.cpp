// The session-key decoders on arbitrary page text under every block code and
// MAC hash the first two bytes pick: no code outside 0 to -4, no output on
// failure, and the plain bytes always NUL-terminated on success.
#include <NimbraSSL_QM.h>
#include <tarvok/mem.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1u << 16)) return 0;
  static const uint8_t kBlock[] = {21, 31, 32, 33, 34, 35, 36, 37, 22};
  static const uint8_t kHash[] = {1, 11, 21, 7};
  unsigned char mac[20], key[40], iv[40], rnd[32] = {};
  for (int i = 0; i < 40; ++i) {
    key[i] = static_cast<unsigned char>(i * 7 + 1);
    iv[i] = static_cast<unsigned char>(i * 3 + 2);
    if (i < 20) mac[i] = static_cast<unsigned char>(i + 0x41);
  }
  QVCipherSpec spec{kBlock[data[0] % sizeof kBlock], kHash[data[1] % sizeof kHash], mac, key, iv, rnd, rnd, 0};
  std::vector<char> text(data + 2, data + size);  // exact length
  using Fn = int (*)(const QVCipherSpec*, unsigned char**, int*, const char*, int);
  for (Fn fn : {ZRQV_Decrypt_Base64, ZRQV_Decrypt_Base64_Rev_XOR}) {
    unsigned char* out = nullptr;
    int len = -1;
    int rc = fn(&spec, &out, &len, text.data(), static_cast<int>(text.size()));
    if (rc > 0 || rc < -4 || (rc != 0) != (out == nullptr)) std::abort();
    if (rc == 0 && (len < 0 || out[len] != 0)) std::abort();
    KTO_free(out);
  }
  unsigned char* out = nullptr;
  int len = -1;
  int rc = ZRQV_Decrypt_NoMacNoEncoding(&spec, &out, &len, reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (rc > 0 || rc < -2 || (rc == 0 && out[len] != 0)) std::abort();
  KTO_free(out);
  std::vector<unsigned char> plain(text.size() + 16);
  int n = ZRQV_Decryption_Hex(nullptr, text.data(), static_cast<int>(text.size()));
  if (n > 0 && static_cast<size_t>(n) <= plain.size() && ZRQV_Decryption_Hex(plain.data(), text.data(), static_cast<int>(text.size())) != 0) std::abort();
  return 0;
}
