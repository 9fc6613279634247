// The CMS envelope the signed lists share: one signer, its certificate
// included, the content under a content type of ours.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tarvok::lists {

constexpr size_t kMaxList = 1 << 20;

enum class Opened { kOk, kTooLarge, kNotSigned, kBadSignature, kSigner };

// Verifies the message's signature under the certificate it carries and gives
// the content and that certificate (DER).
Opened OpenSigned(std::span<const uint8_t> message, const char* contentOid, std::vector<uint8_t>& content,
                  std::vector<uint8_t>& signer);

// Whether signer is the root itself or a certificate the root signed, valid now.
bool ChainsTo(std::span<const uint8_t> signer, std::span<const uint8_t> root);

// Seconds since 1970 of a GeneralizedTime's content "YYYYMMDDhhmmssZ", or -1.
int64_t GeneralizedTime(std::span<const uint8_t> text);
// "YYYYMMDDhhmmssZ" of seconds since 1970.
std::string GeneralizedText(int64_t t);

}  // namespace tarvok::lists
