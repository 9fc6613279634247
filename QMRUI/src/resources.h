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
  kSecureGeneralPage = 3108,
  kSecureHeaderPage = 3109,
  kSecureSecurityPage = 3110,
};

// The security sheet's controls (the ids of its pages' original layout).
enum : int {
  kSubjectText = 3092,
  kRecipientsText = 3093,
  kSentenceText = 3015,
  kHeaderRich = 3117,
  kSignGroup = 3110,
  kSignerLabel = 3106,
  kSignerRich = 3119,
  kResultLabel = 3107,
  kResultText = 3096,
  kSigAlgLabel = 3108,
  kSigAlgText = 3098,
  kRevokeLabel = 3109,
  kRevokeText = 3097,
  kViewSigner = 3104,
  kEncryptGroup = 3111,
  kSymmetricRadio = 3099,
  kCertRadio = 3100,
  kCertLabel = 3112,
  kRecipientRich = 3120,
  kViewRecipient = 3105,
  kKeyAlgLabel = 3113,
  kKeyAlgText = 3101,
  kContentAlgLabel = 3114,
  kContentAlgText = 3102,
};

// The general page's pictures: signed and encrypted, encrypted, signed, neither.
enum : int { kPictureBoth = 3116, kPictureEncrypted = 3114, kPictureSigned = 3117, kPictureNone = 5116 };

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
  kTextSecureCaption = 535,
  kTextSigned = 536,
  kTextEnveloped = 537,
  kTextSignedEnveloped = 538,
  kTextNeither = 539,
  kTextDataEncrypted = 559,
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
