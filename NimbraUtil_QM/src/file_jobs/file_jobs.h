// The file jobs: one toolkit call on a worker thread while the calling thread
// shows the progress dialog and keeps pumping messages.
#pragma once
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/cms.h>
#include <oskel/envelope.h>

#include <climits>

namespace util {

constexpr UINT WM_PROGRESS_STEP = 1801;  // to the dialog: wParam done, lParam total (low 32 bits)
constexpr UINT WM_PROGRESS_END = 1802;   // to the UI thread: wParam result, lParam the worker's thread id

// One job, built zeroed by its caller and read by one worker.
struct FileCmsJob {
  KTO_CMS_CTX* context;
  KTO_CMS_DATA* input;
  KTO_CMS_DATA* output;
  KTO_BIN* signerCert;
  KTO_BIN* privateKey;
  KTO_BIN* caCert;
  KTO_BIN* rootCert;
  KTO_BIN* crl;
  KTO_BIN* arl;
  int signFlags;
  int coSign;
  KTO_CMS_SIGNED_DATA* signedData;
  KTO_CMS_SIGNER_INFO* signers;
  KTO_BIN* digest;
  int verifyFlag;
  int contentType;
  KTO_BIN* passwordHash;
  int recipientCount;
  KTO_BIN** recipients;
  KTO_BIN* deCert;
  KTO_BIN* deKey;
  KTO_BIN* dePasswordHash;
  int* deResult[3];
  const char* targetPath;
  const char* sourcePath;
};

using FileJobWorker = DWORD (*)(void* job);

// What _do_progress answers when its own window or thread cannot be made: a
// value no toolkit job returns, so a job's -3 (a signature that does not
// verify) is never read as the window's failure.
constexpr int kNoJobWindow = INT_MIN;

// The worker's result; kNoJobWindow when the dialog or the thread cannot be
// made, or the message loop ends without the worker's result (the worker is
// then cancelled and waited for, so the job record may go at once).
int _do_progress(HWND owner, FileCmsJob* job, FileJobWorker worker);

DWORD _do_sign_job(void* job);
DWORD _do_verify_job(void* job);
DWORD _do_envelop_job(void* job);
DWORD _do_deenvelop_job(void* job);
DWORD _do_extract_job(void* job);

// The running job's dialog (0 when none), for the tests.
HWND ProgressDialog();

}  // namespace util
