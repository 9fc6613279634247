/* QVSmartCard_QM: certificates and keys on PKI IC cards over PC/SC.
 *
 * One card connection per process: a connect export opens it, the card
 * operations run over it, a disconnect export closes it. Results are 0 for
 * success, -1 for a refused argument, or one of the ZRSC_ERR_ codes below.
 * Buffers the library hands out are released with ZRSC_Free. */
#pragma once

#ifdef __cplusplus
#define ZRSC_API extern "C" __attribute__((visibility("default")))
#else
#define ZRSC_API __attribute__((visibility("default")))
#endif

#define ZRSC_ERR_UNKNOWN_CARD (-1001)
#define ZRSC_ERR_CONNECT_FAIL (-1002)
#define ZRSC_ERR_CARD_ACCESS_DENIED (-1003)
#define ZRSC_ERR_NO_CARD (-1004)
#define ZRSC_ERR_CARD_READ_ERROR (-1005)
#define ZRSC_ERR_CARD_WRITE_ERROR (-1006)
#define ZRSC_ERR_CARD_FULL (-1007)
#define ZRSC_ERR_NO_MEMORY (-1008)
#define ZRSC_ERR_NO_WINSCARD (-1009)

/* certflag: which PKI applets a card carries, or the layout a certificate belongs to. */
#define ZRSC_CERTFLAG_NPKI 1
#define ZRSC_CERTFLAG_GPKI 2
#define ZRSC_CERTFLAG_BOTH 3
#define ZRSC_CERTFLAG_NONE 4

/* Connection */
ZRSC_API int ZRSC_ConnectCard(void);
ZRSC_API int ZRSC_ConnectCardEx(void);
ZRSC_API int ZRSC_ConnectCard2(void);
ZRSC_API int ZRSC_DisconnectCard(void);
ZRSC_API int ZRSC_DisconnectCard2(void);
ZRSC_API int ZRSC_SetCardReader(const char* reader);
ZRSC_API int ZRSC_GetAtrString(unsigned char* atr);

/* PIN */
ZRSC_API int ZRSC_SetPassword(const char* pin);
ZRSC_API int ZRSC_VerifyPin(const char* pin);
ZRSC_API int ZRSC_VerifyPinWithRC(const char* pin, int* tries_left);
/* PIN dialogs: 0 with the PIN in out (at least 9 bytes) and as the current
 * PIN, -1 when not confirmed. Language 0 is the system's. A card of the marked
 * kind answers its built-in PIN without a dialog (not in the court variant).
 * Prompt and banner path (null: the last ones given) belong to the banner
 * dialog. */
ZRSC_API int ZRSC_GetPassword(char* out);
ZRSC_API int ZRSC_GetPassword2(int language, char* out);
ZRSC_API int ZRSC_GetPassword3(int language, char* out, const char* prompt, const char* banner_path);
ZRSC_API int ZRSC_GetPassword4Court(int language, char* out);

/* Card queries */
ZRSC_API int CheckICCARD(void);
ZRSC_API int ZRSC_Determine_ICCard_Applet(int* certflag);
ZRSC_API int ZRSC_CheckSCardIndentifyInfo(void);
ZRSC_API int GetCSPProviderName(char* name);
ZRSC_API int ZRSC_ReadSerialFromTarvokHSM(char** serial);

/* Certificates and keys: NPKI signing and key-management sets */
ZRSC_API int ZRSC_GetCertListNumber(int* count);
ZRSC_API int ZRSC_GetCertKeyByIndex(int index, unsigned char** cert, int* cert_len, unsigned char** key, int* key_len,
                                    unsigned char** random, int* random_len);
ZRSC_API int ZRSC_GetCertKeyByDN(const char* dn, unsigned char** cert, int* cert_len, unsigned char** key, int* key_len);
ZRSC_API int ZRSC_GetCertKeyByIndexKm(int index, unsigned char** cert, int* cert_len, unsigned char** key, int* key_len);
ZRSC_API int ZRSC_PutCertKey(int index, const unsigned char* cert, int cert_len, const unsigned char* key, int key_len,
                             const unsigned char* random, int random_len);
