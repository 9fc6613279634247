/* NimbraUtil_QM: the security utility services. The acceptable-certificate
 * filter, error texts, and string, code-page and DN helpers. Memory this
 * library hands out is released with ZRQV_Free. */
#pragma once
#include <NimbraCertMng_QM.h>
#include <plat/base.h>
#include <plat/crypt.h>
#include <tarvok/certinfo.h>
#include <tarvok/common.h>

#define UTIL_API PLAT_API

/* ---- the acceptable-CA filter ---- */
typedef enum CAFilterMode {
  CA_FILTER_NAME_LIST = 0,   /* the DER name list decides; the issuer text only narrows */
  CA_FILTER_ISSUER_TEXT = 1  /* the issuer text alone decides */
} CAFilterMode;

/* 1 when the certificate is acceptable, 0 when not (and for every failure).
 * issuerText: entries "NAME[:policy[|yyyy-mm-dd]]..." separated by ",". */
UTIL_API int ZRQV_IsAcceptableCert(int mode, CANameNode* list, const char* issuerText, const unsigned char* certDer,
                                   int certLen);
/* 0 when the user's MY store holds a certificate the filter accepts (any
 * certificate when list and issuerText are both null), else -1. */
UTIL_API int CheckAvailableCertFromCSP(int mode, CANameNode* list, const char* issuerText);
/* 0 when the CryptoAPI functions the CSP routes use are all present, else -1. */
UTIL_API int CheckClientSystemForCSP(void);

/* ---- error texts ---- */
/* The codes ZRQV_SetErrCodeMsg gives texts for, by what they report. A code
 * the certificate manager reports too (CertMngErrorCode, NimbraCertMng_QM.h)
 * takes its name from there, so that one code has one meaning. */
typedef enum ZrqvErrorCode {
  ZRQV_ERR_ICCARD_CONNECT = CERTMNG_ERR_ICCARD_CONNECT,
  ZRQV_ERR_ICCARD_COUNT = CERTMNG_ERR_ICCARD_COUNT,
  ZRQV_ERR_ICCARD_NO_CERT = CERTMNG_ERR_ICCARD_NO_CERT,
  ZRQV_ERR_ICCARD_READ = CERTMNG_ERR_ICCARD_READ,
  ZRQV_ERR_ICCARD_NO_CERT_NAME = CERTMNG_ERR_ICCARD_NO_CERT_NAME,
  ZRQV_ERR_PIN_CANCELLED = CERTMNG_ERR_PIN_CANCELLED,
  ZRQV_ERR_WRONG_PIN = CERTMNG_ERR_WRONG_PIN, /* detail: the tries left, or none */
  ZRQV_ERR_ICCARD_DELETE = CERTMNG_ERR_ICCARD_DELETE,
  ZRQV_ERR_ICCARD_WRITE = CERTMNG_ERR_ICCARD_WRITE,
  ZRQV_ERR_NO_SUCH_CERT = CERTMNG_ERR_DELETE_FAILED, /* detail: the subject or entry name */
  ZRQV_ERR_OVERWRITE_REFUSED = CERTMNG_ERR_OVERWRITE_REFUSED,
  ZRQV_ERR_CERT_NOT_FOUND = 112, /* detail */
  ZRQV_ERR_COPY_FAILED = 113,
  ZRQV_ERR_NO_PLACE = 114,
  ZRQV_ERR_ALREADY_STORED = CERTMNG_ERR_ALREADY_STORED, /* detail */
  ZRQV_ERR_CERT_DECODE = CERTMNG_ERR_CERT_DECODE,
  ZRQV_ERR_FOLDER_CREATE = CERTMNG_ERR_FOLDER_CREATE, /* detail: the path */
  ZRQV_ERR_FOLDER_REMOVE = CERTMNG_ERR_FOLDER_REMOVE, /* detail: the path */
  ZRQV_ERR_FILE_OPEN = CERTMNG_ERR_FILE_OPEN,   /* detail: the path */
  ZRQV_ERR_FILE_IO = CERTMNG_ERR_FILE_IO,       /* detail: the path read or written */
  ZRQV_ERR_FILE_EMPTY = CERTMNG_ERR_FILE_EMPTY, /* detail: the path */
  ZRQV_ERR_NO_MEMORY = CERTMNG_ERR_NO_MEMORY,
  ZRQV_ERR_FILE_WRITE = CERTMNG_ERR_FILE_WRITE, /* detail: the path */
  ZRQV_ERR_KEY_READ = 124,
  ZRQV_ERR_KEY_MISMATCH = 125,
  ZRQV_ERR_PASSWORD_WRONG_FOR = 126, /* detail */
  ZRQV_ERR_INVALID_ARGUMENT = CERTMNG_ERR_INVALID_ARGUMENT,
  ZRQV_ERR_WRONG_PASSWORD = CERTMNG_ERR_WRONG_PASSWORD, /* the password does not open the private key */
  ZRQV_ERR_ICCARD_PEM = CERTMNG_ERR_ICCARD_PEM,
  ZRQV_ERR_NEW_PASSWORD = 130, /* the key cannot be protected under the new password */
  ZRQV_ERR_NO_DRIVE = CERTMNG_ERR_NO_DRIVE,
  ZRQV_ERR_DN_WITHOUT_O = CERTMNG_ERR_DN_WITHOUT_O,
  ZRQV_ERR_ICCARD_KM_WRITE = CERTMNG_ERR_ICCARD_KM_WRITE,
  ZRQV_ERR_ICCARD_NOT_ACCEPTABLE = CERTMNG_ERR_ICCARD_NOT_ACCEPTABLE,
  ZRQV_ERR_ICCARD_FULL = CERTMNG_ERR_ICCARD_FULL,
  ZRQV_ERR_NO_USB_TOKEN = CERTMNG_ERR_NO_USB_TOKEN,
  ZRQV_ERR_NOT_SUPPORTED = 137,
  ZRQV_ERR_TOKEN_DRIVER = CERTMNG_ERR_TOKEN_DRIVER, /* detail: the driver's name */
  ZRQV_ERR_FILE_DELETE = CERTMNG_ERR_FILE_DELETE,   /* detail: the path */
  ZRQV_ERR_TARGET_IS_SOURCE = 140,                  /* detail: the path */
  ZRQV_ERR_CANCELLED = 141,
  ZRQV_ERR_FILE_DIALOG_FAILED = 142,
  ZRQV_ERR_FILE_DIALOG_CANCELLED = 143, /* also: no file was chosen */
  ZRQV_ERR_CARD_UNUSABLE = 144,  /* the court card is not connected, or a card not taken here */
  ZRQV_ERR_NO_WINDOW = 147,      /* the job's window could not be made */
  ZRQV_ERR_COURT_CARD_NOT_CORPORATE = 148,
  ZRQV_ERR_COURT_CARD_NOT_PERSONAL = 149,
  ZRQV_ERR_CSP_OPEN = CERTMNG_ERR_CSP_OPEN,
  ZRQV_ERR_CSP_NOTHING_FOUND = CERTMNG_ERR_CSP_NOTHING_FOUND,
  ZRQV_ERR_CSP_CONTAINER = CERTMNG_ERR_CSP_CONTAINER,
  ZRQV_ERR_CSP_REMOVE = 153,
  ZRQV_ERR_PASSWORD_NOT_ENTERED = 162,
  ZRQV_ERR_NO_MEDIUM = 163,    /* no medium of the selection can be chosen */
  ZRQV_ERR_NOT_ACCEPTED = 164, /* the certificate is not one the page accepts */
  ZRQV_ERR_KEYDB_NO_MEMORY = 301,
  ZRQV_ERR_KEYDB_FILE_OPEN = CERTMNG_ERR_KEYDB_FILE_OPEN,   /* detail: the path */
  ZRQV_ERR_KEYDB_FILE_IO = CERTMNG_ERR_KEYDB_FILE_IO,       /* detail: the path read or written */
  ZRQV_ERR_KEYDB_FILE_EMPTY = CERTMNG_ERR_KEYDB_FILE_EMPTY, /* detail: the path */
  ZRQV_ERR_KEYDB_INVALID = CERTMNG_ERR_KEYDB_INVALID,
  ZRQV_ERR_KEYDB_NO_SUCH_CERT = CERTMNG_ERR_KEYDB_NO_SUCH_CERT, /* detail: the nick name */
  ZRQV_ERR_KEYDB_CERT_DECODE = CERTMNG_ERR_KEYDB_CERT_DECODE,
  ZRQV_ERR_KEYDB_WRITE = CERTMNG_ERR_KEYDB_WRITE, /* detail: the path */
  ZRQV_ERR_KEYDB_NO_ENTRY = CERTMNG_ERR_KEYDB_NO_ENTRY,
  ZRQV_ERR_KEYDB_CANCELLED = 310,
  ZRQV_ERR_KEYDB_CERT_MISSING = 311,
  ZRQV_ERR_KEYDB_OPEN = 401,
  ZRQV_ERR_VERIFY_CANCELLED = 402,
  ZRQV_ERR_SAME_SIGNER = 403, /* detail */
  ZRQV_ERR_NOT_SIGNED = 404,
  ZRQV_ERR_JOB_CANCELLED = 405,
  ZRQV_ERR_NOT_A_RECIPIENT = 406,
  ZRQV_ERR_PHONE_LIBRARY = CERTMNG_ERR_PHONE_LIBRARY,
  ZRQV_ERR_PHONE_READ = CERTMNG_ERR_PHONE_READ,
  ZRQV_ERR_PHONE_WRITE = CERTMNG_ERR_PHONE_WRITE,
  ZRQV_ERR_PASSWORD_TRIES_USED = 600,
  ZRQV_ERR_TOKEN_NOT_CHOSEN = CERTMNG_ERR_TOKEN_NOT_CHOSEN,
  ZRQV_ERR_TOKEN_INIT = 5002,
  ZRQV_ERR_HSM_SESSION = 5003,   /* detail: the list's address */
  ZRQV_ERR_HSM_REQUEST = 5004,   /* detail: the list's address */
  ZRQV_ERR_HSM_CREATE = 5005,    /* detail: the list file */
  ZRQV_ERR_HSM_NOT_FOUND = 5006, /* detail: the list file */
  ZRQV_ERR_HSM_ROOT_CERT = 5008,
  ZRQV_ERR_HSM_PROVIDER = 5009, /* no module or signature token named */
  ZRQV_ERR_HSM_READ = 5010,
  ZRQV_ERR_HSM_NO_TOKEN = 5011,
  ZRQV_ERR_HSM_LIST = 5012,
  ZRQV_ERR_TOKEN_NOT_APPROVED = CERTMNG_ERR_TOKEN_NOT_APPROVED,
  ZRQV_ERR_HSM_CURRENT = 5016 /* the attached token's driver is already current */
} ZrqvErrorCode;
/* Stores code in *outCode (when given) and, for a known code, its text in the
 * current language into outText (1,024 bytes), detail in place of its %s
 * (null reads as empty). Unknown codes leave outText as it was. Returns code. */
