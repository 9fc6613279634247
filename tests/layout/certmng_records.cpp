// The certificate manager's records keep their Windows byte positions in a 32-bit build.
#include <NimbraCertMng_QM.h>

#include <cstddef>

static_assert(sizeof(void*) == 4, "compiled as a 32-bit build");
static_assert(offsetof(CertKeyDerData, szSubjectDN) == 4);
static_assert(offsetof(CertKeyDerData, wszSubjectDN) == 2052);
static_assert(offsetof(CertKeyDerData, szPassword) == 6148);
static_assert(offsetof(CertKeyDerData, pCert) == 6276);
static_assert(offsetof(CertKeyDerData, nKmContainerLen) == 6320);
static_assert(offsetof(CertKeyDerData, szPolicy) == 6324);
static_assert(offsetof(CertKeyDerData, hSignKey) == 7348);
static_assert(offsetof(CertKeyDerData, pCaPubs) == 7364);
static_assert(offsetof(CertKeyDerData, szReserved) == 7372);
static_assert(offsetof(CertKeyDerData, nReserved) == 7628);
static_assert(offsetof(CertKeyDerData, bReserved) == 7648);
static_assert(offsetof(CertKeyDerData, nHardCertType) == 7652);
static_assert(offsetof(CertKeyDerData, pRandom) == 7676);
static_assert(offsetof(CertKeyDerData, pRelayResult1) == 7700);
static_assert(sizeof(CertKeyDerData) == 7712);
static_assert(offsetof(SmartCardCertList, nCount) == 198432);
static_assert(offsetof(SmartCardCertList, szCardPIN) == 198440);
static_assert(offsetof(SmartCardCertList, szExpireDate) == 198450);
static_assert(offsetof(PKCS11CertList, nCertIdLen) == 129708);
static_assert(offsetof(USBTokenCertList, nCount) == 57920);
static_assert(offsetof(MobilePhoneCertList, nCount) == 66144);
static_assert(offsetof(CSPDNList, nCount) == 221568);
