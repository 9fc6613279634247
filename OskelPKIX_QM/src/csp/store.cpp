// The user's MY store kept in step with the provider's key containers.
#include <plat/guard.h>

#include <cstring>
#include <string>
#include <vector>

#include "csp/csp_internal.h"
#include "frame/frame.h"

using namespace oskel::csp;

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr DWORD kNameBuffer = 1000;

// The crypt32 functions the store calls use, taken by name.
struct StoreApi {
  // Functions that are not found stay null, and each caller tests the ones it needs before it
  // changes anything. The pointers are good only while the library object they came from lives.
  explicit StoreApi(const Lib& c)
      : open(c.Fn<HCERTSTORE(HCRYPTPROV, LPCSTR)>("CertOpenSystemStoreA")),
        close(c.Fn<BOOL(HCERTSTORE, DWORD)>("CertCloseStore")),
        enumerate(c.Fn<PCCERT_CONTEXT(HCERTSTORE, PCCERT_CONTEXT)>("CertEnumCertificatesInStore")),
        create(c.Fn<PCCERT_CONTEXT(DWORD, const BYTE*, DWORD)>("CertCreateCertificateContext")),
        duplicate(c.Fn<PCCERT_CONTEXT(PCCERT_CONTEXT)>("CertDuplicateCertificateContext")),
        free(c.Fn<BOOL(PCCERT_CONTEXT)>("CertFreeCertificateContext")),
        compare(c.Fn<BOOL(DWORD, PCERT_INFO, PCERT_INFO)>("CertCompareCertificate")),
        compareName(c.Fn<BOOL(DWORD, CERT_NAME_BLOB*, CERT_NAME_BLOB*)>("CertCompareCertificateName")),
        remove(c.Fn<BOOL(PCCERT_CONTEXT)>("CertDeleteCertificateFromStore")),
        setProperty(c.Fn<BOOL(PCCERT_CONTEXT, DWORD, DWORD, const void*)>("CertSetCertificateContextProperty")),
        add(c.Fn<BOOL(HCERTSTORE, PCCERT_CONTEXT, DWORD, PCCERT_CONTEXT*)>("CertAddCertificateContextToStore")),
        nameString(c.Fn<DWORD(PCCERT_CONTEXT, DWORD, DWORD, void*, LPSTR, DWORD)>("CertGetNameStringA")),
        privateKey(c.Fn<BOOL(PCCERT_CONTEXT, DWORD, void*, HCRYPTPROV*, DWORD*, BOOL*)>("CryptAcquireCertificatePrivateKey")) {}
  HCERTSTORE (*open)(HCRYPTPROV, LPCSTR);
  BOOL (*close)(HCERTSTORE, DWORD);
  PCCERT_CONTEXT (*enumerate)(HCERTSTORE, PCCERT_CONTEXT);
  PCCERT_CONTEXT (*create)(DWORD, const BYTE*, DWORD);
  PCCERT_CONTEXT (*duplicate)(PCCERT_CONTEXT);
  BOOL (*free)(PCCERT_CONTEXT);
  BOOL (*compare)(DWORD, PCERT_INFO, PCERT_INFO);
  BOOL (*compareName)(DWORD, CERT_NAME_BLOB*, CERT_NAME_BLOB*);
  BOOL (*remove)(PCCERT_CONTEXT);
  BOOL (*setProperty)(PCCERT_CONTEXT, DWORD, DWORD, const void*);
  BOOL (*add)(HCERTSTORE, PCCERT_CONTEXT, DWORD, PCCERT_CONTEXT*);
  DWORD (*nameString)(PCCERT_CONTEXT, DWORD, DWORD, void*, LPSTR, DWORD);
  BOOL (*privateKey)(PCCERT_CONTEXT, DWORD, void*, HCRYPTPROV*, DWORD*, BOOL*);
};

