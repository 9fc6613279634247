/* NimbraCS_QM: the web security API. Every export takes the page's session
 * record first, returns 0 on success and -1 (or another negative code) on
 * failure, and leaves the code and its message in the session. */
#pragma once
#include <NimbraSSL_QM.h>
#include <plat/base.h>
#include <tarvok/common.h>

#include <stdint.h>

#define QVCS_API PLAT_API

/* The per-page session record: allocated, owned and freed by the caller. The
 * page's control reaches fields by position, so the order and widths are its
 * binary interface (35,180 bytes in a 32-bit build). Handles are 32-bit
 * platform handles; pointers are native. The caller fills tID, szMethod,
 * szPath, szGateAddr, szPlain or pPlainBin/nPlainBin, hParentWnd, nEncMode,
 * nDecMode and bPageFlag; the library every other field. */
typedef struct QVSession {
  HANDLE hCertMgrThread; /* thread of the certificate manager; lParam of messages 1079/1080 */
  HANDLE hThread; /* block-encryption worker thread */
  DWORD threadID; /* id of that worker; lParam of its result messages */
  DWORD tID; /* the page's thread that receives worker and download messages (caller) */
  DWORD certMgrCallerTID; /* thread id of the certificate manager's caller */
  int32_t reserved1;
  DWORD bannerTID; /* thread that receives banner download messages */
  char* lpCipher; /* text-mode block-encryption output (toolkit heap) */
  char* szMethod; /* "GET", "POST", "RESET" or "FETCH" (caller) */
  char* szPath; /* URL path sent as PATH= (caller) */
  char* szGateAddr; /* server address host:port[:a[:b]] (caller) */
  char* szPlain; /* form data to encrypt (caller) */
  unsigned char* lpCipherData; /* binary and asynchronous-mode output */
  int32_t nCipherData; /* its length */
  unsigned char* pPlainBin; /* binary input (caller) */
  int32_t nPlainBin; /* its length (caller) */
  int32_t nLocation; /* LOCATION from the session manager */
  char OFNpath[1024]; /* OFNPATH from the session manager */
  int32_t nErrCode; /* last error code */
  char szErrMsg[4096]; /* last error message */
  char szSID[128]; /* session id (at most 64 characters kept) */
  char szSubject[1024]; /* SUBJECT of the session certificate */
  char szIssuer[1024]; /* ISSUER of the session certificate */
  unsigned char reserved2[128];
  char szCertReqPassword[128]; /* password of a generated certificate request, kept for the install */
  char sBigBannerUrl[1024]; /* banner URL */
  char sBigBannerPath[1024]; /* banner command, then image path */
  char sBannerFilePath[260]; /* path of the banner URL file */
  int32_t bCACertOverLimit;
  int32_t bBannerOverLimit;
  int32_t reserved3;
  int32_t nBannerSize;
  int32_t nCACertSize;
  unsigned char caBundle[10000]; /* CA-certificate download buffer */
  char szCAName[256]; /* CA name asked for by QV_PutCertificate */
  int32_t reserved4;
  char szLanguage[30]; /* language name */
  char szPin[24]; /* PIN (not terminated when 24 characters long) */
  int32_t nLimitPinNum; /* PIN retry limit */
  int32_t nLimitCertPassword; /* certificate-password retry limit */
  int32_t nStoreType; /* store type chosen by QV_PutCertificate */
  char szEncPwd[1024]; /* ENCPWD from the session manager (hex) */
  int32_t nAvailableStorage; /* enabled media bits */
  int32_t nCertLoc; /* first listed medium */
  int32_t bCertLocSet; /* 1 once a media list was accepted */
  char szEncICCardPwd[1024]; /* ENCICCARDPWD from the session manager */
  char szEncRandKey[1024]; /* ENCRANDKEY from the session manager */
  char szSecDesc[1024]; /* security description */
  int32_t nSecContext; /* security context bits */
  int32_t nSecOptionStorage; /* media bits of the security option */
  char szSecOptionExtra[4096]; /* last text field of the SECOPTION line */
  int32_t nSecOption; /* security option number */
  int32_t reserved5;
  char szSecKeyStroke[256]; /* secure-keystroke module name */
  int32_t bSKSEncrypt; /* 1: keystroke data in the form is decrypted first */
  unsigned char reserved6[20];
  int32_t bNoPIDMode; /* no-process-id mode */
  int32_t reserved7;
  char szVidInfo[1024]; /* identity-verification information of the last signing */
  char szIDNum[128]; /* ID number */
  char szSignTime[14]; /* YYYYMMDDhhmmss, not terminated */
  int32_t reserved8; /* cleared by the signing calls; nothing reads it */
  int32_t reserved9;
  HWND hCACertInfoWnd;
  HWND hBannerInfoWnd;
  QVCipherSpec specEnc; /* session keys for requests */
  QVCipherSpec specDec; /* session keys for replies and SEARCH_ENC sessions */
  unsigned char reserved10[516];
  int32_t reserved11; /* set to 0 by the constructor */
  HWND hParentWnd; /* owner of every dialog and message box (caller) */
  int32_t nEncMode; /* block-encryption mode bits (caller) */
  int32_t nDecMode; /* block-decryption mode bits (caller) */
  char szProviders2[1024]; /* provider list 2 */
  char szProviders1[1024]; /* provider list 1 */
  char szVKeyOption[512]; /* on-screen keyboard option */
  char szSkarvelConfData[2048]; /* cloud-signing configuration: two fields joined by "|" */
  int32_t bIssuerTableSet; /* 1 after QV_SetIssuerConvertTableFinal */
  int32_t bPageFlag; /* flag of the page, sent as "TRUE" or "FALSE" (caller) */
  int32_t nServerConnect; /* 0 normal, 1 direct, 2 proxy */
} QVSession;

