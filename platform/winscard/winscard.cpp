// "Winscard.dll": the entry points without a suffix come from pcsc-lite itself
// (GetProcAddress finds them among this service's dependencies); the code-page
// ("A") names that Windows adds are answered here. Types are pcsc-lite's:
// its DWORD is unsigned long and its SCARD_IO_REQUEST has unsigned long fields.
#include <winscard.h>

#define API extern "C" __attribute__((visibility("default")))

API LONG SCardListReadersA(SCARDCONTEXT ctx, LPCSTR groups, LPSTR readers, LPDWORD len) {
  return SCardListReaders(ctx, groups, readers, len);
}

API LONG SCardConnectA(SCARDCONTEXT ctx, LPCSTR reader, DWORD share, DWORD protocols, LPSCARDHANDLE card, LPDWORD active) {
  return SCardConnect(ctx, reader, share, protocols, card, active);
}

API LONG SCardStatusA(SCARDHANDLE card, LPSTR names, LPDWORD names_len, LPDWORD state, LPDWORD protocol, LPBYTE atr,
                      LPDWORD atr_len) {
  return SCardStatus(card, names, names_len, state, protocol, atr, atr_len);
}
