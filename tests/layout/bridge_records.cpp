// The records the elevation bridge sends to the broker keep their byte positions in a 32-bit build.
#include <plat/com.h>
#include <qvUACWrapper_QM.h>

#include <cstddef>

#include <bridge_records.h>

static_assert(sizeof(void*) == 4, "compiled as a 32-bit build");
static_assert(sizeof(KeyDBCertRecord) == 5250);
static_assert(offsetof(KeyDBCertRecord, nIssuerLen) == 128);
static_assert(offsetof(KeyDBCertRecord, issuer) == 130);
static_assert(offsetof(KeyDBCertRecord, szCertPEM) == 1154);
static_assert(sizeof(KeyDBKeyRecord) == 2217);
static_assert(offsetof(KeyDBKeyRecord, reserved) == 16);
static_assert(offsetof(KeyDBKeyRecord, szNick) == 41);
static_assert(offsetof(KeyDBKeyRecord, szKeyPEM) == 169);
static_assert(sizeof(qvuac::RequestRecord) == 6160);
static_assert(offsetof(qvuac::RequestRecord, szProviders2) == 4);
static_assert(offsetof(qvuac::RequestRecord, szProviders1) == 1028);
static_assert(offsetof(qvuac::RequestRecord, nAvailableStorage) == 2052);
static_assert(offsetof(qvuac::RequestRecord, nCertLoc) == 2056);
static_assert(offsetof(qvuac::RequestRecord, nErrCode) == 2060);
static_assert(offsetof(qvuac::RequestRecord, szErrMsg) == 2064);
static_assert(sizeof(qvuac::FileDialogBlock) == 2064);
static_assert(offsetof(qvuac::FileDialogBlock, text1) == 16);
static_assert(offsetof(qvuac::FileDialogBlock, text2) == 1040);
static_assert(sizeof(BIND_OPTS3) == 36);
static_assert(offsetof(BIND_OPTS3, dwClassContext) == 20);
static_assert(offsetof(BIND_OPTS3, hwnd) == 32);