/* ---- error codes and messages ---- */

/* Stores code and its message (kind matters for -201 and -202 only: 3 and 4
 * add no server address). An unknown code is stored as -160. Always 0. */
QVCS_API int QV_SetErrorCodeMsg(QVSession* session, int kind, int code, const char* text);
QVCS_API int QV_LastErrCode(QVSession* session);
/* Copies the message into out with a bounded copy of size characters (no
 * terminator when the message fills it). 0. */
QVCS_API int QV_LastErrMsg(QVSession* session, char* out, int size);

/* ---- session lifecycle ---- */

/* The library's load and unload work (run by the loader; cdecl). Load: the
 * configuration, the logs and the key folders; 0. Unload: once a session was
 * constructed in this process, tells the session manager that the process
 * ends (by its mailslot, else over TCP); 0. */
QVCS_API int PerformDLLAttachJob(void);
QVCS_API int PerformDLLDetachJob(void);
/* Prepares a caller-allocated record (zeroed, fresh key buffers) and tells
 * the session manager the language and that its icon is to be shown. 0. */
QVCS_API int PerformObjectConstructor(QVSession* session);
/* Wipes and frees the record's key buffers (the caller frees the record). 0. */
QVCS_API int PerformObjectDestructor(QVSession* session);
/* Ends the server session at the session manager and drops the address's
 * user data: 0, or -1 with the session's error set. */
QVCS_API int QV_EndSession(QVSession* session, const char* gateAddress);

/* ---- session manager ---- */

/* Kind 1: *out = "AVAILABLE" or "NOT_AVAILABLE" (whether the server session
 * holds a password; QV_Free), 0. A failed lookup or another kind: -1, *out
 * null. */
QVCS_API int QV_GetSessionStateForToken(QVSession* session, const char* gateAddress, int kind, char** out, int* outLen);
/* A random value of the session manager for mode: *out (QV_Free), 0; -1 on
 * failure (error stored), -800 without the session manager's address. */
/* Has the session manager show its certificate manager (the exchange runs on
 * a worker thread while this thread pumps its messages): 0, or -1 with the
 * session's error set. */
QVCS_API int QV_ShowCertManager(QVSession* session);
QVCS_API int QV_GetXid(QVSession* session, int mode, char** out, int* outLen);

/* ---- session options (0 unless stated) ---- */

/* Media tokens separated by ","; the list is cut apart in place. Bits add up
 * over calls; an unknown token disables every medium. */
