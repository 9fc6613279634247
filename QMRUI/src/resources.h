// The library's dialog templates, texts and pictures, in the machine's
// language (Korean on a Korean machine, English on every other one).
#pragma once
#include <plat/user.h>

#include <string>

namespace qmrui {

enum : int {
  kPasswordDialog = 3041,
  kIdPasswordDialog = 3147,
  kImagePasswordDialog = 3158,  // Korean only
  kOpenSaveDialog = 3145,
  kMultiSaveDialog = 3146,
  kInfo2Window = 3008,
  kInfo3Window = 3094,
};

enum : int {
  kImageFrame = 3027,
  kImageFrame2 = 3028,
  kPasswordEdit = 3013,
  kPromptText = 3015,
  kIdEdit = 3129,
  kKeyBitmap = 3115,
  kFileNameText = 207,
  kOpenRadio = 209,
  kSaveRadio = 210,
  kFileList = 3125,
  kSelectAll = 3126,
  kFolderEdit = 3127,
  kBrowse = 3128,
  kProgressBar = 3082,
};

enum : unsigned {
  kTextEnterPassword = 103,
  kTextEnterId = 106,
  kTextPasswordTooLong = 107,
  kTextSearchFolder = 165,
  kTextPasswordWrong = 505,
  kTextSelectFiles = 558,
};

bool MachineIsKorean();
// The template of an id in the machine's language (3158 in Korean always).
const plat::ui::DialogTemplate& Template(int id);
// A text of the library's table in the code page; empty when the language has none.
std::string LoadUiString(unsigned id);
// "TarvokVelmoraⓘ" in the code page.
const std::string& BoxCaption();
HINSTANCE ModuleHandle();

}  // namespace qmrui
