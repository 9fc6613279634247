// The certificate-information records keep their byte positions in a 32-bit build.
#include <tarvok/certinfo.h>

#include <cstddef>

static_assert(sizeof(void*) == 4, "compiled as a 32-bit build");
static_assert(sizeof(KTO_CERT_INFO) == 11832);
static_assert(offsetof(KTO_CERT_INFO, serial) == 12);
static_assert(offsetof(KTO_CERT_INFO, issuerDN) == 103);
static_assert(offsetof(KTO_CERT_INFO, notBefore) == 1127);
static_assert(offsetof(KTO_CERT_INFO, notAfter) == 1177);
static_assert(offsetof(KTO_CERT_INFO, subjectDN) == 1227);
static_assert(offsetof(KTO_CERT_INFO, publicKeyLength) == 3328);
static_assert(offsetof(KTO_CERT_INFO, authorityKeyId) == 4356);
static_assert(offsetof(KTO_CERT_INFO, keyUsage) == 4516);
static_assert(offsetof(KTO_CERT_INFO, policyOID) == 4824);
static_assert(offsetof(KTO_CERT_INFO, authorityInfoAccess) == 9517);
static_assert(sizeof(KTO_CERT_INFO_EX) == 19280);
static_assert(offsetof(KTO_CERT_INFO_EX, registeredNumber) == 11832);
static_assert(offsetof(KTO_CERT_INFO_EX, corporationName) == 11892);