UTIL_API int ZRQV_SetErrCodeMsg(int code, const char* detail, int* outCode, char* outText);
/* rv + 5000 into *outCode; the PKCS#11 name of rv (or its text) into outText. */
UTIL_API int PKCS11_SetErrCodeMsg(unsigned long rv, const char* unused, int* outCode, char* outText);
/* 0 valid, 1 warning, 2 error; the message of a path-validation code into out
 * (1,024 bytes); for time-related results the Korean time into timeOut (may be null). */
UTIL_API int SetVerifyCertErrMsg(int code, char* out, char* timeOut);

/* ---- string, code-page and DN helpers ---- */
UTIL_API void trim(char* text);          /* trailing blanks, tabs, CR, LF */
UTIL_API void trimW(WCHAR* text);
UTIL_API void trim_leading(char* text);  /* leading blanks, tabs, CR, LF */
UTIL_API void trim_leadingW(WCHAR* text);
UTIL_API void reverse(char* text);
/* New code-page 949 (UTF-16) copies, or null; ZRQV_Free releases them. */
UTIL_API char* xWideCharToMultiByte(const WCHAR* text);
UTIL_API WCHAR* xMultiByteToWideChar(const char* text);
/* New copy of the value of the n-th (from 1) attribute named attr (case
 * ignored, exact length), or null. */
UTIL_API char* ZRQV_GetRDNField(const char* dn, const char* attr, int n);
UTIL_API WCHAR* ZRQV_GetRDNFieldW(const WCHAR* dn, const WCHAR* attr, int n);
UTIL_API void ZRQV_Free(void* memory);
#ifdef __cplusplus
#include <memory>
/* The owner of a text (or other memory) the library hands out: ZRQV_Free when it goes. */
struct ZrqvFreeDeleter {
  void operator()(void* p) const { ZRQV_Free(p); }
};
using UtilText = std::unique_ptr<char, ZrqvFreeDeleter>;
#endif
/* 0 with the certificate information of a PEM certificate, or -1. */
UTIL_API int ZRQV_ExtractCertInfo(const char* certText, KTO_CERT_INFO* out);
/* New copy of the trimmed part before (0) or after (1) the last "-", or null. */
UTIL_API char* ZRQV30_Get_Item_From_Nickname(const char* nickName, int item);
/* Index of the first item with this subject and issuer (case ignored), or -1. */
UTIL_API int GetMatchedListIndex_FILE(FileCertList* list, const char* subject, const char* issuer);
UTIL_API int GetMatchedListIndex_ICCARD(SmartCardCertList* list, const char* subject, const char* issuer);
UTIL_API int GetMatchedListIndex_USBTOKEN(USBTokenCertList* list, const char* subject, const char* issuer);
UTIL_API int GetMatchedListIndex_MobilePhone(MobilePhoneCertList* list, const char* subject, const char* issuer);
/* The program-files folder: ProgramFiles, else "<system drive>\Program Files". out: 260 bytes. */
UTIL_API void GetProgramFilesDir(char* out);
/* 1 on a Windows NT platform, else 0. */
UTIL_API int IsUnicodeSupported(void);

