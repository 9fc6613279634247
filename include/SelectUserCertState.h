/* SelectUserCertState: the state of one certificate selection dialog, shared
 * with the certificate manager's mobile-relay signatures. Only the fields the
 * relay reads and writes are declared so far, as native pointers; the dialogs
 * library completes the record when it adopts this header. */
#pragma once
#include <plat/base.h>

struct CertKeyDerData;

typedef struct SelectUserCertState {
  const char* xaddr;                      /* server address of the web session */
  int32_t relayOption;                    /* passed on to the relay as it is */
  const char* mobiSignData;               /* text to sign */
  const char* htmlBodyCopy;               /* optional second text (shown with the request) */
  int32_t mobiSignMode;                   /* 1 plain signature, 2 with the certificate chain */
  HMODULE* relayModuleOut;                /* log-in: receives the relay library's module handle */
  struct CertKeyDerData** ppCertKeyDerData; /* the selection's record; receives the relay's results */
} SelectUserCertState;