QVCS_API int QV_SetCertLocation(QVSession* session, char* list);
/* Appends the enabled tokens to out (size is not used: out must hold them). */
QVCS_API int QV_GetCertLocation(QVSession* session, char* out, int size);
/* "<number>[:TOKEN...]"; cut apart in place. */
QVCS_API int QV_SetSecOption(QVSession* session, char* option);
QVCS_API int QV_GetSecOption(QVSession* session, char* out, int size);
/* The context from the option; shows or hides the session manager's icon. */
QVCS_API int QV_SetSecContext(QVSession* session, const char* context, const char* hostName);
QVCS_API int QV_GetSecContext(QVSession* session, char* out, int size);
QVCS_API int QV_SetSecDesc(QVSession* session, const char* text);
QVCS_API int QV_GetSecDesc(QVSession* session, char* out, int size);
QVCS_API int QV_SetSecKeyStroke(QVSession* session, const char* module);
QVCS_API int QV_GetSecKeyStroke(QVSession* session, char* out, int size);
/* name is upper-cased in the caller's buffer. */
QVCS_API int QV_SetLanguage(QVSession* session, char* name);
QVCS_API int QV_GetLanguage(QVSession* session, char* out, int size);
QVCS_API int QV_SetIDNum(QVSession* session, const char* text);
QVCS_API int QV_SetPinNum(QVSession* session, const char* text);
QVCS_API int QV_SetLimitPinNum(QVSession* session, int limit);
QVCS_API int QV_GetLimitPinNum(QVSession* session, int* out);
QVCS_API int QV_SetLimitCertPassword(QVSession* session, int limit);
QVCS_API int QV_GetLimitCertPassword(QVSession* session, int* out);
/* Kind 1 (KB token): mode 0 changes, mode 1 initialises the PIN; the token
 * library's result. Kind 2: 2. -1 for a missing PIN or another kind. */
QVCS_API int QV_ChangePinNum(QVSession* session, int kind, const char* oldPin, const char* newPin, int mode,
                             int option);
/* Kind 1: the token library's result; kind 2: 0 (nothing to do); else -1. */
QVCS_API int QV_InitUSBToken(QVSession* session, int kind, const char* newPin, int ignored);
QVCS_API int QV_GetSID(QVSession* session, char* out, int size);
QVCS_API int QV_GetVidInfo(QVSession* session, char* out, int size);
/* Copies the signing time and clears it. */
QVCS_API int QV_GetSignTime(QVSession* session, char* out, int size);
QVCS_API int QV_GetCacheCertLocation(const char* gateAddress, int* location);
/* With a session: 0, or -1 for a text over 511 characters (the option stays
 * as it was). Without: the process-wide keyboard option. */
QVCS_API int QV_SetVKeyOption(QVSession* session, const char* text);
/* "QV_VKEY_NO_USE" or the option's text up to its first "&" (out: 512 bytes);
 * -1 and an empty text when the session's field holds no terminator and its
 * text would not fit. */
QVCS_API int QV_GetVKeyOption(QVSession* session, char* out);
/* With a session: 0, or -1 for a text over 2,047 characters (the field stays
 * as it was). Without: handed on with the browser's process id; -1 without one. */
QVCS_API int QV_SetSkarvelConfData(QVSession* session, const char* text);
/* out: 2,048 bytes; -1 and an empty text when the session's field holds no
 * terminator (its text would not fit). */
QVCS_API int QV_GetSkarvelConfData(QVSession* session, char* out);
/* 0, 1 or 2; anything else stores 0. */
QVCS_API int QV_SetServerConnect(QVSession* session, const int* mode);
QVCS_API int QV_GetServerConnect(QVSession* session, int* out);
/* "MPHONE:..." or "MOBISIGN:...": the phone store's result; else -1. */
QVCS_API int QV_SetPhoneData(const char* data, int value);

/* ---- constant cipher, form filling, browser restart ---- */

/* Ten salt letters and the Base64 cipher text of text under keys derived from
 * them and the machine's pass phrase (*out: QV_Free; not set when the cipher
 * fails). 1 when the keys could be made, 0 otherwise. cdecl. */
QVCS_API int QV_Encrypt_Constant(const char* text, char** out);
/* The text of such a cipher text into *out (QV_Free; as the decoder left it
 * on failure). 1 when the keys could be made, 0 otherwise. cdecl. */
QVCS_API int QV_Decrypt_Constant(const char* cipherText, char** out);
/* Fills each "%s" of the template with the next field of data (fields end at
 * the separator): 0, or -1 (more placeholders than fields, fields left over,
 * an empty last field, a template piece of over 15,357 characters or a field
 * of over 15,359; out is then empty). out must hold strlen(tmpl) +
 * strlen(data) + 1 bytes: the result is never longer. */
QVCS_API int QV_MakeHtmlData(const char* tmpl, const char* data, const char* separator, char* out);

/* ---- block decryption ---- */

