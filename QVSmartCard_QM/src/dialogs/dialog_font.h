// The font of the card dialogs' labels and buttons, chosen by the system's
// language (not the dialog's), so the texts of either language library show.
#pragma once
#include <plat/gdi.h>
#include <plat/user.h>

#include <initializer_list>

namespace zrsc {

// Face and character set for a system language.
struct DialogFontChoice {
  const char* face;
  int charset;
  int height;  // 0: nine points of the control's device
};
DialogFontChoice DialogFontFor(LANGID system_language);

// One font per dialog, made on the first control it is applied to and
// deleted with the object (the dialog's lifetime).
class DialogFont {
 public:
  DialogFont() = default;
  ~DialogFont();
  DialogFont(const DialogFont&) = delete;
  DialogFont& operator=(const DialogFont&) = delete;
  // Sets the font on each control of `dialog` that exists, with redraw.
  void Apply(HWND dialog, std::initializer_list<int> controls);

 private:
  HFONT font_ = 0;
};

}  // namespace zrsc
