// The encrypted-file container: the CMS message, a short header naming the
// source file, then the content, streamed in blocks through the cipher.
#include "container/container.h"

#include <OskelPKIX_QM.h>
#include <plat/guard.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <plat/fs.h>
#include <plat/text.h>
#include <tarvok/bin.h>
#include <tarvok/codeset.h>
#include <tarvok/mem.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "frame/frame.h"

namespace oskel::container {
namespace {

constexpr int kMaxStoredName = 1023;  // the reader's limit for a stored name
constexpr size_t kMaxWrittenName = 257;  // tag, length and name share 260 bytes

// Reads a tag and a DER length as the container writes them: short form, or
// 0x80 + n with n = 1..4 bytes; a lone 0x80 counts as 128.
bool ReadHeader(const file::File& f, uint8_t tag, uint32_t& length, std::vector<uint8_t>* raw = nullptr) {
  uint8_t two[2];
  // Two bytes are consumed even when the tag does not match, so a caller cannot try another tag
  // without seeking back.
  if (f.Read(two, 2) != 0 || two[0] != tag) return false;
  if (raw) raw->assign(two, two + 2);
  if (two[1] <= 0x80) {
    length = two[1];
    return true;
  }
  int n = two[1] & 0x7f;
  // More than four length bytes would overrun both the local array and the 32-bit length.
  if (n > 4) return false;
  uint8_t bytes[4];
  if (f.Read(bytes, n) != 0) return false;
  // The header is kept byte for byte, so ReadCms can return the element exactly as stored.
  if (raw) raw->insert(raw->end(), bytes, bytes + n);
  length = 0;
  // Big-endian: 0x82 0x01 0x2C has n = 2 and gives 1 * 256 + 44 = 300.
  for (int i = 0; i < n; ++i) length = (length << 8) | bytes[i];
  return true;
}

// Writes the shortest length form that ReadHeader accepts. 13 takes one byte, 200 becomes 0x81
// 0xC8, and 300 becomes 0x82 0x01 0x2C.
void PutTlvHeader(std::vector<uint8_t>& out, uint8_t tag, uint32_t length) {
  out.push_back(tag);
  if (length < 0x80) {
    out.push_back(static_cast<uint8_t>(length));
    return;
  }
  int n = length > 0xffffff ? 4 : length > 0xffff ? 3 : length > 0xff ? 2 : 1;
  out.push_back(static_cast<uint8_t>(0x80 + n));
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(length >> (8 * i)));
}

bool Convert(const std::string& in, const char* from, const char* to, std::string& out) {
  out.clear();
  // Empty text succeeds without a call to the converter, so an empty stored name is no error.
  if (in.empty()) return true;
  KTO_BIN src{static_cast<uint32_t>(in.size()), reinterpret_cast<unsigned char*>(const_cast<char*>(in.data()))};
  KTO_BIN dst{};
  if (KTO_CodeSet_Convert(&dst, &src, from, to) != 0) {
    KTO_BIN_Reset(&dst);
    return false;
  }
  out.assign(reinterpret_cast<char*>(dst.data), dst.length);
  KTO_BIN_Reset(&dst);
  return true;
}

// Cuts UTF-8 text to at most max bytes at a character boundary.
std::string CutUtf8(const std::string& s, size_t max) {
  if (s.size() <= max) return s;
  // s[n] is the first byte to be dropped. If it continues a character, the cut moves back to that
  // character's lead byte: 86 three-byte characters (258 bytes) cut to 257 leave 255 bytes, or 85
  // whole characters.
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// The streaming cipher of the container (CBC with PKCS #7 padding, or the
// stream id), over OpenSSL's ciphers with the toolkit's ids and codes.
class StreamCipher {
 public:
  // The object owns both handles, and both OpenSSL calls accept null, so a Start that failed
  // halfway needs no cleanup of its own.
  ~StreamCipher() {
    EVP_CIPHER_CTX_free(ctx_);
    EVP_CIPHER_free(cipher_);
  }
  // Must succeed once before Update or Final. The codes tell the causes apart: 6020 for an unknown
  // or unavailable cipher, 6022 for the key, 6023 for the IV length and 6024 for a failed
  // initialisation.
  int Start(bool encrypt, const KTO_BIN* key, const KTO_BIN* iv, int cipherId) {
    if (!key || !key->data || key->length == 0) return 6022;
    const char* name = nullptr;
    switch (cipherId) {
      case 2: name = "AES-128-CBC"; break;
      case 4: name = "DES-CBC"; break;
      case 5: name = "RC2-CBC"; break;
      case 6: name = "AES-128-OFB"; break;
      case 8: name = "SEED-CBC"; break;
      // The key length picks the two-key or three-key form. Any length other than 16 or 24 selects
      // the three-key form and is then refused by the length check below.
      case 9: name = key->length == 16 ? "DES-EDE-CBC" : "DES-EDE3-CBC"; break;
      case 12: name = key->length == 32 ? "ARIA-256-CBC" : key->length == 24 ? "ARIA-192-CBC" : "ARIA-128-CBC"; break;
      case 21: name = "CAMELLIA-128-CBC"; break;
      default: return 6020;
    }
    // In OpenSSL 3, DES-CBC, RC2-CBC and SEED-CBC belong to the legacy provider; without it loaded
    // the fetch gives null and Start returns 6020.
    cipher_ = EVP_CIPHER_fetch(nullptr, name, nullptr);
    ctx_ = EVP_CIPHER_CTX_new();
    if (!cipher_ || !ctx_) return 6020;
    bool variable = cipherId == 5;
    if (!variable && static_cast<int>(key->length) != EVP_CIPHER_get_key_length(cipher_)) return 6022;
    int ivLength = EVP_CIPHER_get_iv_length(cipher_);
    std::vector<uint8_t> zero(static_cast<size_t>(ivLength), 0);
    const unsigned char* ivBytes = zero.data();
    // A missing or empty IV means zero bytes, while one of the wrong length is an error, never cut
    // or filled up.
    if (iv && iv->data && iv->length) {
      if (static_cast<int>(iv->length) != ivLength) return 6023;
      ivBytes = iv->data;
    }
    // The cipher is set without key or IV first, because RC2's key length has to be fixed before
    // the key is loaded in the second call.
    if (!EVP_CipherInit_ex2(ctx_, cipher_, nullptr, nullptr, encrypt ? 1 : 0, nullptr)) return 6024;
    if (variable) {
      if (key->length > 128 || !EVP_CIPHER_CTX_set_key_length(ctx_, static_cast<int>(key->length))) return 6022;
      // RC2 has an effective key size apart from its key length, so both are set: a 5-byte key
      // uses 40 bits. Left at its default, the effective size would give different ciphertext for
      // such a key.
      unsigned int bits = key->length * 8;
      OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_CIPHER_PARAM_RC2_KEYBITS, &bits), OSSL_PARAM_END};
      if (!EVP_CIPHER_CTX_set_params(ctx_, params)) return 6022;
    }
    if (!EVP_CipherInit_ex2(ctx_, nullptr, key->data, ivBytes, encrypt ? 1 : 0, nullptr)) return 6024;
    // 16 for AES, 8 for DES and 1 for the OFB stream mode. KTO_CMS_SaveData relies on this to work
    // out the padded length before encrypting.
    block_ = EVP_CIPHER_get_block_size(cipher_);
    return 0;
  }
  int block() const { return block_; }
  bool Update(const uint8_t* in, int n, std::vector<uint8_t>& out) {
    // One call can release a block held back earlier as well as the new input, hence the spare
    // room. The result may also be empty, when the input does not complete a block.
    out.resize(static_cast<size_t>(n) + static_cast<size_t>(block_) + 16);
    int got = 0;
    if (!EVP_CipherUpdate(ctx_, out.data(), &got, in, n)) return false;
    out.resize(static_cast<size_t>(got));
    return true;
  }
  // Call once, after the last Update. On encryption it yields the padding block; on decryption it
  // fails if the padding is wrong, as a wrong key or damaged data usually makes it.
  bool Final(std::vector<uint8_t>& out) {
    out.resize(static_cast<size_t>(block_) + 16);
    int got = 0;
    if (!EVP_CipherFinal_ex(ctx_, out.data(), &got)) return false;
    out.resize(static_cast<size_t>(got));
    return true;
  }

