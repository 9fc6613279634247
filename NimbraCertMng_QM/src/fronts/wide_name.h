// The UTF-16 name a front-end hands to the national layout's UTF-16 forms.
#pragma once
#include <plat/base.h>

#include <string>

namespace certmng::fronts {

// On an NT platform: the caller's UTF-16 name, else the code-page name
// converted; otherwise (or when nothing converts) null, and the code-page
// forms serve.
class WideName {
 public:
  WideName(const char* dn, const WCHAR* wdn);
  const WCHAR* get() const { return p_; }

 private:
  std::u16string owned_;
  const WCHAR* p_ = nullptr;
};

// Whether the UTF-16 forms of the lists are in use.
bool WideLists();

// Decodes the certificate and renders its issuer: false when either fails.
bool CertIssuerRenders(const unsigned char* der, int length);

}  // namespace certmng::fronts
