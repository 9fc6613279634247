// The session record's construction and destruction, and the end of a
// server session at the session manager.
#include <NimbraCS_QM.h>
#include <NimbraUtil_QM.h>
#include <NimbraCertMng_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/comctl.h>
#include <plat/guard.h>
#include <plat/secure.h>
#include <plat/winsock.h>

#include <cstring>
#include <string>

#include "qv_common/errors.h"
#include "qv_common/torvane_config.h"
#include "qv_common/vklog.h"
#include "lifecycle/process_state.h"
#include "multisign/multisign.h"
#include "qv_util/environment.h"
#include "qv_util/providers.h"
#include "tvn_requests/requests.h"

namespace {

constexpr int kMsgLanguage = 1094;
constexpr int kMsgSksOption = 1097;

}  // namespace

using namespace qvcs;

// A null session still gets the process-wide start-up, that is the configuration, common controls
// and Winsock, and then returns 0. The steps after the null test are skipped for it, so anything
// needed without a record belongs above that test.
QVCS_API int PerformObjectConstructor(QVSession* session) {
  return plat::Guarded(0, [&] {
    TheVKLog().Write("Constructor");
    LoadTorvaneConfig(TheTorvaneConfig());
    InitCommonControls();
    WSADATA wsa;
    // Winsock counts successful start-ups per process, and WSACleanup in the destructor takes one
    // back. Both stand outside the null test so that the calls stay paired.
    WSAStartup(0x0101, &wsa);
    MarkSocketsStarted();
    if (!session) return 0;
    // Must come before InitCipherSpec, whose work on the two specs it would erase. It overwrites
    // the record without releasing anything, so the record must not be in use.
    memset(session, 0, sizeof *session);
    InitCipherSpec(&session->specEnc);
    InitCipherSpec(&session->specDec);
    memset(&ThePkcs11Context(), 0, sizeof(KTO_PKCS11_CTX));
    ZRQV30_Set_Key_DB_Directory(KeyDbDirectory());
    ZRQV_SendMsgToTVN(kMsgLanguage, ZRQV_GetLanguage(), nullptr);
    EnableSecKeyStroke(nullptr, -1);
    ZRQV_SendMsgToTVN(kMsgSksOption, -1, nullptr);
    SetPKCS11Provider(nullptr);
    ShowTrayIcon(1);
    WatchProcessEnd();
    return 0;
  });
}

// Releases and wipes what the record holds but does not free the record, whose memory stays with
// the caller.
QVCS_API int PerformObjectDestructor(QVSession* session) {
  return plat::Guarded(0, [&] {
    TheVKLog().Write("Destructor");
    if (session) {
      multisign::ForgetSession(session);
      FreeCipherSpec(&session->specEnc);
      FreeCipherSpec(&session->specDec);
      plat::Wipe(session->szSecKeyStroke, sizeof session->szSecKeyStroke);
      plat::Wipe(session->szCertReqPassword, sizeof session->szCertReqPassword);
      // The PIN and the passwords the session manager handed over outlive
      // the session in the caller's record otherwise.
      plat::Wipe(session->szPin, sizeof session->szPin);
      plat::Wipe(session->szEncPwd, sizeof session->szEncPwd);
      plat::Wipe(session->szEncICCardPwd, sizeof session->szEncICCardPwd);
      plat::Wipe(session->szEncRandKey, sizeof session->szEncRandKey);
    }
    EnableSecKeyStroke(nullptr, -1);
    ZRQV_SendMsgToTVN(kMsgSksOption, -1, nullptr);
    SetPKCS11Provider(nullptr);
    ZRQV_ReleaseEnv(EnvironmentCopy());
    ShowTrayIcon(0);
    WSACleanup();
    return 0;
  });
}

QVCS_API int QV_EndSession(QVSession* session, const char* gateAddress) {
  return plat::Guarded(-1, [&] {
    if (!session) return -1;
    std::string request = "DELETE\nSESSIONINFO=";
    request += gateAddress ? gateAddress : "";
    // With gate "gate" and process 4312 the second line is SESSIONINFO=gate:4312; in bNoPIDMode it
    // ends after the gate.
    if (!session->bNoPIDMode) request += ":" + std::to_string(ZRQV_GetCurrentProcessId());
    request += "\n";
    int rc = EndSessionRequest(session, request.c_str(), gateAddress);
    // Runs whatever the request returned, so the local user data goes even when -1 is reported.
    ClearSessionUserData(gateAddress ? gateAddress : "");
    return rc >= 0 ? 0 : -1;
  });
}
