// The channel's own Base64 and hex codecs, shared by the buffers, the PEM
// forms and the session-key encoders.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zrssl {

// Characters Base64 needs for n bytes (no terminator).
inline size_t Base64Length(size_t n) { return (n + 2) / 3 * 4; }
// Writes the Base64 of in at out (Base64Length(in.size()) characters, no NUL).
void EncodeBase64(char* out, std::span<const uint8_t> in);
// Bytes the strict decoder writes for text, or -1; out holds at least
// 3 * (text.size() / 4) bytes. Part of out may be written before a fault shows.
int DecodeBase64(uint8_t* out, std::string_view text);

}  // namespace zrssl