// The advapi32 counterpart of StoreApi, under the same rules: test a pointer before use and keep
// the library object alive.
struct KeyApi {
  explicit KeyApi(const Lib& a)
      : acquire(a.Fn<BOOL(HCRYPTPROV*, LPCSTR, LPCSTR, DWORD, DWORD)>("CryptAcquireContextA")),
        release(a.Fn<BOOL(HCRYPTPROV, DWORD)>("CryptReleaseContext")),
        provParam(a.Fn<BOOL(HCRYPTPROV, DWORD, BYTE*, DWORD*, DWORD)>("CryptGetProvParam")),
        userKey(a.Fn<BOOL(HCRYPTPROV, DWORD, HCRYPTKEY*)>("CryptGetUserKey")),
        keyParam(a.Fn<BOOL(HCRYPTKEY, DWORD, BYTE*, DWORD*, DWORD)>("CryptGetKeyParam")),
        setKeyParam(a.Fn<BOOL(HCRYPTKEY, DWORD, const BYTE*, DWORD)>("CryptSetKeyParam")),
        destroy(a.Fn<BOOL(HCRYPTKEY)>("CryptDestroyKey")) {}
  BOOL (*acquire)(HCRYPTPROV*, LPCSTR, LPCSTR, DWORD, DWORD);
  BOOL (*release)(HCRYPTPROV, DWORD);
  BOOL (*provParam)(HCRYPTPROV, DWORD, BYTE*, DWORD*, DWORD);
  BOOL (*userKey)(HCRYPTPROV, DWORD, HCRYPTKEY*);
  BOOL (*keyParam)(HCRYPTKEY, DWORD, BYTE*, DWORD*, DWORD);
  BOOL (*setKeyParam)(HCRYPTKEY, DWORD, const BYTE*, DWORD);
  BOOL (*destroy)(HCRYPTKEY);
};

// Compares the encoded issuer and subject names; no signature is checked. The listing calls use it
// to leave out root certificates, and api.compareName must have been tested beforehand.
bool SelfIssued(const StoreApi& api, PCCERT_CONTEXT c) {
  return api.compareName(kEncoding, &c->pCertInfo->Issuer, &c->pCertInfo->Subject);
}

}  // namespace

OSKEL_API HCERTSTORE CSP_OpenSystemStore(void) {
  return plat::Guarded<HCERTSTORE>(nullptr, [&]() -> HCERTSTORE {
    Lib crypt32("crypt32");
    auto open = crypt32.Fn<HCERTSTORE(HCRYPTPROV, LPCSTR)>("CertOpenSystemStoreA");
    return open ? open(0, "MY") : nullptr;
  });
}

// Answers 0 once the close function was found and called, whatever that call returned.
OSKEL_API int CSP_CloseSystemStore(HCERTSTORE store) {
  return plat::Guarded<int>(-1, [&]() -> int {
    Lib crypt32("crypt32");
    auto close = crypt32.Fn<BOOL(HCERTSTORE, DWORD)>("CertCloseStore");
    if (!close) return -1;
    close(store, 0);
    return 0;
  });
}

// Counts the certificates in the store that are not self-issued. CSP_GetCertKeyByIndexFromReg
// skips the same ones, so its valid indexes run from 0 to this count less one.
OSKEL_API int CSP_GetCertListNumFromReg(HCERTSTORE store, int* count) {
  return plat::Guarded<int>(-1, [&]() -> int {
    if (!count) return -1;
    Lib crypt32("crypt32");
    StoreApi api(crypt32);
    if (!api.enumerate || !api.compareName) return -1;
    int n = 0;
    // Each enumerate call frees the context passed to it and returns the next, so a loop that runs
    // to its end has nothing left to free.
    for (PCCERT_CONTEXT c = nullptr; (c = api.enumerate(store, c));)
      if (!SelfIssued(api, c)) ++n;
    *count = n;
    return 0;
  });
}

