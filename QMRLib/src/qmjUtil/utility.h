// The engine's small helpers behind its utility exports: Base64 and hex text,
// algorithm display names, random bytes, the CMS content type of a Base64
// block, and the "[CSMIME]" trace line.
#pragma once
#include <tarvok/asn1.h>
#include <tarvok/certinfo.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qmj {

// Decoded bytes of a Base64 text in a new malloc buffer (length in *len);
// a text that decodes to nothing gives as many zero bytes as it has
// characters. False when memory runs out.
bool Base64DecodeBuffer(const char* text, size_t text_len, unsigned char** out, size_t* len);
// The same decoding written over the text itself (the bytes never outrun the
// characters read), so a large body is not held twice.
void Base64DecodeInPlace(std::string& text);
// What Base64DecodeBuffer gives for the text with each CR before a LF
// dropped, decoded from the text where it lies into a new text of about
// three quarters of its size.
std::string Base64DecodeBody(std::string_view text);

// A new NUL-terminated copy of the bytes from the engine's heap (malloc), or
// null when memory runs out.
char* HeapCopy(std::string_view s);
// A caller's text argument; a null one reads as empty.
inline std::string_view ArgText(const char* s) { return s ? std::string_view(s) : std::string_view(); }

// Lower-case hex, two digits a byte.
std::string HexText(const unsigned char* data, size_t len);

// Display names by code; null when the export leaves the buffer unchanged.
const char* EncAlgName(int code);
const char* EnvAlgName(int code);
const char* KekAlgName(int code);
const char* SignAlgName(int code);  // never null: "" for an unknown code

// Certificate information from a decoded certificate or DER bytes.
int ExtractCertInfo(const unsigned char* der, int len, const KTO_Certificate* cert, KTO_CERT_INFO* info);

// One TRACE line "[CSMIME] <text>" through the viewer log, the text cut at
// 8,299 characters; the format's first two arguments name the source position.
void CsmimeTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
#define QMJ_TRACE(fmt, ...) ::qmj::CsmimeTrace("%s(%d) " fmt, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

}  // namespace qmj
