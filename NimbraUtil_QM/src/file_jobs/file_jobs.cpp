// The file jobs and their progress dialog: the runner, the five workers, the
// dialog procedure, the toolkit's progress callback and the extract job.
#include "file_jobs.h"
#include "file_ops.h"

#include <plat/fs.h>
#include <plat/module.h>
#include <plat/system.h>
#include <plat/guard.h>
#include <plat/sync.h>
#include <plat/user.h>
#include <qvUACWrapper_QM.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace util {
namespace {

// Runs one toolkit call on a worker thread while the calling thread shows a modeless progress
// dialog. _do_progress resets the shared g_job, makes the dialog, starts the worker and pumps
// messages until the worker's result arrives. cb_file_cms_progress sends the figures to the dialog
// and reads the cancel flag that ProgressProc sets. ExtractOrgFile builds a job on top of this,
// writing to a temporary file that it commits after success. A worker can also be called directly,
// and then its return value carries the result.
constexpr int kTemplate = 3142;
constexpr int kBar = 303, kFileName = 3197, kSizeLine = 3198, kAction = 3015, kLabel = 3274;

// One job at a time per process: the dialog, the thread that runs the loop,
// and the user's Cancel, which the worker's callback reads.
struct JobState {
  // Keeps the handle after Cancel has destroyed the window, until Zero() runs, which is why
  // _do_progress tests it with IsWindow.
  std::atomic<HWND> dialog{0};
  std::atomic<DWORD> ui_thread{0};
  std::atomic<int> cancel{0};
  void Zero() {
    dialog = 0;
    ui_thread = 0;
    cancel = 0;
  }
};
JobState g_job;

void SetText(HWND dialog, int id, int text) { SetDlgItemTextA(dialog, id, nimbra::texts::Load(text).c_str()); }

INT_PTR CALLBACK ProgressProc(HWND dialog, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_INITDIALOG: {
      SetText(dialog, kLabel, 1299);
      SetText(dialog, IDCANCEL, 1108);
      SetWindowTextA(dialog, nimbra::texts::Load(1425).c_str());
      for (int id : {kAction, kLabel, kFileName, kSizeLine, static_cast<int>(IDCANCEL)})
        SetDefaultFont(GetDlgItem(dialog, id), 0);
      SendDlgItemMessageA(dialog, kBar, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
      SendDlgItemMessageA(dialog, kBar, PBM_SETPOS, 0, 0);
      break;
    }
    case WM_COMMAND:
      // Esc arrives here too, since IsDialogMessageA turns it into IDCANCEL. Destroying the window
      // does not end the job: the loop runs on until the worker has finished.
      if (LOWORD(wp) == IDCANCEL) {
        g_job.cancel = 1;
        DestroyWindow(dialog);
      }
      break;
    case WM_SYSCOMMAND:
      if ((wp & 0xFFF0) == SC_CLOSE) {
        g_job.cancel = 1;
        DestroyWindow(dialog);
      }
      break;
    case WM_PROGRESS_STEP: {
      // The divisor must match the one used for the range in cb_file_cms_progress. For a total of
      // 1,048,576 bytes the range is 128, so 524,288 bytes done put the bar at 64 and the line at
      // "512 [KB] / 1024 [KB]".
      SendDlgItemMessageA(dialog, kBar, PBM_SETPOS, static_cast<WPARAM>(static_cast<DWORD>(wp) / 8192), 0);
      char line[64];
      std::snprintf(line, sizeof line, "%u [KB] / %u [KB]", static_cast<unsigned>(static_cast<DWORD>(wp) / 1024),
                    static_cast<unsigned>(static_cast<DWORD>(lp) / 1024));
      SetDlgItemTextA(dialog, kSizeLine, line);
      break;
    }
    default:
      break;
  }
  return FALSE;
}

// Hands the result over twice: as a posted message tagged with the worker's thread id, and as the
// return value, which is the thread's exit code or the plain result of a direct call.
DWORD Finish(int result) {
  PostThreadMessageA(g_job.ui_thread, WM_PROGRESS_END, static_cast<WPARAM>(result),
                     static_cast<LPARAM>(GetCurrentThreadId()));
  return static_cast<DWORD>(result);
}

FileCmsJob* Job(void* p) { return static_cast<FileCmsJob*>(p); }

}  // namespace

HWND ProgressDialog() { return g_job.dialog; }

