#include "elevated.h"

#include <plat/com.h>
#include <plat/text.h>


#include "zrqv_viewer_log.h"

namespace qmrctrl {
namespace {

// The interface's methods after IDispatch, in slot order.
#define QMR_VIEWER_METHODS(X)                                                                                         \
  X(0, get_SMIMEHeader, (BSTR * a), (a))                                                                              \
  X(1, put_SMIMEHeader, (BSTR a), (a))                                                                                \
  X(2, get_SMIMEBody, (BSTR * a), (a))                                                                                \
  X(3, put_SMIMEBody, (BSTR a), (a))                                                                                  \
  X(4, get_InfoMsg, (BSTR * a), (a))                                                                                  \
  X(5, put_InfoMsg, (BSTR a), (a))                                                                                    \
  X(6, get_UIOption, (BSTR * a), (a))                                                                                 \
  X(7, put_UIOption, (BSTR a), (a))                                                                                   \
  X(8, get_TitleDesc, (BSTR * a), (a))                                                                                \
  X(9, put_TitleDesc, (BSTR a), (a))                                                                                  \
  X(10, get_ViewerType, (BSTR * a), (a))                                                                              \
  X(11, put_ViewerType, (BSTR a), (a))                                                                                \
  X(12, get_QMState, (BSTR * a), (a))                                                                                 \
  X(13, put_QMState, (BSTR a), (a))                                                                                   \
  X(14, get_IsAttachFile, (BSTR * a), (a))                                                                            \
  X(15, put_IsAttachFile, (BSTR a), (a))                                                                              \
  X(16, GetInfoMsg, (int a, BSTR* b), (a, b))                                                                         \
  X(17, GetMailMsg, (int a, BSTR* b), (a, b))                                                                         \
  X(18, ShowQMMailInfo, (), ())                                                                                       \
  X(19, ShowQMMailAttach, (), ())                                                                                     \
  X(20, SetPhoneData, (BSTR a, int b, int* c), (a, b, c))                                                             \
  X(21, QMMailPrint, (int a), (a))                                                                                    \
  X(22, SaveAttachFileDlg, (BSTR a, BSTR b, BSTR c, BSTR d, BSTR e, int* f), (a, b, c, d, e, f))                     \
  X(23, SaveAttachFile, (BSTR a, BSTR b, BSTR c, BSTR d, BSTR e, int* f), (a, b, c, d, e, f))                        \
  X(24, get_SaveAttachMode, (BSTR * a), (a))                                                                          \
  X(25, put_SaveAttachMode, (BSTR a), (a))                                                                            \
  X(26, SaveAttachAddDlg, (BSTR a, BSTR b, BSTR c, BSTR d, BSTR e, LONG f, int* g), (a, b, c, d, e, f, g))           \
  X(27, SaveAttachAdd, (BSTR a, BSTR b, BSTR c, BSTR d, BSTR e, BSTR f, int* g), (a, b, c, d, e, f, g))              \
  X(28, DeleteAttach, (BSTR a, int* b), (a, b))

#define QMR_STUB_CASE(n, name, params, args) \
  case n:                                    \
    return plat::com::stub::Invoke(obj, &IVelmoraViewerCtrl::name, in, out);

class ViewerProxy final : public plat::com::Proxy<IVelmoraViewerCtrl> {
 public:
  using Proxy::Proxy;
  HRESULT get_SMIMEHeader(BSTR* a) override { return Call(0, a); }
  HRESULT put_SMIMEHeader(BSTR a) override { return Call(1, a); }
  HRESULT get_SMIMEBody(BSTR* a) override { return Call(2, a); }
  HRESULT put_SMIMEBody(BSTR a) override { return Call(3, a); }
  HRESULT get_InfoMsg(BSTR* a) override { return Call(4, a); }
  HRESULT put_InfoMsg(BSTR a) override { return Call(5, a); }
  HRESULT get_UIOption(BSTR* a) override { return Call(6, a); }
  HRESULT put_UIOption(BSTR a) override { return Call(7, a); }
  HRESULT get_TitleDesc(BSTR* a) override { return Call(8, a); }
  HRESULT put_TitleDesc(BSTR a) override { return Call(9, a); }
  HRESULT get_ViewerType(BSTR* a) override { return Call(10, a); }
  HRESULT put_ViewerType(BSTR a) override { return Call(11, a); }
  HRESULT get_QMState(BSTR* a) override { return Call(12, a); }
  HRESULT put_QMState(BSTR a) override { return Call(13, a); }
  HRESULT get_IsAttachFile(BSTR* a) override { return Call(14, a); }
  HRESULT put_IsAttachFile(BSTR a) override { return Call(15, a); }
  HRESULT GetInfoMsg(int a, BSTR* b) override { return Call(16, LONG(a), b); }
  HRESULT GetMailMsg(int a, BSTR* b) override { return Call(17, LONG(a), b); }
  HRESULT ShowQMMailInfo() override { return Call(18); }
  HRESULT ShowQMMailAttach() override { return Call(19); }
  HRESULT SetPhoneData(BSTR a, int b, int* c) override { return Call(20, a, LONG(b), c); }
  HRESULT QMMailPrint(int a) override { return Call(21, LONG(a)); }
  HRESULT SaveAttachFileDlg(BSTR a, BSTR b, BSTR c, BSTR d, BSTR e, int* f) override { return Call(22, a, b, c, d, e, f); }
  HRESULT SaveAttachFile(BSTR a, BSTR b, BSTR c, BSTR d, BSTR e, int* f) override { return Call(23, a, b, c, d, e, f); }
  HRESULT get_SaveAttachMode(BSTR* a) override { return Call(24, a); }
  HRESULT put_SaveAttachMode(BSTR a) override { return Call(25, a); }
  HRESULT SaveAttachAddDlg(BSTR a, BSTR b, BSTR c, BSTR d, BSTR e, LONG f, int* g) override {
    return Call(26, a, b, c, d, e, f, g);
  }
  HRESULT SaveAttachAdd(BSTR a, BSTR b, BSTR c, BSTR d, BSTR e, BSTR f, int* g) override {
    return Call(27, a, b, c, d, e, f, g);
  }
  HRESULT DeleteAttach(BSTR a, int* b) override { return Call(28, a, b); }
};

HRESULT ViewerStub(IUnknown* unk, uint32_t method, const plat::com::Frame& in, plat::com::Frame& out) {
  auto* obj = static_cast<IVelmoraViewerCtrl*>(unk);
  switch (method) {
    QMR_VIEWER_METHODS(QMR_STUB_CASE)
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
}

// The entry holds this library's code: it goes when the library unloads.
// In the surrogate it is made at load, before the creating call arrives.
struct Registration {
  Registration() {
    if (plat::com::InSurrogate()) RegisterViewerInterface();
  }
  ~Registration() {
    if (made) plat::com::UnregisterInterface(IID_IVelmoraViewerCtrl);
  }
  bool made = false;
} g_registration;

IVelmoraViewerCtrl* g_elevatedViewer = nullptr;
bool g_comInitialized = false;

// A BSTR of code-page text (a path or a switch), freed when it goes.
class Bstr {
 public:
  explicit Bstr(const std::string& ansi) {
    const std::u16string w = plat::AnsiToUtf16(ansi);
    b_ = SysAllocStringLen(w.data(), UINT(w.size()));
  }
  ~Bstr() { SysFreeString(b_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  operator BSTR() const { return b_; }

 private:
  BSTR b_;
};


}  // namespace

void RegisterViewerInterface() {
  // Made again on every use: another copy of the library that unloaded may
  // have taken the entry with it.
  plat::com::RegisterInterface(
      IID_IVelmoraViewerCtrl,
      [](std::shared_ptr<plat::com::Connection> c) -> IUnknown* { return new ViewerProxy(c, IID_IVelmoraViewerCtrl); },
      ViewerStub);
  g_registration.made = true;
}

int CreateElevatedViewer() {
  if (g_elevatedViewer) return 0;
  RegisterViewerInterface();
  HRESULT hr = CoInitialize(nullptr);
  if (FAILED(hr)) return -1;
  g_comInitialized = true;
  BIND_OPTS3 opts{};
  opts.cbStruct = sizeof opts;
  opts.dwClassContext = CLSCTX_LOCAL_SERVER;
  opts.hwnd = 0;
  const std::u16string name = u"Elevation:Administrator!new:" + plat::AnsiToUtf16(plat::com::GuidText(CLSID_VelmoraViewerCtrl));
  void* p = nullptr;
  hr = CoGetObject(name.c_str(), &opts, &IID_IVelmoraViewerCtrl, &p);
  if (FAILED(hr) || !p) {
    ZRQV_VLOG(ZRQV_LOG_INFO, "CreateElevatedViewer: 0x%08X", unsigned(hr));
    ReleaseElevatedViewer();
    return -1;
  }
  g_elevatedViewer = static_cast<IVelmoraViewerCtrl*>(p);
  return 0;
}

void ReleaseElevatedViewer() {
  if (g_elevatedViewer) g_elevatedViewer->Release();
  g_elevatedViewer = nullptr;
  if (g_comInitialized) CoUninitialize();
  g_comInitialized = false;
}

bool HaveElevatedViewer() { return g_elevatedViewer != nullptr; }

int ElevatedSaveAttachFile(BSTR header, BSTR input, BSTR block, const std::string& path, BSTR data) {
  if (!g_elevatedViewer) return -1;
  // A fresh object: its own save mode is off.
  if (FAILED(g_elevatedViewer->put_SaveAttachMode(Bstr("TRUE")))) return -1;
  int rc = -1;
  const HRESULT hr = g_elevatedViewer->SaveAttachFile(header, input, block, Bstr(path), data, &rc);
  return SUCCEEDED(hr) ? rc : -1;
}

int ElevatedSaveAttachAdd(BSTR header, BSTR input, BSTR block, BSTR name, BSTR data, const std::string& zip) {
  if (!g_elevatedViewer) return -1;
  if (FAILED(g_elevatedViewer->put_SaveAttachMode(Bstr("TRUE")))) return -1;
  int rc = -1;
  const HRESULT hr = g_elevatedViewer->SaveAttachAdd(header, input, block, name, data, Bstr(zip), &rc);
  return SUCCEEDED(hr) ? rc : -1;
}

int ElevatedDeleteAttach(const std::string& path) {
  if (!g_elevatedViewer) return -1;
  int rc = 0;
  const HRESULT hr = g_elevatedViewer->DeleteAttach(Bstr(path), &rc);
  return SUCCEEDED(hr) ? rc : -1;
}

}  // namespace qmrctrl
