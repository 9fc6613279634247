/* NimbraUI_QM: the certificate dialogs. Dialog exports take the language id
 * first and the owner window second; every text comes from the language
 * libraries. */
#pragma once
#include <SelectUserCertState.h>
#include <oskel/pkcs11.h>
#include <tarvok/asn1.h>
#include <plat/base.h>

#define UI_API PLAT_API

/* ---- the display tables of issuers and policies ---- */
/* Empty the table and load it from its file (or the page's ".tmp" copy while
 * its flag is set). 0. */
UI_API int InitIssuerConvertTable(void);
UI_API int InitPolicyConvertTable(void);
/* Add or update one entry (key compared case-insensitively; extra may be
 * null). 0, or -1 when the key is new and the table is full. */
UI_API int SetIssuerConversion(const char* key, char* display, const char* extra);
UI_API int SetPolicyConversion(const char* key, char* display, const char* extra);
/* Write the table to the ".tmp" sibling of its file; the issuer writer then
 * sets the issuer flag. 0, or -1. */
UI_API int WriteIssuerTableFile(void);
UI_API int WritePolicyTableFile(void);
/* kind 1 issuer, 2 policy: the flag becomes 1 exactly when text is "TRUE".
 * 0, or -1 for another kind. */
UI_API int SetConvertTableFlag(int kind, const char* text);

/* ---- list columns and the location group's focus rectangle ---- */
/* The eight columns of a certificate list (widths 0 hide a column). The
 * result of the last insert. */
UI_API int SetListViewColumn4(HINSTANCE module, HWND list, int text0, int width0, int text2, int width2, int text3,
                              int width3, int text4, int width4);
UI_API int DrawFocusRectangle(HWND dialog, int controlId);
UI_API int EraseFocusRectangle(HWND dialog, int controlId);

/* ---- password dialogs and the password rule ----
 * Each dialog is modal under owner and shows its texts in the language given
 * first. 1 when the user confirmed (the entry copied into out with its
 * terminator), 0 on Cancel (the caller's buffers untouched). size: the caller's
 * buffer; below 1 gives 0 without a dialog. Not re-entrant. */
UI_API int ZRGUI_Get_PWD(WORD language, HWND owner, int kind, char* out, int size);
UI_API int ZRGUI_Get_PWD4Court(WORD language, HWND owner, int kind, char* out, int size);
/* prompt: shown for kind 2 (its first 1,023 bytes, cut at a character). */
UI_API int ZRGUI_Get_PWD_Single(WORD language, HWND owner, int kind, const char* prompt, char* out, int size);
/* outOld and outNew: 128 bytes each. */
UI_API int ZRGUI_Change_PWD(WORD language, HWND owner, int kind, const char* prompt, char* outOld, char* outNew);
/* out: 256 bytes, the ID at byte 0 and the password at byte 128. */
UI_API int ZRGUI_Get_VSC_ID(WORD language, HWND owner, int flag, char* out);
/* The rule's settings "passwd_level" (2 at start) and "repeat_level" (4),
 * names compared without regard to case; other names change nothing and read
 * as 0. Both return 0. */
UI_API int set_ENVNUM(const char* name, int value);
UI_API int get_ENVNUM(const char* name, int* value);

/* ---- hard-disk and removable-disk certificate fetch ----
 * The entry named by subject name, issuer name and (when not empty) subject DN
 * is found in the dialog's lists and read into a new record in *out (the
 * caller frees it with ZRQV_FreeCertKeyDerData). With a password the keys are
 * opened with it; without, they stay as stored. keyChoice 4 wants the
 * key-management pair. Results: the issuer CA type (0 or more), -1 failure,
 * -2 wrong password (code 128, *out null). Error code and 1,024-byte text as
 * ZRQV_SetErrCodeMsg fills them. */
UI_API int GetCertKeyDerData_HARDEx(const char* subjectName, const char* issuerName, const char* subjectDN,
                                    const char* storeType, int keyChoice, const char* password, HardCertDNList* hcl,
                                    HardCertNickNameList* hcnnl, HardCertDNList* hpcl, HardCertDNList* hocl,
                                    CertKeyDerData** out, int* errorCode, char* errorText);
/* The two the utility library binds by name take the lists untyped, as its
 * forwarders call them: hcl, hcnnl, hpcl; and fcl, fcpl, fpcl. */
UI_API int GetCertKeyDerData_HARD(const char* subjectName, const char* issuerName, const char* subjectDN,
                                  const char* password, void* hcl, void* hcnnl, void* hpcl, CertKeyDerData** out,
                                  int* errorCode, char* errorText);