DWORD _do_sign_job(void* p) {
  FileCmsJob* j = Job(p);
  int rv;
  // Co-signing is tested first, so the 0x200 bit counts only for an input that gets its first
  // signature. That bit selects a bare PKCS#1 signature in output->data instead of a container.
  if (j->coSign)
    rv = KTO_SignDataAdd(j->output, j->context, nullptr, nullptr, j->privateKey, j->signerCert, j->caCert, j->rootCert,
                         j->crl, j->arl, j->input, 0, j->context->digestId, j->signFlags);
  else if (j->output && (j->output->kind & 0x200))
    rv = KTO_SignData_PKCS1(&j->output->data, j->context, j->privateKey, j->signerCert, j->input);
  else
    rv = KTO_SignData(j->output, j->context, j->privateKey, j->signerCert, j->caCert, j->rootCert, j->crl, j->arl,
                      j->input, 0, j->signFlags);
  return Finish(rv);
}

DWORD _do_verify_job(void* p) {
  FileCmsJob* j = Job(p);
  return Finish(KTO_VerifySignData(0, j->context, j->signedData, j->signers, j->digest, nullptr, j->input,
                                   j->verifyFlag));
}

DWORD _do_envelop_job(void* p) {
  FileCmsJob* j = Job(p);
  return Finish(KTO_EnvelopeData(j->output, j->context, j->contentType, 0, 0, j->passwordHash, 8, j->recipientCount,
                                 j->recipients, 8, j->input));
}

DWORD _do_deenvelop_job(void* p) {
  FileCmsJob* j = Job(p);
  return Finish(KTO_DeEnvelopeData(j->output, j->context, j->deCert, j->deKey, j->dePasswordHash, j->deResult[0],
                                   j->deResult[1], j->deResult[2], 0, j->input, 0));
}

DWORD _do_extract_job(void* p) {
  FileCmsJob* j = Job(p);
  return Finish(KTO_CMS_SaveData(j->context, j->targetPath, j->sourcePath, nullptr, nullptr, nullptr, 0,
                                 KTO_CMS_CF_EXTRACT));
}

int _do_progress(HWND owner, FileCmsJob* job, FileJobWorker worker) {
  g_job.Zero();
  // Set before the thread starts, because Finish posts to this id. The dialog handle is stored
  // early for the same reason: the callback reads it.
  g_job.ui_thread = GetCurrentThreadId();
  HWND dialog = CreateDialogParamA(GetModuleHandleA("NimbraUI_QM.dll"), MAKEINTRESOURCE(kTemplate), owner,
                                   ProgressProc, 0);
  g_job.dialog = dialog;
  int result = kNoJobWindow;
  if (dialog) {
    DWORD tid = 0;
    HANDLE thread = CreateThread(nullptr, 0, worker, job, 0, &tid);
    if (thread) {
      bool known = false;
      MSG msg;
      for (;;) {
        // No window filter: the end message is posted to the thread and belongs to no window, so a
        // filter on the dialog would miss it.
        BOOL got = GetMessageA(&msg, 0, 0, 0);
        if (got == -1 || got == 0) break;  // the result is not known: failed
        HWND shown = g_job.dialog;
        if (shown && IsWindow(shown) && IsDialogMessageA(shown, &msg)) continue;
        if (static_cast<DWORD>(msg.lParam) != tid) {
          TranslateMessage(&msg);
          DispatchMessageA(&msg);
          continue;
        }
        if (msg.message == WM_PROGRESS_END) {
          result = static_cast<int>(msg.wParam);
          known = true;
          break;
        }
        // Another message whose lParam happens to equal the thread id. If the worker has ended,
        // its exit code is the result; otherwise the message goes back into the queue.
        DWORD code = 0;
        if (GetExitCodeThread(thread, &code) && code != STILL_ACTIVE) {
          result = static_cast<int>(code);
          known = true;
          break;
        }
        PostThreadMessageA(g_job.ui_thread, msg.message, msg.wParam, msg.lParam);
      }
      if (!known) {
        // The caller frees the job record when we return: stop the worker and
        // wait for it, still taking the messages it sends to this thread.
        g_job.cancel = 1;
        result = kNoJobWindow;
        if (IsWindow(g_job.dialog)) DestroyWindow(g_job.dialog);
        // The worker may be blocked in SendMessageA to this thread, so a plain wait could
        // deadlock. WAIT_OBJECT_0 + 1 means a sent message is pending; PeekMessageA delivers it,
        // and PM_NOREMOVE leaves posted ones queued.
        while (MsgWaitForMultipleObjects(1, &thread, FALSE, INFINITE, QS_SENDMESSAGE) == WAIT_OBJECT_0 + 1) {
          MSG sent;
          PeekMessageA(&sent, 0, 0, 0, PM_NOREMOVE);
        }
      }
      // The end message is posted before the worker returns, so the thread may still be running
      // here.
      WaitForSingleObject(thread, INFINITE);
      CloseHandle(thread);
    }
    if (IsWindow(g_job.dialog)) DestroyWindow(g_job.dialog);
  }
  g_job.Zero();
  return result;
}

}  // namespace util