/* ---- store roots and the removable-drive scan ---- */
/* New 1,024-byte texts (ZRQV_Free), or null: "<ProgramFiles>\Brenmoor\CertStorage";
 * the national store's root (the profile's AppData\LocalLow on NT 6.0 and
 * later, else the system drive's Program Files) and "\NPKI". */
UTIL_API char* ZRQV_Get_CertStorage_Root(void);
UTIL_API char* ZRQV_Get_NPKI_Root(void);
/* Drives other than the system drive that are removable, fixed, remote or
 * CD-ROM. mode 1 (and any unknown mode): with readable media; 2: also holding a
 * certificate folder; 4: every such drive, media untouched; 6: the drives of
 * mode 2, answered as mode 4 answers. out (128 bytes): the drive root ("E:\")
 * and 1, or "" and 0; several drives open the dialogs library's chooser
 * (cancel: 0), except in modes 4 and 6, which answer the count with the roots
 * joined by ",". The _PRI form looks for the private-CA folders and its
 * chooser has no owner. */
UTIL_API int ZRQV_Get_RemovableDrive(HWND owner, int mode, char* out);
UTIL_API int ZRQV_Get_RemovableDrive_PRI(int mode, char* out);

/* ---- product folders, banners and system locations ---- */
/* The product folder is per user under the profile's AppData\LocalLow on NT 6.0
 * and later (made on first use), else under the program-files folder. */
/* 0; out receives the temp folder, cut to size - 1 characters and terminated. */
UTIL_API int GetNimbraTempPath(char* out, int size);
/* 0 with the configuration file's path in out (as above); on NT 6.0 and later
 * a missing per-user file is first copied from the machine's, and a failed
 * copy gives -1 with out untouched. */
UTIL_API int GetNimbraConfPath(char* out, int size, const char* fileName);
/* 0; out (260 bytes) receives the site's banner bitmap, or the default banner
 * when the site has no folder (or its address names none). */
UTIL_API int MakeBannerPath(const char* xaddr, char* out);
/* 0 when path names a .bmp, .png or .sig file directly inside a site folder of
 * the Download folder, else -1. */
UTIL_API int CheckValidPath(const char* path);
/* 0 after taking the image's lines out of the site's URL list and deleting the
 * image; -1 on any failure, and nothing is touched when a check fails. xaddr is
 * read, never changed. */
UTIL_API int DeleteCustomBtnImage(char* xaddr, const char* imageUrl);
/* out (260 bytes): USERPROFILE, else HOMEDRIVE and HOMEPATH, else "". Returns 0. */
UTIL_API int GetHomeDir(char* out);
/* 0 with "C:\" when it exists, else with the Windows folder's drive; -1 with "C:\". */
UTIL_API int GetSystemDrive_GPKI(char* out, int reserved);
/* 1; out receives the Windows folder (SystemRoot on NT when it fits). */
UTIL_API int xGetSystemWindowsDirectory(char* out, int size);
/* The number of fixed drives with readable media; out (260 bytes) their roots joined by ",". */
UTIL_API int ZRQV_Get_HardDrive(int reserved, char* out);

/* ---- system, browser and module checks ---- */
/* Windows version codes of GetSystemVersion. */
#define ZRQV_OS_UNKNOWN (-1)
#define ZRQV_OS_WIN32S 1
#define ZRQV_OS_WIN95 2
#define ZRQV_OS_WIN98 3
#define ZRQV_OS_WINME 4
#define ZRQV_OS_NT4_WORKSTATION 5
#define ZRQV_OS_NT_SERVER 6
#define ZRQV_OS_WIN2000 7
#define ZRQV_OS_WINXP 8
#define ZRQV_OS_WIN2003 9
#define ZRQV_OS_VISTA 10
#define ZRQV_OS_WIN7 11
/* The version code; out receives the description, at most len characters
 * (not terminated when longer). */
UTIL_API int GetSystemVersion(char* out, int len);
/* 0 with *out = a new short description (ZRQV_Free), or -1. */
UTIL_API int DisplaySystemVersion(char** out);
/* Field 0..11 (FileVersion, ProductVersion, FileDescription, CompanyName,
 * InternalName, LegalCopyright, LegalTrademarks, OriginalFilename,
 * PrivateBuild, ProductName, SpecialBuild, Comments) of a module's version
 * block (NULL: the process executable): min(len, length) characters, no
 * terminator added. 0, or -1. */
UTIL_API int GetModuleInfo(const char* moduleName, int field, char* out, int len);
/* kind 1 size, 2 creation, 3 last access, 4 last write time (local,
 * "yyyy/mm/dd  hh:mm:ss"); at most len - 1 characters, terminated. 0, or -1. */
UTIL_API int GetFileInformation(const char* fileName, int kind, char* out, int len);
/* 1 when the hosting process passes the comma-separated deny and allow lists
 * (tokens IE, OLK, WM, or a window-class prefix; NS, MZ, FX, OP never match),
 * else 0. window NULL: the foreground window. */
UTIL_API int CheckValidWebBrowser(HWND window, const char* allowList, const char* denyList);
/* 0 when an IC card answers, else -1. */
UTIL_API int CheckPCSC(void);
/* 0 when a bank USB token of the kind (6, 7, other: any) answers, else -1. */
UTIL_API int ZRQV_IsUSBTokenAvailable(int kind);
/* Gives the control the dialog font of the language (a new font each call). */
UTIL_API void SetDefaultFont(HWND control, int reserved);
UTIL_API int SetDefaultCertLocation(int defaultLocation, int requestedLocation, int allowedMask);
UTIL_API int IsSecOptAppliedCertLocation(int optionMask, int location);
/* Adds, replaces (mode other than -1) or removes (mode -1) the host's line of
 * the machine's hosts file. -1 when the file cannot be read or rewritten, and
 * for a host or address holding CR, LF, '#', a blank or a tab, an address that
 * is no IPv4 or IPv6 literal or a host that is no host name (file untouched).
 * CR and LF are dropped from the comment. */
UTIL_API int SetHOSTSTable(const char* host, const char* address, const char* comment, int mode);
UTIL_API int ZRQV_PutEnv(void* a, void* b);
UTIL_API int ZRQV_GetEnv(void* a, void* b, void* c, void* d);
UTIL_API int ZRQV_ReleaseEnv(void* a);

/* ---- on-screen keyboard ---- */
/* What the dialogs hand StartVirKeyBrd: the password control and an option
 * for the TransKey keyboard (they pass 0). */
typedef struct VirKeyBrdRequest {
  DWORD reserved;
  HWND control;
  int option;
} VirKeyBrdRequest;
/* Selects the keyboard of a page's option (its first 511 characters):
 * "QV_VKEY_NO_USE", "QV_VKEY_TRANSKEY&<mode>&<host:port[:rest]>",
 * "QV_VKEY_USAFEON&<url>|<width>,<height>&<version>"; anything else selects none. */
UTIL_API void SetVKeyOpt(const char* option);