UI_API int GetCertKeyDerData_FILE(const char* subjectName, const char* issuerName, const char* subjectDN,
                                  const char* password, int keyChoice, void* fcl, void* fcpl, void* fpcl,
                                  CertKeyDerData** out, int* errorCode, char* errorText);
/* The first certificate of the array that passes the entry test, as DER in
 * out (length and a malloc'd pointer; ZRQV_Free). 0, or -1 with code 110. */
UI_API int GetMatchedCertDer(const char* subjectName, const char* issuerName, const char* subjectDN, int count,
                             KTO_Certificate** certs, KTO_BIN* out, int* errorCode, char* errorText);
UI_API int GetMatchedCertDerEx(const char* subjectName, const char* issuerName, const char* subjectDN, int count,
                               KTO_Certificate** certs, KTO_BIN** ders, KTO_BIN* out, int* errorCode,
                               char* errorText);

/* ---- device certificate fetch ----
 * The virtual smart card list, read by the fetch and the list view (packed). */
#pragma pack(push, 1)
typedef struct VSCCertList {
  char szSubjectDN[12][1024];
  char szIssuerDN[12][1024];
  unsigned char certDER[12][4096];
  int32_t nCertLen[12];
  int32_t nCount;
  char szExpireDate[12][128];
  char szPolicy[12][1024];
  char szIdentifier[12][21];
  char szCardText1[128];
  char szCardText2[128];
} VSCCertList;
#pragma pack(pop)
#ifdef __cplusplus
static_assert(sizeof(VSCCertList) == 88112, "VSCCertList");
#endif

/* The chosen entry of a device list as a new record in *out (the caller
 * frees it with ZRQV_FreeCertKeyDerData). Results: the issuer CA type (0 or
 * more); -1 no entry (code 110) or a key that cannot be wrapped (116); -2 the
 * password does not open the signing key (128, *out null). The CSP fetch
 * gives back the handles of entries whose names fail; the chosen entry's
 * handles are in the record and stay in the list. */
UI_API int GetCertKeyDerData_ICCARD(const char* subjectName, const char* issuerName, const char* subjectDN,
                                    const char* password, SmartCardCertList* list, CertKeyDerData** out,
                                    int* errorCode, char* errorText);
UI_API int GetCertKeyDerData_CSP(const char* subjectName, const char* issuerName, const char* subjectDN,
                                 CSPDNList* list, CertKeyDerData** out, int* errorCode, char* errorText);
UI_API int GetCertKeyDerData_VSC(const char* subjectName, const char* issuerName, const char* subjectDN,
                                 VSCCertList* list, CertKeyDerData** out, const char* password, int* errorCode,
                                 char* errorText);
UI_API int GetCertKeyDerData_USBToken(const char* subjectName, const char* issuerName, const char* subjectDN,
                                      const char* password, USBTokenCertList* list, CertKeyDerData** out,
                                      int* errorCode, char* errorText);
UI_API int GetCertKeyDerData_PKCS11(const char* subjectName, const char* issuerName, const char* subjectDN,
                                    const char* password, PKCS11CertList* list, CertKeyDerData** out,
                                    int* errorCode, char* errorText);
UI_API int GetCertKeyDerData_MobilePhone(const char* subjectName, const char* issuerName, const char* subjectDN,
                                         const char* password, MobilePhoneCertList* list, CertKeyDerData** out,
                                         int* errorCode, char* errorText);

/* ---- certificate fetch for viewing (devices) ----
 * The certificate of the chosen entry as DER in out (length and a malloc'd
 * pointer the caller releases with ZRQV_Free). The issuer CA type, or -1 with
 * code 110. No key is opened and no device is touched. */
UI_API int GetCertUStringData_ICCARD(const char* subjectName, const char* issuerName, const char* subjectDN,
                                     SmartCardCertList* list, KTO_BIN* out, int* errorCode, char* errorText);
UI_API int GetCertUStringData_CSP(const char* subjectName, const char* issuerName, const char* subjectDN,
                                  CSPDNList* list, KTO_BIN* out, int* errorCode, char* errorText);
UI_API int GetCertUStringData_VSC(const char* subjectName, const char* issuerName, const char* subjectDN,
                                  VSCCertList* list, KTO_BIN* out, int* errorCode, char* errorText);
UI_API int GetCertUStringData_USBToken(const char* subjectName, const char* issuerName, const char* subjectDN,
                                       USBTokenCertList* list, KTO_BIN* out, int* errorCode, char* errorText);
