// The exported functions: each converts its arguments, calls one internal
// function and maps the outcome; nothing escapes as an exception.
#include <QVSmartCard_QM.h>

#include <cstring>
#include <string>

#include <plat/guard.h>
#include <plat/text.h>

#include "certs.h"
#include "dialogs/pin_dialogs.h"
#include "errors.h"
#include "heap.h"
#include "pcsc.h"
#include "pin.h"
#include "queries.h"
#include "readers.h"

using namespace zrsc;
using plat::Guarded;

namespace {
// Gathers the caller's output pointers for ReadSet. The random pair defaults to null for the
// functions that have no such parameters: the key management reads and the read by DN.
SetOutputs Outputs(unsigned char** cert, int* cert_len, unsigned char** key, int* key_len, unsigned char** random = nullptr,
                   int* random_len = nullptr) {
  return SetOutputs{cert, cert_len, key, key_len, random, random_len};
}
// Only pointers and lengths are stored, with no copy made here, so the caller's buffers must stay
// valid until WriteSet returns. Key management writes leave the random part null with length 0.
SetInputs Inputs(const unsigned char* cert, int cert_len, const unsigned char* key, int key_len,
                 const unsigned char* random = nullptr, int random_len = 0) {
  return SetInputs{cert, cert_len, key, key_len, random, random_len};
}
// The card and context go back through PC/SC first, while the library is still loaded, and only
// then is the library freed. With leave the card is left as it is, otherwise it is powered down.
// The outcome of either step is not passed on; the result is 0.
int Disconnect(bool leave) {
  if (leave) pcsc::Disconnect2();
  else pcsc::Disconnect();
  pcsc::FreeLibrary();
  return 0;
}
}  // namespace

// Does the same as ZRSC_ConnectCardEx. The first argument of Guarded is the result when the body
// throws, which is why it differs from function to function.
ZRSC_API int ZRSC_ConnectCard(void) { return Guarded(ZRSC_ERR_CONNECT_FAIL, [] { return ConnectCardEx(); }); }
ZRSC_API int ZRSC_ConnectCardEx(void) { return Guarded(ZRSC_ERR_CONNECT_FAIL, [] { return ConnectCardEx(); }); }
ZRSC_API int ZRSC_ConnectCard2(void) { return Guarded(ZRSC_ERR_CONNECT_FAIL, [] { return ConnectCard2(); }); }
ZRSC_API int ZRSC_DisconnectCard(void) { return Guarded(0, [] { return Disconnect(false); }); }
ZRSC_API int ZRSC_DisconnectCard2(void) { return Guarded(0, [] { return Disconnect(true); }); }
ZRSC_API int ZRSC_SetCardReader(const char* reader) { return Guarded(0, [&] { return SetCardReader(reader); }); }
ZRSC_API int ZRSC_GetAtrString(unsigned char* atr) { return Guarded(-1, [&] { return GetAtrString(atr); }); }

ZRSC_API int ZRSC_SetPassword(const char* pin) { return Guarded(-1, [&] { return SetPassword(pin); }); }
ZRSC_API int ZRSC_VerifyPin(const char* pin) { return Guarded(-1, [&] { return VerifyPin(pin); }); }
ZRSC_API int ZRSC_VerifyPinWithRC(const char* pin, int* tries_left) {
  return Guarded(-1, [&] { return VerifyPinWithRC(pin, tries_left); });
}
ZRSC_API int ZRSC_GetPassword(char* out) { return Guarded(-1, [&] { return GetPassword2(0, out); }); }
ZRSC_API int ZRSC_GetPassword2(int language, char* out) { return Guarded(-1, [&] { return GetPassword2(language, out); }); }
ZRSC_API int ZRSC_GetPassword3(int language, char* out, const char* prompt, const char* banner_path) {
  return Guarded(-1, [&] { return GetPassword3(language, out, prompt, banner_path); });
}
ZRSC_API int ZRSC_GetPassword4Court(int language, char* out) {
  return Guarded(-1, [&] { return GetPassword4Court(language, out); });
}