/* ---- secure keystroke: the vendor that protects the password controls ---- */
/* Selects a vendor row by option name (case ignored) or, with no name, by
 * index 0-8; the row, or -1 when it is not installed (the selection is then
 * cleared). Row 6 is no protection and always available. */
UTIL_API int EnableSecKeyStroke(const char* optionName, int index);
UTIL_API int GetSecKeyStrokeOpt(void);     /* the selected row or -1 */
UTIL_API int IsSecKeyAvailable(void);      /* 1 while a row is selected */
UTIL_API int IsZRNullKey(void);            /* 1 when row 6 is selected */
UTIL_API int IsKeyStrokeAvailable(unsigned index); /* 1 for 0-8 but 6 */
/* Protects `count` (0-256) controls of the dialog, given by id after count;
 * 0, or -1 (a vendor that fails to start is released and deselected). */
UTIL_API int InitSecKeyStroke(HWND dialog, int count, ...);
/* Reads the control's typed text through the vendor into buffer (size bytes,
 * terminated); 0, or GetWindowTextA's result when read directly. */
UTIL_API int GetSecPassword(HWND control, char* buffer, int size);
UTIL_API void ReleaseSecKeyStroke(void);
/* Keypad titles of the controls in registration order; the caller keeps the
 * texts alive until the next call. 0, or -1 for a count outside 0-256. */
UTIL_API int SetKeyPadTitles(int count, ...);
/* The selected keyboard: 0 none, 1 TransKey, 2 UsafeOn. */
UTIL_API int GetAvailableVKey(void);

/* ---- CA classification ---- */
#include <tarvok/asn1.h>
/* CACertType: 1 national root (and the test root "Kisa Test RootCA 5"), 257
 * national test root 4, 2 government root, 10 issued by a national root, 20
 * by a government root, 100 anything else (also for a null DN). */
UTIL_API int GetCACertType(const char* subjectDN, const char* issuerDN);
UTIL_API int IsRootCertType(int caCertType);     /* 1 for 1, 2, 257, 258 */
UTIL_API int IsGPKIRootCertType(int caCertType); /* 1 for 2, 258 */
UTIL_API int IsPublicCACertType(int caCertType); /* 1 for 10, 20 */
/* IssuerCAType of a certificate's issuer: 0 unknown, 1 national PKI, 6
 * government, 7 defence, 8 court, 9 another vendor's store. kind: the origin's
 * HardCertType, 0 when unknown. An unknown issuer is looked for in the stores
 * and then in the directory its certificate names; a CA certificate fetched
 * there is added to the CA store only when it verifies under a stored root
 * and is valid now. */
UTIL_API int ZRQV_GetIssuerCAType(const char* issuerDN, const unsigned char* certDer, int certLen, int kind);
/* 1 when the subject holds an "id" (private CA) / "dnQualifier" (D-Cinema)
 * attribute. form 0: dn; 1: the DER certificate; 2: the decoded one. */
UTIL_API int ZRQV_IsZRCA(const char* dn, const KTO_BIN* cert, const KTO_Certificate* decoded, int form);
UTIL_API int ZRQV_IsDCinema(const char* dn, const KTO_BIN* cert, const KTO_Certificate* decoded, int form);
/* The authority key identifier's keyIdentifier (1) or serial (2) as lower-case
 * hex into out (outSize - 1 characters at most); field 3 tells whether the
 * issuer part is present, out untouched. 0 present, -1 otherwise. */
UTIL_API int ZRQV_GetAKIExtField(const KTO_BIN* cert, const KTO_Certificate* decoded, int field, char* out,
                                 int outSize);
/* 1 when the certificate goes by the RFC 3280 path rules (form 1 DER, 2
 * decoded; any other form 1), else 0. */
UTIL_API int ZRQV_IsRFC3280Available(const KTO_BIN* cert, const KTO_Certificate* decoded, int form);
/* 0 when notBefore <= when <= notAfter (when 0: now), else -1. */
UTIL_API int ZRQV_CheckCertValidityTime(const KTO_BIN* cert, int64_t when);

/* ---- certificate storage ---- */
/* 0 with the first certificate of the root (1) or CA (2) store whose DN is dn
 * byte for byte, else -1. */
UTIL_API int ZRQV_GetCertificateFromStorage(int storeType, const char* dn, KTO_BIN* out);

/* ---- directory fetches ---- */
/* A certificate (or trust list) from a directory into *out (KTO_free) and
 * *outLen: with a filter ("attr=value" terms joined by ","), the URL
 * "ldap://server/dn?attribute?sub?(&(objectclass=*)(term)...)", its values
 * escaped (RFC 4515, RFC 4516); without one, server is the whole URL. The
 * attribute names the kind (user certificate when null or empty, CA
 * certificate, trust list; any other: -1, nothing reported). 0 (an empty
 * answer leaves out untouched) or -1 with the code and text in errCode and
 * errMsg (1,024 bytes) when both are given: 127 for a missing argument or a
 * filter, server or DN that cannot be put in a URL, 122 out of memory, else
 * the toolkit's LDAP code. */
UTIL_API int GetDataFromLdap(const char* server, const char* dn, char* filter, const char* attribute,
                             unsigned char** out, int* outLen, int* errCode, char* errMsg);
/* The same over every certificate found: the last one whose key usage begins
 * with keyEncipherment, else the first; *out holds one zero byte more. The
 * first two arguments have no effect. */
UTIL_API int GetDataFromLdapEx(const char* reserved1, const char* reserved2, const char* server, const char* dn,
                               char* filter, const char* attribute, unsigned char** out, int* outLen, int* errCode,
                               char* errMsg);
/* The object of type 3 (CA certificate), 11 (CRL), 12 (ARL) or 21 (trust
 * list) that url names, into a KTO_BIN (the List form: a KTO_BIN_LIST* whose
 * address is out). 0; 43001 for a null out or url; -1 for another type; a
 * toolkit LDAP code e as e - 1700, e - 1600, e - 1500, e - 1400 by type. */
UTIL_API int ZRQV_LDAP_GetObject(void* out, int objectType, const char* url, int extra);
UTIL_API int ZRQV_LDAP_GetObjectList(void* out, int objectType, const char* url, int extra);

/* ---- signed data ---- */
/* The signer's certificate of a CMS message (ContentInfo or bare SignedData)
 * into *outCert (KTO_free) and *outCertLen. 0 or the toolkit's code. The last
 * two arguments are ignored. */
UTIL_API int ZRQV_GetCertInfoSignedData(const unsigned char* data, int len, unsigned char** outCert, int* outCertLen,
                                        void* reserved1, void* reserved2);
/* Verifies a CMS signed message. option: low byte the check level (0 no path
 * validation; 1-255 the signer's path, fewer revocation checks as it grows);
 * 0x100 detached content of the first kind, another bit above the low byte
 * the second kind (both need content). *outContent (KTO_free; one zero byte
 * more) gets the content, *outCert (may be null) the signer's certificate,
 * *outSigningTime (may be null) a signing time when the message has one.
 * 0, or -1 with the code and text in errCode and errMsg (1,024 bytes); a
 * detached mode without content gives -1 with nothing reported. On -1 the
 * buffers of this call are released again. directoryServer is not used. */
