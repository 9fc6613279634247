/*
 * Asks the user for a password, or an ID and a password, and copies the answer into the caller's
 * buffers. Both entry points fill a PromptCall with copies of the arguments and a template id, and
 * RunPrompt takes the prompt mark and runs the dialog. PromptProc finds that record through its
 * window, and Confirm stores the checked answers in it before ending the dialog with 1. Only that
 * result leads to a copy into the caller's buffers. The record is shared, so a Clear from another
 * thread can still mark it while the dialog closes.
 */
#include "prompts.h"

#include <plat/comctl.h>
#include <plat/gdi.h>
#include <plat/secure.h>
#include <plat/user.h>

#include <cstring>
#include <string>

#include "dialog_state.h"
#include "resources.h"

namespace qmrui {
namespace {

// The answers are written on the dialog's thread before it ends and read by the caller after
// RunDialog returns, so they need no lock. Only the base's window and cancel flag are touched by
// other threads meanwhile. template_id decides how pictures are drawn, style whether the prompt is
// shown as text.
struct PromptCall : DialogCall {
  bool with_id = false;
  std::string caption, prompt, image;  // the caller's texts for the call
  int style = 0;                       // 0 text prompt, 1 image prompt (3158)
  int template_id = 0;
  plat::SecureString password, id;
};

// A system-modal box of the library over the dialog.
void Box(HWND owner, unsigned text_id) {
  MessageBoxA(owner, LoadUiString(text_id).c_str(), BoxCaption().c_str(), MB_OK | MB_SYSTEMMODAL);
}

// The buffer has one extra character for the terminator. With double-byte text the reported length
// can exceed what is copied, so the result is cut to the count GetWindowTextA returns. An absent
// control gives an empty text.
plat::SecureString ItemSecret(HWND dlg, int id) {
  HWND item = GetDlgItem(dlg, id);
  int n = item ? GetWindowTextLengthA(item) : 0;
  plat::SecureString text(size_t(n) + 1, '\0');
  int got = GetWindowTextA(item, text.data(), n + 1);
  text.resize(size_t(got > 0 ? got : 0));
  return text;
}

// Emptying the field raises EN_CHANGE again; that nested notification finds length 0 and does
// nothing, so this does not repeat.
void RefuseLongPassword(HWND dlg) {
  Box(dlg, kTextPasswordTooLong);
  SetDlgItemTextA(dlg, kPasswordEdit, "");
  SetFocus(GetDlgItem(dlg, kPasswordEdit));
}

RECT ScreenRectToClient(HWND dlg, RECT r) {
  POINT a{r.left, r.top}, b{r.right, r.bottom};
  ScreenToClient(dlg, &a);
  ScreenToClient(dlg, &b);
  return RECT{a.x, a.y, b.x, b.y};
}

// A bitmap file stretched onto a rectangle of the dialog; nothing when the
// file cannot be read.
void DrawFile(HDC dc, const std::string& path, const RECT& to) {
  if (path.empty()) return;
  HBITMAP bmp = static_cast<HBITMAP>(LoadImageA(0, path.c_str(), IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE));
  if (!bmp) return;
  BITMAP info{};
  GetObjectA(bmp, sizeof info, &info);
  HDC mem = CreateCompatibleDC(dc);
  HGDIOBJ old = SelectObject(mem, bmp);
  StretchBlt(dc, to.left, to.top, to.right - to.left, to.bottom - to.top, mem, 0, 0, info.bmWidth, info.bmHeight,
             SRCCOPY);
  // A bitmap cannot be deleted while it is selected into a device context, so the old one goes
  // back first.
  SelectObject(mem, old);
  DeleteDC(mem);
  DeleteObject(bmp);
}

// Without the control both corners stay at one point, so the result has no width or height and
// nothing is drawn into it.
RECT FrameRect(HWND dlg, int id) {
  RECT r{};
  if (HWND frame = GetDlgItem(dlg, id)) GetWindowRect(frame, &r);
  return ScreenRectToClient(dlg, r);
}

void Paint(HWND dlg, const PromptCall& call) {
  PAINTSTRUCT ps;
  // BeginPaint runs even when there is no picture to draw: it validates the window, and without it
  // WM_PAINT would keep coming.
  HDC dc = BeginPaint(dlg, &ps);
  if (call.template_id == kImagePasswordDialog) {
    DrawFile(dc, call.image, FrameRect(dlg, kImageFrame));
    DrawFile(dc, call.prompt, FrameRect(dlg, kImageFrame2));
  } else {
    RECT frame = FrameRect(dlg, kImageFrame);
    // Only the size comes from the frame control; the corner is fixed at 10,10 in pixels. A frame
    // 354 wide and 65 high gives the rectangle 10,10 to 364,75.
    RECT to{10, 10, 10 + (frame.right - frame.left), 10 + (frame.bottom - frame.top)};
    DrawFile(dc, call.image, to);
  }
  EndPaint(dlg, &ps);
}

// An empty caption or prompt leaves the template's own text in place.
void Start(HWND dlg, PromptCall& call) {
  if (!call.caption.empty()) SetWindowTextA(dlg, call.caption.c_str());
  // The image prompt reads its prompt argument as a picture's path, never as text.
  if (!call.prompt.empty() && call.style != 1) SetDlgItemTextA(dlg, kPromptText, call.prompt.c_str());
  if (call.with_id) SendDlgItemMessageA(dlg, kIdEdit, EM_LIMITTEXT, kIdMax, 0);
}

// Checks the ID first, then the password; a refusal keeps the dialog open with the focus on the
// field at fault. The record is written only once every check has passed. A password of 50 bytes
// is accepted and one of 51 refused, while an ID of 130 bytes is cut to 127.
void Confirm(HWND dlg, PromptCall& call) {
  plat::SecureString id;
  if (call.with_id) {
    id = ItemSecret(dlg, kIdEdit);
    if (id.empty()) {
      Box(dlg, kTextEnterId);
      SetFocus(GetDlgItem(dlg, kIdEdit));
      return;
    }
  }
  plat::SecureString password = ItemSecret(dlg, kPasswordEdit);
  if (password.empty()) {
    Box(dlg, kTextEnterPassword);
    SetFocus(GetDlgItem(dlg, kPasswordEdit));
    return;
  }
  if (password.size() > kPasswordMax) {
    RefuseLongPassword(dlg);
    return;
  }
  if (id.size() > kIdMax) id.resize(kIdMax);  // the field's limit holds it; a set text is cut
  call.password = password;
  call.id = id;
  EndDialog(dlg, 1);
}

INT_PTR CALLBACK PromptProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_INITDIALOG) {
    if (!DialogStarted(dlg, lp)) return TRUE;
    auto* call = CallOf<PromptCall>(dlg);
    Start(dlg, *call);
    if (call->with_id && GetDlgItem(dlg, kIdEdit)) {
      SetFocus(GetDlgItem(dlg, kIdEdit));
      // FALSE tells the dialog manager that the focus is already set; TRUE would let it choose the
      // first control itself.
      return FALSE;
    }
    return TRUE;
  }
  if (HandleCommonMessage(dlg, msg)) return TRUE;
  auto* call = CallOf<PromptCall>(dlg);
  // Some messages arrive before WM_INITDIALOG has stored the record.
  if (!call) return FALSE;
  switch (msg) {
    case WM_COMMAND:
      switch (LOWORD(wp)) {
        case kPasswordEdit:
          // Only the password prompt checks the length while typing; the ID prompt leaves it to
          // Confirm.
          if (HIWORD(wp) == EN_CHANGE && !call->with_id &&
              size_t(GetWindowTextLengthA(GetDlgItem(dlg, kPasswordEdit))) > kPasswordMax)
            RefuseLongPassword(dlg);
          return TRUE;
        case IDOK:
          Confirm(dlg, *call);
          return TRUE;
        // Escape and the close box also arrive as IDCANCEL, which is how the image prompt, having
        // no cancel button, is cancelled.
        case IDCANCEL:
          EndDialog(dlg, 0);
          return TRUE;
      }
      return FALSE;
    case WM_PAINT:
      Paint(dlg, *call);
      return TRUE;
  }
  return FALSE;
}

