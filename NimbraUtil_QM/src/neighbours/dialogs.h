// Late binding of the certificate dialogs library: it links against this
// library, so this one reaches eleven of its exports by name at run time. Each
// forwarder takes the export's arguments, uses a dialogs library already in the
// process (and leaves it loaded), else loads it from the web product's ActiveX
// folder for the one call and frees it again; a missing library or export gives
// the forwarder's fixed result.
#pragma once
#include <NimbraCertMng_QM.h>
#include <plat/base.h>

struct FileSessionInfo;
struct SignedFileEntry;

namespace util {

// "<program files>\Brenmoor\TarvokWeb\ActiveX\<fileName>" loaded with the
// altered search path, or 0.
HMODULE qvUtil_load_library(const char* fileName);

// 1 confirmed (password in buffer), else 0; 0 when the dialogs are missing.
int qvUtil_Get_PWD_Single(WORD language, HWND owner, int kind, const char* message, char* buffer, int size);
// The chosen drive root as a new text (ZRQV_Free), or null.
char* qvUtil_Select_RemovableDrv(WORD language, HWND owner, int count, const char* drives);

// The certificate choice of the file jobs, with the export's argument types:
// texts, buffers and pointers stay whole on a 64-bit ABI. The export takes one
// argument more: no signing text (null) in 29th place, between pidFlag and
// focusPassword. The dialog takes the password limit 9th and the PIN limit
// 10th.
int qvUtil_Select_Cert_SignEx(WORD language, HWND owner, const char* caText, const char* subjectDN,
                              const char* issuerDN, const char* serialList, int matchMode, int wantRandom,
                              int pwdRetryLimit, int pinRetryLimit, void* viewerOption, const char* directoryServer,
                              const char* bannerPath, char* cspName, CertKeyDerData** out, char* storePath,
                              int* certLocation, int purpose, const char* givenPassword, int storageMask, char* cardPin,
                              const char* cardPinCaption, const char* xaddr, KTO_PKCS11_CTX* pkcs11, void* optionBlock,
                              const char* providerList2, const char* providerList1, int pidFlag, int focusPassword,
                              int mobiSignMode, int phoneMenuOrder);
// The court card's choice; the export takes a 28th argument, the text to sign:
// none (null) for the file jobs.
int qvUtil_Select_Cert_SignEx4Court(WORD language, HWND owner, const char* caText, const char* subjectDN,
                                    const char* issuerDN, const char* serialList, int matchMode, int wantRandom,
                                    int pinRetryLimit, int arg10, const char* serverText, const char* bannerPath,
                                    char* scratch, CertKeyDerData** out, char* storePath, int* certLocation,
                                    int purpose, const char* cachedPassword, int arg19, const char* cachedPin,
                                    const char* emptyText, const char* xaddr, KTO_PKCS11_CTX* pkcs11, void* optionBlock,
                                    const char* text25, const char* text26, int courtFlag);
int qvUtil_FileSignVerify(FileSessionInfo* session, SignedFileEntry* entries, int count, int reserved,
                          int* errorCode, char* errorText);
int qvUtil_FileSign_Info(WORD language, HWND owner, const char* storedName, DWORD size, DWORD timeLow,
                         DWORD timeHigh, const char* userMessage, int signerCount, void* signers, void* signingTimes,
                         int addAllowed, int reserved, int mode);

// The per-medium fetches; negative on failure (-1 when the dialogs are missing).
// The hard-disk and drive lists pass through untouched.
int qvUtil_GetCertKeyDerData_HARD(const char* subject, const char* issuer, const char* subjectDN,
                                  const char* password, void* publicList, void* privateList, void* extraList,
                                  CertKeyDerData** out, int* errorCode, char* errorText);
// The export takes the store flag 2 as its fifth argument.
int qvUtil_GetCertKeyDerData_FILE(const char* subject, const char* issuer, const char* subjectDN,
                                  const char* password, void* publicList, void* privateList, void* extraList,
                                  CertKeyDerData** out, int* errorCode, char* errorText);
int qvUtil_GetCertKeyDerData_ICCARD(const char* subject, const char* issuer, const char* subjectDN,
                                    const char* password, SmartCardCertList* list, CertKeyDerData** out,
                                    int* errorCode, char* errorText);
int qvUtil_GetCertKeyDerData_USBToken(const char* subject, const char* issuer, const char* subjectDN,
                                      const char* password, USBTokenCertList* list, CertKeyDerData** out,
                                      int* errorCode, char* errorText);
int qvUtil_GetCertKeyDerData_MPHONE(const char* subject, const char* issuer, const char* subjectDN,
                                    const char* password, MobilePhoneCertList* list, CertKeyDerData** out,
                                    int* errorCode, char* errorText);

}  // namespace util
