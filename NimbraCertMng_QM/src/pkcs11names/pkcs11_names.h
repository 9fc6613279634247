// The standard names of PKCS#11 return values; the certificate manager's
// token routes and the utility library's error texts share them.
#pragma once
#include <cstddef>

namespace certmng {

struct Pkcs11Name {
  unsigned long value;
  const char* name;
};
// In value order.
extern const Pkcs11Name kPkcs11Names[];
extern const size_t kPkcs11NameCount;
// The name of rv, or null when the table has none.
const char* Pkcs11NameOf(unsigned long rv);

}  // namespace certmng
