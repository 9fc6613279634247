/*
 * Locates a certificate folder and builds OpenSSL collections from the files below it. One
 * directory walk serves both loaders and passes ownership of each decoded certificate to a
 * callback; the issuer search runs over the stack that the second loader returns. Nothing is
 * cached, so each call reads the disk again, and entries that cannot be read or decoded are
 * skipped without an error.
 */
#include "cmp/trust.h"

#include <tarvok/io.h>
#include <tarvok/bin.h>

#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <plat/fs.h>
#include <plat/registry.h>
#include <plat/system.h>

#include <functional>

namespace tarvok::cmp {
namespace {

// Calls take for each decodable cert.der of one type folder; take owns it.
void ForEachStoredCert(const std::string& folder, const char* type, const std::function<void(X509*)>& take) {
  std::string dir = folder + "\\" + type;
  WIN32_FIND_DATAA fd{};
  HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return;
  do {
    std::string name = fd.cFileName;
    if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || name == "." || name == "..") continue;
    OwnedBin der;
    if (KTO_File_ReadBin(der.get(), (dir + "\\" + name + "\\cert.der").c_str()) != 0) continue;
    const unsigned char* p = der.view().data();
    if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.view().size()))) take(cert);
  } while (FindNextFileA(h, &fd));
  FindClose(h);
}

}  // namespace

std::string TrustStoreFolder() {
  HKEY key = 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenmoor\\Tarvok", 0, KEY_READ, &key) == ERROR_SUCCESS) {
    char buf[1024] = {};
    // One byte is held back so that buf stays terminated even when the stored string has no null.
    DWORD type = 0, size = sizeof buf - 1;
    LONG rc = RegQueryValueExA(key, "CmpTrustStore", nullptr, &type, reinterpret_cast<LPBYTE>(buf), &size);
    RegCloseKey(key);
    if (rc == ERROR_SUCCESS && type == REG_SZ && buf[0]) return std::string(buf);
  }
  char pf[1024] = {};
  DWORD n = GetEnvironmentVariableA("ProgramFiles", pf, sizeof pf);
  // n is 0 when the variable is absent and the needed size when pf is too small, so both cases
  // take the fixed path.
  std::string base = (n > 0 && n < sizeof pf) ? std::string(pf, n) : std::string("C:\\Program Files");
  return base + "\\Brenmoor\\CertStorage";
}

X509_STORE* LoadTrustStore(const std::string& folder) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  ForEachStoredCert(folder, "root", [&](X509* cert) {
    // The store takes its own reference, so the walk's reference is released here whether or not
    // the add succeeds.
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  });
  return store;
}

STACK_OF(X509)* LoadStoredCaCerts(const std::string& folder) {
  STACK_OF(X509)* certs = sk_X509_new_null();
  if (!certs) return nullptr;
  for (const char* type : {"ca", "root"})
    ForEachStoredCert(folder, type, [&](X509* cert) {
      if (!sk_X509_push(certs, cert)) X509_free(cert);
    });
  return certs;
}

X509* FindStoredIssuer(const std::string& folder, X509* cert) {
  STACK_OF(X509)* certs = LoadStoredCaCerts(folder);
  X509* found = nullptr;
  for (int i = 0; certs && !found && i < sk_X509_num(certs); ++i) {
    X509* ca = sk_X509_value(certs, i);
    EVP_PKEY* key = X509_get0_pubkey(ca);
    // Names alone can match for two CAs, so the signature decides. The extra reference keeps the
    // match alive when the stack is freed below.
    if (X509_check_issued(ca, cert) == X509_V_OK && key && X509_verify(cert, key) == 1 && X509_up_ref(ca)) found = ca;
  }
  sk_X509_pop_free(certs, X509_free);
  return found;
}

}  // namespace tarvok::cmp
