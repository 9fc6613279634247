// The dialog templates, menus and ids this library carries.
#pragma once
#include <plat/base.h>

namespace nimui {
enum : int {
  kProgressDialog = 3142,   // opened by the utility library's file jobs
  kSelectDialogCloud = 3012,
  kSelectDialog = 3016,
  kHtmlSelectDialogCloud = 3152,  // the HTML signing dialog's two forms
  kHtmlSelectDialog = 3281,
  kPhoneMenu = 3170,
  kSecurityTokenMenu = 4076,
  kStorageTokenMenu = 4077,
};
}  // namespace nimui