UI_API int GetCertUStringData_PKCS11(const char* subjectName, const char* issuerName, const char* subjectDN,
                                     PKCS11CertList* list, KTO_BIN* out, int* errorCode, char* errorText);
UI_API int GetCertUStringData_MobilePhone(const char* subjectName, const char* issuerName, const char* subjectDN,
                                          MobilePhoneCertList* list, KTO_BIN* out, int* errorCode, char* errorText);
/* The hard-disk and removable-disk members: the issuer CA type for an hcl or
 * drive-list entry, 0 for the others, -1 on failure. An encrypted key-database
 * or key-pair certificate prompts once for its password (Cancel: -1 with an
 * empty error text; wrong: 128). The other vendor's store is not searched. */
UI_API int GetCertUStringData_HARDEx(const char* subjectName, const char* issuerName, const char* subjectDN,
                                     const char* storeType, HardCertDNList* hcl, HardCertNickNameList* hcnnl,
                                     HardCertDNList* hpcl, KTO_BIN* out, int* errorCode, char* errorText);
UI_API int GetCertUStringData_HARD(const char* subjectName, const char* issuerName, const char* subjectDN,
                                   HardCertDNList* hcl, HardCertNickNameList* hcnnl, HardCertDNList* hpcl,
                                   KTO_BIN* out, int* errorCode, char* errorText);
UI_API int GetCertUStringData_FILE(const char* subjectName, const char* issuerName, const char* subjectDN,
                                   FileCertList* fcl, FileCertPEMList* fcpl, FileCertList* fpcl, KTO_BIN* out,
                                   int* errorCode, char* errorText);

/* ---- certificate viewer ----
 * Validates a decoded certificate as the viewer does; text: 1,024 bytes for
 * the message. 0 valid, 1 warning, 2 error, -1 when its names cannot be read
 * (text empty). Only whether address is null matters. */
UI_API int VerifyViewedCertificate(const char* storageRoot, const char* npkiRoot, const KTO_Certificate* cert,
                                   const char* address, int ignored, char* text);
/* The bank named in conf\BankCode.tbl by the (up to) four characters after
 * the last ")" of the subject's cn (else ou): 0 (empty when the table has no
 * entry), or -1 when the name has no ")". */
UI_API int GetBankName(const char* subjectDN, char* out, int size);
/* A modeless one-line wait window showing message (read once); the caller
 * destroys it. Null when it cannot be created. */
UI_API HWND ZRGUI_Show_Info(WORD language, HWND parent, const char* message);
/* The issuer's policy notice (modal): the user notice and a button that opens
 * the CPS address (http or https only). Only OK closes it. */
UI_API int ShowIssuerInfo(WORD language, HWND parent, const char* userNotice, const char* cpsAddress);
/* The authority-key-identifier row of the viewer: the key identifier, then
 * "\r\n[IssuerDN] " and "\r\n[Serial] " lines when the extension holds them.
 * The buffer is left unchanged when the certificate cannot be read. */
UI_API void BuildAuthorityKeyText(const KTO_BIN* cert, char* out, int size);
/* The certificate viewer (modal sheet: general and details). 0 after it
 * closes (OK or Cancel), -1 when the certificate cannot be read. Only whether
 * address is null matters. */
UI_API int ZRGUI_Show_Certificate(WORD language, HWND parent, const KTO_BIN* cert, const char* address, int ignored);

/* ---- signing certificate selection ----
 * The user chooses a certificate on a medium and proves the key; *out gets
 * the record (ZRQV_FreeCertKeyDerData). 0 chosen or cached, -1 cancelled,
 * -2 wrong passwords (or a cached token's log-in failed), -3 card PIN refused,
 * -6 wrong token PINs, -7 no dialog (also a CA text over 65,535 or a path
 * over 1,023 characters, refused uncut), -8 no medium. optionBlock: the word
 * at byte 4,108 is the option word, at 4,112 the cache location mask. */
UI_API int ZRGUI_Select_Cert_SignEx(WORD language, HWND owner, const char* caList, const char* subject,
                                    const char* issuer, const char* certSerial, int listMode, int needRandom,
                                    int limitPassword, int limitPin, void* viewerOption, const char* dsIp,
                                    const char* bannerPath, char* cspName, CertKeyDerData** out, char* filePath,
                                    int* location, int dialogKind, const char* givenPassword, int locationOptions,
                                    char* icCard1, const char* icCard2, const char* xaddr, KTO_PKCS11_CTX* pkcs11Ctx,
                                    void* optionBlock, const char* providerList2, const char* providerList1,
                                    int pidFlag, const char* mobiSignData, int focusPassword, int mobiSignMode,
                                    int phoneMenuOrder);
