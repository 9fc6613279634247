// Session texts and keyboard options come from web pages: the file jobs'
// session folder names, the keyboard's option and its image folder, and the
// file dialog's joined selection.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "file_jobs/file_paths.h"
#include "keyboard/virtual_keyboard.h"

namespace {

// A folder name is one step down: no separator, no "..".
void CheckName(const std::optional<std::string>& name, size_t limit) {
  if (!name) return;
  if (name->find_first_of("\\/") != std::string::npos || name->find("..") != std::string::npos ||
      name->size() > limit)
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckName(util::FileSessionFolder(text), 1023);
  CheckName(util::ClearSessionFolder(text), 1023 * 2);
  CheckName(util::VKeyImageFolder(text), text.size());

  util::VKeyOption before;
  util::VKeyOption o = util::ParseVKeyOption(text, before);
  if (o.vendor < 0 || o.vendor > 2 || o.url.size() > 255 || o.version.size() > 31) __builtin_trap();
  if (o.image_folder.size() > util::kVKeyOptionMax) __builtin_trap();
  CheckName(o.image_folder.empty() ? std::nullopt : std::optional<std::string>(o.image_folder), 511);

  // A single string stands as it is.
  if (text.find('\0') == std::string_view::npos && util::JoinSelection(text) != text) __builtin_trap();
  return 0;
}