UTIL_API int ZRQV_VerifySignedDataEx(const unsigned char* signedData, int signedLen, const unsigned char* content,
                                     int contentLen, int option, const char* directoryServer,
                                     unsigned char** outContent, int* outContentLen, unsigned char** outCert,
                                     int* outCertLen, int64_t* outSigningTime, int* errCode, char* errMsg);
/* ZRQV_VerifySignedDataEx with the content inside and no signing time. */
UTIL_API int ZRQV_VerifySignedData(const unsigned char* signedData, int signedLen, int option,
                                   const char* directoryServer, unsigned char** outContent, int* outContentLen,
                                   unsigned char** outCert, int* outCertLen, int* errCode, char* errMsg);

/* ---- trust lists ---- */
/* Verifies a signed trust list (its signer must validate to, and itself be
 * in, the root store; the list within its update period) and adds each
 * listed root certificate the root store lacks or holds only outside its
 * validity. 0, or -1 with the code and text in errCode and errMsg (1,024
 * bytes), each when given. */
UTIL_API int SaveCertFromCTL(const KTO_BIN* signedCTL, int* errCode, char* errMsg);

/* ---- token checks ---- */
#include <oskel/pkcs11.h>
/* 0 when the provider's module (Name) and every file of Programs (joined by
 * ",") are listed, with their SHA-256, in its signature token (SignatureToken)
 * signed under the national root CA certificate ("<system drive Program
 * Files>\NPKI\KISA\" + the setting TokenListRootCert of
 * HKLM\SOFTWARE\Brenmoor\NimbraUtil). 5008 the root certificate cannot be
 * read, 5009 Name or SignatureToken empty (or no provider), 5010 a file cannot
 * be read, else the toolkit's signed-token code of the first failing file. */
UTIL_API int ZRQV_VerifyTokenID(const KTO_PKCS11_PROVIDER* provider);
/* Matches the attached tokens (the card's ATR as hex, USB "VID_xxxx&PID_yyyy"
 * ids) against the signed token list fetched from the setting TokenListHost
 * (host[:port]) as "certs/hsm.der" and opens the matching driver page in
 * "iexplore.exe". 0 a page was opened (or no record names this system); 1 the
 * checked token's driver is current (5016); -1 otherwise, with code and message
 * (5003-5006 download, 5008 root certificate, 5010 list file, 5011 no token
 * listed: the server's site is opened, 5012 the list is not validly signed). */
UTIL_API int ZRQV_HSM_AutoDriverInstall(HWND parent, int* code, char* message);
/* Adds an object (type 5: a root CA certificate) through the toolkit's store
 * provider under storageRoot; serial, when given, names the copy the root
 * store keeps by serial. 0, 43001 when storageRoot, name or object is null,
 * else the provider's code. */
UTIL_API int ZRQV_Store_AddObject(const char* storageRoot, const char* npkiRoot, int objectType, const char* name,
                                  const KTO_BIN* object, const char* serial);

/* ---- the session manager's message channel ---- */
/* Messages the channel passes (any other number is dropped). */
#define TORVANE_MSG_COPYDATA 74
#define TORVANE_MSG_LANGUAGE 1094
#define TORVANE_MSG_SKS_OPTION 1097
#define TORVANE_MSG_PROMPT_BEGIN 1098
#define TORVANE_MSG_PROMPT_END 1099
/* Copy-data kinds (dwData). */
#define TORVANE_DATA_ENVNUM 2
#define TORVANE_DATA_PIDATTACH 4
#define TORVANE_DATA_MPHONE 16
#define TORVANE_DATA_MOBILE_SIGNING 32
#define TORVANE_DATA_SKS 64
#define TORVANE_DATA_FLAG 128
struct tagCOPYDATASTRUCT;
/* Tells the session manager: through its window ("Torvane", started from the
 * ActiveX folder when missing), or below high integrity on NT 6 and later as a
 * SENDMESSAGE request to 127.0.0.1:3303 (a peer that is not authenticated: the
 * protocol is fixed). Always 0. */
UTIL_API int ZRQV_SendMsgToTVN(int msg, int param, struct tagCOPYDATASTRUCT* copyData);

/* ---- session user data and process-id strings ---- */
/* Per server address (case ignored, 4,095 characters), 128 addresses at most.
 * Data "MPHONE:..." and "MOBISIGN:..." goes to the session manager and the
 * phone tables (SetMPhoneDataEx) instead, whose result is returned. 0 or -1. */
UTIL_API int SetSessionUserData(const char* address, char* data, int dataLength);
/* 0 with at most outSize - 1 characters and a zero in out; -1. */
UTIL_API int GetSessionUserData(const char* address, char* out, int outSize);
/* Forgets the address's data (NULL: all). 0. */
UTIL_API int ClearSessionUserData(const char* address);
/* The browser's process id: the parent's when it runs the same program or is
 * firefox.exe or safari.exe, else this process's. */
UTIL_API DWORD ZRQV_GetCurrentProcessId(void);
/* ";;" and Base64 of "text:pid" under the process-id key (an obfuscation
 * under a key every installation shares, not a protection). out holds at
 * least ZRQV_PIDSTR_MAX bytes. 0, -2 encryption failed, -1 Base64 failed. */
#define ZRQV_PIDSTR_MAX 1400
UTIL_API int ZRQV_GetEncPidStr(const char* text, char* out);
/* The text of a process-id string into out: at most 1,023 characters and the
 * zero. 0; -1 Base64 decoding failed; -2 decryption failed or the text is
 * longer (out empty). */
UTIL_API int ZRQV_GetDecPidStr(const char* pidString, char* out);

/* ---- provider, reader and browser-version queries ---- */
/* 0 with the default CSP that Torvane.cfg names (out: 256 bytes); -1 when
 * none is configured (out cleared) or the file is missing (out untouched). */
UTIL_API int getDefaultProvider(char* out);
/* Remembers the IC-card reader (NULL: forgets it). 0. */
UTIL_API int ZRQV_SetReaderICCard(const char* readerName);
/* 1 when the key opened for reading (the value, up to 1,024 bytes, in out), else 0. */
UTIL_API int GetRegisterKeyValueData(HKEY root, const char* subKey, const char* valueName, void* out);
/* In Internet Explorer: 0 with its major version, 1 when the program's and
 * the registry's majors differ (the program's is given); -1 unknown; -2 not a
 * Microsoft program. */
UTIL_API int GetInternetExplorerVersion(int* outMajor);

/* ---- hardware identifiers ---- */
/* The largest PC identification text with its zero: "HDD_Serial=" and four
 * serials of up to 127 characters, "&MAC=" and "&IP=" with lists of up to
 * 1,023 characters, separators of up to 8 characters. */
#define ZRQV_PCINFO_MAX 2600
/* flags: 0x1 disk serials, 0x2 MAC addresses, 0x4 IP addresses ("HDD_Serial=...&MAC=...&IP=..."),
 * 0x100 every method and adapter. out (ZRQV_PCINFO_MAX bytes) is written from
 * its start; a separator longer than 8 characters gives the empty text. 0. */
