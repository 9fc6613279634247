// The request record of the elevated certificate operations: the bridge
// packs it, the broker reads it, the web security API's elevated request and
// recovery run on it. Byte-exact (little-endian, packed) in every build.
#pragma once
#include <stddef.h>
#include <stdint.h>

#pragma pack(push, 1)
typedef struct QVRequestCtx {
  uint32_t hParentWnd;       /* parent of every dialog (a window of the caller's process) */
  char szProviders2[1024];   /* provider list 2 */
  char szProviders1[1024];   /* provider list 1 */
  int32_t nAvailableStorage; /* enabled-medium bits */
  int32_t nCertLoc;          /* preferred medium */
  int32_t nErrCode;          /* code of the elevated run */
  char szErrMsg[4096];       /* its message, or the validity text on success */
} QVRequestCtx;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(QVRequestCtx) == 6160);
static_assert(offsetof(QVRequestCtx, szProviders2) == 4 && offsetof(QVRequestCtx, szProviders1) == 1028);
static_assert(offsetof(QVRequestCtx, nAvailableStorage) == 2052 && offsetof(QVRequestCtx, nCertLoc) == 2056);
static_assert(offsetof(QVRequestCtx, nErrCode) == 2060 && offsetof(QVRequestCtx, szErrMsg) == 2064);
#endif