 private:
  EVP_CIPHER* cipher_ = nullptr;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  int block_ = 1;
};

// One file however it is spelt: as the platform resolves both paths (case,
// separators, "." and "..", links), the text compared as well.
bool SamePath(const char* a, const char* b) { return plat::CompareNoCase(a, b) == 0 || PlatSameFileA(a, b); }

// The 13 characters of the source's last-modification time (UTC).
bool TimeText(const char* source, char out[14]) {
  WIN32_FIND_DATAA fd{};
  HANDLE h = FindFirstFileA(source, &fd);
  if (h == INVALID_HANDLE_VALUE || h == 0) return false;
  FindClose(h);
  SYSTEMTIME st{};
  if (!FileTimeToSystemTime(&fd.ftLastWriteTime, &st)) return false;
  // Keeps two digits of the year: 1999 gives 99 and 2024 gives 124, then 24. Years before 1900 or
  // from 2100 on do not fit and fail.
  int year = st.wYear - 1900;
  if (year > 99) year -= 100;
  if (year < 0 || year > 99) return false;
  char text[64];
  int n = std::snprintf(text, sizeof(text), "%.2d%.2d%.2d%.2d%.2d%.2dZ", year, st.wMonth, st.wDay, st.wHour,
                        st.wMinute, st.wSecond);
  // Six two-digit fields and the "Z" make 13 characters; the copy below takes the terminator as
  // the fourteenth.
  if (n != 13) return false;
  std::memcpy(out, text, 14);
  return true;
}

}  // namespace

