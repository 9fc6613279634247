// Content decryption under a password or a recipient's key, and the loop
// that asks the user for the password (three counted tries).
#pragma once
#include <plat/base.h>
#include <plat/secure.h>
#include <tarvok/common.h>

#include <cstdint>
#include <span>
#include <string>

struct CSMIME;

namespace qmj {

// The two fields of a "P5" key block: "P5", a length byte and the DER
// AlgorithmIdentifier, a length byte and the encrypted content key. Length
// bytes are signed: above 127, or a field past the block, and it is not read.
struct P5Block {
  std::span<const uint8_t> algorithm;
  std::span<const uint8_t> encrypted_key;
};
bool IsP5(std::span<const uint8_t> key_info);
bool SplitP5(std::span<const uint8_t> key_info, P5Block& out);

// The toolkit digest of a password digest code (its bit 0x40 aside).
int PasswordDigestId(int code);
// The password as the mail's "X-QM_ALG" code asks for it: unchanged for 0,
// else the digest's lower-case hex (bit 0x40) or one-line Base64 of every
// digest byte. 0, or the toolkit's digest error.
int DerivePassword(const plat::SecureString& typed, int code, plat::SecureString& out);

// The engine's decryption primitives. Outputs are malloc'ed, one byte longer
// than their length and zero-terminated (qmjSMIME_free); in multi-view mode
// they take the HTML form (the last 20 bytes dropped, a pseudo header put first).
int DecryptData(const KTO_BIN& encrypted, const KTO_BIN& key_info, const KTO_BIN* password, KTO_BIN* out, int cipher,
                const KTO_BIN* cert, const KTO_BIN* private_key);
// A text given as holder (the storage enveloped lies in) is let go once the
// data is opened, before the content is copied out.
int DeEnvelopeData(const KTO_BIN* enveloped, KTO_BIN* out, const KTO_BIN* password, const KTO_BIN* cert,
                   const KTO_BIN* private_key, int32_t* content_cipher, int32_t* key_cipher,
                   std::string* holder = nullptr);
int DecryptAndCompare(const KTO_BIN& encrypted, const KTO_BIN& key_info, const KTO_BIN* password, int cipher,
                      const KTO_BIN* expected);

struct PasswordPrompt {
  const char* prompt = nullptr;  // text, or with style 1 a picture's path
  const char* banner = nullptr;
  int style = 0;
  bool dialog_thread = false;
  HWND owner = 0;
  bool number_caption = false;
  bool no_check = false;
  const CSMIME* mail = nullptr;  // when given, its cancel flag ends the prompting
};
// 0 decrypted (out filled), 501 cancelled, 502 three wrong passwords.
int DecryptBySymmetricKey(const PasswordPrompt& ask, const KTO_BIN* encrypted, const KTO_BIN* key_info,
                          int32_t* content_cipher, const int32_t* hash_alg, int32_t* key_cipher, KTO_BIN* out);

// Wipes and frees a decrypted result buffer; the record is left empty.
void FreeResult(KTO_BIN* out);

// The multi-view form of a decrypted content.
std::string JsMultiForm(std::span<const uint8_t> content);

}  // namespace qmj
