/*
 * Checks an attachment against the sender's encrypted digest of it and, when asked, writes the
 * attachment to a file. SaveAttachFile drives the work: the decoded mail header gives a cipher
 * number, an encrypted key and perhaps a password-hash number, and the password becomes key
 * material as that last number says. DecryptAndCompare then opens the block and compares it with a
 * digest of the attachment's hex text. The file is written only after that comparison succeeds,
 * and nothing is kept between calls.
 */
#include "qmjSmime/attach_check.h"

#include <tarvok/bin.h>
#include <tarvok/digest.h>
#include <tarvok/hex.h>
#include <tarvok/io.h>

#include <plat/secure.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "qmjSmime/decrypt.h"
#include "qmjUtil/utility.h"

namespace qmj {
namespace {

constexpr int kNoMemory = -1;
constexpr int kSha256 = 6;

// The rest of the line after the first occurrence of the key, CR dropped;
// false when the key does not occur.
bool LineAfter(std::string_view text, std::string_view key, std::string_view& rest) {
  // The first occurrence counts wherever it stands, even in the middle of a line. The result is a
  // view into the given text, so that text must outlive it; without a further line feed it runs to
  // the end.
  size_t at = text.find(key);
  if (at == std::string_view::npos) return false;
  rest = text.substr(at + key.size());
  rest = rest.substr(0, rest.find('\n'));
  if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
  return true;
}

// A decimal number as atol reads it (blanks, a sign, digits), held within
// long's range; the text after it.
long ReadNumber(std::string_view& s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  long v = 0;
  // Once v exceeds (LONG_MAX - 9) / 10 it is pinned to LONG_MAX, and later digits leave it there,
  // so neither the multiplication nor the final negation can overflow. From "24:QUJD" this reads
  // 24 and leaves ":QUJD".
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) v = v > (LONG_MAX - 9) / 10 ? LONG_MAX : v * 10 + (s[i] - '0');
  s.remove_prefix(i);
  return negative ? -v : v;
}

// Heap bytes of a Base64 text (the engine's decoding rules).
struct Decoded {
  unsigned char* p = nullptr;
  size_t n = 0;
  ~Decoded() { std::free(p); }
  bool From(const char* text) { return text && Base64DecodeBuffer(text, std::strlen(text), &p, &n); }
  // The record only borrows the bytes, so it must not be used after this object is gone.
  KTO_BIN bin() const { return KTO_BIN{uint32_t(n), p}; }
};

// The key material: the password, or the lower-case hex of its digest.
int KeyMaterial(const char* password, int digest, plat::SecureString& out) {
  if (!digest) {
    out.assign(password);
    return 0;
  }
  // The password is hashed without its terminating zero. A 32-byte SHA-256 digest, for instance,
  // becomes 64 characters of key material.
  KTO_BIN in{uint32_t(std::strlen(password)), reinterpret_cast<uint8_t*>(const_cast<char*>(password))};
  tarvok::OwnedBin hash, text;
  int rc = KTO_CSP_Hash(hash.get(), &in, digest);
  if (rc != 0) return rc;
  if ((rc = KTO_BinToStr(text.get(), hash.get())) != 0) return rc;
  out.assign(reinterpret_cast<const char*>(text.get()->data), text.get()->length);
  return 0;
}

}  // namespace

AttachHeader ReadAttachHeader(std::string_view header) {
  AttachHeader h;
  std::string_view rest;
  // "X-QM_KEY: 24: QUJD" gives cipher number 24 and key field "QUJD": the number, one colon and
  // the blanks after it are taken off in turn.
  if (LineAfter(header, "X-QM_KEY: ", rest)) {
    h.has_key = true;
    h.cipher_number = ReadNumber(rest);
    if (!rest.empty() && rest[0] == ':') rest.remove_prefix(1);
    while (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
    h.key_field.assign(rest);
  }
  if (LineAfter(header, "X-QM_ALG: ", rest)) {
    h.has_alg = true;
    h.alg_number = ReadNumber(rest);
  }
  return h;
}

int AttachCipher(long number) {
  switch (number) {
    case 10:
    case 24: return 8;   // SEED
    case 12: return 12;  // ARIA
    case 13: return 1;   // AES by key length
    default: return -1;
  }
}

int AttachPasswordDigest(long number) {
  switch (number) {
    case 95: return 2;  // MD5
    case 96: return 3;  // SHA-1
    case 99: return 6;  // SHA-256
    default: return 0;
  }
}

int SaveAttachFile(const char* header_b64, const char* password, const char* block_b64, const char* path,
                   const char* attachment_hex, int mode) {
  Decoded header;
  if (!header.From(header_b64)) return kNoMemory;
  const AttachHeader h = ReadAttachHeader(std::string_view(reinterpret_cast<const char*>(header.p), header.n));
  // The key line and the cipher are checked before the password, so a header that cannot be used
  // is reported with its own code even when no password was given.
  if (!h.has_key) return kAttachNoKeyLine;
  const int cipher = AttachCipher(h.cipher_number);
  if (cipher < 0) return kAttachUnknownCipher;
  if (!password || !*password || !attachment_hex) return -1;

  plat::SecureString material;
  int rc = KeyMaterial(password, h.has_alg ? AttachPasswordDigest(h.alg_number) : 0, material);
  if (rc != 0) return rc;

  Decoded key_field, block;
  if (!key_field.From(h.key_field.c_str()) || !block.From(block_b64)) return kNoMemory;

  // The digest is taken over the hex characters as handed over, not over the bytes they encode, so
  // the same attachment in the other letter case gives a different digest.
  KTO_BIN text{uint32_t(std::strlen(attachment_hex)), reinterpret_cast<uint8_t*>(const_cast<char*>(attachment_hex))};
  tarvok::OwnedBin digest;
  if ((rc = KTO_CSP_Hash(digest.get(), &text, kSha256)) != 0) return rc;

  KTO_BIN pw{uint32_t(material.size()), reinterpret_cast<uint8_t*>(material.data())};
  const KTO_BIN enc = block.bin(), info = key_field.bin();
  if ((rc = DecryptAndCompare(enc, info, &pw, cipher, digest.get())) != 0) return rc;

  if (mode == 1 && path) {
    tarvok::OwnedBin bytes;
    if ((rc = KTO_StrToBin(bytes.get(), &text)) != 0) return rc;
    if ((rc = KTO_File_WriteBin(path, bytes.get())) != 0) return rc;
  }
  return 0;
}

}  // namespace qmj