/* The older form: PIN limit 3, no cache, no PKCS#11 context. */
UI_API int ZRGUI_Select_Cert_Sign(WORD language, HWND owner, const char* caList, const char* subject,
                                  const char* issuer, const char* certSerial, int listMode, int needRandom,
                                  int limitPassword, void* viewerOption, const char* dsIp, const char* bannerPath,
                                  void* unused13, void* unused14, char* cspName, CertKeyDerData** out, char* filePath,
                                  int* location, int dialogKind, const char* givenPassword, int locationOptions,
                                  char* icCard1, const char* icCard2, const char* mobiSignData, int focusPassword);
/* The signing dialog with the HTML text html (argument 28; caList and html
 * must not be null: -7) shown above the list in a document view that runs no
 * script. The other arguments as ZRGUI_Select_Cert_SignEx (its 28th to 32nd
 * are the 29th to 33rd here). Also -4: the shown body changed while the
 * dialog was open, or could no longer be read (nothing returned or cached);
 * -5: the view could not be made (no display), or html is longer than
 * 1,048,576 bytes. An empty html runs the plain dialog on the HTML template. */
UI_API int ZRGUI_Select_Cert_SignExHTML(WORD language, HWND owner, const char* caList, const char* subject,
                                        const char* issuer, const char* certSerial, int listMode, int needRandom,
                                        int limitPassword, int limitPin, void* viewerOption, const char* dsIp,
                                        const char* bannerPath, char* cspName, CertKeyDerData** out, char* filePath,
                                        int* location, int dialogKind, const char* givenPassword,
                                        int locationOptions, char* icCard1, const char* icCard2, const char* xaddr,
                                        KTO_PKCS11_CTX* pkcs11Ctx, void* optionBlock, const char* providerList2,
                                        const char* providerList1, const char* html, int pidFlag,
                                        const char* mobiSignData, int focusPassword, int mobiSignMode,
                                        int phoneMenuOrder);

/* ---- court IC cards ----
 * The card's first court certificate decides: a corporate card (any of the
 * four corporation attributes set) opens dialog 5036 at once, a personal card
 * is opened with its PIN first (pinMode 2: no prompt) and opens 5034; the
 * password read from the card comes back in *out. The card's initial PIN
 * (the CourtInitialPin setting) is refused. Results: 0; -1 cancelled; -2
 * wrong passwords up to limitPassword; -3 PIN refused; -4 no card, no court
 * certificate, no memory or no dialog; -5 the initial PIN is still set.
 * optionBlock as ZRGUI_Select_Cert_SignEx's. The last argument is not read
 * (the web security API passes the text it signs there). */
UI_API int ZRGUI_Select_Cert_SignEx4Court(WORD language, HWND owner, const char* caList, const char* subject,
                                          const char* issuer, const char* certSerial, int listMode, int needRandom,
                                          int limitPassword, int arg10, const char* dsIp, const char* bannerPath,
                                          char* cspName, CertKeyDerData** out, char* filePath, int* location,
                                          int dialogKind, const char* cachedPassword, int arg19, const char* cachedPin,
                                          const char* pinPrompt, const char* xaddr, KTO_PKCS11_CTX* pkcs11Ctx,
                                          void* optionBlock, const char* text25, const char* text26, int pinMode,
                                          const char* unusedText);
/* No dialog, corporate cards only, with password: 0; -2 no or wrong
 * password; -4 card unreadable; -5 any other read failure; -6 a personal card. */
UI_API int ZRGUI_Select_Cert_SignExAuto4Court(WORD language, HWND owner, const char* caList, const char* subject,
                                              const char* issuer, const char* certSerial, int listMode,
                                              int needRandom, int limitPassword, int arg10, const char* dsIp,
                                              const char* bannerPath, char* cspName, CertKeyDerData** out,
                                              char* filePath, int* location, int dialogKind, const char* password,
                                              int arg19, const char* cachedPin, const char* pinPrompt,
                                              const char* xaddr, KTO_PKCS11_CTX* pkcs11Ctx, void* optionBlock,
                                              const char* text25, const char* text26, int unused27,
                                              const char* unusedText);
/* Renewal: caType 203 needs a corporate card, 204 a personal one (else -6
 * without a dialog); the password change is disabled. 0, -1, -2, -4, -6. */
