/* qvUACWrapper_QM: Windows-version and integrity tests, and the elevation
 * bridge that hands privileged operations to the elevated servers. */
#pragma once
#include <CertRecords.h>
#include <plat/base.h>

#define QVUAC_API PLAT_API

/* ---- version and integrity tests ---- */

/* 1 on Windows NT 6.0 or later and, for mode 1 only, when the process does not
 * run at exactly high integrity; otherwise 0. Any mode other than 1 acts as 0. */
QVUAC_API int CheckVista(int mode);
/* 1 when path begins (without regard to case) with the profile's AppData\LocalLow. */
QVUAC_API int CheckVistaWritablePath(const char* path);
/* SHGetFolderPathA through a lazily loaded shell library: 1 on success, else 0.
 * path holds at least MAX_PATH characters. */
QVUAC_API int qvSHGetFolderPath(HWND owner, int folder, HANDLE token, DWORD flags, char* path);

/* ---- elevated servers: connection and forwarders ----
 * A caller for which CheckVista(1) answers 1 connects with qvUACInitialize (or
 * CSPVistaSvrInitialize), calls forwarders on the same thread and disconnects
 * with qvUACUnInitialize (CSPVistaSvrUnInitialize). Each forwarder takes the
 * arguments of the operation it stands for and answers that operation's result
 * as the broker reports it; -1 when no broker is connected or the call failed.
 * Error-text buffers hold 1,024 bytes; the error-code variable is never set by
 * a forwarder. The number in brackets is the export's ordinal. */
struct KTO_BIN;
typedef struct KTO_BIN KTO_BIN;
struct _GUID;

#ifndef NIMBRA_KEYDB_RECORDS_DEFINED
#define NIMBRA_KEYDB_RECORDS_DEFINED
/* The key database's fixed records, sent to the broker whole; the bridge reads
 * no field. Little-endian, packed. */
#pragma pack(push, 1)
typedef struct KeyDBCertRecord {
  char szNick[128];              /* nick name, zero-terminated */
  int16_t nIssuerLen;            /* valid bytes of issuer */
  unsigned char issuer[1024];    /* issuer Name DER without its first three octets */
  char szCertPEM[4096];          /* PEM certificate, zero-terminated */
} KeyDBCertRecord;
typedef struct KeyDBKeyRecord {
  unsigned char keyId[16];       /* digest of the SubjectPublicKeyInfo */
  unsigned char reserved[25];    /* always zero */
  char szNick[128];              /* nick name of the linked certificate, or empty */
  char szKeyPEM[2048];           /* PEM "ENCRYPTED RSA PRIVATE KEY", zero-terminated */
} KeyDBKeyRecord;
#pragma pack(pop)
#ifdef __cplusplus
static_assert(sizeof(KeyDBCertRecord) == 5250, "KeyDBCertRecord");
static_assert(sizeof(KeyDBKeyRecord) == 2217, "KeyDBKeyRecord");
#endif
#endif

QVUAC_API int qvUACInitialize(void);   /* (13) */
QVUAC_API int qvUACUnInitialize(void); /* (14) */
QVUAC_API void* GetpIUAC(void);        /* (15) the IUAC interface pointer, or null */
QVUAC_API int CSPVistaSvrInitialize(void);   /* (50) */
QVUAC_API int CSPVistaSvrUnInitialize(void); /* (51) */
QVUAC_API void* GetpICSPSvr(void);           /* (52) */

/* ---- the CSP server: the container the connection's listing returned last ---- */
/* (53) Random bytes the server keeps with the container's key: *out (KTO_malloc,
 * length + 1 zeroed bytes; KTO_free). 0, or -1 (no server, failure, none). */
QVUAC_API int CSP_GetRandomNum4Vista(int requested, unsigned char** out, int* outLength);
/* (54) Signs the data with the container's key; the signature (big-endian) goes
 * into the caller's KTO_BIN (KTO_BIN_Reset). 0 or -1. */