// Without a callback the answer is 0, which means go on. KTO_CMS_SaveData passes done = -1 to mark
// the end of the transfer.
int Report(const KTO_CMS_CTX* ctx, const char* name, int64_t total, int64_t done, int flags) {
  if (!ctx || !ctx->progress) return 0;
  return ctx->progress(ctx->userData, name, total, done, flags);
}

// Skips the CMS element, then reads the name, time and content headers in that order. The value
// returned is the offset of the name header, right behind the CMS, while the file is left
// positioned at the first content byte.
long FindContent(const file::File& f, KTO_FILE_CONTENT_INFO* info) {
  if (f.Seek(0, 0) != 0) return -1;
  uint32_t len = 0;
  if (!ReadHeader(f, 0x30, len)) return -1;
  long here = f.Seek(0, 1);
  // Seek works with long, so the end of the CMS element has to stay within 32-bit range before it
  // is used as a distance.
  if (here < 0 || len > static_cast<uint32_t>(INT32_MAX - here)) return -1;
  long offset = f.Seek(static_cast<long>(len), 1);
  if (offset != here + static_cast<long>(len)) return -1;

  if (!ReadHeader(f, 0x0C, len) || len > kMaxStoredName) return -1;
  std::string stored(len, '\0');
  if (len && f.Read(stored.data(), static_cast<int>(len)) != 0) return -1;
  std::string name;
  if (!Convert(stored, "ko_KR-UTF-8", "ko_KR-euc", name)) return -1;
  // The stored name is outside input: keep its last component only, never a
  // path, and cut it to the field.
  name = file::LastComponent(name);
  // These two name a directory, not a file, so they are reported as an empty name.
  if (name == "." || name == "..") name.clear();

  // At most 31 characters are accepted, so the zero-filled text[32] always stays terminated.
  if (!ReadHeader(f, 0x17, len) || len == 0 || len > 31) return -1;
  char text[32] = {};
  if (f.Read(text, static_cast<int>(len)) != 0) return -1;
  // A time the conversion cannot read stays -1 in the record: it must not
  // make the content behind it unreadable.
  int64_t when = KTO_str2time(text);

  if (!ReadHeader(f, 0x04, len)) return -1;
  // info is written only after every header has been read, so a failure leaves it untouched.
  // contentLength is the length the header claims; it is not compared with the file size here.
  if (info) {
    plat::FillField(info->name, name, plat::Overflow::Cut, plat::Tail::Zero);
    info->fileTime = when;
    info->contentLength = len;
  }
  return offset;
}

// Returns FindContent's result, not whether the CMS was read. For a file that holds a bare CMS
// message and nothing behind it, cms is filled although the result is -1.
long ReadCms(const file::File& f, std::vector<uint8_t>& cms, KTO_FILE_CONTENT_INFO* info) {
  cms.clear();
  int64_t size = file::SizeOf(f);
  if (size < 0 || f.Seek(0, 0) != 0) return -1;
  uint32_t len = 0;
  std::vector<uint8_t> head;
  if (!ReadHeader(f, 0x30, len, &head)) return -1;
  // The element cannot be longer than the file that holds it.
  if (static_cast<int64_t>(len) > size - static_cast<int64_t>(head.size())) return -1;
  cms = head;
  cms.resize(head.size() + len);
  size_t pos = head.size();
  while (pos < cms.size()) {
    int n = static_cast<int>(std::min<size_t>(kCmsChunk, cms.size() - pos));
    if (f.Read(cms.data() + pos, n) != 0) {
      cms.clear();
      return -1;
    }
    pos += static_cast<size_t>(n);
  }
  return FindContent(f, info);
}

}  // namespace oskel::container