UI_API int ZRGUI_Select_Cert_RenewEx4Court(WORD language, HWND owner, const char* caList, int limitPassword, int arg5,
                                           const char* dsIp, const char* bannerPath, CertKeyDerData** out,
                                           int* location, int caType, int arg11, int arg12, int unused13, int arg14,
                                           KTO_PKCS11_CTX* pkcs11Ctx, const char* text16, const char* text17);

/* ---- log-on certificate selection ----
 * The session's cache ("address:pid") is emptied when the dialog opens and,
 * with opOption 0x60 and a location the cache mask allows, filled with the
 * choice. An acceptable-CA list naming a court CA goes to the court card
 * dialogs without this one. caList (issuer text) must not be null. Results: 0
 * chosen; -1 cancelled; -2; -3 wrong passwords; -4 court card unreadable (or
 * no memory, or no court dialog); -5 wrong token PINs; -7 no dialog; -8 no
 * medium. An end code the dialog does not give is -1, never 0. */
UI_API int ZRGUI_Select_Cert_LogOnEx(WORD language, HWND owner, CANameNode* caDNList, int limitPassword,
                                     int limitPin, void* viewerOption, const char* dsIp, const char* bannerPath,
                                     char* cspName, CertKeyDerData** out, char* filePath, int* location,
                                     int cacheLocationMask, unsigned opOption, unsigned locationOptions,
                                     const char* cachedPin, const char* pinCaption, const char* xaddr,
                                     const char* caList, KTO_PKCS11_CTX* pkcs11Ctx, int arg21,
                                     const char* providerList2, const char* providerList1, int arg24,
                                     int phoneMenuOrder);
/* The older form: 3 token PIN tries, no address, an empty issuer text. */
UI_API int ZRGUI_Select_Cert_LogOn(WORD language, HWND owner, CANameNode* caDNList, int limitPassword,
                                   void* viewerOption, const char* dsIp, const char* bannerPath, char* cspName,
                                   CertKeyDerData** out, char* filePath, int* location, int cacheLocationMask,
                                   unsigned opOption, unsigned locationOptions, const char* cachedPin,
                                   const char* pinCaption);

/* ---- renewal and revocation certificate selection ----
 * The user chooses the certificate to renew or revoke and proves its key;
 * *out gets the record (ZRQV_FreeCertKeyDerData) and *location the medium in
 * force at the end, whatever the outcome. pinOut gets an IC card's PIN (at
 * most 9 characters and the terminator), cspName (256 bytes) the provider
 * chosen, driveOut (10 bytes) the removable drive when the dialog ends on it.
 * 0 chosen (only with a record in *out), -1 cancelled, no dialog, or a CA
 * text that is null or over 65,535 characters, -2 wrong passwords, -8 no
 * medium; used-up USB-token PIN tries give -7 (renew) or -3 (revoke).
 * listMode: 0 all, 1 the certificate of subject and issuer, 2 the serials of
 * certSerial (comma-separated, the first 20 within 1,023 characters). */
UI_API int ZRGUI_Select_Cert_RenewEx(WORD language, HWND owner, const char* caList, const char* subject,
                                     const char* issuer, const char* certSerial, int listMode, int limitPassword,
                                     int limitPin, void* viewerPointer, int viewerInt, const char* bannerPath,
                                     CertKeyDerData** out, int* location, int caType, char* pinOut, char* cspName,
                                     char* driveOut, int locationOptions, KTO_PKCS11_CTX* pkcs11Ctx,
                                     const char* providerList, const char* cspPreset, int phoneMenuOrder);
/* The older forms: no session certificate, list mode 0, PIN limit 3, every medium. */
UI_API int ZRGUI_Select_Cert_Renew(WORD language, HWND owner, const char* caList, int limitPassword,
                                   void* viewerPointer, int viewerInt, const char* bannerPath, CertKeyDerData** out,
                                   int* location, int caType, char* pinOut, char* cspName, char* driveOut);
UI_API int ZRGUI_Select_Cert_RevokeEx(WORD language, HWND owner, const char* caList, const char* subject,
                                      const char* issuer, const char* certSerial, int listMode, int limitPassword,
                                      int limitPin, void* viewerPointer, int viewerInt, const char* bannerPath,
                                      CertKeyDerData** out, int* location, int caType, char* pinOut, char* cspName,
                                      char* driveOut, int locationOptions, KTO_PKCS11_CTX* pkcs11Ctx,
                                      const char* providerList2, const char* providerList1);