int RunPrompt(HWND owner, const std::shared_ptr<PromptCall>& call, bool in_thread) {
  // One mark for both prompts: a second prompt while one is open gets -1.
  BusyMark probe(Busy::Prompt);
  if (!probe.taken()) return -1;
  ClearDialogs();  // also clears the mark just taken
  // Each mark has its own token, so the probe's destructor cannot release this one. If the probe
  // took 7 and this mark 8, the probe's exchange expects 7, fails and changes nothing.
  BusyMark mark(Busy::Prompt);
  if (!mark.taken()) return -1;  // another thread took it in between
  InitCommonControls();
  HWND parent = 0;
  if (!in_thread && owner) {
    SendMessageA(owner, WM_ACTIVATE, WA_CLICKACTIVE, 0);
    // The dialog is owned by the parent of the window passed in, not by that window. When there is
    // no parent, the prompt disables no window while it is open.
    parent = GetParent(owner);
  }
  // Every end code other than 1, including the -1 of a dialog that could not be created, becomes
  // 0, which keeps -1 for a busy prompt.
  return RunDialog(call, call->template_id, parent, PromptProc, in_thread) == 1 ? 1 : 0;
}

// Writes up to max bytes and then the terminator, so the buffer must hold max + 1: 51 bytes for a
// password, 128 for an ID.
void CopyOut(const plat::SecureString& text, char* out, size_t max) {
  size_t n = std::min(text.size(), max);
  std::memcpy(out, text.data(), n);
  out[n] = 0;
}

std::string Arg(const char* s) { return s ? std::string(s) : std::string(); }

}  // namespace

int GetPassword(HWND owner, const char* caption, const char* prompt, char* password, const char* image, int style,
                bool in_thread) {
  auto call = std::make_shared<PromptCall>();
  call->caption = Arg(caption);
  call->prompt = Arg(prompt);
  call->image = Arg(image);
  // Any style other than 1 counts as the text prompt.
  call->style = style == 1 ? 1 : 0;
  call->template_id = call->style == 1 ? kImagePasswordDialog : kPasswordDialog;
  int rc = RunPrompt(owner, call, in_thread);
  if (rc == 1 && password) CopyOut(call->password, password, kPasswordMax);
  return rc;
}

int GetIdPassword(HWND owner, const char* caption, const char* prompt, char* id, char* password, const char* image,
                  int style, bool in_thread) {
  auto call = std::make_shared<PromptCall>();
  call->with_id = true;
  call->caption = Arg(caption);
  call->prompt = Arg(prompt);
  call->image = Arg(image);
  // The image prompt has no ID field: style 1 shows the ID prompt with its
  // own text and the banner; the prompt argument (a path) is not shown.
  call->style = style == 1 ? 1 : 0;
  call->template_id = kIdPasswordDialog;
  int rc = RunPrompt(owner, call, in_thread);
  if (rc == 1) {
    if (id) CopyOut(call->id, id, kIdMax);
    if (password) CopyOut(call->password, password, kPasswordMax);
  }
  return rc;
}

}  // namespace qmrui