UTIL_API int ZRQV_GetUserPCInfo(int flags, const char* separator, char* out);
/* 0 with the first Ethernet adapter's MAC as twelve lower-case hex digits; -1
 * when out is NULL, len is below 13 or no address is found. */
UTIL_API int GetMacAddress(char* out, int len);

/* The vendor's result; -101 no keyboard usable; -107 the install page was
 * opened (the user retries); 0 when the user declined the install. */
UTIL_API int StartVirKeyBrd(VirKeyBrdRequest* request);
/* The vendor's result; -102 for a size outside 0-255; -101 no keyboard. */
UTIL_API int GetPwdFromVirKey(HWND control, char* buffer, int size);
/* Unloads the keyboard module the start loaded. */
UTIL_API void FinalVirKeyBrd(void);

/* ---- the file jobs' session record and certificate choice ---- */
/* The three words of the caller's security option block the choice reads. */
typedef struct FileSecOption {
  int32_t storageMask;       /* media the dialog offers (location bits) */
  int32_t opOption;          /* 0x200: the signing certificate is cached */
  int32_t cacheLocationMask;
} FileSecOption;
#define FILE_SIGN_MULTI_CERT 0x4
#define SECOPT_SIGN_CACHE_CERT 0x200

/* Caller-owned; 33 words in a 32-bit build (132 bytes). */
typedef struct FileSessionInfo {
  HWND hwndOwner;
  int32_t langID;
  char* xaddr;
  char* bannerPath;
  char* caList;
  char* subjectDN;
  char* issuerDN;
  char* userMessage;
  size_t outCapacity;        /* what the caller's out buffer holds: bytes of serialList
                                (de-enveloping), entries of signTimes (verifying); 0: none is written */
  char* serialList;          /* lower-case hex serials joined by "," */
  int32_t matchMode;
  int32_t pinRetryLimit;
  int32_t pwdRetryLimit;     /* 0 or less: 3 */
  char* storePath;
  int32_t certLocation;
  char* inputPath;
  char* saveDir;
  int32_t signOption;
  int32_t verifyOption;
  int32_t envOption;
  int32_t deEnvOption;
  char* password;
  char* vkeyOption;
  KTO_PKCS11_CTX* pkcs11Ctx;
  FileSecOption* secOption;
  int32_t* signTimes;        /* two words (low first) per signer */
  HCRYPTPROV signCspProv;
  HCRYPTKEY signCspKey;
  HCRYPTPROV kmCspProv;
  HCRYPTKEY kmCspKey;
  KTO_BIN* cachedCert;
  KTO_BIN* cachedKey;
  KTO_BIN* keyRandom;
} FileSessionInfo;

/* purpose 0 signing (certificate and key), 1 a recipient's encryption
 * certificate, 2 decryption (the pair whose serial is in serialList). The
 * KTO_BIN results belong to the caller (KTO_BIN_Reset). 0, the dialog's -1
 * (cancel), -2, -6, -8, or -3 when the required key is missing. */
UTIL_API int Do_FileCertSelectPID(KTO_BIN* cert, KTO_BIN* key, int purpose, FileSessionInfo* session, int pidFlag,
                                  int* errCode, char* errText);
UTIL_API int Do_FileCertSelect(KTO_BIN* cert, KTO_BIN* key, int purpose, FileSessionInfo* session, int* errCode,
                               char* errText);
/* The court card's choice: 0, -1 .. -5 of its dialog, or -3 for a missing key. */
UTIL_API int Do_FileCertSelect4Court(KTO_BIN* cert, KTO_BIN* key, int purpose, FileSessionInfo* session,
                                     int courtFlag, int* errCode, char* errText);

/* ---- file jobs ---- */
struct KTO_CMS_CTX;
/* The toolkit's progress callback of the file jobs (the CMS context's
 * progress field): drives the progress dialog and returns -2 once the user
 * cancelled; done -1 ends the stream. */
UTIL_API int cb_file_cms_progress(void* user, const char* fileName, int64_t total, int64_t done, int flags);
/* Writes the content of a signed file to targetPath, behind the progress
 * dialog when the context has a progress callback. 0; -2 cancelled (error
 * 405, the partial target deleted); -1 with the error code and text. */
UTIL_API int ExtractOrgFile(struct KTO_CMS_CTX* context, const char* signedPath, const char* targetPath, int* errCode,
                            char* errText);

/* ---- file dialogs and the file jobs' temp folders ---- */
/* The open (type 0, 7) or save (1-6; path in: the proposed name) dialog with
 * the product's title and filter; flags 0x1: multiple selection, whose files
 * are appended to path as "dir\a|dir\b". path: 1,024 bytes; emptied on cancel
 * or failure, and a list that does not fit fails (FNERR_BUFFERTOOSMALL).
 * The language is not read: the texts follow ZRQV_GetLanguage. */
UTIL_API BOOL Do_GetFilePath(int language, HWND owner, int type, int flags, const char* initialDir, char* path);
/* 0 with the temp folder's "file" folder, or its session folder (':' and ','
 * of the text turned into '_'), made when missing; -1 when it cannot be made,
 * does not fit size, or the text holds "\", "/" or "..". */
UTIL_API int MakeFileTempPath(char* path, int size, const char* session);
/* 0; empties the "file" folder (no session text), or removes the session's
 * folder. A text of fewer than three fields or a refused one clears nothing. */
UTIL_API int ClearNimbraTempFile(const char* session, int reserved);

/* ---- the session cache ---- */
/* The cache of a web session lives in "<temp>\data\<session name>", named from
 * the server address. An address whose name would hold "\", "/", ":" or ".."
 * or not fit 260 bytes names no session: the name is empty and every cache
 * operation on it fails with nothing touched. */
/* 0; out (260 bytes) receives the session name (empty for a refused address). */
UTIL_API int MakeSessionInfoEx(const char* xaddr, char* out, int pidFlag);
UTIL_API int MakeSessionInfo(const char* xaddr, char* out);
/* Empties and removes the session's folder and forgets its key seed; an empty
 * address empties every session. Only option 0 does anything. */
UTIL_API void DeleteCacheFile(const char* xaddr, int option);
/* The medium of the cached certificate (CertLocation). 0 or -1; a missing
 * record leaves *location as it was. */
UTIL_API int SetCertLocation(const char* xaddr, int location);
UTIL_API int GetCertLocation(const char* xaddr, int* location);
/* 0 with a cache file whole (toolkit allocator: KTO_MemFree), or -1. */
UTIL_API int loadCacheData(const char* xaddr, const char* name, unsigned char** data, unsigned* len);

/* ---- caching a dialog's choice and restoring it ---- */
struct SelectUserCertState;
/* Stores the chosen certificate, its encrypted keys and (saveSecInfo 1) the
 * sealed session record for the state's server address; locations 0, 1, 2,
 * 7, 8 (record always saved) and 9. 0 or -1. */
