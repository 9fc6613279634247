// The two password-protected PEM forms of the key database and the key id.
#pragma once
#include <plat/secure.h>
#include <tarvok/bin.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace certmng::keydb {

// The PEM labels of the two protected forms.
constexpr char kKeyLabel[] = "ENCRYPTED RSA PRIVATE KEY";
constexpr std::string_view kEncryptedCertBegin = "-----BEGIN ENCRYPTED CERTIFICATE-----";

// The certificate's key id (digest of its DER SubjectPublicKeyInfo); none when the PEM does not decode.
std::optional<std::array<uint8_t, 16>> KeyIdOf(std::string_view certPem);
// The key id of a DER SubjectPublicKeyInfo; none when the digest fails.
std::optional<std::array<uint8_t, 16>> KeyIdOfSpki(std::span<const uint8_t> spki);
// The DER SubjectPublicKeyInfo of a PEM certificate; false when it does not decode.
bool PublicKeyOf(std::string_view certPem, tarvok::OwnedBin& spki);

// "ENCRYPTED RSA PRIVATE KEY" text of D; empty on failure.
std::string ProtectKey(std::span<const uint8_t> d, std::string_view password);
// D from the protected text; false for a wrong password or damaged text.
bool OpenKey(std::string_view pem, std::string_view password, tarvok::OwnedBin& d);
// "ENCRYPTED CERTIFICATE" text of a certificate PEM, and back; empty on failure.
std::string EncryptCert(std::string_view certPem, std::string_view password);
std::string DecryptCert(std::string_view encryptedPem, std::string_view password);

}  // namespace certmng::keydb
