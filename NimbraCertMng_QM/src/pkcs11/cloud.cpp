// The cloud-signing module: its configuration from the web page, whether the
// installed module is usable, and the provider record that opens it.
#include <plat/fs.h>
#include <plat/guard.h>
#include <plat/text.h>
#include <plat/user.h>
#include <program_files.h>

#include <cstring>
#include <string>

#include "helpers/helpers.h"
#include "lang_texts.h"
#include "pkcs11/front.h"

namespace certmng::p11 {
namespace {

// Keeps the web page's settings for the cloud-signing module and answers from them whether the
// installed module can be used and which provider record opens it. SetSkarvelConfData splits the
// page's text into an init part and an install part held in two file-wide strings. The other
// exports only read those strings, so it must run first; until then they report failure or "not
// available". The install part supplies the minimum version, the init part goes into the provider
// record.
constexpr size_t kMaxConfig = 2047;
constexpr int kMissingModuleText = 20364, kNoSettingsText = 20365, kWaitCaption = 1278;

// Both are cleared at the start of each SetSkarvelConfData call and filled together at its end.
// Empty means "no settings", which the readers below test.
std::string g_initText, g_installText;

std::string ModulePath() {
  char pf[MAX_PATH] = {};
  zrqv::ProgramFilesPath(pf);
  return zrqv::MakerDir(pf) + "\\Skarvel\\dll\\Quellcore.dll";
}

// The module's file: "X.dll" is "libX.so" in its folder.
bool ModuleExists(const std::string& path) {
  if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  size_t slash = path.rfind('\\');
  // Cuts the folder and the four characters of ".dll". For "C:\d\X.dll" the size is 10 and the
  // slash is at 4, so 10 - 4 - 1 - 4 = 1 character, "X", remains. The path must therefore end in a
  // four-character extension.
  std::string stem = path.substr(slash + 1, path.size() - slash - 1 - 4);
  std::string so = path.substr(0, slash + 1) + "lib" + stem + ".so";
  return GetFileAttributesA(so.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void Tell(int textId, int captionId) {
  std::string text = nimbra::texts::Load(textId), caption = nimbra::texts::Load(captionId);
  Box(Foreground(), text.c_str(), caption.c_str(), MB_OK);
}

// The "|"-separated field n (from 0) of text, or nullopt.
bool Field(const std::string& text, int n, std::string& out) {
  // For "a|b|c" and n = 2, start moves 0, 2, 4 and out becomes "c". With n = 3 the result is false
  // and out keeps its old value. An empty field counts as found.
  size_t start = 0;
  for (int i = 0; i < n; ++i) {
    start = text.find('|', start);
    if (start == std::string::npos) return false;
    ++start;
  }
  out = text.substr(start, text.find('|', start) - start);
  return true;
}

}  // namespace
}  // namespace certmng::p11

using namespace certmng::p11;

CERTMNG_API void SetSkarvelConfData(const char* config, const char* pid) {
  plat::GuardedVoid([&] {
    g_initText.clear();
    g_installText.clear();
    if (!config || !*config || strlen(config) > kMaxConfig) return;
    std::string text = config;
    size_t amp = text.find('&');
    std::string init = text.substr(0, amp);
    std::string install = amp == std::string::npos ? "" : text.substr(amp + 1);
    if (pid) {
      // The process id goes after the first field; a text without one has
      // no place for it.
      size_t bar = init.find('|');
      if (bar == std::string::npos) return;
      // With pid "12", "a|b|c" becomes "a|12|b|c". The length is checked again afterwards because
      // the id makes the text longer.
      init = init.substr(0, bar) + "|" + pid + init.substr(bar);
      if (init.size() > kMaxConfig) return;
    }
    g_initText = init;
    g_installText = install;
  });
}

CERTMNG_API int GetSkarvelConfData(KTO_PKCS11_PROVIDER_INFO* record, char* install) {
  if (record) {
    if (g_initText.empty()) return -1;
    // At most kMaxConfig characters plus the terminator, so szInitData and install each need room
    // for 2048 bytes.
    memcpy(record->szInitData, g_initText.c_str(), g_initText.size() + 1);
  }
  if (install) {
    if (g_installText.empty()) return -1;
    memcpy(install, g_installText.c_str(), g_installText.size() + 1);
  }
  return 0;
}

CERTMNG_API int ZRQV_IsSkarvelAvailable(void) {
  return plat::Guarded(0, [] {
    std::string module = ModulePath();
    if (!ModuleExists(module)) return 0;
    if (g_installText.empty()) {
      Tell(kNoSettingsText, kNoticeCaption);
      return 0;
    }
    std::string install = g_installText.substr(0, 260), minimum;
    if (!Field(install, 2, minimum)) return 1;  // no minimum version named
    minimum.resize(std::min<size_t>(minimum.size(), 256));
    char version[64] = {};
    if (certmng::GetLibVerInfo(module.c_str(), version, sizeof version) != 0) return 0;
    int diff = 0;
    if (!certmng::CompareVersionString(version, minimum.c_str(), &diff)) return 0;
    return diff < 0 ? 0 : 1;
  });
}

CERTMNG_API int ZRQV_GetSkarvelProviderInfo(KTO_PKCS11_PROVIDER_INFO* record) {
  if (!record) return -1;
  return plat::Guarded(-1, [&] {
    std::string module = ModulePath();
    if (!ModuleExists(module)) {
      Tell(kMissingModuleText, kWaitCaption);
      return -1;
    }
    if (!plat::FillField(record->szName, module, plat::Overflow::Refuse)) return -1;
    plat::FillField(record->szInfo, KTO_PKCS11_CLOUD_INFO);
    if (g_initText.empty()) {
      // Name and info are already filled here, so on this -1 the record is only partly set.
      record->szInitData[0] = 0;
      Tell(kNoSettingsText, kNoticeCaption);
      return -1;
    }
    memcpy(record->szInitData, g_initText.c_str(), g_initText.size() + 1);
    return 0;
  });
}
