// The broker's certificate-store methods (13, 14, 22, 38): every path the store
// operation would touch is built with the store's own layout and confined
// with ConfinePath before the PKI core's store does the work. A refused path
// answers -1, as the other methods do.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace uac {

// KTO_PutCertificateToStorage (serial null) or ...Ex (serial given) of the DER certificate.
long StorePutCertificate(const std::string& base, const std::string& dn, long type, std::span<const uint8_t> der,
                         const std::string* serial);
// KTO_DeleteCertificateFromStorageEx.
long StoreDeleteCertificateEx(const std::string& base, long type, const std::string& dn, const std::string& serial);
// ZRQV_Store_AddObject: the store provider's add of a certificate (root or CA,
// with its serial copy) or a revocation list under the first root of base.
long StoreAddObject(const std::string& base, const std::string* npki, long type, const std::string& name,
                    std::span<const uint8_t> der, const std::string* serial);

}  // namespace uac
