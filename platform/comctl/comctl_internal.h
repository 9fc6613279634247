// What the common controls share: image lists, notifications to the parent,
// the window font and the per-window state that each control keeps.
#pragma once
#include <plat/comctl.h>
#include <plat/trace.h>
#include <plat/handles.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plat::comctl {

struct ImageList : KernelObject {
  const char* kind() const override { return "imagelist"; }
  int cx = 16, cy = 16;
  UINT flags = 0;
  int grow = 1;
  COLORREF bk = CLR_NONE;
  struct Image {
    std::vector<uint32_t> rgb;   // cx × cy, 0x00RRGGBB
    std::vector<uint8_t> mask;   // 1 = drawn
  };
  std::vector<Image> images;
};
std::shared_ptr<ImageList> ImageListOf(HIMAGELIST h);

// Sends WM_NOTIFY with hdr filled from the control (id, window, code).
LRESULT NotifyParent(HWND from, UINT code, NMHDR* hdr);
HFONT WindowFont(HWND h);

// Per-window state of a control class, created at WM_NCCREATE and dropped at
// WM_NCDESTROY; only the window's own thread touches it. A handler holds a
// reference, so a parent that destroys the control from inside one of its
// notifications leaves the running handler a live state.
template <class T>
class StateTable {
 public:
  std::shared_ptr<T> Get(HWND h) {
    std::lock_guard<std::mutex> g(m_);
    auto it = map_.find(h);
    return it == map_.end() ? nullptr : it->second;
  }
  std::shared_ptr<T> Make(HWND h) {
    std::lock_guard<std::mutex> g(m_);
    auto& p = map_[h];
    p = std::make_shared<T>();
    return p;
  }
  std::shared_ptr<T> Take(HWND h) {
    std::lock_guard<std::mutex> g(m_);
    auto it = map_.find(h);
    if (it == map_.end()) return nullptr;
    auto p = std::move(it->second);
    map_.erase(it);
    return p;
  }

 private:
  std::mutex m_;
  std::map<HWND, std::shared_ptr<T>> map_;
};

// Copies a text into a caller's buffer of size n: cut, always terminated.
int CopyOut(const std::string& s, char* out, int n);
std::string WindowTextOf(HWND h);

LRESULT ListViewProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
LRESULT HeaderProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
LRESULT TooltipProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
LRESULT TabProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
LRESULT RichEditProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);

}  // namespace plat::comctl