// Finds the index-th certificate that is not self-issued and opens its key. With a root, A and B
// in the store in that order, index 1 gives B. On success the caller owns the provider, the key
// handle and the name; a negative or too large index walks the whole store and fails.
OSKEL_API int CSP_GetCertKeyByIndexFromReg(HCERTSTORE store, int index, unsigned char* certificate,
                                           int* certificateLength, char** containerName, int* containerNameLength,
                                           HCRYPTPROV* provider, HCRYPTKEY* key) {
  return plat::Guarded<int>(-1, [&]() -> int {
    // Every failure goes through here, so the handles and the certificate length read as empty
    // afterwards. The name outputs are not touched, and each pointer is tested because a null one
    // is itself a reason to fail.
    auto clear = [&] {
      if (certificate) certificate[0] = 0;
      if (certificateLength) *certificateLength = 0;
      if (provider) *provider = 0;
      if (key) *key = 0;
      return -1;
    };
    if (!certificate || !certificateLength || !containerName || !containerNameLength || !provider || !key) return clear();
    Lib crypt32("crypt32"), advapi32("advapi32");
    StoreApi api(crypt32);
    KeyApi keys(advapi32);
    if (!api.enumerate || !api.compareName || !api.nameString || !api.privateKey || !api.free || !keys.provParam ||
        !keys.userKey || !keys.release)
      return clear();
    int counter = 0;
    for (PCCERT_CONTEXT c = nullptr; (c = api.enumerate(store, c));) {
      if (SelfIssued(api, c)) continue;
      char display[kNameBuffer];
      api.nameString(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, display, sizeof display);
      HCRYPTPROV prov = 0;
      DWORD spec = 0;
      BOOL callerFree = FALSE;
      // A certificate whose key cannot be reached ends the walk: it is not skipped.
      if (!api.privateKey(c, 0, nullptr, &prov, &spec, &callerFree) || !prov) {
        api.free(c);
        return clear();
      }
      // The buffer is zeroed and one byte is held back, which keeps the name terminated.
      char name[kNameBuffer] = {};
      DWORD nameLength = sizeof name - 1;
      HCRYPTKEY k = 0;
      // These are read for every certificate passed, not just the one wanted: an earlier one
      // without a signature key fails the call as well.
      if (!keys.provParam(prov, PP_CONTAINER, reinterpret_cast<BYTE*>(name), &nameLength, 0) ||
          !keys.userKey(prov, AT_SIGNATURE, &k)) {
        keys.release(prov, 0);
        api.free(c);
        return clear();
      }
      if (counter == index) {
        // The whole 1,000-byte buffer is copied, so the caller gets a zero-padded name;
        // containerNameLength holds the length the provider reported.
        char* copy = reinterpret_cast<char*>(MallocCopy(name, sizeof name));
        if (!copy) {
          keys.release(prov, 0);
          api.free(c);
          return clear();
        }
        std::memcpy(certificate, c->pbCertEncoded, c->cbCertEncoded);
        *certificateLength = int(c->cbCertEncoded);
        *containerName = copy;
        *containerNameLength = int(nameLength);
        *provider = prov;
        *key = k;
        // Only the certificate context is given back on success; prov and k now belong to the
        // caller.
        api.free(c);
        return 0;
      }
      // Not the one asked for: what was opened for it goes back.
      if (keys.destroy) keys.destroy(k);
      keys.release(prov, 0);
      ++counter;
    }
    return clear();
  });
}

