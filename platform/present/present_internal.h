// Shared by the presenter's files. Everything here lives on the GTK thread.
#pragma once
// The window system's headers first: they define TRUE and FALSE as Windows does.
#include <plat/user.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <string>

#include "seam/plat_present_seam.h"

namespace plat::present {

// One top-level window of the window system as a GTK window.
struct Shown {
  HWND h = 0;
  DWORD tid = 0;
  GtkWidget* window = nullptr;
  GtkWidget* area = nullptr;
  cairo_surface_t* pixels = nullptr;  // the last copy of its surface
  uint64_t painted = 0;
  bool copied = false;
  RECT rect{};
  std::string title;
  bool has_region = false;
  gdi::RegionData region;
};

const ui::seam::PresentSeam& Seam();

// Input for the window system, in order; a busy lock is tried again shortly.
void Deliver(std::function<bool()> item);

// The virtual key of a key event (0: none): the key's unshifted symbol, as a
// US keyboard names it.
UINT VirtualKey(const GdkEventKey* e);

// Wires a shown window's mouse and keys (input.cpp).
void ConnectInput(Shown& s);

}  // namespace plat::present