using namespace util;

// Tells the stages apart by done: 0 starts a stage, a positive value is a step, -1 is the end, and
// other negative values give -1. Cancel is looked at only on a step, so it takes effect at the
// next call with done above 0.
UTIL_API int cb_file_cms_progress(void* /*user*/, const char* fileName, int64_t total, int64_t done, int flags) {
  return plat::Guarded(-1, [&]() -> int {
    HWND dialog = g_job.dialog;
    if (done == 0) {
      SendDlgItemMessageA(dialog, 303, PBM_SETRANGE32, 0, static_cast<LPARAM>(total / 8192));
      SendDlgItemMessageA(dialog, 303, PBM_SETPOS, 0, 0);
      SetDlgItemTextA(dialog, 3197, fileName ? fileName : "");
      // The first matching bit wins: flags 0x90 hold both 0x80 and 0x10 and show text 10172. With
      // none of these bits the action line keeps its former text.
      int text = (flags & 0x80) ? 10172 : (flags & 0x10) ? 10173 : (flags & 0x800) ? 10174 : (flags & 0x60) ? 10175
               : (flags & 0x400) ? 10176 : 0;
      if (text) SetDlgItemTextA(dialog, 3015, nimbra::texts::Load(text).c_str());
      return 0;
    }
    if (done > 0) {
      if (g_job.cancel) {
        if (dialog) DestroyWindow(dialog);
        return -2;
      }
      // Sent, not posted: the worker waits until the dialog has handled the step, so the dialog's
      // thread must keep taking messages.
      SendMessageA(dialog, WM_PROGRESS_STEP, static_cast<WPARAM>(static_cast<DWORD>(done)),
                   static_cast<LPARAM>(static_cast<DWORD>(total)));
      return 0;
    }
    if (done == -1) {
      if (dialog) DestroyWindow(dialog);
      return 0;
    }
    return -1;
  });
}

UTIL_API int ExtractOrgFile(KTO_CMS_CTX* context, const char* signedPath, const char* targetPath, int* errCode,
                            char* errText) {
  return plat::Guarded(-1, [&]() -> int {
    FileCmsJob job{};
    job.context = context;
    job.sourcePath = signedPath;
    job.targetPath = targetPath;
    bool vista = CheckVista(1) != 0;
    // The content goes beside the target and replaces it only once whole: a
    // failing job, cancelled or not, leaves no part of it and the old file stands.
    std::optional<JobOutput> written;
    // Checked before the job, because Commit would otherwise replace the signed file with its own
    // content.
    if (targetPath && signedPath && SamePath(targetPath, signedPath)) {
      ZRQV_SetErrCodeMsg(ZRQV_ERR_TARGET_IS_SOURCE, targetPath, errCode, errText);
      return -1;
    }
    if (targetPath && *targetPath) {
      written.emplace(targetPath, vista);
      if (written->path().empty()) {
        ZRQV_SetErrCodeMsg(ZRQV_ERR_FOLDER_CREATE, targetPath, errCode, errText);
        return -1;
      }
      job.targetPath = written->path().c_str();
    }
    // The dialog needs a context with a progress callback, which feeds it and sees Cancel;
    // userData then holds the owner window.
    int rv = (vista || !context || !context->progress)
                 ? static_cast<int>(_do_extract_job(&job))
                 : _do_progress(static_cast<HWND>(reinterpret_cast<uintptr_t>(context->userData)), &job,
                                _do_extract_job);
    if (rv == -2) {
      ZRQV_SetErrCodeMsg(ZRQV_ERR_JOB_CANCELLED, nullptr, errCode, errText);
      return -2;
    }
    if (rv == kNoJobWindow) {
      ZRQV_SetErrCodeMsg(ZRQV_ERR_NO_WINDOW, nullptr, errCode, errText);
      return -1;
    }
    // errText must have room for 1024 bytes. Returning without Commit lets the destructor of
    // written remove the temporary file.
    if (rv != 0) {
      if (errCode) *errCode = rv;
      if (errText) std::snprintf(errText, 1024, "%s", ReasonText(rv).c_str());
      return -1;
    }
    if (written && !written->Commit()) {
      ZRQV_SetErrCodeMsg(ZRQV_ERR_FILE_WRITE, targetPath, errCode, errText);
      return -1;
    }
    return 0;
  });
}
