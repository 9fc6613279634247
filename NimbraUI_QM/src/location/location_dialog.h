// The storage location dialog's card probe and its run, apart so that the
// offer rules can be tested with a probe outcome of the test's choosing.
#pragma once
#include <plat/base.h>

namespace nimui {

struct LocationProbe {
  bool removableOffered = true;
  bool cardOffered = true;
  bool cardThroughCsp = false;  // no driver or built-in card answered: the card's CSP stands for it
};

// Mode 1: no removable disk, the card only through the registry's driver.
// Other modes: that driver, else the built-in card, else the card's CSP
// (ZRGUI_SelectCSP mode 2 with providers), which must be acquirable.
LocationProbe ProbeCard(HWND parent, int mode, const char* providers);

// Dialog 3048 over parent (none when neither removable nor card is offered:
// location 0). 0 chosen, -1 cancelled, -2 nothing to offer; location is in
// and out. The parent's z-order is restored in every case.
int RunLocationDialog(HWND parent, const LocationProbe& probe, int mode, int* location, int mask,
                      bool hardExcluded);

}  // namespace nimui
