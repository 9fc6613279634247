// An HTML view the cases of a test program share, on a top-level host window
// of its own, so that one web process serves them all instead of one per
// case. It is made on first use, and made again only after a case closed it
// or when the machine's code page changed (a view takes its default charset
// from it when made). Leave() puts an empty document in place of the case's,
// which closes the controls and plug-ins its page made while their machine is
// still there; the windows close before the display does.
#pragma once
#include <gtest/gtest.h>
#include <plat/html.h>
#include <plat/text.h>
#include <plat/user.h>

namespace nimbra::test {

class SharedView {
 public:
  struct Shape {
    const char* host_class;  // registered here, with host_proc
    WNDPROC host_proc;
    int host_w, host_h;
    LONG style;  // of the view, beside WS_CHILD | WS_VISIBLE
    int w, h, id;
  };
  explicit SharedView(const Shape& shape) : shape_(shape) {}
  SharedView(const SharedView&) = delete;
  SharedView& operator=(const SharedView&) = delete;

  // The view (0 when it cannot be made).
  HWND view() {
    if (view_ && IsWindow(view_) && code_page_ == plat::ActiveCodePage()) return view_;
    if (view_ && IsWindow(view_)) DestroyWindow(view_);
    view_ = CreateWindowExA(0, PLAT_HTML_CLASS, "", WS_CHILD | WS_VISIBLE | shape_.style, 0, 0, shape_.w, shape_.h, host(),
                            (HMENU)(INT_PTR)shape_.id, 0, nullptr);
    code_page_ = plat::ActiveCodePage();
    ++made_;
    return view_;
  }
  // How many views were made so far (a new one has none of its forerunner's objects).
  unsigned made() const { return made_; }
  HWND host() {
    if (host_ && IsWindow(host_)) return host_;
    WNDCLASSA wc{};
    wc.lpfnWndProc = shape_.host_proc;
    wc.lpszClassName = shape_.host_class;
    RegisterClassA(&wc);  // fails harmlessly once registered
    host_ = CreateWindowExA(0, shape_.host_class, "host", WS_POPUP | WS_VISIBLE, 0, 0, shape_.host_w, shape_.host_h, 0, 0, 0,
                            nullptr);
    if (!closer_) {
      closer_ = new Closer(*this);
      ::testing::AddGlobalTestEnvironment(closer_);  // after the display's: torn down before it
    }
    return host_;
  }
  // An empty document in the view in place of the case's; its notices are
  // served here, never in the next case.
  void Leave() {
    if (!view_ || !IsWindow(view_)) return;
    PlatHtmlWrite(view_, "");
    MSG m;
    while (PeekMessageA(&m, 0, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
  }

 private:
  struct Closer : ::testing::Environment {
    explicit Closer(SharedView& v) : shared(v) {}
    void TearDown() override {
      if (shared.host_ && IsWindow(shared.host_)) DestroyWindow(shared.host_);
      shared.host_ = shared.view_ = 0;
    }
    SharedView& shared;
  };

  Shape shape_;
  HWND host_ = 0, view_ = 0;
  UINT code_page_ = 0;
  unsigned made_ = 0;
  Closer* closer_ = nullptr;  // gtest owns it
};

}  // namespace nimbra::test