/* Looks up the server session of gateAddress and decrypts cipher with the
 * decoder nDecMode names (0x01 with an extra text: the repeat form, which is
 * refused; 0x02 swapped key bytes; 0x04 raw bytes without MAC; else Base64
 * cipher ";" Base64 MAC): 0 with *out (QV_Free) and *outLen, or -1 with *out
 * null and *outLen 0 (error -102 for a decoder failure). */
QVCS_API int QV_BlockDecEx(QVSession* session, const char* gateAddress, const char* cipher, int cipherLen,
                           const char* extra, char** out, int* outLen);
/* QV_BlockDecEx of a NUL-terminated cipher text. */
QVCS_API int QV_BlockDec(QVSession* session, const char* gateAddress, const char* cipherText, const char* extra,
                         char** out, int* outLen);
/* QV_BlockDecEx that looks the server up only while the session holds no
 * keys yet, always naming the browser's process. */
QVCS_API int QV_BlockDecFile(QVSession* session, const char* gateAddress, const char* cipher, int cipherLen,
                             const char* extra, char** out, int* outLen);

/* ---- block encryption ---- */

/* Encrypts the session's form text (szPlain), binary data (nEncMode 0x01) or
 * file bytes (0x04) for szMethod ("GET", "POST", "RESET" or "FETCH", upper-
 * cased in place) under the keys of szGateAddr's server session, on a worker
 * thread while the calling thread pumps its messages (result messages of
 * other workers are posted again to tID). The six integers are not used. 0
 * with *out (QV_Free) and *outLen; -1 with *out null and *outLen 0; -1201
 * when the worker succeeded without output. The worker has ended when the
 * call returns. */
QVCS_API int QV_BlockEnc(QVSession* session, int a1, int a2, int a3, int a4, int a5, int a6, char** out, int* outLen);
/* The same on the calling thread, with the asynchronous (0x08 text, 0x10
 * binary) and cross-session (0x20) modes: 0 with *out holding nCipherData
 * bytes and a NUL, or -1. */
QVCS_API int QV_BlockEncNT(QVSession* session, int a1, int a2, int a3, int a4, int a5, int a6, char** out, int* outLen);
/* Mode 1 asks the browser-restart helper to restart the browser on hostName
 * and path (flags 0x01: the user confirms): 1 restart, 0 none (any other mode
 * gives 0 and sends nothing), -3 the user declined, -2 a browser of version 7
 * or older, -1 with the error set (-851 a missing argument or a line break in
 * the host name, -2110 a path with "." or ".." steps or a line break, the
 * helper's code with "RestartWebBrowser Error"). */
QVCS_API int QV_RestartBrowser(QVSession* session, const char* hostName, const char* path, int mode, int ignored1,
                               int flags, int ignored2);
/* ---- utility exports ---- */

/* Release a buffer an export returned (QVCS_Free ignores NULL). */
QVCS_API void QV_Free(void* p);
QVCS_API void QVCS_Free(void* p);
/* Conversions into new toolkit buffers (QVCS_Free); a code page of 0 or less
 * means 949 when the machine has it, else 932, else its ANSI code page. */
QVCS_API char* QVCS_ToMultiChar(const WCHAR* text, int codePage);
QVCS_API WCHAR* QVCS_ToWideChar(const char* text, int codePage);
/* ANSI text in a zeroed buffer of twice the length plus 2 bytes; NULL when none can be had. */
QVCS_API char* xOLE2T(const WCHAR* text);

/* "Win95" 1; "Win2000" 1 on NT 5 and later; any other name 1; 0 when the
 * version cannot be read. */
QVCS_API int IsAcceptableOSVersion(const char* name);
/* 1 when the browser version in the registry is at least the text's number. */
QVCS_API int IsAcceptableIEVersion(const char* text);

/* Deletes the cache of the address's session (an empty address: of every session). 0. */
QVCS_API int QV_ClearCache(QVSession* session, const char* gateAddress, int option);
/* Per-server user data, after a lookup at the session manager (data beginning
 * with "MPHONE:" or "MOBISIGN:" is stored without one): 0, or -1 (-2009). */
QVCS_API int QV_PutUserData(QVSession* session, const char* gateAddress, char* data);
QVCS_API int QV_GetUserData(QVSession* session, const char* gateAddress, char** out, int* outLen);
QVCS_API int QV_SetEnvVar(QVSession* session, const char* text, const char* value);
QVCS_API void QV_SetEnvNUM(QVSession* session, const char* name, int value);
/* Not supported: -1 with -1500. */
QVCS_API int QV_MapHostName(QVSession* session, const char* a, const char* b, const char* c, const char* d);

