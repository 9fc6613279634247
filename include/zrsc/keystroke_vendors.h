// The vendor keystroke-protection products the IC card library's PIN dialogs
// and the utility library bind: the rows of the vendor table, the registration
// block of row 4 and each product's entry points as both libraries call them.
// The products themselves are outside the package.
#pragma once
#include <plat/user.h>

#include <cstdint>

namespace zrsc {

// The rows of the vendor table; the row number is the option.
enum SecKeyStrokeVendorTable : int {
  QV_SKS_SOFTCAMP_KEYPAD = 0,
  QV_SKS_SOFTCAMP_DRIVER = 1,
  QV_SKS_KINGS_DRIVER = 2,
  QV_SKS_INCA_DRIVER = 3,
  QV_SKS_JRSOFT_DRIVER = 4,
  QV_SKS_AHNLAB_DRIVER = 5,
  QV_SKS_ZRVIRTUAL_DRIVER = 6,
  QV_SKS_AHNLAB_AOS = 7,
  QV_SKS_INCA_V6_DRIVER = 8,
};

// Password callback of row 4: window, UTF-16 text, a value not used.
using SksPasswordCallback = void (*)(HWND, const WCHAR*, void*);

// Registration block of row 4, handed to the vendor by address. Addresses
// are the platform's width, so the block is larger than on 32-bit Windows;
// its first field says how large.
#pragma pack(push, 4)
struct SksRegistration {
  uint32_t size;
  uint32_t reserved[3];
  uint32_t count;
  const HWND* windows;
  SksPasswordCallback callback;
};
#pragma pack(pop)

namespace vendor {

// Row 0: the on-screen keypad.
using SCSKCreateFn = int (*)(HWND dialog, char* text256, const char* title, int, int, int, int, int, int);
// Row 1.
using LoadSCSKFn = int (*)();
using InitEditSCSKFn = int (*)(HWND edit);
using GetEditTextSCSKFn = int (*)(HWND edit, char* out, int size);
using UnloadEditSCSKFn = int (*)(HWND edit);
// Row 2.
using KdfInitializeFn = int (*)(HWND dialog);
using KdfFreeFn = int (*)(HWND dialog);
using KdfAddEditCtrlFn = int (*)(HWND edit, HWND dialog);
using KdfNCActivateFn = int (*)(HWND dialog, BOOL active);
using KdfGetPasswordFn = int (*)(HWND edit, char* out, int size);
// Rows 3 and 8.
using NpkOpenDriverFn = int (*)();
using NpkCloseDriverFn = int (*)(int driver);
using NpkRegCryptMsgFn = int (*)(int driver, HWND edit, UINT message);
using NpkGetWindowTextFn = int (*)(HWND edit, char* out, int size);
using NpkSetSecOptFn = int (*)(int driver, HWND edit, int option);
constexpr UINT kNpkCryptMessage = 2118;
constexpr DWORD kNpkProtectionLapsed = 0xE0010004;
// Row 4.
using RegisterProtectorFn = int (*)(SksRegistration* block);
using GetClientCertPasswordFn = int (*)(SksRegistration* block);
// Rows 5 and 7: an object whose first field is its table of operations;
// each operation takes the object first.
using MkdGetObjectFn = void* (*)();
using Mkd20StartFn = int (*)(void* obj, const char* install_path, int, int, uint32_t* reserved3);
using Mkd25StartFn = int (*)(void* obj, int, int);
using MkdStopFn = int (*)(void* obj);
using MkdProtectFn = int (*)(void* obj, HWND edit);
using MkdReadFn = int (*)(void* obj, HWND edit, char* out, int* size);
// Operation `index` (from 0) of a vendor object.
template <class F>
F Op(void* object, int index) {
  void* const* table = *static_cast<void* const* const*>(object);
  return reinterpret_cast<F>(table[index]);
}

}  // namespace vendor
}  // namespace zrsc