QVUAC_API int CSP_HashNSign4Vista(int algorithm, KTO_BIN* signature, const KTO_BIN* data);
/* (49) Lists the provider's last container's certificate into entry 0 of the
 * caller's zeroed list when the acceptable-CA filter passes it and it signs; the
 * error outputs are not written. -1 without a server, else 0. */
QVUAC_API int ZRQV_GetAcceptableCertPriKeyHandlesFromCSP4Vista(const char* provider, int mode, struct CANameNode* caList,
                                                               const char* issuerText, CSPDNList** list, int* errCode,
                                                               char* errText);
/* (11) Creates a COM class with administrator rights through the elevation moniker. */
QVUAC_API HRESULT CoCreateInstanceAsAdmin(HWND owner, const struct _GUID* clsid, const struct _GUID* iid, void** out);

/* The key-database forwarders (ZRQV30_*4Vista but the key-pair files' ones, and
 * ZRQV_ChangePwd_Hard4Vista) carry the key-database folder of the certificate
 * manager this process holds (ZRQV30_Get_Key_DB_Directory): the broker works on
 * the caller's files, within its roots, as the same call here would. */

QVUAC_API int ZRQV_PutCertKeyToHard4Vista(const char* subject, const WCHAR* wsubject, const unsigned char* signCert,
                                          int signCertLen, const unsigned char* signKey, int signKeyLen,
                                          const unsigned char* kmCert, int kmCertLen, const unsigned char* kmKey,
                                          int kmKeyLen, const unsigned char* caPubs, int caPubsLen, int certType,
                                          const char* profileDir, const char* unused, int overwrite, int* errCode,
                                          char* errText); /* (16) */
QVUAC_API int ZRQV_PutCertKeyToHard_PRI4Vista(const char* subject, const unsigned char* signCert, int signCertLen,
                                              const unsigned char* signKey, int signKeyLen, const unsigned char* kmCert,
                                              int kmCertLen, const unsigned char* kmKey, int kmKeyLen,
                                              const unsigned char* caPubs, int caPubsLen, int overwrite, int* errCode,
                                              char* errText); /* (17) */
QVUAC_API int ZRQV_DeleteCertKeyFromHard4Vista(const char* subject, const WCHAR* wsubject, const char* profileDir,
                                               int* errCode, char* errText); /* (18) */
QVUAC_API int ZRQV_DeleteCertKeyFromHard_PRI4Vista(const char* subject, int* errCode, char* errText); /* (19) */
QVUAC_API int ZRQV30_DeleteCertKeyFromHard4Vista(int dbType, const char* subject, int* errCode,
                                                 char* errText); /* (20) */
QVUAC_API int KTO_PutCertificateToStorage4Vista(const char* base, const char* dn, int type,
                                                const KTO_BIN* cert); /* (21) */
QVUAC_API int KTO_PutCertificateToStorageEx4Vista(const char* base, const char* dn, int type, const char* serial,
                                                  const KTO_BIN* cert); /* (22) */
/* (23) The file dialog in the broker: initialDir and fileName (1,024 bytes each)
 * receive the two paths that come back. */
QVUAC_API int Do_GetFilePath4Vista(int language, HWND owner, int kind, int options, char* initialDir,
                                   char* fileName);
QVUAC_API int KTO_File_Create4Vista(const char* path);                      /* (24) */
QVUAC_API int KTO_File_Open4Vista(const char* path, int flags);             /* (25) */
QVUAC_API int KTO_File_Write4Vista(int fd, const void* data, int length);   /* (26) */
/* (27) 0 when exactly size bytes were read, 8030 when nothing was, -1 otherwise
 * (the broker's result is passed back). */
QVUAC_API int KTO_File_Read4Vista(int fd, void* buffer, int size);
QVUAC_API int KTO_File_Close4Vista(int fd);                                 /* (28) */
QVUAC_API int KTO_SeekFilePos4Vista(int fd, long offset, int origin);       /* (29) */
QVUAC_API int KTO_File_Delete4Vista(const char* path);                      /* (30) non-zero: deleted */
QVUAC_API int ZRQV30_Delete_Cert4Vista(int dbType, const char* nick, int bank, int* errCode, char* errText); /* (31) */
QVUAC_API int ZRQV30_Delete_Key4Vista(const char* nick, int bank, int* errCode, char* errText);            /* (32) */
QVUAC_API int ZRQV_ChangePwd_Hard4Vista(int caType, const char* subjectCn, const char* issuerCn, const char* subjectDn,
                                        const WCHAR* wsubjectDn, const char* certType, const char* oldPwd,
                                        const char* newPwd, int* errCode, char* errText); /* (33) */