/* The display tables of the certificate dialogs: 0, or -1 when a row is refused. */
QVCS_API int QV_SetIssuerConvertTableFirst(QVSession* session, const char* key, char* display, const char* extra);
QVCS_API int QV_SetIssuerConvertTableNext(QVSession* session, const char* key, char* display, const char* extra);
QVCS_API int QV_SetIssuerConvertTableFinal(QVSession* session);
QVCS_API int QV_SetPolicyConvertTableFirst(QVSession* session, int english, const char* key, char* display, const char* extra);
QVCS_API int QV_SetPolicyConvertTableNext(QVSession* session, const char* key, char* display, const char* extra);
QVCS_API int QV_SetPolicyConvertTableFinal(QVSession* session, int ignored);

/* Writes up to 40 ";"-separated names (each under 256 characters) to the
 * product's conf\provider.tbl: 0, or -1 (-2003). */
QVCS_API int QV_SetProvider(QVSession* session, char* list);
/* The session's provider lists 1 and 2: 0, or -1 (-851). */
QVCS_API int QV_SetProviders(QVSession* session, const char* text, int type);
QVCS_API int QV_GetProviders(QVSession* session, int type, char* out, int size);

/* SetUpdateInfo of the product's NimbraUpdate library: 0, or -1 (-2004). */
QVCS_API int QV_SetUpdateInfoString(QVSession* session, const char* a, const char* b, const char* value);
/* "OK" or "INVALID" by the hosting window's check, or its class name when
 * both texts are empty; *out for QV_Free. 0. */
QVCS_API int QV_ValidateWB(QVSession* session, const char* text1, const char* text2, char** out, int* outLen);
/* A field of the client module's version block: 0, or -1 (-2000). */
QVCS_API int QV_GetVerInfo(QVSession* session, int field, char** out, int* outLen);

/* Token serials (kind 1 the KB bank's token, 2 the ZIVI bank's, else the
 * memory token): 0, or -1 with -1705 and "[Error Code] %d \n%s". */
QVCS_API int QV_GetUSBTokenSerial(QVSession* session, int kind, char** out);
QVCS_API int QV_VerifySerialForToken(QVSession* session, const char* serial, int kind);
QVCS_API int QV_GetHSMTokenSerial(QVSession* session, int kind, int ignored, char** out);

/* Forwards to the utility library. */
QVCS_API int QV_GetEncPidStr(const char* text, char* out);
QVCS_API int QV_GetUserPCInfo(int flags, const char* separator, char* out);
QVCS_API int QV_SetReaderICCard(const char* readerName);
QVCS_API DWORD QV_GetCurrentProcessId(void);

/* ---- signing ---- */

/* The page's extra data of the signing calls: caller-owned; pointers native.
 * pin and password are read in dataEX mode (nOption 0x40000), tokenSerial on
 * the silent bank-token path. With nOption 0x80000 the call fills cert, key,
 * vidRandom and storeType (software keys only) with copies that belong to
 * the caller: key is the signer's private key in clear, as the chosen
 * certificate's record holds it. The page asks for it; it must wipe the copy
 * (KTO_BIN_Reset after zeroing) once done. */
typedef struct QVSignExData {
  char* pin;
  char* password;
  char* tokenSerial;
  KTO_BIN cert;
  KTO_BIN key;
  KTO_BIN vidRandom;
  int32_t storeType;
} QVSignExData;

/* Signs length bytes at plain with the certificate the user chooses (or the
 * session's own, silently): 0 with *result (QV_Free) and *resultLen, or -1
 * with *result null, *resultLen 0 and the session's error set. The result is
 * a DER ContentInfo(SignedData), its inner SignedData (0x10000) or a PKCS #1
 * signature (0x800000), as lower-case hex or Base64 (0x100). */
QVCS_API int QV_SignDataEx(QVSession* session, const char* gateAddress, const char* caList, const char* serialFilter,
                           int forcedLocation, const unsigned char* plain, int plainLen, const char* serverCert,
                           int nOption, const char* title, int passwordTries, QVSignExData* extra,
                           const char* shownText, char** result, int* resultLen);
/* QV_SignDataEx of a NUL-terminated text, without a shown text. */
QVCS_API int QV_SignData(QVSession* session, const char* gateAddress, const char* caList, const char* serialFilter,
                         int forcedLocation, const char* text, const char* serverCert, int nOption, const char* title,
                         int passwordTries, QVSignExData* extra, char** result, int* resultLen);