UI_API int ZRGUI_Select_Cert_Revoke(WORD language, HWND owner, const char* caList, int limitPassword,
                                    void* viewerPointer, int viewerInt, const char* bannerPath, CertKeyDerData** out,
                                    int* location, int caType, char* pinOut, char* cspName, char* driveOut);

/* ---- identification and recovery ----
 * Identification: the chosen certificate's key is proved with the password and
 * its owner by the VID check of the identity number (idNumber, 1,024 bytes in
 * and out; empty: asked; skipIdNumber: no check). On OK only: *out the record,
 * *r4vidOut a new copy of the key's random value (ZRQV_Free), the number, the
 * location and the path. 0 chosen, -1 cancelled, -2 wrong passwords, -4 token
 * PINs, -7 no dialog (also a null CA text or texts over their fields), -8 no
 * medium. passwordOut (at least 128 bytes) receives the typed password. */
UI_API int ZRGUI_Select_Cert_IdentifyEx(WORD language, HWND owner, const char* caList, char* passwordOut,
                                        char* idNumber, const char* subject, const char* issuer, int listMode,
                                        int limitPassword, int limitPin, int skipIdNumber, void* viewerOption,
                                        const char* dsIp, const char* bannerPath, char* cspName, CertKeyDerData** out,
                                        void** r4vidOut, int* r4vidLength, char* filePath, int* location,
                                        int requestCode, int locationOptions, const char* xaddr,
                                        KTO_PKCS11_CTX* pkcs11Ctx, const char* providerList2,
                                        const char* providerList1, int phoneMenuOrder);
/* The older form: 3 PIN tries, every medium, no server or PKCS#11 context. */
UI_API int ZRGUI_Select_Cert_Identify(WORD language, HWND owner, const char* caList, char* passwordOut,
                                      char* idNumber, const char* subject, const char* issuer, int listMode,
                                      int limitPassword, int skipIdNumber, void* viewerOption, const char* dsIp,
                                      const char* bannerPath, char* cspName, CertKeyDerData** out, void** r4vidOut,
                                      int* r4vidLength, char* filePath, int* location, int requestCode);
/* One recovered certificate: the caller's list of certificate and key. */
typedef struct RecoveredCertNode {
  KTO_BIN* cert;
  KTO_BIN* key;
  struct RecoveredCertNode* next;
} RecoveredCertNode;
/* Recovery: the user picks a recovered certificate and its target (*target: 0
 * hard disk, 1 removable disk, 2 IC card; written back on every end). On OK:
 * copies of certificate and key in certOut and keyOut, the password (127
 * characters), the drive (9) and the card PIN (9), each terminated. 0 chosen,
 * -1 cancelled, -7 no dialog, -8 no target offered, -9 the chosen pair could
 * not be copied (nothing handed out, the password and PIN wiped). */
UI_API int ZRGUI_Select_Cert_Recover(WORD language, HWND owner, int unused, int* target, unsigned int offer,
                                     const char* xaddr, RecoveredCertNode* list, KTO_BIN* certOut, KTO_BIN* keyOut,
                                     char* passwordOut, char* driveOut, char* pinOut);

/* ---- small choice dialogs ---- */
/* *kind (when not null): 1 national PKI, 2 government PKI, 0 when the dialog
 * could not be shown. 0. */
UI_API int ZRGUI_Select_CertType(WORD language, HWND owner, int* kind);
/* Both in and out: kind 0 public, 1 private; doNotAsk -1 (check box
 * disabled), 0 or 1. A null kind reads as 0, a null doNotAsk as -1; OK writes
 * back what is not null. 0. */
UI_API int ZRGUI_RemovableType(WORD language, HWND owner, int* kind, int* doNotAsk);
/* 1 when a non-empty number was entered (copied into out, at most size - 1
 * characters), else 0. */
UI_API int ZRGUI_Get_IDNum(WORD language, HWND owner, char* out, int size);
/* provider (256 bytes) receives the chosen PROV_RSA_FULL provider; allowList
 * (comma-separated, exact case; null or empty allows every provider); mode 0
 * takes the configured default first, 2 only that and never shows the
 * dialog. 0, or -1 when the providers cannot be listed. */
UI_API int ZRGUI_SelectCSP(HWND owner, char* provider, int mode, const char* allowList);
/* The chosen drive of the count comma-separated drive texts, as a new
 * 12-byte text the caller frees (ZRQV_Free); null when count is 0, drives is
 * null or nothing was chosen. */