QVUAC_API int KTO_File_WriteBin4Vista(const char* path, const KTO_BIN* data);              /* (34) */
/* The file from, written in full, takes the place of to in the same folder:
 * the old file stands until the new one is whole. 0, or -1 (also when either
 * is a link, has other hard links, or the two lie in different folders). */
QVUAC_API int KTO_File_Replace4Vista(const char* from, const char* to);
/* (35), (36): records of 5,250 and 2,217 bytes, sent whole. */
QVUAC_API int ZRQV30_Write_Cert_Block4Vista(int dbType, const KeyDBCertRecord* certRecord, int bank, int* errCode,
                                            char* errText);
QVUAC_API int ZRQV30_Write_Key_Block4Vista(const KeyDBKeyRecord* keyRecord, int bank, int* errCode, char* errText);
/* ZRQV30_Write_Pair_Block through the broker: both records (the certificate
 * record may be NULL) sent whole, the error text back on failure. */
QVUAC_API int ZRQV30_Write_Pair_Block4Vista(const KeyDBCertRecord* certRecord, const KeyDBKeyRecord* keyRecord,
                                            int flags, int bank, int* errCode, char* errText);
QVUAC_API int KTO_DeleteCertificateFromStorageEx4Vista(const char* base, int type, const char* dn,
                                                       const char* serial); /* (37) */
QVUAC_API int ZRQV_PutCertKeyToFile_Drv4Vista(const char* drive, const char* subject, const WCHAR* wsubject,
                                              const unsigned char* signCert, int signCertLen,
                                              const unsigned char* signKey, int signKeyLen,
                                              const unsigned char* kmCert, int kmCertLen, const unsigned char* kmKey,
                                              int kmKeyLen, const unsigned char* caPubs, int caPubsLen, int certType,
                                              int overwrite, int* errCode, char* errText); /* (38) */
QVUAC_API int ZRQV_PutCertKeyToFile_PRI_Drv4Vista(const char* drive, const char* subject,
                                                  const unsigned char* signCert, int signCertLen,
                                                  const unsigned char* signKey, int signKeyLen,
                                                  const unsigned char* kmCert, int kmCertLen,
                                                  const unsigned char* kmKey, int kmKeyLen,
                                                  const unsigned char* caPubs, int caPubsLen, int overwrite,
                                                  int* errCode, char* errText); /* (39) */
QVUAC_API int ZRQV_DeleteCertKeyFromFile_PRI_Drv4Vista(const char* drive, const char* subject, int* errCode,
                                                       char* errText); /* (40) */
QVUAC_API int ZRQV30_DeleteCertKeyFromFile4Vista(const char* drive, const char* folder, int* errCode,
                                                 char* errText); /* (41) */
QVUAC_API int ZRQV_DeleteCertKeyFromFile_Drv4Vista(const char* drive, const char* subject, const WCHAR* wsubject,
                                                   int* errCode, char* errText); /* (42) */
QVUAC_API int ZRQV_ChangePwd_File_Drv_ZRCA4Vista(const char* path, const KeyDBCertRecord* certRecord,
                                                 const KeyDBKeyRecord* keyRecord); /* (43) */
QVUAC_API int RequestCertificateForUAC4Vista(HWND parent, const char* providers2, const char* providers1,
                                             int mediumBits, int port, const char* caAddress, const char* refNum,
                                             const char* authCode, int caType, int arg10, const char* arg11,
                                             const char* caServerDn, int medium, const char* profileDir, int copyFlag,
                                             int* errCode, char* errText); /* (44) */
