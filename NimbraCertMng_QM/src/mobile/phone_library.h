// The phone libraries, bound by name: the phone-transfer library (kind 9) from
// the system folder and the mobile-relay library (kind 10) from its program
// folder. One library is loaded at a time for both kinds; releasing it forgets
// the entry points of both, so none of a released library can be called.
#pragma once
#include <plat/base.h>

#include <string>

#include "mobile/relay_record.h"

namespace certmng::mobile {

struct TransferEntries {
  int (*Tranx2PC)(HMODULE, HWND, const char*, const char*) = nullptr;
  int (*Tranx2Phone)(HMODULE, HWND, const char*, const char*, int) = nullptr;
  int (*GetCert)(unsigned char*, int) = nullptr;
  int (*GetKey)(unsigned char*, int) = nullptr;
  int (*SetCert)(const unsigned char*, int) = nullptr;
  int (*SetKey)(const unsigned char*, int) = nullptr;
};

struct RelayEntries {
  XcInitExFn* XcInitEx = nullptr;
  XcGetSignatureFn* XcGetSignature = nullptr;
  XcGetSignatureFn* XcGetSignatureChain = nullptr;  // optional
  XcInitExFn* XcInitLoginEx = nullptr;
  XcGetSignatureLoginFn* XcGetSignatureLogin = nullptr;
  XcCloseFn* XcClose = nullptr;
  XcSessionCloseFn* XcSessionClose = nullptr;
};

// The loaded phone library (0 when none) and the entry points of each kind.
HMODULE PhoneModule();
const TransferEntries& Transfer();
const RelayEntries& Relay();

// The library's path for the kind; empty for another kind. For kind 9 without
// a known system folder, the bare name (found through the normal search).
std::string LibraryPath(int kind);

// Releases the loaded library and binds the kind's; false (everything
// forgotten and released) when it does not load or a required entry point is
// missing. Other kinds: true with nothing bound.
bool Bind(int kind);
// Forgets every entry point and releases the loaded library.
void Release();

}  // namespace certmng::mobile