ZRSC_API int CheckICCARD(void) { return Guarded(ZRSC_ERR_CARD_READ_ERROR, [] { return CheckIcCard(); }); }
ZRSC_API int ZRSC_Determine_ICCard_Applet(int* certflag) { return Guarded(0, [&] { return DetermineApplet(certflag); }); }
ZRSC_API int ZRSC_CheckSCardIndentifyInfo(void) { return Guarded(-1, [] { return CheckIdentifyInfo(); }); }
ZRSC_API int GetCSPProviderName(char* name) { return Guarded(-1, [&] { return GetCspProviderName(name); }); }
ZRSC_API int ZRSC_ReadSerialFromTarvokHSM(char** serial) { return Guarded(-1, [&] { return ReadSerialFromHsm(serial); }); }

ZRSC_API int ZRSC_GetCertListNumber(int* count) { return Guarded(-1, [&] { return CountSets(Set::NpkiSign, count); }); }
// The index is unnamed because it has no effect: the set is fixed by the function, and each index
// reads the same one. The same holds for the index of the other functions here that take one.
ZRSC_API int ZRSC_GetCertKeyByIndex(int, unsigned char** cert, int* cert_len, unsigned char** key, int* key_len,
                                    unsigned char** random, int* random_len) {
  return Guarded(-1, [&] { return ReadSet(Set::NpkiSign, Outputs(cert, cert_len, key, key_len, random, random_len)); });
}
// The DN does not select anything either; the NPKI signing set is read whatever name is given, and
// its random value is not handed out.
ZRSC_API int ZRSC_GetCertKeyByDN(const char*, unsigned char** cert, int* cert_len, unsigned char** key, int* key_len) {
  return Guarded(-1, [&] { return ReadSet(Set::NpkiSign, Outputs(cert, cert_len, key, key_len)); });
}
ZRSC_API int ZRSC_GetCertKeyByIndexKm(int, unsigned char** cert, int* cert_len, unsigned char** key, int* key_len) {
  return Guarded(-1, [&] { return ReadSet(Set::NpkiKm, Outputs(cert, cert_len, key, key_len)); });
}
ZRSC_API int ZRSC_PutCertKey(int, const unsigned char* cert, int cert_len, const unsigned char* key, int key_len,
                             const unsigned char* random, int random_len) {
  return Guarded(-1, [&] { return WriteSet(Set::NpkiSign, Inputs(cert, cert_len, key, key_len, random, random_len)); });
}
ZRSC_API int ZRSC_PutCertKeyKm(int, const unsigned char* cert, int cert_len, const unsigned char* key, int key_len) {
  return Guarded(-1, [&] { return WriteSet(Set::NpkiKm, Inputs(cert, cert_len, key, key_len)); });
}
ZRSC_API int ZRSC_DeleteCertKeyByIndex(int) { return Guarded(-1, [] { return DeleteSet(Set::NpkiSign); }); }
ZRSC_API int ZRSC_DeleteCertKeyByIndexKm(int) { return Guarded(-1, [] { return DeleteSet(Set::NpkiKm); }); }
// Deletes the NPKI signing set without comparing the DN, just as the call by index does, so a
// caller must know beforehand what the set holds.
ZRSC_API int ZRSC_DeleteCertKeyByDN(const char*) { return Guarded(-1, [] { return DeleteSet(Set::NpkiSign); }); }
ZRSC_API int ZRSC_GetCertDN(int, char* dn) { return Guarded(-1, [&] { return GetCertDN(dn); }); }

