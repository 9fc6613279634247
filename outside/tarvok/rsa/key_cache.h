// Parsed keys kept between calls. Parsing a key's DER and its first use
// (blinding, Montgomery contexts) cost more than a signature itself, and
// callers hand the same key in again and again. The cache is bounded: at most
// kEntries keys, each dropped once unused for kIdleSeconds; it is looked up
// by the SHA-256 of the DER (the DER itself is not kept), and a dropped key is
// released through OpenSSL, which wipes its private numbers.
#pragma once
#include <openssl/evp.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace tarvok::keycache {

constexpr size_t kEntries = 4;
constexpr auto kIdleSeconds = std::chrono::seconds(30);

// The key for der: from the cache, or made by parse and kept. The caller owns
// the returned reference (EVP_PKEY_free). Null when parse fails.
EVP_PKEY* Get(int kind, std::span<const uint8_t> der, const std::function<EVP_PKEY*()>& parse);
// Drops every kept key.
void Clear();

}  // namespace tarvok::keycache
