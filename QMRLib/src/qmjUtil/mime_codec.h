// The byte codecs of the MIME layer. Buffer codecs take their input with its
// length (no NUL looked at), write into a caller's buffer of `capacity` bytes
// and report a MimeCodecResult with the bytes written in *out_len.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qmj {

enum MimeCodecResult : int32_t {
  kMimeOk = 0,
  kMimeNoMemory = 1,  // a working buffer cannot be allocated (out-length 0)
  kMimeFull = 2,      // output capacity reached; out-length says how much fitted
  kMimeMalformed = 3  // out-length 0
};

// Lines of 76 characters (57 input bytes); with line_break, CR LF after every
// line, the last one included. Never writes past capacity: a line or line
// break that does not fit is cut there, with result 2.
int MimeBase64Encode(const uint8_t* data, size_t len, uint8_t* out, size_t capacity, uint32_t* out_len,
                     bool line_break);
// Bytes outside the alphabet are skipped; "=" ends the text after its group.
int MimeBase64Decode(const uint8_t* text, size_t len, uint8_t* out, size_t capacity, uint32_t* out_len);
int MimeQPDecode(const uint8_t* text, size_t len, uint8_t* out, size_t capacity, uint32_t* out_len);
// ISO-2022-KR to EUC-KR.
int MimeIso2022KrDecode(const uint8_t* text, size_t len, uint8_t* out, size_t capacity, uint32_t* out_len);
// UTF-8 text (to its first NUL) in the ANSI code page.
std::string MimeUtf8ToAnsi(std::string_view utf8);
// RFC 2047 encoded words decoded. A NUL is stored after every byte written, so
// out must hold capacity + 1 bytes.
int MimeDecodeWords(const uint8_t* text, size_t len, uint8_t* out, size_t capacity, uint32_t* out_len);
// Base64 without line breaks.
std::string MimeBase64EncodeText(const uint8_t* data, size_t len);

// Encoder output size: floor(4n/3), 2 bytes per 76 characters, 100 bytes slack.
inline size_t MimeBase64EncodedCapacity(size_t len) {
  size_t n = len / 3 * 4 + (len % 3) * 4 / 3;
  return n + 2 * (n / 76) + 100;
}

// MimeDecodeWords over a whole text, sized as its callers size it; empty on
// a malformed word.
std::string DecodeWordsText(std::string_view text);

}  // namespace qmj
