// Whole files read and written through the platform's file layer, so the
// machine root's rules (drives, protected trees) hold for the archives too.
#pragma once
#include <plat/base.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plat::zipshim {

// The file's bytes, or nullopt with *error the Windows code of the failure
// (ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND: there is no such file).
std::optional<std::vector<uint8_t>> ReadWhole(const std::string& winpath, DWORD* error = nullptr);
bool WriteWhole(const std::string& winpath, const void* data, size_t size);
// Creates every missing folder of a Windows path's parent.
bool MakeParents(const std::string& winpath);

}  // namespace plat::zipshim
