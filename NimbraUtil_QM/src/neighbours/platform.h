// The platform modules the utility library binds late (it links none of them
// on Windows), typed by the platform's headers; bound in neighbours.cpp.
#pragma once
#include <plat/crypt.h>
#include <plat/common_dialogs.h>
#include <plat/late_call.h>
#include <plat/shell.h>

#include <span>

namespace util::neighbours {

// The common dialogs (comdlg32), held while this lives; each call null when missing.
struct CommonDialogs : plat::CommonDialogs {
  CommonDialogs();
};

// url in a bar-less browser window of the document control (ieframe), which
// stays loaded: the window runs on its own thread inside it. False when the
// control or its export is missing or the window fails.
bool OpenBrowser(const char* url, int left, int top, int width, int height);

// The user's certificate stores of crypt32, loaded through the PKI core while
// this lives; each call null when missing.
class CertStoreCalls {
 public:
  CertStoreCalls();
  ~CertStoreCalls();
  CertStoreCalls(const CertStoreCalls&) = delete;
  CertStoreCalls& operator=(const CertStoreCalls&) = delete;
  decltype(&CertOpenSystemStoreA) open = nullptr;
  decltype(&CertEnumCertificatesInStore) next = nullptr;
  decltype(&CertFreeCertificateContext) free = nullptr;
  decltype(&CertCloseStore) close = nullptr;

 private:
  HMODULE crypt32_ = 0;
};

// Whether advapi32 and crypt32 (loaded through the PKI core for the question)
// export every name of advapi and crypt32.
bool CryptoApiHas(std::span<const char* const> advapi, std::span<const char* const> crypt32);

}  // namespace util::neighbours
