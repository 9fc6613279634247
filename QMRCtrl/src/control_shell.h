// The COM object shell both viewer controls share: the client site, the
// dialog window the in-place activation makes and the routing of its
// messages, what a control's module shares between its instances, and BSTR
// texts in and out.
#pragma once
#include <QMRLib.h>
#include <plat/com_inproc.h>
#include <plat/user.h>

#include <mutex>
#include <optional>
#include <string>

#include "resources.h"

namespace qmrctrl {

// A BSTR as ANSI text (empty for none).
std::string BstrAnsi(BSTR b);
// The text (empty for none) as a new BSTR in *out.
HRESULT GiveBstr(const std::optional<std::string>& text, BSTR* out);

// What one control module's instances share (the last writer wins).
class ModuleShared {
 public:
  // Reads the viewer's configuration file and starts its log as it says.
  void LoadConfig();
  QmjConfig Config();
  std::string Title();
  void SetTitle(const std::string& title);
  std::string ErrorTemplate();
  void SetErrorTemplate(const std::string& path);

 private:
  std::mutex mu_;
  QmjConfig config_{};
  std::string title_, error_template_;
};

// IOleObject as both controls implement it. Derived answers its dialog's
// messages with Handle(msg, wp, lp) (a friend of this shell when private).
template <class Derived>
class ControlShell : public IOleObject {
 public:
  HRESULT SetClientSite(IOleClientSite* site) override {
    if (site) site->AddRef();
    if (site_) site_->Release();
    site_ = site;
    return S_OK;
  }
  HRESULT GetClientSite(IOleClientSite** out) override {
    if (!out) return E_POINTER;
    *out = site_;
    if (site_) site_->AddRef();
    return S_OK;
  }
  // In-place activation makes the dialog once, as a child of the host's window.
  HRESULT DoVerb(LONG verb, IOleClientSite* site, HWND parent, LONG x, LONG y, LONG cx, LONG cy) override {
    if (verb != OLEIVERB_INPLACEACTIVATE) return E_NOTIMPL;
    if (site && site != site_) SetClientSite(site);
    if (!hwnd_) {
      const plat::ui::DialogTemplate* t = plat::ui::FindDialogTemplate(ModuleInstance(), template_);
      if (!t) return E_FAIL;
      hwnd_ = plat::ui::CreateDialogTemplate(ModuleInstance(), *t, parent, DlgProc,
                                             reinterpret_cast<LPARAM>(static_cast<Derived*>(this)));
      if (!hwnd_) return E_FAIL;
    }
    // Placing the window sends its first size message, which starts the work.
    SetWindowPos(hwnd_, HWND_TOP, x, y, cx, cy, SWP_NOACTIVATE | SWP_SHOWWINDOW);
    return S_OK;
  }
  HRESULT GetWindow(HWND* out) override {
    if (!out) return E_POINTER;
    *out = hwnd_;
    return hwnd_ ? S_OK : E_FAIL;
  }
  HRESULT Close(DWORD) override {
    if (hwnd_ && IsWindow(hwnd_)) DestroyWindow(hwnd_);
    return S_OK;
  }

 protected:
  explicit ControlShell(int dialog_template) : template_(dialog_template) {}
  ~ControlShell() {
    if (site_) site_->Release();
  }
  ControlShell(const ControlShell&) = delete;
  ControlShell& operator=(const ControlShell&) = delete;

  // The dialog is the object's from its first message on.
  static INT_PTR CALLBACK DlgProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_INITDIALOG) {
      SetWindowLongPtrA(h, DWLP_USER, lp);
      reinterpret_cast<Derived*>(lp)->hwnd_ = h;
    }
    auto* self = reinterpret_cast<Derived*>(GetWindowLongPtrA(h, DWLP_USER));
    return self ? self->Handle(msg, wp, lp) : FALSE;
  }

  IOleClientSite* site_ = nullptr;
  HWND hwnd_ = 0;

 private:
  int template_;
};

}  // namespace qmrctrl
