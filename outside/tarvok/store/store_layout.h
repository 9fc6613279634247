// The certificate store's layout on disk: type folders, file names, the DN
// folder (SHA-1 of the DN text) and the checks on caller texts that become
// path parts. One copy for the store, the validator's store functions and the
// elevated broker, which checks every path the store would touch.
#pragma once
#include <tarvok/asn1.h>

#include <optional>
#include <string>
#include <string_view>

namespace tarvok::store {

// Paths of writes and root-CA operations must fit 259 characters; a longer one
// is refused, never cut.
constexpr size_t kMaxPath = 259;

// "root", "ca", "server", "user", "other", "crl" by type; empty for a type without folder.
std::string_view TypeDirectory(int type);
// cert.der / kmCert.der and pri.key / kmPri.key (key-management pair for types above 9).
std::string_view CertFileName(int type);
std::string_view KeyFileName(int type);

// Lower-case hex SHA-1 of the DN text's bytes; nullopt when the digest fails.
std::optional<std::string> DnHash(std::string_view dn);
// The DN text of the certificate's subject; nullopt when it cannot be rendered.
std::optional<std::string> SubjectDn(const KTO_Certificate& cert);
// The certificate's serial as the toolkit's hex text.
std::optional<std::string> SerialText(const KTO_Certificate& cert);

// A single file or folder name from a caller: not empty, no separator, no
// drive or stream colon, no wildcard or control character, not a name Windows
// reads as "." or "..".
bool SafeName(std::string_view name);
// A relative folder of one or more safe names separated by backslashes.
bool SafeRelative(std::string_view dir);

// Parts joined with backslashes; nullopt when the result is longer than limit.
std::optional<std::string> Join(std::initializer_list<std::string_view> parts, size_t limit = kMaxPath);

}  // namespace tarvok::store
