/* CertRecords: the certificate records that the elevation bridge shares with
 * the certificate manager and the utility library above it, declared once
 * here so that the bridge needs no header of a library above it. */
#pragma once
#include <plat/base.h>

struct KTO_BIN;

/* One acceptable issuer: the DER of its Name. Caller-owned, never modified. */
typedef struct CANameNode {
  struct KTO_BIN* name;
  struct CANameNode* next;
} CANameNode;

/* The Windows CSP certificates of a provider: one contiguous block, no
 * pointers inside; packed, as the flat device lists are. */
#pragma pack(push, 1)
typedef struct CSPDNList {
  char szSubjectDN[12][1024];
  char szIssuerDN[12][1024];
  unsigned char signCertDER[12][4096];
  int32_t nSignCertLen[12];
  unsigned char signContainer[12][4096];
  int32_t nSignContainerLen[12];
  HANDLE hSignKey[12];
  HANDLE hSignProv[12];
  unsigned char kmCertDER[12][4096];
  int32_t nKmCertLen[12];
  unsigned char kmContainer[12][4096];
  int32_t nKmContainerLen[12];
  HANDLE hKmKey[12];
  HANDLE hKmProv[12];
  int32_t nCount;
  char szExpireDate[12][128];
  char szPolicy[12][1024];
  char szSerial[12][128];
} CSPDNList;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(CSPDNList) == 236932, "CSPDNList");
#endif