/* Adds the user's signature to a SignedData given as hex of a ContentInfo or
 * of the bare SignedData: the new SignedData, hex or Base64 (0x100). */
QVCS_API int QV_SignDataAdd(QVSession* session, const char* gateAddress, const char* caList, const char* signedHex,
                            int nOption, const char* title, int passwordTries, char** result, int* resultLen);
/* Signs a NUL-terminated text with a court IC card chosen in the court dialog. */
QVCS_API int QV_SignData4OEM(QVSession* session, const char* gateAddress, const char* caList,
                             const char* serialFilter, int forcedLocation, const char* text, const char* serverCert,
                             int nOption, const char* title, int passwordTries, QVSignExData* extra,
                             const char* shownText, char** result, int* resultLen, int courtOption);
/* The same with the card PIN the page gives, through the automatic court dialog. */
QVCS_API int QV_SignDataAuto4OEM(QVSession* session, const char* gateAddress, const char* caList,
                                 const char* serialFilter, int ignored1, const char* text, const char* serverCert,
                                 int nOption, const char* title, const char* cardPin, int passwordTries, int ignored2,
                                 const char* shownText, char** result, int* resultLen, int courtOption);

/* ---- hashing and certificate fields ---- */
/* A digest of length bytes (type 0-4, 10-12) as lower-case hex in *out
 * (QV_Free) and *outLen; starts from a clean error state. 0 or -1 (-851
 * unknown type, -1300 failed digest). */
QVCS_API int QV_HashDataEx(QVSession* session, const unsigned char* data, int length, int type, char** out,
                           int* outLen);
/* QV_HashDataEx of a NUL-terminated text. */
QVCS_API int QV_HashData(QVSession* session, const char* text, int type, char** out, int* outLen);
/* The same digest in Base64. */
QVCS_API int QV_HashDataBase64(QVSession* session, const char* text, int type, char** out, int* outLen);
/* One field (auxOption 1 subject, 2 issuer, 3 serial, 4 policy OIDs, 5 PEM,
 * 6 DER) of the signer's certificate of a SignedData ("3" hex, "M" Base64),
 * verified first with options 0x1; options 0x10 returns -1 at once. */
QVCS_API int QV_GetCertInfoEx(QVSession* session, const char* signedText, const char* content, int options,
                              int auxOption, int verifyOption, char** out, int* outLen);
/* QV_GetCertInfoEx with the verification option in the high 16 bits of options. */
QVCS_API int QV_GetCertInfo(QVSession* session, const char* signedText, int options, int auxOption, char** out,
                            int* outLen);

/* ---- verification and identification ---- */
/* Verifies a SignedData text (option below 256: hex; else "3" hex or "M"
 * Base64; the word also chooses content form and path validation) with
 * optional separate content: 0 with the content in *out (QV_Free) and the
 * signing time kept for QV_GetSignTime; -1 (-1600). */
QVCS_API int QV_VerifyDetachedSignedData(QVSession* session, const char* signedText, int signedLen,
                                         const unsigned char* content, int contentLen, int option,
                                         const char* ignored, char** out, int* outLen);
QVCS_API int QV_VerifySignedData(QVSession* session, const char* signedText, int signedLen, int option,
                                 const char* ignored, char** out, int* outLen);
/* Verifies NUL-terminated texts and hands out a field of the signer's
 * certificate (auxOption as QV_GetCertInfoEx); -800 for missing arguments. */
QVCS_API int QV_VerifySignedDataEx(QVSession* session, const char* signedText, const char* content, int option,
                                   int auxOption, const char* ignored, char** out, int* outLen, char** field,
                                   int* fieldLen);
/* A PKCS #1 signature (hex below 256, else Base64) over plain with the given
 * PEM certificate, else one the user chooses. 0 verified, -1. */
QVCS_API int QV_VerifyPKCS1SignedData(QVSession* session, const char* signature, int signatureLen,
                                      const unsigned char* plain, int plainLen, const char* certPem, int certPemLen,
                                      int option, int ignored);
/* The identification: "id;random;text;PEM" ("NULL;..." with 0x2) enveloped
 * for the server certificate, as hex in *result (QV_Free). idNumber: at most
 * 1,023 characters, in and out of the dialog. 0 or -1. */
