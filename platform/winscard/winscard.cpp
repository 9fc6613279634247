// "Winscard.dll": the entry points without a suffix come from pcsc-lite itself
// (GetProcAddress finds them among this service's dependencies); the code-page
// ("A") names that Windows adds are answered here, and SCardGetAttrib, which
// on Windows answers the ATR itself where a reader driver leaves it out. Types are pcsc-lite's:
// its DWORD is unsigned long and its SCARD_IO_REQUEST has unsigned long fields.
#include <dlfcn.h>
#include <reader.h>
#include <winscard.h>

#include <cstring>

#include <plat/export.h>

PLAT_API LONG SCardListReadersA(SCARDCONTEXT ctx, LPCSTR groups, LPSTR readers, LPDWORD len) {
  return SCardListReaders(ctx, groups, readers, len);
}

PLAT_API LONG SCardConnectA(SCARDCONTEXT ctx, LPCSTR reader, DWORD share, DWORD protocols, LPSCARDHANDLE card, LPDWORD active) {
  return SCardConnect(ctx, reader, share, protocols, card, active);
}

PLAT_API LONG SCardStatusA(SCARDHANDLE card, LPSTR names, LPDWORD names_len, LPDWORD state, LPDWORD protocol, LPBYTE atr,
                      LPDWORD atr_len) {
  return SCardStatus(card, names, names_len, state, protocol, atr, atr_len);
}

namespace {
using GetAttribFn = LONG (*)(SCARDHANDLE, DWORD, LPBYTE, LPDWORD);

// pcsc-lite's own SCardGetAttrib, found in its library (ours has the same name).
GetAttribFn PcscGetAttrib() {
  static GetAttribFn fn = [] {
    void* lib = dlopen("libpcsclite.so.1", RTLD_LAZY | RTLD_NOLOAD);
    return lib ? reinterpret_cast<GetAttribFn>(dlsym(lib, "SCardGetAttrib")) : nullptr;
  }();
  return fn;
}
}  // namespace

PLAT_API LONG SCardGetAttrib(SCARDHANDLE card, DWORD attr, LPBYTE buf, LPDWORD len) {
  GetAttribFn real = PcscGetAttrib();
  LONG rv = real ? real(card, attr, buf, len) : SCARD_E_NO_SERVICE;
  if (rv == SCARD_S_SUCCESS || attr != SCARD_ATTR_ATR_STRING || !len) return rv;
  // The resource manager knows the ATR even when the driver does not answer the attribute.
  BYTE atr[MAX_ATR_SIZE];
  DWORD atr_len = sizeof atr, state = 0, protocol = 0, names_len = 0;
  LONG st = SCardStatus(card, nullptr, &names_len, &state, &protocol, atr, &atr_len);
  if (st != SCARD_S_SUCCESS) return rv;
  if (!buf) {
    *len = atr_len;
    return SCARD_S_SUCCESS;
  }
  if (*len < atr_len) {
    *len = atr_len;
    return SCARD_E_INSUFFICIENT_BUFFER;
  }
  std::memcpy(buf, atr, atr_len);
  *len = atr_len;
  return SCARD_S_SUCCESS;
}
