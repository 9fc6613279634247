// Script values as a browser hands them to the plug-in, for the tests.
#pragma once

#include <plat/npapi.h>

#include <cstdint>
#include <cstring>

namespace npvariant {

inline NPVariant Of(NPVariantType t) {
  NPVariant v{};
  v.type = t;
  return v;
}
inline NPVariant Int(int32_t n) {
  NPVariant v = Of(NPVariantType_Int32);
  v.value.intValue = n;
  return v;
}
inline NPVariant Double(double d) {
  NPVariant v = Of(NPVariantType_Double);
  v.value.doubleValue = d;
  return v;
}
// The string is borrowed: it must outlive the value.
inline NPVariant Text(const char* s) {
  NPVariant v = Of(NPVariantType_String);
  v.value.stringValue = NPString{s, uint32_t(std::strlen(s))};
  return v;
}

}  // namespace npvariant
