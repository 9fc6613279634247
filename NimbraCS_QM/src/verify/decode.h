// The page's texts of DER messages (SignedData, signatures) turned into bytes.
#pragma once
#include <string_view>
#include <vector>

namespace qvcs::verify {

// Stored for a digest or field kind the reader does not know.
constexpr int kErrUnknownKind = -851;

// The length a page gave for a text, stopped at the text's terminator: the
// page's claim never carries a read past the text it passed.
int TextLength(const char* text, int length);

// By the option word: below 256 hex of the given length; from 256 on by the
// first character ("3" hex, "M" Base64; anything else gives nothing).
std::vector<unsigned char> DecodeByOption(int option, const char* text, int length);
// By the first character alone, as the option word's upper form reads it.
std::vector<unsigned char> DecodeByFirstChar(const char* text, int length);
// Lower-case hex of the given length (the PKI core's strl2bin); nothing on failure.
std::vector<unsigned char> DecodeHex(const char* text, int length);
// Base64 of the given length; nothing when it does not decode.
std::vector<unsigned char> DecodeBase64(const char* text, int length);

}  // namespace qvcs::verify
