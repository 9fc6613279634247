/* SelectUserCertState: the whole state of one family of certificate selection
 * dialogs. The dialogs library owns six static instances; the utility
 * library's cache and the certificate manager's mobile-relay signatures read
 * the block by these field names. In a 32-bit build every field sits at the
 * byte position the dialogs' contract gives (checked by the layout test);
 * pointers are native, so a 64-bit build keeps the order, not the offsets. */
#pragma once
#include <NimbraCertMng_QM.h>
#include <plat/base.h>

/* The pictures of the location buttons (bitmap handles, each may be 0): 28
 * words, the unlisted ones reserved. */
typedef struct LocationBitmaps {
  HBITMAP hardDisk, hardDiskSkin;
  HBITMAP removable, removableSkin;
  HBITMAP storageToken, storageTokenSkin;
  HBITMAP securityToken, securityTokenSkin;
  HBITMAP arrow, arrowPressed;
  HBITMAP keyboard;
  HANDLE stateImages; /* the certificate list's small image list; the list owns it */
  HBITMAP phone, phoneSkin;
  HBITMAP cloud, cloudSkin;
  int32_t skinMode;
  int32_t reserved[11];
} LocationBitmaps;

/* The virtual smart card list: what the fetch and the list view read, then a
 * reserved tail up to the block size the dialogs allocate. */
typedef struct VirtualSmartCardList {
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
  unsigned char reserved[1536];
} VirtualSmartCardList;

/* The allocated lists of the media. */
typedef struct SelectUserCertLists {
  CSPDNList* cspl;                /* Windows CSP (allocated by the certificate manager) */
  VirtualSmartCardList* vscl;     /* virtual smart card */
  SmartCardCertList* sccl;        /* IC card */
  FileCertList* fcl;              /* removable disk, national layout */
  FileCertPEMList* fcpl;          /* removable disk, key-pair files */
  FileCertList* fpcl;             /* removable disk, private-CA folders */
  HardCertDNList* hcl;            /* hard disk, national, government and defence layouts */
  HardCertNickNameList* hcnnl;    /* hard disk, key database */
  HardCertDNList* hpcl;           /* hard disk, private-CA store */
  HardCertDNList* hocl;           /* hard disk, other vendor's store */
} SelectUserCertLists;

typedef struct SelectUserCertState {
  HINSTANCE hInstance;            /* the dialogs library */
  unsigned char reserved0[76];
  char strCAList[65536];          /* issuer text of the CA filter (mode 1) */
  CertKeyDerData** ppCertKeyDerData; /* the caller's out pointer */
  int32_t limitCertPassword;
  int32_t limitPinNum;
  int32_t certPasswordFailCount;
  int32_t pinFailCount;
  char bannerPath[1024];
  char FilePath[1024];
  int32_t requestCode;
  int32_t dialogKind;
  int32_t certLocation;
  const char* ds_ip;
  void* viewerOption;
  HWND hDlg;
  LocationBitmaps buttonImages;
  unsigned char reserved1[71268];
  MobilePhoneCertList phoneList;
  USBTokenCertList usbTokenList;
  PKCS11CertList pkcs11List;
  SelectUserCertLists item;
  int32_t sortStates[8];          /* one per list column, 16 = not sorted by it */
  int32_t listIdle;               /* 1 while no column sort runs */
  const char* subject;
  const char* issuer;
  const char* certSerial;
  int32_t isMatchedCertOnly;
  int32_t needRandom;
  char* cspName;                  /* the caller's 256-byte buffer */
  const char* givenPassword;
  int32_t locationOptions;
  int32_t cacheLocationMask;
  int32_t opOption;
  char* icCardOption1;
  const char* icCardOption2;
  char* pinOut;
  char recoveryDrive[10];
  unsigned char reserved2[2];
  int32_t recoveryDriveFound;
  CANameNode* caDNList;           /* acceptable CAs as DER names (mode 0) */
  int32_t relayOption;            /* handed to the mobile-signing relay as it is */
  int32_t focusPassword;
  void* icCardLogOnOption;
  int32_t vidCertLen;
  unsigned char* vidCert;
  int32_t vidInputLen;
  unsigned char* vidInput;
  unsigned char* vidOutput;
  int32_t vidOutputLen;
  unsigned char* r4vidOut;
  int32_t r4vidOutLen;
  char vidName[1024];
  char* passwordOut;
  char idNumber[1024];
  char errorText[1024];
  int32_t errorCode;
  int32_t skipIdNumber;
  const char* xaddr;              /* server address of the web session */
  KTO_PKCS11_CTX* pkcs11Ctx;
  char* cacheKeyOut;
  const char* providerList2;
  const char* providerList1;
  int32_t driveMenuCount;
  HMENU driveMenu;
  char rememberedDrive[8];
  char driveTexts[256][8];
  HMENU securityTokenMenu, securityTokenPopup;
  HMENU storageTokenMenu, storageTokenPopup;
  HMENU phoneMenu, phonePopup;
  char skinFolder[1024];
  int32_t reserved3;
  int32_t pidFlag;
  const char* mobiSignData;       /* text the mobile signing service signs */
  HMODULE* relayModuleOut;        /* log-on: receives the relay library's module handle */
  char* htmlBodyCopy;             /* allocated copy of the shown body (owned) */
  int32_t mobiSignMode;           /* 1 plain signature, 2 with the certificate chain */
  int32_t phoneMenuOrder;
} SelectUserCertState;

#ifdef __cplusplus
static_assert(sizeof(LocationBitmaps) == 112, "LocationBitmaps");
static_assert(sizeof(VirtualSmartCardList) == 89648, "VirtualSmartCardList");
#endif