ZRSC_API int ZRSC_GetCertListNumber4GPKI(int* count) { return Guarded(-1, [&] { return CountSets(Set::GpkiSign, count); }); }
ZRSC_API int ZRSC_GetCertKeyByIndex4GPKI(int, unsigned char** cert, int* cert_len, unsigned char** key, int* key_len,
                                         unsigned char** random, int* random_len) {
  return Guarded(-1, [&] { return ReadSet(Set::GpkiSign, Outputs(cert, cert_len, key, key_len, random, random_len)); });
}
ZRSC_API int ZRSC_GetCertKeyByIndexKm4GPKI(int, unsigned char** cert, int* cert_len, unsigned char** key, int* key_len) {
  return Guarded(-1, [&] { return ReadSet(Set::GpkiKm, Outputs(cert, cert_len, key, key_len)); });
}
ZRSC_API int ZRSC_PutCertKey4GPKI(int, const unsigned char* cert, int cert_len, const unsigned char* key, int key_len,
                                  const unsigned char* random, int random_len) {
  return Guarded(-1, [&] { return WriteSet(Set::GpkiSign, Inputs(cert, cert_len, key, key_len, random, random_len)); });
}
ZRSC_API int ZRSC_PutCertKeyKm4GPKI(int, const unsigned char* cert, int cert_len, const unsigned char* key, int key_len) {
  return Guarded(-1, [&] { return WriteSet(Set::GpkiKm, Inputs(cert, cert_len, key, key_len)); });
}
ZRSC_API int ZRSC_DeleteCertKeyByIndex4GPKI(int) { return Guarded(-1, [] { return DeleteSet(Set::GpkiSign); }); }
ZRSC_API int ZRSC_DeleteCertKeyByIndexKm4GPKI(int) { return Guarded(-1, [] { return DeleteSet(Set::GpkiKm); }); }

ZRSC_API int ZRSC_GetCertListNumber4Court(int* count) { return Guarded(-1, [&] { return CountSets(Set::Court, count); }); }
ZRSC_API int ZRSC_GetCertKey4CourtByIndex(int, unsigned char** cert, int* cert_len, unsigned char** key, int* key_len,
                                          unsigned char** random, int* random_len) {
  return Guarded(-1, [&] { return ReadSet(Set::Court, Outputs(cert, cert_len, key, key_len, random, random_len)); });
}
ZRSC_API int ZRSC_PutCertKey4Court(int, const unsigned char* cert, int cert_len, const unsigned char* key, int key_len,
                                   const unsigned char* random, int random_len) {
  return Guarded(-1, [&] { return WriteSet(Set::Court, Inputs(cert, cert_len, key, key_len, random, random_len)); });
}
ZRSC_API int ZRSC_DeleteCertKey4CourtByIndex(int) { return Guarded(-1, [] { return DeleteSet(Set::Court); }); }

// Counts the signing sets that certflag asks for: 1 for NPKI, 2 for GPKI, 3 for both. The total
// adds both counts, and a count that was not asked for is not written here, so the caller must set
// it to 0 beforehand. With flag 1, an npki_count of 1 and a gpki_count preset to 0, the total is
// 1.
ZRSC_API int ZRSC_GetCertListNumberWRAP(int* certflag, int* total, int* npki_count, int* gpki_count) {
  return Guarded(-1, [&] {
    if (!certflag || !total || !npki_count || !gpki_count) return -1;
    int flag = *certflag;
    if (flag != 1 && flag != 2 && flag != 3) {
      *total = 0;
      return -1;
    }
    // When access is denied, the total takes the count of this one set before the call ends; other
    // failures leave the total as the caller had it.
    auto count = [&](Set s, int* out) {
      int rc = CountSets(s, out);
      if (rc == ZRSC_ERR_CARD_ACCESS_DENIED) *total = *out;
      return rc;
    };
    if (flag == 1 || flag == 3)
      if (int rc = count(Set::NpkiSign, npki_count)) return rc;
    if (flag == 2 || flag == 3)
      if (int rc = count(Set::GpkiSign, gpki_count)) return rc;
    // Narrows certflag when just one set was found, so that it names a single set for the other
    // WRAP functions. Counts 1 and 0 give 1, 0 and 1 give 2; with 1 and 1 or 0 and 0 it stays 3.
    if (flag == 3) {
      if (*npki_count == 1 && *gpki_count == 0) *certflag = 1;
      else if (*npki_count == 0 && *gpki_count == 1) *certflag = 2;
    }
    *total = *npki_count + *gpki_count;
    return 0;
  });
}

// The wrappers reach the sets directly, not through the exported names, which
// a vendor card library in the same process may also export.
namespace {
// Maps certflag 1 or 2 to a signing set. On false s is left unset, so callers must test the result
// before they read s; the conditional expressions below do that. Flag 3, which means both sets
// when counting, names no single set and is refused.
bool SignSet(int certflag, Set& s) {
  if (certflag != 1 && certflag != 2) return false;
  s = certflag == 1 ? Set::NpkiSign : Set::GpkiSign;
  return true;
}
// Works as SignSet does, for the key management sets.
bool KmSet(int certflag, Set& s) {
  if (certflag != 1 && certflag != 2) return false;
  s = certflag == 1 ? Set::NpkiKm : Set::GpkiKm;
  return true;
}
}  // namespace

