// The bank's USB token (ZIVI): through its PKCS#11 module (open, one
// operation, close) and through its MAGER wrapper; serials and resets. The
// front-ends keep a KIUPUSBToken on their stack, zeroed before each call.
#pragma once
#include <NimbraCertMng_QM.h>
#include <p11-kit-1/p11-kit/pkcs11.h>
#include <plat/secure.h>

struct CANameNode;

namespace certmng {

// The token's PIN buffer: 23 bytes and the terminator.
constexpr size_t kPinSize = 24;

// One open token. Handles are the module's native ones.
struct KIUPUSBToken {
  HMODULE hModule;             // the loaded module; 0 when none
  CK_SESSION_HANDLE hSession;  // the open session
  CK_SLOT_ID slotId;           // its slot
  char szPIN[kPinSize];        // the caller's PIN, then the PIN of a successful log-in
};

// ---- the PKCS#11 route ----
int KIUPUSB_OpenToken(KIUPUSBToken* token, int mode, int serialFlag, int* code, char* text);
// Logs out, closes, finalises, frees the module and wipes the token's PIN. 0.
int KIUPUSB_CloseToken(KIUPUSBToken* token);
int KIUPUSB_ReadCertKeys(KIUPUSBToken* token, USBTokenCertList* list, int* code, char* text);
int KIUPUSB_ReadAcceptableCertKeys(KIUPUSBToken* token, int filterMode, CANameNode* issuers, const char* issuerText,
                                   USBTokenCertList* list, int* code, char* text);
int KIUPUSB_PutCertKey(KIUPUSBToken* token, const unsigned char* cert, int certLen, const unsigned char* key,
                       int keyLen, const unsigned char* kmCert, int kmCertLen, const unsigned char* kmKey,
                       int kmKeyLen, int silent, int* code, char* text);
int KIUPUSB_DeleteCertKey(KIUPUSBToken* token, const char* subjectDN, int* code, char* text);
int KIUPUSB_AddToCertList(USBTokenCertList* list, const unsigned char* cert, int certLen, const unsigned char* key,
                          int keyLen, const unsigned char* kmCert, int kmCertLen, const unsigned char* kmKey,
                          int kmKeyLen);
// Code = rv, text = its standard name (CKR_TOKEN_NOT_PRESENT: text 20287). Returns rv.
int KIUPUSB_SetPKCS11Error(unsigned long rv, int unused, int* code, char* text);
int KIUPUSB_ReadSerial(KIUPUSBToken* token, char* serial, int size, int* code, char* text);
int KIUPUSB_ResetPIN(KIUPUSBToken* token, const char* newPin, int* code, char* text);
int KIUPUSB_UnlockToken(const char* newPin);

// ---- the MAGER wrapper route ----
// The PIN of a freshly formatted token: registry value MagerInitialPin of
// HKLM\SOFTWARE\Brenmoor\KIUPUSB, by default the maker's.
plat::SecureString MagerInitialPin();
int KIUPUSB_MagerOpen(KIUPUSBToken* token, int mode, int* code, char* text);
int KIUPUSB_MagerClose(KIUPUSBToken* token);
int KIUPUSB_MagerHasCertKey(int* flag);
int KIUPUSB_MagerReadCertKeys(KIUPUSBToken* token, USBTokenCertList* list, int* code, char* text);
int KIUPUSB_MagerReadAcceptableCertKeys(KIUPUSBToken* token, int filterMode, CANameNode* issuers,
                                        const char* issuerText, USBTokenCertList* list, int* code, char* text);
int KIUPUSB_MagerPutCertKey(KIUPUSBToken* token, const unsigned char* cert, int certLen, const unsigned char* key,
                            int keyLen, const unsigned char* kmCert, int kmCertLen, const unsigned char* kmKey,
                            int kmKeyLen, int silent, int* code, char* text);
int KIUPUSB_MagerDeleteCertKey(KIUPUSBToken* token, const char* subjectDN, int* code, char* text);
int KIUPUSB_MagerReadSerial(KIUPUSBToken* token, char* serial, int size, int* code, char* text);
int KIUPUSB_MagerReset(KIUPUSBToken* token, const char* newPin, int* code, char* text);

}  // namespace certmng