QVCS_API int QV_VerifyAndGetVID(QVSession* session, const char* gateAddress, const char* serverCert,
                                const char* pageText, const char* caList, int nOption, char* idNumber,
                                char** result, int* resultLen);

/* ---- envelopes ---- */
/* Envelopes a text for the server's cached certificate (0x100), the given
 * PEM certificates (";"-separated), chosen ones (0x1) or a password: hex, or
 * "|"-joined Base64 pieces (0x400); detached pieces (0x800), the key-reuse
 * form (0x1000). *result (QV_Free). 0 or failure. */
QVCS_API int QV_EnvelopData(QVSession* session, const char* gateAddress, const char* caList, const char* plain,
                            int nOption, const char* keyText, const char* serverCerts, const char* serialFilter,
                            int location, const char* question, int passwordTries, char** result, int* resultLen);
/* Opens an envelope given as hex: *result (QV_Free, one zero byte more). 0 or -1. */
QVCS_API int QV_DeEnvelopData(QVSession* session, const char* gateAddress, const char* caList, const char* hex,
                              int nOption, const char* password, const char* prompt, int passwordTries, void** result,
                              int* resultLen);
/* Opens the detached form with the key the user chooses; -1 stores no error. */
QVCS_API int QV_DeEnvelopDataDetached(QVSession* session, const char* gateAddress, const char* caList,
                                      const char* recipientInfo, const char* encryptedContent, int cipherOption,
                                      int ignored, int passwordTries, void** result, int* resultLen);
/* The envelope key of the key-reuse form from Base64: 0, or -1 when it does not decode. */
QVCS_API int QV_SetEnvelopKey(const char* base64);

/* ---- multi-sign: one process-wide run ---- */
/* Starts a run (handle = hour + minute + second); empties both lists. 0. */
QVCS_API int QV_MultiSignInit(QVSession* session, int* handle);
/* Adds a text: 0 with *count the items now listed, or 0 with -1 for an empty
 * text; -1 for a stale handle. */
QVCS_API int QV_SetMultiSignData(QVSession* session, int handle, const char* text, int* count);
/* Signs every item after one certificate choice. 0 or -1; a failure keeps
 * the signatures made before it. */
QVCS_API int QV_MultiSignEx(QVSession* session, const char* gateAddress, int handle, const char* caList,
                            const char* serialFilter, const char* title, int nOption, int ignored, int forcedLocation,
                            int passwordTries);
/* A copy of the index-th signature (QV_Free). 0 or -1. */
QVCS_API int QV_GetMultiSignedData(QVSession* session, int handle, int index, char** out);
/* Ends the run. 0, or -1 for a stale handle. */
QVCS_API int QV_MultiSignFinal(QVSession* session, int handle);
/* ---- certificates a page installs, deletes or fetches ---- */

/* Asks a new password, keeps it in the session for QV_InstallCertificate and
 * makes a key pair in the key database: 0 with *ppReq the request's public-key
 * PEM (KTO_MemFree) and *pnReqLen its length; -1 with null and 0. */
QVCS_API int QV_GenerateCertReq(QVSession* session, int nKeyBits, char** ppReq, int* pnReqLen);
/* nType 1: a CA certificate into the root store; 2-5: the issued certificate
 * of QV_GenerateCertReq into the key database. The kept password is wiped on
 * every exit. 0 or -1. */
QVCS_API int QV_InstallCertificate(QVSession* session, int nType, char* szCertPem);
/* Base64 DER certificates and PKCS#8 encrypted keys (either pair may be
 * null) onto the medium the user chooses. 0 or -1. */
QVCS_API int QV_InstallCertKey(QVSession* session, int CAType, char* szSignCert, char* szSignKey, char* szKmCert,
                               char* szKmKey);
/* Deletes the subject's certificate and keys from the hard-disk stores once
 * the user confirms; wszSubjectDN may be null. 0 or -1. */
QVCS_API int QV_DeleteCertificate(QVSession* session, char* szSubjectDN, const WCHAR* wszSubjectDN);

/* A certificate (PEM) or, for a trust-list attribute, "OK" once the trust
 * list's roots are stored: 0 with *ppOut (KTO_MemFree) and *pnOutLen; -1 with
 * null and 0. */
QVCS_API int QV_GetCertFromLdap(QVSession* session, char* szServer, char* szBaseDN, char* szObjectClasses,
                                char* szAttributes, char** ppOut, int* pnOutLen);

/* ---- banner download ---- */

