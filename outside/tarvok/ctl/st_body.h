// The bodies of the signed tokens, read apart from their envelope (for the
// fuzz target).
#pragma once
#include <tarvok/der.h>
#include <tarvok/st.h>

#include <string_view>

namespace tarvok::st {
// The entries of a token list body into *out (the caller frees them, also on failure).
int ReadTokenList(der::Bytes body, KTO_ST_ENTRY** out);
// 0 when the signature token body lists the file with the SHA-256 of its bytes.
int CheckFile(der::Bytes body, const KTO_ST_FILE& file);
// 0 when the signature token body lists the file name with this SHA-256 (32 bytes).
int CheckDigest(der::Bytes body, std::string_view name, der::Bytes sha256);
}  // namespace tarvok::st