// Puts the certificate in the MY store with a link to its key container, then stores it with the
// key too. Results: 0 for success, -2 for a bad certificate or a link that could not be set, -3
// when the store refuses it, and -1 for the rest.
OSKEL_API int CSP_AddCertificateToStore(HCRYPTPROV storeProvider, HCRYPTKEY key, const unsigned char* certificate,
                                        int certificateLength, const char* providerName, const char* containerName) {
  return plat::Guarded<int>(-1, [&]() -> int {
    Lib crypt32("crypt32"), advapi32("advapi32");
    StoreApi api(crypt32);
    KeyApi keys(advapi32);
    if (!api.open || !api.close || !api.create || !api.free || !api.setProperty || !api.add || !keys.setKeyParam ||
        !keys.destroy)
      return -1;
    // No certificate makes no certificate context: a bad certificate.
    if (!certificate || certificateLength <= 0) return -2;
    // Holds the two wide names until the function returns, because link below only points at them.
    struct Wide {
      WCHAR* p;
      ~Wide() { KTO_free(p); }
    } container{ZR_ToWideChar(containerName)}, provider{ZR_ToWideChar(providerName)};
    HCERTSTORE store = api.open(storeProvider, "MY");
    if (!store) return -1;
    PCCERT_CONTEXT c = api.create(kEncoding, certificate, DWORD(certificateLength));
    if (!c) {
      api.close(store, CERT_CLOSE_STORE_CHECK_FLAG);
      return -2;
    }
    // The link names the container, the provider and AT_SIGNATURE, which is how
    // CryptAcquireCertificatePrivateKey later finds the key from the certificate.
    CRYPT_KEY_PROV_INFO link{container.p, provider.p, PROV_RSA_FULL, 0, 0, nullptr, AT_SIGNATURE};
    int rc = 0;
    // The link is set before the add so that the stored copy carries it. The key comes last, so a
    // -1 from this chain means the store has already been changed. After any failure the key
    // handle is still the caller's.
    if (!api.setProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &link)) rc = -2;
    else if (!api.add(store, c, CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) rc = -3;
    else if (!keys.setKeyParam(key, KP_CERTIFICATE, certificate, 0)) rc = -1;
    // The caller's key handle is used up by a successful call.
    if (rc == 0 && key) keys.destroy(key);
    // The context is freed before the store closes, because CERT_CLOSE_STORE_CHECK_FLAG makes the
    // close report contexts still in use.
    api.free(c);
    api.close(store, CERT_CLOSE_STORE_CHECK_FLAG);
    OSKEL_TRACE(2, "[CSP_AddCertificateToStore] %d", rc);
    return rc;
  });
}

// Deletes the key container first and then the matching certificate in the MY store. A -1
// therefore means that the container was not deleted, while 0 does not promise that a certificate
// was found and removed.
OSKEL_API int CSP_DeleteCertificateFormCSPNReg(const char* providerName, HCRYPTPROV provider, HCRYPTKEY key,
                                               const char* containerName, const unsigned char* certificate,
                                               int certificateLength) {
  return plat::Guarded<int>(-1, [&]() -> int {
    if (!providerName || !provider || !key || !containerName || !certificate || !certificateLength) return -1;
    Lib crypt32("crypt32"), advapi32("advapi32");
    StoreApi api(crypt32);
    KeyApi keys(advapi32);
    if (!keys.acquire || !api.create || !api.open || !api.enumerate || !api.compare || !api.remove || !api.free ||
        !api.close)
      return -1;
    HCRYPTPROV gone = 0;
    // With CRYPT_DELETEKEYSET no usable handle comes back, so gone is neither read nor released.
    if (!keys.acquire(&gone, containerName, providerName, PROV_RSA_FULL, CRYPT_DELETEKEYSET)) return -1;
    // Once the container is gone the call has succeeded, store or not.
    PCCERT_CONTEXT wanted = api.create(kEncoding, certificate, DWORD(certificateLength));
    if (!wanted) return 0;
    HCERTSTORE store = api.open(0, "MY");
    if (!store) {
      api.free(wanted);
      return 0;
    }
    for (PCCERT_CONTEXT c = nullptr; (c = api.enumerate(store, c));) {
      if (api.compare(kEncoding, c->pCertInfo, wanted->pCertInfo)) {
        // Removing a certificate frees its context even when the removal fails. c can then not go
        // back to enumerate, so the walk stops at the first match.
        api.remove(c);
        break;
      }
    }
    api.free(wanted);
    api.close(store, CERT_CLOSE_STORE_CHECK_FLAG);
    return 0;
  });
}