QVUAC_API int ZRQV30_PutCertKeyToFile4Vista2(const char* drive, const KTO_BIN* cert, const KTO_BIN* key,
                                             const char* password, int overwrite, int* errCode,
                                             char* errText); /* (45) */
QVUAC_API int ZRQV30_PutCertKeyToHard4Vista(const KTO_BIN* cert, const KTO_BIN* key, const char* password,
                                            int overwrite, int* errCode, char* errText); /* (46) */
QVUAC_API int CreateWebPopup4Vista(const char* data); /* (47) */
/* (55), (57): the key id travels as its 16 bytes. */
QVUAC_API int ZRQV30_Write_Key4Vista(const unsigned char* keyId, const char* pemKey, const char* nick, int bank,
                                     int* errCode, char* errText);
QVUAC_API int ZRQV30_Write_Cert4Vista(int dbType, const char* nick, const char* pemCert, int overwrite,
                                      const char* password, int bank, int* errCode, char* errText); /* (56) */
QVUAC_API int ZRQV30_Link_Key_Cert4Vista(const unsigned char* keyId, const char* nick, int bank, int* errCode,
                                         char* errText);
QVUAC_API int UnzipFile4Vista(const char* zip, const char* dir, int reserved); /* (58) */
QVUAC_API int CheckDownloadedFile(const char* file, const char* other);       /* (59) */
/* (60) Deletes "<base>\<dir>\<name>_<serial>.der"; (63) "<base>\<dir>\<sub>\cert_<serial>.der".
 * 0 when deleted, -1 otherwise (also for a name that would leave the store). */
QVUAC_API int KTO_DeleteCertificateFromStorage_forRootCA4Vista(const char* base, const char* dir, const char* name,
                                                               int serial);
QVUAC_API int KTO_DeleteCertificateFromStorage_forGPKIRootCA4Vista(const char* base, const char* dir,
                                                                   const char* sub, const char* serial);
QVUAC_API int ZRQV_Store_AddObject4Vista(const char* storageRoot, const char* npkiRoot, int objectType,
                                         const char* name, const KTO_BIN* object, const char* serial); /* (61) */
QVUAC_API int SetMPhoneDataExForUAC4Vista(const char* text, int flags);                          /* (62) */
QVUAC_API int KTO_Directory_Create4Vista(const char* path);                                      /* (64) */
QVUAC_API int SetVKeyOptForUAC(const char* option);                                               /* (65) */
QVUAC_API int RecoverCertificateForUAC4Vista(HWND parent, int medium, int mediumBits, const char* banner, int port,
                                             const char* caAddress, const char* refNum, const char* authCode,
                                             int caType, int reserved, int limit, int* errCode,
                                             char* errText); /* (66) */

#ifdef __cplusplus
namespace qvuac {

// A connection to the elevated broker for the length of one call: connects
// when none is there and disconnects only what it connected.
class BridgeSession {
 public:
  BridgeSession() = default;
  ~BridgeSession() {
    if (connected_here_) qvUACUnInitialize();
  }
  BridgeSession(const BridgeSession&) = delete;
  BridgeSession& operator=(const BridgeSession&) = delete;
  // True when a broker connection is there (made now or already open). A
  // connection that fails is disconnected again, as the pairing rule asks.
  bool Ensure() {
    if (ready_) return true;
    if (GetpIUAC() == nullptr) {
      if (qvUACInitialize() != 0 || GetpIUAC() == nullptr) {
        qvUACUnInitialize();
        return false;
      }
      connected_here_ = true;
    }
    ready_ = true;
    return true;
  }
  // Ends the broker connection, whoever made it (after a failed brokered call).
  void End() {
    if (ready_ || GetpIUAC() != nullptr) qvUACUnInitialize();
    ready_ = connected_here_ = false;
  }
  // The connection made here stays after the scope, for the caller's later calls.
  void Keep() { connected_here_ = false; }
  // True once the broker was asked for (Ensure succeeded).
  bool used() const { return ready_; }

 private:
  bool connected_here_ = false;
  bool ready_ = false;
};

}  // namespace qvuac
#endif
