// Two CryptoAPI probes the certificate dialogs ask before listing Windows CSP
// certificates: is an acceptable certificate in the user's MY store, and are
// the CryptoAPI functions there at all.
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/guard.h>
#include <plat/module.h>

#include "neighbours/platform.h"

// Answers each probe with 0 for yes and -1 for no, so a failure looks the same as a plain no. The
// certificate probe resolves its store functions at run time, stops at the first match, and
// releases what it holds before returning. The function probe opens nothing and just checks names.
UTIL_API int CheckAvailableCertFromCSP(int mode, CANameNode* list, const char* issuerText) {
  return plat::Guarded(-1, [&] {
    util::neighbours::CertStoreCalls crypt32;
    auto open = crypt32.open;
    auto next = crypt32.next;
    auto free = crypt32.free;
    auto close = crypt32.close;
    if (!open || !next || !free || !close) return -1;
    HCERTSTORE store = open(0, "MY");
    if (!store) return -1;
    // With neither a list nor an issuer there is nothing to match, so the first certificate found
    // is enough.
    const bool any = !list && !issuerText;
    PCCERT_CONTEXT c = nullptr;
    // Each call to next frees the context passed in, so after the loop just the one kept by the
    // break is left to free.
    while ((c = next(store, c)) != nullptr)
      if (any || ZRQV_IsAcceptableCert(mode, list, issuerText, c->pbCertEncoded, int(c->cbCertEncoded)) == 1) break;
    if (c) free(c);
    close(store, 0);
    // The context is already freed here; its pointer is merely tested for null.
    return c ? 0 : -1;
  });
}

UTIL_API int CheckClientSystemForCSP(void) {
  return plat::Guarded(-1, [&] {
    static const char* const kAdvapi[] = {
        "CryptAcquireContextA", "CryptCreateHash",   "CryptDestroyHash",    "CryptDestroyKey", "CryptExportKey",
        "CryptGenKey",          "CryptGetKeyParam",  "CryptGetProvParam",   "CryptGetUserKey", "CryptHashData",
        "CryptReleaseContext",  "CryptSetHashParam", "CryptSetKeyParam",    "CryptSignHashA",  "CryptVerifySignatureA"};
    static const char* const kCrypt32[] = {
        "CertAddCertificateContextToStore", "CertCloseStore",       "CertCompareCertificate",
        "CertCreateCertificateContext",     "CertDeleteCertificateFromStore", "CertEnumCertificatesInStore",
        "CertFreeCertificateContext",       "CertGetNameStringA",   "CertOpenSystemStoreA",
        "CertSetCertificateContextProperty", "CryptAcquireCertificatePrivateKey"};
    if (!util::neighbours::CryptoApiHas(kAdvapi, kCrypt32)) return -1;
    return 0;
  });
}
