// The library's exports: each converts its arguments and runs one internal
// call; nothing thrown crosses into the caller. The unload hook clears the
// dialogs as the last caller would.
#include <QMRUI.h>

#include <plat/guard.h>

#include "choices.h"
#include "dialog_state.h"
#include "messages.h"
#include "prompts.h"
#include "secure_info.h"

namespace {
// Runs when the library is unloaded or the process exits, possibly after static destructors have
// run, so it may use only state that outlives them. ClearDialogs posts its end request and does
// not wait for the dialog to close.
__attribute__((destructor)) void QmruiDetach() { plat::GuardedVoid([] { qmrui::ClearDialogs(); }); }
}  // namespace

// Any nonzero inThread selects the worker thread. If something throws, the caller gets the 0
// passed to Guarded, the same value as a cancel, so -1 still means only that another prompt is
// open.
QMRUI_API int ZRGUI_QMJ_GetSinglePWD(HWND owner, const char* caption, const char* prompt, char* password,
                                     const char* image, int style, int inThread) {
  return plat::Guarded(0, [&] {
    return qmrui::GetPassword(owner, caption, prompt, password, image, style, inThread != 0);
  });
}

QMRUI_API int ZRGUI_QMJ_GetSingleIDPWD(HWND owner, const char* caption, const char* prompt, char* id,
                                       char* password, const char* image, int style, int inThread) {
  return plat::Guarded(0, [&] {
    return qmrui::GetIdPassword(owner, caption, prompt, id, password, image, style, inThread != 0);
  });
}

// Gives 1 even when no dialog is open. The Info2 and Info3 windows are not recorded as open
// dialogs, so they stay up after this call.
QMRUI_API int ZRGUI_QMJ_Clear(void) {
  return plat::Guarded(0, [] {
    qmrui::ClearDialogs();
    return 1;
  });
}

// A negative textId becomes a large unsigned number that matches no row of the text table, so the
// box opens with an empty text.
QMRUI_API int ZRGUI_QMJ_MessageBox(HWND owner, int textId, UINT style) {
  return plat::Guarded(0, [&] { return qmrui::ShowMessage(owner, unsigned(textId), style); });
}

QMRUI_API int ZRGUI_QMJ_OpenSave(HWND, const char* fileName, int32_t* choice) {
  return plat::Guarded(0, [&] { return qmrui::ChooseOpenSave(fileName, choice); });
}

QMRUI_API int ZRGUI_QMJ_MultiSave(HWND, const char* names, char* outList, char* outFolder) {
  return plat::Guarded(0, [&] { return qmrui::ChooseMultiSave(names, outList, outFolder); });
}

// The window is modeless: the call returns at once, and the window stays until the caller destroys
// it, which must happen on the thread that created it.
QMRUI_API HWND ZRGUI_QMJ_ShowInfo2(HWND owner, const char* text) {
  return plat::Guarded<HWND>(0, [&] { return qmrui::ShowInfo2(owner, text); });
}

QMRUI_API HWND ZRGUI_QMJ_ShowInfo3(HWND owner, const char* text) {
  return plat::Guarded<HWND>(0, [&] { return qmrui::ShowInfo3(owner, text); });
}

// The four unnamed text parameters are accepted but not used. A failure gives -1 here, unlike the
// 0 of the other exports.
QMRUI_API int ZRGUI_QMJ_SecureInfo(HWND owner, const char* subject, const char* recipients, uint32_t flags,
                                   int withHeader, const char* header, const char*, const char* verifyText,
                                   const char*, const char* keyAlgorithm, const char* contentAlgorithm,
                                   const KTO_BIN* signerCert, const KTO_BIN* recipientCert, const char*,
                                   const char*) {
  return plat::Guarded(-1, [&] {
    qmrui::SecureInfoArgs a;
    a.owner = owner;
    a.subject = subject;
    a.recipients = recipients;
    a.flags = flags;
    a.withHeader = withHeader != 0;
    a.header = header;
    a.verifyText = verifyText;
    a.keyAlgorithm = keyAlgorithm;
    a.contentAlgorithm = contentAlgorithm;
    a.signerCert = signerCert;
    a.recipientCert = recipientCert;
    return qmrui::ShowSecureInfo(a);
  });
}