UTIL_API int SetCacheInfoPID(struct SelectUserCertState* state, const char* subjectDN, const char* issuerDN,
                             int saveSecInfo, int pidFlag);
UTIL_API int SetCacheInfo(struct SelectUserCertState* state, const char* subjectDN, const char* issuerDN,
                          int saveSecInfo);
/* The log-on form: locations 0, 1, 2 and 8, no session record for 0, 1, 2. */
UTIL_API int CacheCertKey(struct SelectUserCertState* state, const char* subjectDN, const char* issuerDN);
/* The cached choice of the session back as a new record (ZRQV_FreeCertKeyDerData)
 * after its record, digest and DNs check out. 0 with *location, or -1. */
UTIL_API int GetCacheInfoPID(const char* xaddr, const char* caList, KTO_PKCS11_CTX* p11ctx, int* location,
                             CertKeyDerData** out, int pidFlag, int* errCode, char* errText);
UTIL_API int GetCacheInfo(const char* xaddr, const char* caList, KTO_PKCS11_CTX* p11ctx, int* location,
                          CertKeyDerData** out, int* errCode, char* errText);
/* Files (0, 1, 9) or a USB token (5, 6, 7): 0; -1 missing files or location;
 * -2 token list; -3 no match; -4 key not decrypted; -5 no random value (the
 * record is handed out); -6 token serial unreadable or different. The caller
 * owns *out once it is set. */
UTIL_API int GetCertKeyFromCachePID(const char* xaddr, CertKeyDerData** out, char* subjectDN, char* issuerDN,
                                    const char* password, const char* caList, int location, char* pin,
                                    const char* serial, int checkRandom, int pidFlag, int* errCode, char* errText);
UTIL_API int GetCertKeyFromCache(const char* xaddr, CertKeyDerData** out, char* subjectDN, char* issuerDN,
                                 const char* password, const char* caList, int location, char* pin,
                                 const char* serial, int checkRandom, int* errCode, char* errText);
/* The IC card read with the session manager in its prompt state: 0; -1
 * memory; -2 card read; -3 key. */
UTIL_API int GetICCardCertKeyFromCachePID(const char* xaddr, CertKeyDerData** out, int displayParam,
                                          const char* password, char* pin, const char* caList, int reserved,
                                          int pidFlag, int* errCode, char* errText);
UTIL_API int GetICCardCertKeyFromCache(const char* xaddr, CertKeyDerData** out, int displayParam,
                                       const char* password, char* pin, const char* caList, int reserved,
                                       int* errCode, char* errText);
/* The PKCS#11 token named by the session record: 0 or -1. */
UTIL_API int GetPKCS11CertKeyFromCachePID(KTO_PKCS11_CTX* p11ctx, const char* xaddr, const char* subjectDN,
                                          const char* issuerDN, const char* caList, const char* seed,
                                          CertKeyDerData** out, int pidFlag);
UTIL_API int GetPKCS11CertKeyFromCache(KTO_PKCS11_CTX* p11ctx, const char* xaddr, const char* subjectDN,
                                       const char* issuerDN, const char* caList, const char* seed,
                                       CertKeyDerData** out);

/* ---- the certificate owner check and the one-recipient envelope ---- */
/* Recomputes the certificate's VID from idNumber and the key's random value
 * (locations 2, 3, 4, 8, 11, 12 pass the random value as keyData; the others
 * an encrypted key and its password). 0 with *randomOut (and, after a match,
 * *vidOut) new ZRQV_Free buffers and the identity text (a zeroed buffer of at
 * least 512 bytes); -1 with the message (1,024 bytes) and the toolkit code. */
UTIL_API int ZRQV_IdenfityVID(int language, int location, const unsigned char* cert, int certLen,
                              const unsigned char* keyData, int keyLen, const char* password, const char* idNumber,
                              void** randomOut, int* randomLenOut, void** vidOut, int* vidLenOut,
                              char* identityTextOut, int* errorCodeOut, char* messageOut);
/* The random value of an encrypted key: *inOutLen 0 asks only its length. 0 or -1. */
UTIL_API int ZRQV_ExtractRandom(const unsigned char* keyData, int keyLen, const char* password, unsigned char* out,
                                int* inOutLen);
/* The text enveloped (SEED) for the PEM certificate, as lower-case hex in a
 * new text (KTO_MemFree). 0 or the toolkit's code with errorText (1,024). */
UTIL_API int ZRQV_Envelope(const char* certPem, const char* text, char** hexOut, char* errorText);

/* ---- password change on every medium ----
 * 0 or -1 with the code and text (110 not found, 116, 119 key-pair file not
 * written, 128 old password, 130 new protection, 137, or the writer's own).
 * The caller's list entries change only after the medium was written. */
UTIL_API int ZRQV_ChangePwd_Hard(int issuerCAType, const char* subjectCn, const char* issuerCn, const char* subjectDN,
                                 const WCHAR* subjectDNW, const char* hardCertType, const char* oldPassword,
                                 const char* newPassword, int* errCode, char* errText);
UTIL_API int ZRQV_ChangePwd_File_Drv(const char* drive, int issuerCAType, const char* name, const char* issuerName,
                                     const char* subjectDN, int unused, FileCertList* layouts,
                                     FileCertPEMList* keyPairs, FileCertList* privateCa, const char* oldPassword,
                                     const char* newPassword, int* errCode, char* errText);
UTIL_API int ZRQV_ChangePwd_File(int issuerCAType, const char* name, const char* issuerName, const char* subjectDN,
                                 int unused, FileCertList* layouts, FileCertPEMList* keyPairs, FileCertList* privateCa,
                                 const char* oldPassword, const char* newPassword, int* errCode, char* errText);
UTIL_API int ZRQV_ChangePwd_ICCard(int issuerCAType, const char* subjectDN, SmartCardCertList* list,
                                   const char* oldPassword, const char* newPassword, int* errCode, char* errText);
UTIL_API int ZRQV_ChangePwd_ICCard4Court(int flag, const char* subjectDN, SmartCardCertList* list,
                                         const char* oldPassword, const char* newPassword, int* errCode,
                                         char* errText);
UTIL_API int ZRQV_ChangePwd_USBToken(int issuerCAType, const char* subjectDN, USBTokenCertList* list,
                                     const char* oldPassword, const char* newPassword, int* errCode, char* errText);
/* The court IC card: the PIN from the argument, the session's sealed
 * ICCardPin4Court, or (askPin 1) the court PIN dialog, verified and cached.
 * 0; -1 no card or memory; -2 card read; -3 key; 106 dialog cancelled; 107
 * wrong PIN; 145 the card still holds its initial PIN (not cached). */
UTIL_API int GetICCardCertKeyFromCache4CourtPID(const char* xaddr, CertKeyDerData** out, int displayParam,
                                                const char* password, char* pin, const char* caList, int reserved,
                                                int askPin, int pidFlag, int* errCode, char* errText);
UTIL_API int GetICCardCertKeyFromCache4Court(const char* xaddr, CertKeyDerData** out, int displayParam,
                                             const char* password, char* pin, const char* caList, int reserved,
                                             int askPin, int* errCode, char* errText);