UI_API char* ZRGUI_Select_RemovableDrv(WORD language, HWND owner, int count, char* drives);

/* ---- PKCS#11 provider choice and the web popup ---- */
/* The rows of the provider list, in list order: Info, then the hidden
 * columns Name, section, SignatureToken and Programs. */
UI_API void SetListViewPKCS11Providers(HWND list, KTO_PKCS11_PROVIDER* providers);
/* 0 with the chosen provider copied into out; -1 when cancelled, when the
 * dialog cannot be shown, or for a null list or out. Current language. */
UI_API int ZRGUI_SelectPKCS11Prov(HWND parent, KTO_PKCS11_PROVIDER* providers, KTO_PKCS11_PROVIDER_INFO* out);
/* Opens "URL|field|WIDTH=n,HEIGHT=n,LEFT=n,TOP=n" in a bar-less browser
 * window on the work area: 0, or -1 for an empty URL or field, an address
 * other than http or https, or a window that does not open. */
UI_API int CreateWebPopup(const char* text);

/* ---- certificate list views ----
 * Rows of the report list (eight text columns, hidden ones width 0; no item
 * data): 0 kind, 1 expiry state text, 2 user, 3 valid-to, 4 issuer display
 * name, 5 issuer common name, 6 subject DN, 7 store type. Each wrapper lists
 * the record from row start on, expired certificates included (image 1).
 * Always 0; a null record or a count of 0 adds nothing. */
UI_API int SetListViewPubItems_HARD(HWND list, HardCertDNList* hcl, int start);
UI_API int SetListViewPriItems_HARD(HWND list, HardCertNickNameList* hcnnl, HardCertDNList* hpcl, int start);
UI_API int SetListViewPubItmes_FILE(HWND list, FileCertList* fcl, int start);
UI_API int SetListViewPriItem_FILE(HWND list, FileCertPEMList* fcpl, FileCertList* fpcl, int start);
UI_API int SetListViewICCardItems(HWND list, SmartCardCertList* sccl, int start);
UI_API int SetListViewCSPItems(HWND list, CSPDNList* cspl, int start);
UI_API int SetListViewVSCItems(HWND list, VirtualSmartCardList* vscl, int start);
UI_API int SetListViewUSBTokenItems(HWND list, USBTokenCertList* usbl, int start);
UI_API int SetListViewPKCS11Items(HWND list, PKCS11CertList* p11l, int start);
UI_API int SetListViewMobilePhoneItems(HWND list, MobilePhoneCertList* mpl, int start);
/* The expiry state of a valid-to text ("YYYY-MM-DD..."): 0 valid, 1 expired,
 * 2 ending within 30 days; an unreadable date reads as 0. The first two
 * arguments are ignored. With out and size > 0 the state's text (10253,
 * 10254 or 10255) is put there, cut to size. */
UI_API int IsCertExpired(const char* ignored1, const char* ignored2, const char* validTo, char* out, int size);

/* ---- location menus ---- */
/* The message for a medium that cannot be used (CertLocation); for the
 * PKCS#11, phone and cloud locations it offers the install page (web
 * addresses only). */
UI_API void DisplayNotAvaliableMsg(HWND owner, int location, const char* address);

/* ---- storage location ---- */
/* Asks where a certificate is to be stored. mode 1: no removable disk, no USB
 * token, the IC card only through the registry's card driver. location: the
 * preferred CertLocation in, the chosen one out. mask > 0 offers only the
 * media whose bits (0x10 << location) are set. providers: the CSP list for an
 * IC card served through its CSP. 0 chosen (also without a dialog when
 * nothing but the hard disk is left), -1 cancelled, -2 nothing to offer. */
UI_API int ZRGUI_LocationEx2(WORD language, HWND parent, int mode, int* location, int mask, const char* unused,
                             const char* providers, int hardDiskExcluded);
/* ZRGUI_LocationEx2 with the hard disk offered. */
UI_API int ZRGUI_LocationEx(WORD language, HWND parent, int mode, int* location, int mask, const char* unused,
                            const char* providers);
/* ZRGUI_LocationEx with no mask and no provider lists. */
UI_API int ZRGUI_Location(WORD language, HWND parent, int mode, int* location);

/* ---- certificate export wizard ---- */
/* Writes the record's certificates and keys (decrypted with keyPassword) into
 * a PKCS #12 file the user names, under a new password the user chooses.
 * Always 0; the wizard tells the outcome. */
UI_API int ZRGUI_Cert_Export(HWND parent, CertKeyDerData* certificate, const char* keyPassword);

