// The fixed-key hex cipher with which the session manager sends key values:
// RC5 (cipher 7, CBC) under the first 16 bytes of SHA-1 of a pass phrase.
// Pass phrase and IV are machine settings that must equal the session
// manager's; they never reach a log or an output.
#include <NimbraSSL_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/guard.h>
#include <plat/registry.h>
#include <plat/secure.h>
#include <tarvok/bin.h>
#include <tarvok/constants.h>

#include <cstring>

namespace zrnimbra {
namespace {

constexpr char kSettingsKey[] = "SOFTWARE\\Brenmoor\\NimbraSSL";
// Six Hangul syllables in code page 949 (12 bytes), and 16 printable characters.
constexpr char kBuiltInPhrase[] = "\xbc\xbc\xbc\xc7\xc5\xb0\xbe\xcf\xc8\xa3\xc8\xad";
constexpr char kBuiltInIv[] = "NimbraSessionIV!";
constexpr int kCipherRc5 = 7;
constexpr size_t kKeyBytes = 16;

// A REG_SZ value of the settings key, or the built-in text when absent.
plat::SecureString Setting(const char* name, const char* builtIn) {
  plat::SecureString value(builtIn);
  HKEY key = 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return value;
  DWORD type = 0, size = 0;
  if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ && size > 0) {
    plat::SecureString read(size, '\0');
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(read.data()), &size) == ERROR_SUCCESS) {
      read.resize(strnlen(read.data(), size));
      if (!read.empty()) value = read;
    }
  }
  RegCloseKey(key);
  return value;
}

struct Keys {
  tarvok::OwnedBin key, iv;
};

// Key and IV of the cipher; false when the key cannot be derived.
bool MakeKeys(Keys& k) {
  plat::SecureString phrase = Setting("HexKeyPhrase", kBuiltInPhrase);
  KTO_BIN in{static_cast<uint32_t>(phrase.size()), reinterpret_cast<unsigned char*>(phrase.data())};
  if (KTO_Hash(k.key.get(), &in, KTO_DIGEST_SHA1) != 0 || k.key.get()->length < kKeyBytes) return false;
  plat::Wipe(k.key.get()->data + kKeyBytes, k.key.get()->length - kKeyBytes);
  k.key.get()->length = kKeyBytes;
  plat::SecureString iv = Setting("HexKeyIV", kBuiltInIv);
  return k.iv.Set({reinterpret_cast<const uint8_t*>(iv.data()), iv.size()}) == 0;
}

int EncryptHex(char* out, const unsigned char* in, int length) {
  if (!in || length < 0) return -1;
  Keys k;
  if (!MakeKeys(k)) return -1;
  KTO_BIN input{static_cast<uint32_t>(length), const_cast<unsigned char*>(in)};
  KTO_CIPHER_PARAM param{};
  tarvok::OwnedBin cipher;
  if (KTO_Encryption(cipher.get(), &input, k.key.get(), &param, k.iv.get(), kCipherRc5, KTO_MODE_CBC) != 0 || cipher.get()->length == 0) return -1;
  char* hex = nullptr;
  int hexLength = 0;
  bin2strl(cipher.get()->data, static_cast<int>(cipher.get()->length), &hex, &hexLength);
  if (!hex) return -1;
  if (out) std::memcpy(out, hex, static_cast<size_t>(hexLength));
  KTO_MemFree(hex);
  return 0;
}

int DecryptHex(unsigned char* out, const char* hex, int length) {
  if (!hex || length < 0) return -1;
  unsigned char* bytes = nullptr;
  int n = 0;
  strl2bin(hex, length, &bytes, &n);
  if (!bytes || n <= 0) {
    KTO_MemFree(bytes);
    return -1;
  }
  KTO_BIN input{static_cast<uint32_t>(n), bytes};
  Keys k;
  tarvok::OwnedBin plain;
  KTO_CIPHER_PARAM param{};
  const bool ok = MakeKeys(k) && KTO_Decryption(plain.get(), &input, k.key.get(), &param, k.iv.get(), kCipherRc5, KTO_MODE_CBC) == 0;
  KTO_MemFree(bytes);
  if (!ok) return -1;
  const auto result = plain.view();
  if (!out) return static_cast<int>(result.size());
  if (!result.empty()) std::memcpy(out, result.data(), result.size());
  return 0;
}

}  // namespace
}  // namespace zrnimbra

ZRSSL_API int ZRQV_Encryption_Hex(char* out, const unsigned char* in, int length) {
  return plat::Guarded(-1, [&] { return zrnimbra::EncryptHex(out, in, length); });
}

ZRSSL_API int ZRQV_Decryption_Hex(unsigned char* out, const char* hex, int length) {
  return plat::Guarded(-1, [&] { return zrnimbra::DecryptHex(out, hex, length); });
}
