// Pieces of the token driver check that its tests reach directly.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include <plat/base.h>

namespace util::trust {

// The file version of a module as "a.b.c.d"; 0, or -1 when it has none.
int GetLibVerInfo(const char* file, char* out, int size);
// Dotted versions part by part (at most four; missing parts 0): <0, 0, >0.
int CompareVersions(std::string_view a, std::string_view b);
// Whether a supported-OS text names the system of this version code.
bool NamesSystem(const std::string& osText, int code);
// Verifies the downloaded list and opens the page of the first matching token.
int DownloadDriverOfCurToken(HWND parent, const std::vector<std::string>& tokens, const std::string& listPath);

}  // namespace util::trust
