// The small choice dialogs: certificate kind, removable-medium kind, CSP and
// removable drive (the identification number is a password-family dialog).
#pragma once
#include <plat/base.h>

#include <string>
#include <vector>

namespace nimui {

enum : int {
  kCertTypeDialog = 3181,
  kRemovableTypeDialog = 3093,
  kRemovableDrvDialog = 3083,
  kSelectCspDialog = 3127,
};

enum : int {
  kNationalButton = 3229,
  kGovernmentButton = 3230,
  kPublicRadio = 3088,
  kPrivateRadio = 3089,
  kDoNotAskCheck = 3240,
  kDriveCombo = 3078,
  kCspList = 3157,
  kCspStatus = 3165,
};

// The installed PROV_RSA_FULL providers (at most 20, in enumeration order)
// and those of them the allow list accepts.
struct CspProviderTable {
  static constexpr size_t kMax = 20;
  std::vector<std::string> names;
  std::vector<int> marks;
  std::vector<std::string> allowed;
};

// 0 when allowList is null or empty, or names `name` exactly (case counts);
// -1 otherwise, and for a null name.
int IsProviderAllowed(const char* allowList, const char* name);
// 0 with the table filled, -1 when advapi32 or its two calls are missing.
int EnumRsaFullProviders(const char* allowList, CspProviderTable& table);

}  // namespace nimui