ZRSC_API int ZRSC_PutCertKeyKm(int index, const unsigned char* cert, int cert_len, const unsigned char* key, int key_len);
ZRSC_API int ZRSC_DeleteCertKeyByIndex(int index);
ZRSC_API int ZRSC_DeleteCertKeyByIndexKm(int index);
ZRSC_API int ZRSC_DeleteCertKeyByDN(const char* dn);
ZRSC_API int ZRSC_GetCertDN(int index, char* dn);

/* GPKI sets (reached through the certflag wrappers) */
ZRSC_API int ZRSC_GetCertListNumber4GPKI(int* count);
ZRSC_API int ZRSC_GetCertKeyByIndex4GPKI(int index, unsigned char** cert, int* cert_len, unsigned char** key, int* key_len,
                                         unsigned char** random, int* random_len);
ZRSC_API int ZRSC_GetCertKeyByIndexKm4GPKI(int index, unsigned char** cert, int* cert_len, unsigned char** key,
                                           int* key_len);
ZRSC_API int ZRSC_PutCertKey4GPKI(int index, const unsigned char* cert, int cert_len, const unsigned char* key,
                                  int key_len, const unsigned char* random, int random_len);
ZRSC_API int ZRSC_PutCertKeyKm4GPKI(int index, const unsigned char* cert, int cert_len, const unsigned char* key,
                                    int key_len);
ZRSC_API int ZRSC_DeleteCertKeyByIndex4GPKI(int index);
ZRSC_API int ZRSC_DeleteCertKeyByIndexKm4GPKI(int index);

/* Court set (the caller has verified the PIN before) */
ZRSC_API int ZRSC_GetCertListNumber4Court(int* count);
ZRSC_API int ZRSC_GetCertKey4CourtByIndex(int index, unsigned char** cert, int* cert_len, unsigned char** key,
                                          int* key_len, unsigned char** random, int* random_len);
ZRSC_API int ZRSC_PutCertKey4Court(int index, const unsigned char* cert, int cert_len, const unsigned char* key,
                                   int key_len, const unsigned char* random, int random_len);
ZRSC_API int ZRSC_DeleteCertKey4CourtByIndex(int index);

/* certflag wrappers */
ZRSC_API int ZRSC_GetCertListNumberWRAP(int* certflag, int* total, int* npki_count, int* gpki_count);
ZRSC_API int ZRSC_GetCertKeyByIndexWRAP(int index, int certflag, unsigned char** cert, int* cert_len, unsigned char** key,
                                        int* key_len, unsigned char** random, int* random_len);
ZRSC_API int ZRSC_GetCertKeyByIndexKmWRAP(int index, int certflag, unsigned char** cert, int* cert_len,
                                          unsigned char** key, int* key_len);
/* Whether the key-management set of certflag (1 or 2) holds a key, told from
 * a set that cannot be read (which the read reports as it reports an empty
 * one): 0 with *held 0 (no such applet or file, or an empty or deleted set)
 * or 1; -1003, -1004, or -1005 when a select or the read failed; -1 for
 * another certflag. */
ZRSC_API int ZRSC_HoldsCertKeyKmWRAP(int certflag, int* held);
ZRSC_API int ZRSC_PutCertKeyWRAP(int certflag, int index, const unsigned char* cert, int cert_len,
                                 const unsigned char* key, int key_len, const unsigned char* random, int random_len);
ZRSC_API int ZRSC_PutCertKeyKmWRAP(int certflag, int index, const unsigned char* cert, int cert_len,
                                   const unsigned char* key, int key_len);
ZRSC_API int ZRSC_DeleteCertKeyByIndexWRAP(int certflag, int index);
ZRSC_API int ZRSC_DeleteCertKeyByIndexKmWRAP(int certflag, int index);
ZRSC_API int ZRSC_CheckCertIssuer(const char* issuer_dn);

/* Error texts and buffers */
ZRSC_API int ZRSC_GetErrorMsg(int code, char** text);
ZRSC_API void ZRSC_Free(void* buffer);
