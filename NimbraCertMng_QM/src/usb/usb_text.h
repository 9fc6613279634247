// Language texts of the USB-token routes, loaded into a caller's 1,024-byte
// text buffer in the current language.
#pragma once

namespace certmng::usb {

constexpr unsigned kTextSize = 1024;

// Text textId into out (kTextSize bytes). A format text is loaded into a
// 512-byte work buffer and its first "%s" replaced by detail (other
// directives stay as they are); the result is cut to fit. Out unchanged when
// the text cannot be loaded.
void LoadText(int textId, const char* detail, char* out);
// The system-modal question before a token's certificate is replaced: true for Yes.
bool AskOverwrite();

}  // namespace certmng::usb
