// The check of an attachment a page hands over with the sender's encrypted
// digest block, and its saving.
#pragma once
#include <string>
#include <string_view>

namespace qmj {

// What the decoded mail header says about the attachment key.
struct AttachHeader {
  bool has_key = false;  // a "X-QM_KEY: " line
  long cipher_number = 0;
  std::string key_field;  // Base64, as written
  bool has_alg = false;   // a "X-QM_ALG: " line
  long alg_number = 0;
};
AttachHeader ReadAttachHeader(std::string_view header);

// Toolkit cipher of a header cipher number, or -1 for none.
int AttachCipher(long number);
// Toolkit digest of a header password-hash number, or 0: the password unhashed.
int AttachPasswordDigest(long number);

constexpr int kAttachNoKeyLine = 601;        // SMIME_ERR_MIME_PARSE
constexpr int kAttachUnknownCipher = 201;    // SMIME_ERR_KEY_EXCHANGE

// 0; -1 (memory, no password, digest mismatch); kAttachNoKeyLine;
// kAttachUnknownCipher; 34310 / 34330 from the decryption; toolkit codes.
// Mode 1 with a path writes the attachment's bytes there; the caller decides
// where a page may write.
int SaveAttachFile(const char* header_b64, const char* password, const char* block_b64, const char* path,
                   const char* attachment_hex, int mode);

}  // namespace qmj
