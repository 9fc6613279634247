// Two CryptoAPI probes the certificate dialogs ask before listing Windows CSP
// certificates: is an acceptable certificate in the user's MY store, and are
// the CryptoAPI functions there at all.
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/guard.h>
#include <plat/module.h>

namespace {

// A system library loaded through the PKI core for the probe, unloaded with it.
class Loaded {
 public:
  explicit Loaded(const char* name) : h_(CSP_LoadLibrary(name)) {}
  ~Loaded() {
    if (h_) CSP_UnloadLibrary(h_);
  }
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;
  HMODULE get() const { return h_; }

 private:
  HMODULE h_;
};

}  // namespace

UTIL_API int CheckAvailableCertFromCSP(int mode, CANameNode* list, const char* issuerText) {
  return plat::Guarded(-1, [&] {
    Loaded crypt32("crypt32");
    if (!crypt32.get()) return -1;
    auto open = reinterpret_cast<HCERTSTORE (*)(HCRYPTPROV, LPCSTR)>(GetProcAddress(crypt32.get(), "CertOpenSystemStoreA"));
    auto next = reinterpret_cast<PCCERT_CONTEXT (*)(HCERTSTORE, PCCERT_CONTEXT)>(
        GetProcAddress(crypt32.get(), "CertEnumCertificatesInStore"));
    auto free = reinterpret_cast<BOOL (*)(PCCERT_CONTEXT)>(GetProcAddress(crypt32.get(), "CertFreeCertificateContext"));
    auto close = reinterpret_cast<BOOL (*)(HCERTSTORE, DWORD)>(GetProcAddress(crypt32.get(), "CertCloseStore"));
    if (!open || !next || !free || !close) return -1;
    HCERTSTORE store = open(0, "MY");
    if (!store) return -1;
    const bool any = !list && !issuerText;
    PCCERT_CONTEXT c = nullptr;
    while ((c = next(store, c)) != nullptr)
      if (any || ZRQV_IsAcceptableCert(mode, list, issuerText, c->pbCertEncoded, int(c->cbCertEncoded)) == 1) break;
    if (c) free(c);
    close(store, 0);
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
    Loaded crypt32("crypt32");
    if (!crypt32.get()) return -1;
    Loaded advapi32("advapi32");
    if (!advapi32.get()) return -1;
    for (const char* name : kAdvapi)
      if (!GetProcAddress(advapi32.get(), name)) return -1;
    for (const char* name : kCrypt32)
      if (!GetProcAddress(crypt32.get(), name)) return -1;
    return 0;
  });
}