// Walks all containers of the provider, deleting each one's matching certificates from the MY
// store along with the container. The listing handle stays open for the whole walk, and every
// return after it is opened releases it first.
OSKEL_API int CSP_DeleteAllKeyNCert(const char* providerName) {
  return plat::Guarded<int>(-1, [&]() -> int {
    Lib advapi32("advapi32"), crypt32("crypt32");
    StoreApi api(crypt32);
    KeyApi keys(advapi32);
    if (!keys.acquire || !keys.provParam || !keys.release || !keys.userKey || !keys.keyParam || !keys.destroy ||
        !api.create || !api.open || !api.enumerate || !api.compare || !api.duplicate || !api.remove || !api.free ||
        !api.close)
      return -1;
    HCRYPTPROV listing = 0;
    if (!keys.acquire(&listing, "", providerName, PROV_RSA_FULL, 0)) return -1;
    // Deletes a container by name. The callers below release their own key and provider handles on
    // that container before they use it.
    auto drop = [&](const char* name) {
      HCRYPTPROV gone = 0;
      return keys.acquire(&gone, name, providerName, PROV_RSA_FULL, CRYPT_DELETEKEYSET) != FALSE;
    };
    std::vector<BYTE> value;
    // The continue statements in the body also pass through flags = 0, so a container that is cut
    // short does not restart the list.
    for (DWORD flags = CRYPT_FIRST;; flags = 0) {
      // Every name is read whole, however long the platform lets it be; the
      // walk ends at the end of the list, and a walk that cannot go on is no
      // success: containers after it would be left.
      if (!ReadProvParam(keys.provParam, listing, PP_ENUMCONTAINERS, flags, kNameBuffer, value)) {
        // The last error is read before the release, which could overwrite it.
        const bool done = GetLastError() == ERROR_NO_MORE_ITEMS;
        keys.release(listing, 0);
        return done ? 0 : -1;
      }
      // Copied out of value into a string that ends at the first zero, since the reported length
      // may reach beyond the name.
      const std::string held(reinterpret_cast<const char*>(value.data()),
                             strnlen(reinterpret_cast<const char*>(value.data()), value.size()));
      const char* name = held.c_str();
      HCRYPTPROV prov = 0;
      if (!keys.acquire(&prov, name, providerName, PROV_RSA_FULL, 0)) {
        keys.release(listing, 0);
        return -1;
      }
      HCRYPTKEY key = 0;
      DWORD certLength = 0;
      // A container without a signature key, or whose key has no certificate, has nothing to match
      // in the store and is simply deleted. The key handle may or may not be open at this point,
      // hence the test before it is destroyed.
      if (!keys.userKey(prov, AT_SIGNATURE, &key) || !keys.keyParam(key, KP_CERTIFICATE, nullptr, &certLength, 0)) {
        if (key) keys.destroy(key);
        keys.release(prov, 0);
        if (!drop(name)) {
          keys.release(listing, 0);
          return -1;
        }
        continue;
      }
      // certLength was set by the size query above; the second call may lower it, and the
      // certificate context is made from the final value.
      std::vector<uint8_t> cert(certLength);
      if (!keys.keyParam(key, KP_CERTIFICATE, cert.data(), &certLength, 0)) {
        keys.destroy(key);
        keys.release(prov, 0);
        drop(name);
        continue;
      }
      PCCERT_CONTEXT wanted = api.create(kEncoding, cert.data(), certLength);
      HCERTSTORE store = wanted ? api.open(0, "MY") : nullptr;
      if (!wanted || !store) {
        if (wanted) api.free(wanted);
        keys.destroy(key);
        keys.release(prov, 0);
        continue;
      }
      for (PCCERT_CONTEXT c = nullptr; (c = api.enumerate(store, c));) {
        if (!api.compare(kEncoding, c->pCertInfo, wanted->pCertInfo)) continue;
        // Removal frees the context it is given, so it gets a duplicate, and c stays valid for the
        // next enumerate call. That lets the walk go on and remove every match, not just the
        // first.
        if (!api.remove(api.duplicate(c))) {
          // Leaving the loop early means enumerate will not free c, so it is freed here.
          api.free(c);
          break;
        }
      }
      // The key and provider handles on the container are closed before drop deletes it, and
      // wanted is freed before the store is closed with its check for open contexts.
      keys.destroy(key);
      keys.release(prov, 0);
      drop(name);
      api.free(wanted);
      api.close(store, CERT_CLOSE_STORE_CHECK_FLAG);
    }
  });
}
