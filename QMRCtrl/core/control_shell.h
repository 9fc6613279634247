// The COM object shell both viewer controls share: the client site, the
// dialog window the in-place activation makes and the routing of its
// messages, what a control's module shares between its instances, and BSTR
// texts in and out.
#pragma once
#include <QMRLib.h>
#include <plat/com_inproc.h>
#include <plat/guard.h>
#include <plat/user.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "com_parts.h"
#include "resources.h"

namespace qmrctrl {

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

// A control's COM object as both controls make it: the reference count, its
// interfaces (Itf, the control's dispatch interface with the properties and
// methods in dispatch_, and the embedding, persistence and safety ones), the
// site and dialog window of its embedding. Derived answers its dialog's
// messages with Handle(msg, wp, lp) and keeps its persistence map in Load and
// Save (this shell is its friend).
template <class Derived, class Itf>
class ControlShell : public Itf, public IOleObject, public IPersistPropertyBag, public IObjectSafety {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == itf_iid_) *out = static_cast<Itf*>(this);
    else if (iid == IID_IOleObject) *out = static_cast<IOleObject*>(this);
    else if (iid == IID_IPersistPropertyBag) *out = static_cast<IPersistPropertyBag*>(this);
    else if (iid == IID_IObjectSafety) *out = static_cast<IObjectSafety*>(this);
    else return *out = nullptr, E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG n = --refs_;
    if (n == 0) delete static_cast<Derived*>(this);
    return n;
  }
  HRESULT GetTypeInfoCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    return dispatch_.GetIDsOfNames(names, count, ids);
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                 UINT*) override {
    return plat::Guarded(E_OUTOFMEMORY, [&] { return dispatch_.Invoke(id, flags, params, result); });
  }
  HRESULT GetClassID(CLSID* out) override {
    if (!out) return E_POINTER;
    *out = clsid_;
    return S_OK;
  }
  HRESULT InitNew() override { return S_OK; }
  HRESULT GetInterfaceSafetyOptions(REFIID iid, DWORD* supported, DWORD* enabled) override {
    return GetSafetyOptions(static_cast<IOleObject*>(this), iid, safety_enabled_, supported, enabled);
  }
  HRESULT SetInterfaceSafetyOptions(REFIID iid, DWORD mask, DWORD enabled) override {
    return SetSafetyOptions(static_cast<IOleObject*>(this), iid, &safety_enabled_, mask, enabled);
  }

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
  ControlShell(int dialog_template, const IID& itf_iid, const CLSID& clsid)
      : itf_iid_(itf_iid), clsid_(clsid), template_(dialog_template) {}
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

  plat::com::DispatchTable dispatch_;
  IOleClientSite* site_ = nullptr;
  HWND hwnd_ = 0;

 private:
  std::atomic<ULONG> refs_{1};
  DWORD safety_enabled_ = 0;
  const IID& itf_iid_;
  const CLSID& clsid_;
  int template_;
};

}  // namespace qmrctrl