/* The court card's initial PIN (the CourtInitialPin setting of
 * HKLM\SOFTWARE\Brenmoor\TarvokWeb\ICCard, else "737373") into out. 0 or -1. */
UTIL_API int ZRQV_GetCourtInitialPin(char* out, int size);

/* ---- file signing, verifying and enveloping ---- */
/* Signs (or co-signs) filePath with cert and key (no key for certificates
 * whose key stays in a CSP, PKCS#11 token or cloud: locations 3, 8, 12).
 * output: 8,192 bytes, the written path or the signature text (hex, Base64
 * with signOption 0x800), set only when it fits whole. 0, -1 (error code and
 * text), -2 cancelled. A failed job leaves no output file. */
UTIL_API int Do_FileSign(FileSessionInfo* session, const char* filePath, char* output, KTO_BIN* cert, KTO_BIN* key,
                         int* errCode, char* errText);

#include <oskel/cms.h>
/* One listed file of the sign-and-verify dialog (FileCMSEntry of the dialogs
 * library). The array is the utility library's: _free_file_list. */
typedef struct SignedFileEntry {
  char path[260];
  char outputPath[260];      /* written when the dialog signs the file */
  char displayName[256];     /* the name stored in the signed file, else the file's own */
  int32_t size;
  int64_t time;              /* signing-container or modification time */
  KTO_BIN cms;               /* empty for a plain file */
  int32_t verified;          /* 1 passed, 0 failed */
  KTO_CMS_SIGNER_INFO signers;
  int32_t signerCount;       /* nodes with a certificate */
  int32_t errCode;
  char errText[1024];
} SignedFileEntry;

/* Verifies a signed file (or, with verifyOption 0x1000/0x4000, the detached
 * signature text over it: hex beginning '3' or Base64 beginning 'M') and each
 * signer's path by verifyOption, then extracts the content (0x40 temp folder,
 * 0x800 the folder given in output) or shows the information dialog. output:
 * 1,024 bytes. 0, -1, -2 cancelled, -3 co-signing failed, -8. A stored name
 * that is not one plain file name is refused (-1, 127). */
UTIL_API int Do_FileVerify(FileSessionInfo* session, const char* signedPath, char* output, const char* detached,
                           int* errCode, char* errText);
/* Verifies every file of the '|'-separated list and shows them in the
 * sign-and-verify dialog; output list (66,560 bytes) receives the signed
 * files' paths, each with a trailing '|'. The dialog's result, or -1. */
UTIL_API int Do_SignAndVerifyFile(FileSessionInfo* session, const char* fileList, int* errCode, char* errText,
                                  char* outputList);
/* Signs every file of the '|'-separated list with one certificate (the
 * caller's cached one, else chosen once); the written paths are appended to
 * outputList (66,560 bytes), each with a trailing '|'. A file this signer
 * already signed warns and restarts the list with a new choice. 0, -1 (some
 * file failed; the last error stands), -2 cancelled, -8; the court form -3. */
UTIL_API int Do_MultiFileSign(FileSessionInfo* session, char* fileList, int* errCode, char* errText,
                              char* outputList);
UTIL_API int Do_MultiFileSign4Court(FileSessionInfo* session, char* fileList, int* errCode, char* errText,
                                    char* outputList);
/* Envelopes filePath for recipient certificates (envOption 0x1: the list,
 * else the certificate dialog; 0x40: the list, else a DER or PEM file) or a
 * password (the argument's text, else the password dialog), into ".env".
 * output: 1,024 bytes. 0, -1, -2 cancelled, -8. */
UTIL_API int Do_FileEnvelop(FileSessionInfo* session, const char* filePath, char* output, KTO_BIN_LIST* recipients,
                            KTO_BIN* password, int* errCode, char* errText);
/* The same for data in memory: *envelope a toolkit buffer (KTO_MemFree). */
UTIL_API int Do_EnvelopData(FileSessionInfo* session, const void* data, int length, KTO_BIN_LIST* recipients,
                            KTO_BIN* password, void** envelope, int* envelopeLength, int* errCode, char* errText);
/* Opens an envelope (deEnvOption: 0x1 open, 0x10 keep in the temp folder,
 * 0x800 save into saveDir, else a save dialog). output: 260 bytes, "OK" or
 * the kept path. The stored name must be one plain file name (else -1, 127).
 * 0, -1, -2 cancelled, -4 the open-with choice could not be shown. */
UTIL_API int Do_FileDeEnvelop(FileSessionInfo* session, const char* envelopePath, char* output, int* errCode,
                              char* errText);
/* An envelope as hex text opened in memory: *data a toolkit buffer of
 * *length + 1 bytes, NUL-terminated (KTO_MemFree). 0, -1, -2. */
UTIL_API int Do_DeEnvelopData(FileSessionInfo* session, const char* hex, int reserved, void** data, int* length,
                              int* errCode, char* errText);
/* 1 with *kind (2 corporate registry, 1 other court CAs) when issuerDN names
 * a court CA, else 0 and kind 0. */
UTIL_API int IsCourtCert(const char* issuerDN, int* kind);

/* ---- zip archives and folder choice ---- */
#include <plat/zip.h>
/* Packs the files (entries without their folders) into zipName through the
 * product's Zip32.dll: the library's result (0 done), -1 when it, an entry
 * point or memory is missing, or the names pass 64 KB or 256 characters. */
UTIL_API int ZipFile(char** names, int count, const char* zipName, int reserved);
/* Lists zipName through entry (one call per entry, nothing extracted), or,
 * with no entry callback, extracts the named entries (all for count 0) into
 * dir through Unzip32.dll. An archive or a name that would leave dir is
 * refused whole. The library's result, or -1 (more than 1,023 names, a name
 * past 256 characters or leaving the folder, the library missing). */
UTIL_API int UnzipFile(const char* zipName, char** names, int count, const char* dir, int reserved, UNZIP_ENTRY entry);
/* The shell's folder choice: 0 with the folder in path, -1 failure or a path
 * that does not fit size, -2 cancelled. */
UTIL_API int FolderBrowse(HWND owner, const char* title, char* path, unsigned size, int reserved);

#ifdef __cplusplus
namespace zrqv {
// Where a failure's code and text go: the caller's two error outputs (either
// may be null; text holds size bytes), filled through ZRQV_SetErrCodeMsg.
struct ErrorOut {
  int* code = nullptr;
  char* text = nullptr;
  int size = 1024;
  // Reports c (detail in place of its text's "%s") and gives c.
  int Set(int c, const char* detail = nullptr) const { return ZRQV_SetErrCodeMsg(c, detail, code, text); }
  // Reports c and gives result.
  int Fail(int c, const char* detail = nullptr, int result = -1) const {
    Set(c, detail);
    return result;
  }
};
// A code and text kept by a caller that does not pass them on.
struct ErrorKept {
  int code = 0;
  char text[1024] = {};
  ErrorOut Out() { return {&code, text, int(sizeof text)}; }
};
}  // namespace zrqv
#endif
