// The constant cipher: a short text under keys derived from the library's
// pass phrase and ten salt letters that travel in front of the cipher text.
// The pass phrase is a machine setting; it and every derived key are wiped.
#include <NimbraCS_QM.h>
#include <NimbraSSL_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/guard.h>
#include <plat/registry.h>
#include <plat/secure.h>
#include <tarvok/bin.h>
#include <tarvok/constants.h>
#include <tarvok/mem.h>

#include <cstring>
#include <optional>
#include <string_view>

#include "constant_cipher/constant.h"
#include "tvn_requests/requests.h"

namespace qvcs {
namespace {

constexpr char kSettingsKey[] = "SOFTWARE\\Brenmoor\\NimbraCS";
constexpr char kPhraseValue[] = "ConstantPhrase";
// Used while the machine names no phrase of its own.
constexpr char kBuiltInPhrase[] = "nimbracst";
constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr uint8_t kBlockCode = 31, kHashCode = 21;

struct Bin {
  KTO_BIN b{};
  ~Bin() {
    plat::Wipe(b.data, b.length);
    KTO_BIN_Reset(&b);
  }
};

// A key set of fresh toolkit buffers, wiped and freed with the object.
struct KeySet {
  QVCipherSpec spec{};
  bool ok = InitCipherSpec(&spec) == 0;
  ~KeySet() { FreeCipherSpec(&spec); }
};

bool IsPhrase(std::string_view p) {
  if (p.size() != kPhraseLength) return false;
  for (char c : p)
    if (c < 'a' || c > 'z') return false;
  return true;
}

}  // namespace

std::optional<plat::SecureString> ConstantPhrase() {
  plat::SecureString value(kBuiltInPhrase);
  HKEY key = 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExA(key, kPhraseValue, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
      plat::SecureString read(size, '\0');
      if (type != REG_SZ ||
          RegQueryValueExA(key, kPhraseValue, nullptr, &type, reinterpret_cast<BYTE*>(read.data()), &size) != ERROR_SUCCESS) {
        RegCloseKey(key);
        return std::nullopt;
      }
      read.resize(strnlen(read.data(), size));
      value = read;
    }
    RegCloseKey(key);
  }
  // A phrase of another form would make texts no other installation opens.
  if (!IsPhrase(value)) return std::nullopt;
  return value;
}

bool DrawSalt(char (&salt)[kSaltLength]) {
  // Bytes of 208 and above are drawn again, so every letter is equally likely.
  size_t n = 0;
  while (n < kSaltLength) {
    Bin r;
    if (KTO_Random(&r.b, 32) != 0 || !r.b.data) return false;
    for (uint32_t i = 0; i < r.b.length && n < kSaltLength; ++i)
      if (r.b.data[i] < 208) salt[n++] = kLetters[r.b.data[i] % 52];
  }
  return true;
}

int WithConstantKeys(std::string_view salt, const std::function<void(const QVCipherSpec&)>& use) {
  if (salt.size() < kSaltLength) return 0;
  auto phrase = ConstantPhrase();
  if (!phrase) return 0;
  plat::SecureString input(salt.substr(2, kSaltLength - 2));
  input += *phrase;
  KTO_BIN in{static_cast<uint32_t>(input.size()), reinterpret_cast<unsigned char*>(input.data())};
  Bin d1, d2;
  if (KTO_Hash(&d1.b, &in, KTO_DIGEST_HAS160) != 0 || d1.b.length < 20) return 0;
  if (KTO_Hash(&d2.b, &d1.b, KTO_DIGEST_HAS160) != 0 || d2.b.length < 16) return 0;
  KeySet keys;
  if (!keys.ok) return 0;
  keys.spec.block_algorithm = kBlockCode;
  keys.spec.hash_algorithm = kHashCode;
  memcpy(keys.spec.key, d1.b.data, 16);
  memcpy(keys.spec.mac_key, d1.b.data, 20);
  memcpy(keys.spec.init_vector, d2.b.data, 16);
  use(keys.spec);
  return 1;
}

}  // namespace qvcs

using namespace qvcs;

QVCS_API int QV_Encrypt_Constant(const char* text, char** out) {
  return plat::Guarded(0, [&] {
    if (!text || !out) return 0;
    char salt[kSaltLength];
    if (!DrawSalt(salt)) return 0;
    return WithConstantKeys(std::string_view(salt, kSaltLength), [&](const QVCipherSpec& spec) {
      char* cipher = nullptr;
      int length = 0;
      if (ZRQV_Encrypt_Base64(&spec, &cipher, &length, reinterpret_cast<const unsigned char*>(text),
                              static_cast<int>(strlen(text))) != 0 || !cipher)
        return;
      char* result = static_cast<char*>(KTO_calloc(1, static_cast<size_t>(length) + kSaltLength + 1));
      if (result) {
        memcpy(result, salt, kSaltLength);
        memcpy(result + kSaltLength, cipher, static_cast<size_t>(length));
        *out = result;
      }
      KTO_free(cipher);
    });
  });
}

QVCS_API int QV_Decrypt_Constant(const char* cipherText, char** out) {
  return plat::Guarded(0, [&] {
    if (!cipherText || !out) return 0;
    std::string_view text(cipherText);
    return WithConstantKeys(text, [&](const QVCipherSpec& spec) {
      std::string_view body = text.substr(kSaltLength);
      int length = 0;
      ZRQV_Decrypt_Base64(&spec, reinterpret_cast<unsigned char**>(out), &length, body.data(),
                          static_cast<int>(body.size()));
    });
  });
}