/* command: "IMAGE:" + gate address, "IMAGE_DEL:" + gate address, or the gate
 * address; url: the signed banner (".sig"). 1 nothing to download, 0 download
 * now (feed QV_OnDataBanner), -1 refused. */
QVCS_API int QV_PutBannerUrl(QVSession* session, const char* command, const char* url);
/* A received chunk (length 0 ends it); the outcome is posted to the thread of
 * QV_PutBannerUrl: 1073 saved, 1074 not. 0. */
QVCS_API int QV_OnDataBanner(QVSession* session, const unsigned char* chunk, int length);

/* ---- CA-certificate download ---- */

/* caText: the CA's DN or cn, optionally ";" and a serial; word: ignored;
 * storeType 1-4 (CA, server, user, other store), else the root store. 1 the
 * CA certificate is stored and valid; 0 download now (feed QV_OnDataCert). */
QVCS_API int QV_PutCertificate(QVSession* session, const char* caText, const char* word, int storeType);
/* A received chunk of the hex text (length 0 ends it); the outcome is posted
 * to the thread of QV_PutCertificate: 1073 stored, 1074 over the limit, 1075
 * not verified, 1076 not stored, 1077 not the configured signer, 1078 another
 * CA or no elevation bridge. */
QVCS_API void QV_OnDataCert(QVSession* session, const unsigned char* chunk, int length);
/* ---- certificate request, re-request and renewal ---- */

/* The elevated certificate operations' 6,160-byte record (uac/request_ctx.h). */
struct QVRequestCtx;

/* A new certificate from the authority's CMP server onto the medium the user
 * chooses (court types 203 and 204: the IC card): 0 with the validity text
 * ("not-before~not-after") as the session's message; -1 or a toolkit code
 * with the session's code and message. */
QVCS_API int QV_RequestCertificate(QVSession* session, int ConnectPort, char* strCAIP, char* strRefNum,
                                   char* strAuthCode, int CAType, int nOption, char* strCACertDN, char* strCAServerDN,
                                   int bCopyToDevice);
/* The same request run by the elevated broker on nMedium; the outcome in the
 * record's nErrCode and szErrMsg (the validity text on success). 0 or -1. */
QVCS_API int QV_RequestCertificate4Vista(struct QVRequestCtx* ctx, int ConnectPort, char* strCAIP, char* strRefNum,
                                         char* strAuthCode, int CAType, char* szProfileDir, int nOption,
                                         char* strCACertDN, char* strCAServerDN, int nMedium, int bCopyToDevice);
/* A certificate issued again for a registration, never elevated. 0, -1 or a toolkit code. */
QVCS_API int QV_ReRequestCertificate(QVSession* session, int ConnectPort, char* strCAIP, char* strRefNum,
                                     char* strAuthCode, int CAType, int nOption, char* strCACertDN,
                                     char* strCAServerDN);
/* The certificate the user picks renewed onto its own medium. 0 or -1. */
QVCS_API int QV_RenewCertificate(QVSession* session, int CAport, char* strCAAddr, char* strCertSerial,
                                 int certLocation, int renewOption, int CaType, int nLimitPwd);

/* ---- certificate revocation and recovery ---- */

/* The user picks a certificate, the CA revokes it, and unless nReason is 6
 * (certificateHold) it is deleted with its keys from its medium. strCAAddr:
 * "host;CA names" (cut in place). 0 or -1. */
QVCS_API int QV_RevokeCertificate(QVSession* session, int ConnectPort, char* strCAAddr, char* strCertSerial,
                                  int certLocation, int revokeOption, int reserved, int nReason, int CAType,
                                  int nLimitPwd);
/* The CA's escrowed key-management pair recovered and stored as the user
 * chooses; from Windows Vista on always in the elevated broker. 0 or -1. */
QVCS_API int QV_RecoverCertificate(QVSession* session, char* szBanner, int ConnectPort, char* strCAIP,
                                   char* strRefNum, char* strAuthCode, int CAType, int reserved, int nLimitPwd);
/* The recovery itself, as the elevated broker runs it: only hParentWnd,
 * nAvailableStorage and nCertLoc of the record are read; the outcome goes to
 * its nErrCode and szErrMsg. 0 or -1. */
QVCS_API int QV_RecoverCertificateCommon(struct QVRequestCtx* ctx, char* szBanner, int ConnectPort, char* strCAIP,
                                         char* strRefNum, char* strAuthCode, int CAType, int reserved,
                                         int nLimitPwd);