/* ---- certificate import wizard ---- */
/* Brings a certificate with its key from a PKCS #12 file, a key-pair file or
 * DER files into the medium location names (the caller's lists of that medium
 * may be null). 0 imported, -1 failed, -2 cancelled. */
UI_API int ZRGUI_Cert_Import(HWND parent, HardCertDNList* hardList, FileCertList* publicList,
                             FileCertList* privateList, FileCertPEMList* pairList, int location);
/* The PKCS#11 session an import to location 8 uses (copied whole); the import
 * closes and zeroes the copy. Always 0. */
UI_API int ZRGUI_SetP11Ctx(const KTO_PKCS11_CTX* context);

/* ---- signing information ---- */
/* What is about to be signed: 1 OK, 0 Cancel, else the dialog call's result
 * (-1). A null or empty message shows the default text; null content is
 * empty. */
UI_API int ZRGUI_Sign_Info(WORD language, HWND parent, const char* message, const char* content);
/* As ZRGUI_Sign_Info with the earlier signers listed (their view button opens
 * the viewer with viewerAddress and viewerOption). */
UI_API int ZRGUI_SignAdd_Info(WORD language, HWND parent, const char* message, int count, KTO_Certificate** certs,
                              const char* content, const char* viewerAddress, int viewerOption);
/* A signed file's details: modified time as a 64-bit time value in two
 * halves, the signers' DER and a pointer to each one's signing time. options
 * 0x1 disables saving the original, 0x2 adding a signature. 0 closed, 1 add
 * a signature, 2 save the original, -1 when the dialog cannot be shown. */
UI_API int ZRGUI_FileSign_Info(WORD language, HWND parent, const char* fileName, DWORD fileSize, DWORD timeLow,
                               DWORD timeHigh, const char* message, int count, KTO_BIN** ders,
                               const int64_t* const* signingTimes, const char* viewerAddress, int viewerOption,
                               int options);

/* ---- file sign and verify ---- */
/* The caller's files (the utility library's entries) with their signers:
 * open, sign (signOption 0x80: the selected file only), save a signed file's
 * original, view a signer; verifyOption 0x10 disables saving, 0x20 signing.
 * 0 closed or signed, -1 with errorCode and the 1,024-byte errorText. */
struct FileSessionInfo;
struct SignedFileEntry;
UI_API int ZRGUI_FileSignVerify(struct FileSessionInfo* session, struct SignedFileEntry* entries, int count,
                                int ignored, int* errorCode, char* errorText);

/* ---- IC card import and certificate install ---- */
/* entries: count texts in 4,096-byte slots (the first 20 are shown). chosen
 * (4,096 bytes) receives the selected one. 1 import, 2 delete, 0 cancelled,
 * -1 when the dialog cannot be shown. importDisabled 1 disables import. */
UI_API int ZRGUI_Import_Cert(WORD language, HWND owner, int importDisabled, const char* entries, int count,
                             char* chosen);
/* Announces a certificate about to be installed (kind 1 CA: name is its
 * common name; kinds 2-5: "subject - issuer"). 1 when Install ended it, else 0. */
UI_API int ZRGUI_Install_Cert(WORD language, HWND owner, int kind, const char* name, const KTO_BIN* cert,
                              int viewerOption, int viewerReserved);

/* ---- root CA check ---- */
/* Shows the fingerprint (SHA-256) of the root certificate for the user to
 * confirm: types 1 and 2 take certificate as the root, others look up the
 * root its issuer chains to in the NPKI store; types 0 and 2 ask yes or no,
 * others have the published value typed. 0 confirmed, 1 refused, 2 cancelled,
 * -1 other, or the failing code (with errorCode and the 1,024-byte text). */
UI_API int ZRGUI_Verify_RootCA(WORD language, HWND owner, const unsigned char* certificate, int length, int type,
                               int* errorCode, char* errorText);
/* Renews the national and government root certificates: removes the five
 * outdated root files, fetches the current roots from the directories named
 * by the REG_SZ settings NpkiLdapUrl and GpkiLdapUrl of
 * HKLM\SOFTWARE\Brenmoor\NimbraUI (absent: 43001, nothing removed), and
 * stores each root that a current trust list, whose signer validates to a
 * root the machine already trusts, vouches for, once the user confirmed its
 * fingerprint. -1 when no root was stored, else 0; a failing step's code
 * with errorCode and the 1,024-byte errorText. */
UI_API int ZRGUI_Install_RootCA_Cert(WORD language, HWND owner, int* errorCode, char* errorText);
