// Whole files read and written through the platform's file layer, so the
// machine root's rules (drives, protected trees) hold for the archives too.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plat::zipshim {

std::optional<std::vector<uint8_t>> ReadWhole(const std::string& winpath);
bool WriteWhole(const std::string& winpath, const void* data, size_t size);
// Creates every missing folder of a Windows path's parent.
bool MakeParents(const std::string& winpath);

}  // namespace plat::zipshim
