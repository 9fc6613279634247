// Building the two records of the key database: shared by the record files
// and the key-pair files, which hold the same records.
#pragma once
#include <tarvok/common.h>

#include <span>
#include <string>
#include <string_view>

#include "keydb/record_file.h"

namespace certmng::keydb {

// The Name encoding loses this many leading octets in the issuer field.
constexpr size_t kIssuerCut = 3;

// The fields of a certificate record, read through the bounded reader; all
// empty when the record is short. issuer: the stored part of the field.
struct CertFields {
  std::string_view nick, pem;
  std::span<const uint8_t> issuer;
};
CertFields ParseCertRecord(std::span<const uint8_t> rec);
// The fields of a key record, the same way. id: its 16 bytes.
struct KeyFields {
  std::span<const uint8_t> id;
  std::string_view nick, pem;
};
KeyFields ParseKeyRecord(std::span<const uint8_t> rec);
// Whether a parsed key id is these 16 bytes.
bool SameId(std::span<const uint8_t> id, const void* keyId);

// The issuer field: the certificate's issuer Name encoding from its fourth octet on.
bool IssuerField(std::string_view certPem, plat::SecureBytes& field);
Record BuildCert(std::string_view nick, std::span<const uint8_t> issuer, std::string_view pem);
Record BuildKey(const unsigned char* keyId, std::string_view nick, std::string_view pem);

// The first cn value of a DN text, or empty.
std::string FirstCn(const char* dn);
// Cut to the nick-name field at a character boundary of the code page.
std::string CutNick(std::string nick);
// The key text to store: already protected bytes wrapped as they are, or the PKCS#8 key
// opened with the password and protected under it. Empty on failure.
std::string KeyText(const KTO_BIN& key, const char* password);

}  // namespace certmng::keydb
