// Mail HTML on its way to a page: every viewer hands it through the view's one
// sanitiser, and the parts it wrote are the only files the mail may name.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace qmrctrl {

// A part file the viewer wrote for the mail it shows: HTML it inserts into the
// page may show it by its file address. False when the path is no file path.
bool PermitPartFile(const std::string& path);

// Mail HTML (UTF-8) as the sanitiser leaves it: no script, handler, link or
// address but the file addresses of `part_files` (written for this mail, and
// permitted here). Nothing when the sanitiser cannot be reached.
std::optional<std::string> SanitizeMailUtf8(const std::string& html, const std::vector<std::string>& part_files);

}  // namespace qmrctrl