// Here the index comes first and certflag second, while the put and delete wrappers take certflag
// first. Both are int, so swapped arguments compile without a word.
ZRSC_API int ZRSC_GetCertKeyByIndexWRAP(int, int certflag, unsigned char** cert, int* cert_len, unsigned char** key,
                                        int* key_len, unsigned char** random, int* random_len) {
  return Guarded(-1, [&] {
    Set s;
    return SignSet(certflag, s) ? ReadSet(s, Outputs(cert, cert_len, key, key_len, random, random_len)) : -1;
  });
}
ZRSC_API int ZRSC_GetCertKeyByIndexKmWRAP(int, int certflag, unsigned char** cert, int* cert_len, unsigned char** key,
                                          int* key_len) {
  return Guarded(-1, [&] {
    // Flag 3 reports 0 without reading the card, and the output pointers are not written, so 0
    // alone does not mean that buffers were handed out.
    if (certflag == 3) return 0;
    Set s;
    return KmSet(certflag, s) ? ReadSet(s, Outputs(cert, cert_len, key, key_len)) : -1;
  });
}
ZRSC_API int ZRSC_HoldsCertKeyKmWRAP(int certflag, int* held) {
  return Guarded(-1, [&] {
    Set s;
    return KmSet(certflag, s) ? HoldsSet(s, held) : -1;
  });
}
ZRSC_API int ZRSC_PutCertKeyWRAP(int certflag, int, const unsigned char* cert, int cert_len, const unsigned char* key,
                                 int key_len, const unsigned char* random, int random_len) {
  return Guarded(-1, [&] {
    Set s;
    return SignSet(certflag, s) ? WriteSet(s, Inputs(cert, cert_len, key, key_len, random, random_len)) : -1;
  });
}
ZRSC_API int ZRSC_PutCertKeyKmWRAP(int certflag, int, const unsigned char* cert, int cert_len, const unsigned char* key,
                                   int key_len) {
  return Guarded(-1, [&] {
    Set s;
    return KmSet(certflag, s) ? WriteSet(s, Inputs(cert, cert_len, key, key_len)) : -1;
  });
}
ZRSC_API int ZRSC_DeleteCertKeyByIndexWRAP(int certflag, int) {
  return Guarded(-1, [&] {
    Set s;
    return SignSet(certflag, s) ? DeleteSet(s) : 0;  // any other certflag leaves the card alone
  });
}
// Differs from the signing delete for a certflag other than 1 or 2: here it is an error, -1, not
// 0.
ZRSC_API int ZRSC_DeleteCertKeyByIndexKmWRAP(int certflag, int) {
  return Guarded(-1, [&] {
    Set s;
    return KmSet(certflag, s) ? DeleteSet(s) : -1;
  });
}
ZRSC_API int ZRSC_CheckCertIssuer(const char* issuer_dn) { return Guarded(0, [&] { return CheckCertIssuer(issuer_dn); }); }

// Hands out a new buffer that the caller releases with ZRSC_Free. The pointer is cleared first, so
// it is null if the text or the buffer cannot be made.
ZRSC_API int ZRSC_GetErrorMsg(int code, char** text) {
  return Guarded(-1, [&] {
    if (!text) return -1;
    *text = nullptr;
    std::string t = ErrorText(code);
    auto* buf = reinterpret_cast<char*>(Allocate(100));
    if (!buf) return -1;  // no buffer: the caller's pointer stays null
    // The limit of 100 is the size asked of Allocate above, and both must change together.
    plat::FillField({buf, 100}, t);
    *text = buf;
    return 0;
  });
}

// Takes only pointers that Allocate gave, or null, which is ignored. Release steps back 16 bytes
// to read the block's size, so a pointer from another heap or into the middle of a buffer would
// make it wipe and free the wrong memory.
ZRSC_API void ZRSC_Free(void* buffer) { plat::GuardedVoid([&] { Release(buffer); }); }