using namespace oskel;
using namespace oskel::container;

OSKEL_API int KTO_FindContent(int fd, KTO_FILE_CONTENT_INFO* info) {
  return plat::Guarded(-1, [&]() -> int {
    OSKEL_TRACE(2, "[KTO_FindContent] Start");
    file::File f(&file::Local(), fd);
    long r = FindContent(f, info);
    // The descriptor belongs to the caller, so f lets go of it. Its position is not put back:
    // after success it stands at the first content byte.
    f.Detach();
    return static_cast<int>(r);
  });
}

OSKEL_API int KTO_CMS_GetCMSFromFile(KTO_BIN* cmsOut, KTO_FILE_CONTENT_INFO* info, const char* path, int fd) {
  OSKEL_TRACE(2, "[KTO_CMS_GetCMSFromFile] Start");
  if (!cmsOut) return -1;
  return plat::Guarded(-1, [&]() -> int {
    file::BridgeSession bridge;
    file::File f;
    long restore = -1;
    // A path takes precedence over fd. The file opened from it is owned here, while a passed
    // descriptor is only borrowed and given up again with Detach.
    if (path) {
      f = file::OpenRead(path, bridge);
      if (!f.ok()) return -1;
    } else {
      f = file::File(&file::Local(), fd);
      restore = f.Seek(0, 1);
      if (restore < 0) {
        f.Detach();
        return -1;
      }
    }
    std::vector<uint8_t> cms;
    long r = ReadCms(f, cms, info);
    // The message is handed out even when no content follows it, so cmsOut can be filled while the
    // result is negative.
    if (!cms.empty()) KTO_BIN_Set(cmsOut, cms.data(), static_cast<uint32_t>(cms.size()));
    if (!path) {
      // The caller's position is restored only when the content was found; after a failure it is
      // wherever reading stopped.
      if (r >= 0) f.Seek(restore, 0);
      f.Detach();
    }
    return static_cast<int>(r);
  });
}

