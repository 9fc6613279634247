// What the basic controls share: per-window control state, notifications,
// colours and fonts, their window procedures, and the list that the list box
// and the combo box both keep.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "user_internal.h"

namespace plat::ui {

template <class T>
T* State(HWND h) {
  auto w = W(h);
  if (!w) return nullptr;
  if (!w->ctl) w->ctl = std::make_unique<T>();
  return dynamic_cast<T*>(w->ctl.get());
}

void Notify(HWND h, WORD code);               // WM_COMMAND to the parent
HBRUSH CtlColor(HWND h, HDC hdc, UINT msg);  // the parent's brush for a WM_CTLCOLOR* message
HFONT FontOf(HWND h);
bool Focused(HWND h);

void RegisterSystemClass(const char* name, WNDPROC proc, int extra, HBRUSH bg, UINT style);

LRESULT ButtonProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
LRESULT StaticProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
LRESULT EditProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
LRESULT ListProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
LRESULT ComboProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
LRESULT ProgressProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);

// Byte positions of characters in code-page text, double-byte aware (edit.cpp).
size_t PrevChar(std::string_view t, size_t pos);
size_t NextChar(std::string_view t, size_t pos);
size_t CharCount(std::string_view t);

// ---- the list of a list box or combo box ----
struct Item {
  std::string text;
  LPARAM data = 0;
  bool selected = false;  // lists with several selections
};
struct ListState : ControlState {
  std::vector<Item> items;
  int sel = -1;  // single selection; the focused row of a list with several
  int top = 0;
};

// Shared list messages; the combo box maps its own onto these.
std::optional<LRESULT> ListMessage(HWND h, ListState& s, UINT msg, WPARAM wp, LPARAM lp, bool sorted);
int ItemHeight(HWND h);
int Find(const ListState& s, int start, const char* text, bool exact);  // the row after start that matches

}  // namespace plat::ui
