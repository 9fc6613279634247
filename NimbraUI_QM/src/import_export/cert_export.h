// The certificate export: a stored certificate and its password-protected
// key written into a PKCS #12 file under a new password.
#pragma once
#include <NimbraCertMng_QM.h>

namespace nimui {

constexpr int kExportSign = 1, kExportKm = 2;

// Decrypts the keys of the chosen parts with the key password, re-encodes them
// plain and writes them with their certificates to path under the new
// password. 0, or the code of the first toolkit call that failed (only
// logged, with its reason); nothing is written on failure.
int ExportPFX(const CertKeyDerData* data, const char* keyPassword, const char* path, const char* newPassword,
              int parts);

}  // namespace nimui