OSKEL_API int KTO_CMS_SaveData(KTO_CMS_CTX* ctx, const char* target, const char* source, KTO_BIN* cms, KTO_BIN* key,
                               KTO_BIN* iv, int cipherId, int flags) {
  OSKEL_TRACE(2, "[KTO_CMS_SaveData] Start");
  if (!target || !source) return -1;
  // Writing over the file being read would destroy it before it is read.
  if (SamePath(target, source)) return -1;
  return plat::Guarded(-1, [&]() -> int {
    // Taking out means the source is a container and only its content is written. Otherwise a new
    // container is built, and its content is encrypted only if the header flag comes with the
    // envelope or encrypted flag.
    const bool takeOut = flags & (KTO_CMS_CF_DECRYPT | KTO_CMS_CF_EXTRACT);
    const bool encrypt = (flags & KTO_CMS_CF_HEADER) && (flags & (KTO_CMS_CF_ENVELOPE | KTO_CMS_CF_ENCRYPTED));
    const bool decrypt = flags & KTO_CMS_CF_DECRYPT;
    StreamCipher cipher;
    if (encrypt || decrypt) {
      // The cipher is started before a file is opened, so a bad key, IV or cipher id fails without
      // touching the disk.
      int rc = cipher.Start(encrypt, key, iv, cipherId);
      if (rc != 0) return rc;
    }

    file::BridgeSession bridge;
    file::File in = file::OpenRead(source, bridge);
    if (!in.ok()) return -1;
    int64_t size = file::SizeOf(in);
    if (size < 0 || size > INT32_MAX) return -1;

    if (!takeOut && (!cms || !cms->data || cms->length == 0)) return -1;
    std::vector<uint8_t> header;
    if (flags & KTO_CMS_CF_HEADER) {
      std::string name;
      if (!Convert(file::LastComponent(source), "ko_KR-euc", "ko_KR-UTF-8", name)) return -1;
      name = CutUtf8(name, kMaxWrittenName);
      char when[14];
      if (!TimeText(source, when)) return -1;
      int block = encrypt ? cipher.block() : 1;
      // The header precedes the content, so the encrypted length must be known in advance. PKCS #7
      // always adds 1 to block bytes: with block 16, a size of 30 gives 32 and a size of 32 gives
      // 48. A stream cipher keeps the size.
      int64_t length = block > 1 ? size + block - size % block : size;
      if (length > INT32_MAX) return -1;
      PutTlvHeader(header, 0x0C, static_cast<uint32_t>(name.size()));
      header.insert(header.end(), name.begin(), name.end());
      PutTlvHeader(header, 0x17, 13);
      header.insert(header.end(), when, when + 13);
      PutTlvHeader(header, 0x04, static_cast<uint32_t>(length));
    }

    // Where the content starts in the source, and how many bytes move.
    int64_t count = size;
    // Copying puts a new CMS message in front of an existing container's remainder. The offset
    // points at the name header, so name, time and content move together, unchanged.
    if (flags & KTO_CMS_CF_COPY) {
      long offset = FindContent(in, nullptr);
      if (offset < 0) return -1;
      count = size - offset;
      if (in.Seek(offset, 0) != offset) return -1;
    } else if (takeOut) {
      KTO_FILE_CONTENT_INFO info{};
      // A claimed length above the file size would make the start position below negative.
      if (FindContent(in, &info) < 0 || info.contentLength > size) return -1;
      count = info.contentLength;
      // The content is taken as the last count bytes of the file: size 1000 with a content length
      // of 600 starts at 400.
      long start = static_cast<long>(size - count);
      if (in.Seek(start, 0) != start) return -1;
    } else if (in.Seek(0, 0) != 0) {
      return -1;
    }

    // The new file is written beside the target and takes its place only when
    // whole: a write, cipher or key that fails, or a cancel, leaves the
    // earlier file (or none) at the target, never a cut or wrong one.
    file::Aside out(target, &bridge);
    if (!out.ok()) return -1;
    // The order written is CMS, header, content, which is the order FindContent walks through.
    if (!takeOut && !out.Write(cms->data, cms->length)) return -1;
    if (!header.empty() && !out.Write(header.data(), static_cast<DWORD>(header.size()))) return -1;

    Report(ctx, target, count, 0, flags);
    std::vector<uint8_t> block(kBlock), cooked;
    int64_t done = 0;
    bool failed = false;
    while (done < count) {
      int n = static_cast<int>(std::min<int64_t>(kBlock, count - done));
      if (in.Read(block.data(), n) != 0) {
        failed = true;
        break;
      }
      const uint8_t* put = block.data();
      size_t putLength = static_cast<size_t>(n);
      if (encrypt || decrypt) {
        if (!cipher.Update(block.data(), n, cooked)) {
          failed = true;
          break;
        }
        // Decryption ends with the padding taken off the last block.
        if (decrypt && done + n == count) {
          std::vector<uint8_t> tail;
          // Final must wait until every byte has gone through Update. The tail joins cooked, so
          // one write covers both.
          if (!cipher.Final(tail)) {
            failed = true;
            break;
          }
          cooked.insert(cooked.end(), tail.begin(), tail.end());
        }
        put = cooked.data();
        putLength = cooked.size();
      }
      if (putLength && !out.Write(put, static_cast<DWORD>(putLength))) {
        failed = true;
        break;
      }
      done += n;
      // A non-zero answer cancels and becomes the function's result. Returning before Commit is
      // what leaves the target as it was.
      int answer = Report(ctx, target, count, done, flags);
      if (answer != 0) return answer;
    }
    // With no content the loop never runs, so Final is called here. A CBC cipher then fails
    // because the padding block is missing; the stream cipher passes with no output.
    if (!failed && decrypt && count == 0) {
      std::vector<uint8_t> tail;
      failed = !cipher.Final(tail) || (!tail.empty() && !out.Write(tail.data(), static_cast<DWORD>(tail.size())));
    }
    // Sent after a failure as well as after success, so the callback sees the end either way. The
    // answer is ignored, as there is nothing left to cancel.
    Report(ctx, target, count, -1, flags);
    if (failed) return -1;
    if (encrypt) {
      std::vector<uint8_t> tail;
      // Runs for an empty source too: it then writes one whole padding block, matching the length
      // already stated in the header.
      if (!cipher.Final(tail)) return -1;
      if (!tail.empty() && !out.Write(tail.data(), static_cast<DWORD>(tail.size()))) return -1;
    }
    // Only this call gives the new file its place at the target; each earlier return leaves it
    // uncommitted.
    return out.Commit() ? 0 : -1;
  });
}
