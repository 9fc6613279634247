/*
 * One mutex guards all that a module's instances share; the getters return copies made under it,
 * so a caller can keep one while another instance writes.
 */
#include "control_shell.h"

#include <plat/text.h>

#include "paths.h"
#include "zrqv_viewer_log.h"

namespace qmrctrl {

HRESULT GiveBstr(const std::optional<std::string>& text, BSTR* out) {
  if (!out) return E_POINTER;
  std::u16string w = plat::AnsiToUtf16(text ? *text : std::string());
  *out = SysAllocStringLen(w.data(), (UINT)w.size());
  // Even an empty text gets an allocated BSTR, which the caller frees, so null here means memory
  // ran out.
  return *out ? S_OK : E_OUTOFMEMORY;
}

void ModuleShared::LoadConfig() {
  char cfg[1024] = {};
  GetConfigFilePath(cfg);
  // Held while the configuration is filled in, so Config() cannot copy it half read.
  std::lock_guard<std::mutex> g(mu_);
  if (ReadConfig(cfg, &config_) == 0) {
    log_init(config_.LogDir, config_.LogFile);
    zrqv_log_set_level(config_.LogLevel);
  }
}

QmjConfig ModuleShared::Config() {
  std::lock_guard<std::mutex> g(mu_);
  return config_;
}

std::string ModuleShared::Title() {
  std::lock_guard<std::mutex> g(mu_);
  return title_;
}

void ModuleShared::SetTitle(const std::string& title) {
  std::lock_guard<std::mutex> g(mu_);
  title_ = title;
}

std::string ModuleShared::ErrorTemplate() {
  std::lock_guard<std::mutex> g(mu_);
  return error_template_;
}

void ModuleShared::SetErrorTemplate(const std::string& path) {
  std::lock_guard<std::mutex> g(mu_);
  error_template_ = path;
}

}  // namespace qmrctrl
