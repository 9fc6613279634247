// Entry points of the vendor keystroke libraries, as this library calls
// them, and the process-wide table of those resolved at the last set-up.
#pragma once
#include <plat/user.h>

#include <cstdint>

#include "seckey.h"

namespace zrsc::vendor {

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

void Set(const char* name, void* entry);
void* Get(const char* name);
void ClearAll();

template <class F>
F Fn(const char* name) {
  return reinterpret_cast<F>(Get(name));
}
// Operation `index` (from 0) of a vendor object.
template <class F>
F Op(void* object, int index) {
  void* const* table = *static_cast<void* const* const*>(object);
  return reinterpret_cast<F>(table[index]);
}

}  // namespace zrsc::vendor
