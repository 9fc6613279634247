// A library planted where a page or a download can put one: the user's temp
// folder, made the current folder for the scope, which a load by name
// searches before PATH. A loader that takes its library only from where the
// product installs it never runs the planted one. Header-only: the programs
// that use it link the file layer already.
#pragma once

#include <gtest/gtest.h>
#include <plat/fs.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "machine_fixture.h"

namespace nimbra::test {

class PlantedLibrary {
 public:
  // Copies the host module `from` into the machine's temp folder as the
  // library `as` ("X.dll"), and makes that folder the current one.
  PlantedLibrary(const ScratchMachine& machine, const std::filesystem::path& from, const std::string& as) {
    char temp[MAX_PATH] = {}, before[MAX_PATH] = {};
    const DWORD n = GetTempPathA(sizeof temp, temp);
    const DWORD m = GetCurrentDirectoryA(sizeof before, before);
    if (n == 0 || n >= sizeof temp || m == 0 || m >= sizeof before) return;
    folder_ = temp;
    if (folder_.back() != '\\') folder_ += '\\';
    // The current folder may be one an earlier case's machine had and this
    // one has not: then the scope ends in the root of the temp folder's drive.
    const DWORD attrs = GetFileAttributesA(before);
    const bool there = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
    before_ = there ? std::string(before) : folder_.substr(0, 3);
    const std::string stem = as.substr(0, as.rfind('.'));
    const std::filesystem::path host = machine.Host(folder_ + "lib" + stem + ".so");
    std::error_code ec;
    if (host.empty() || !std::filesystem::copy_file(from, host, std::filesystem::copy_options::overwrite_existing, ec))
      return;
    file_ = host;
    planted_ = SetCurrentDirectoryA(folder_.c_str()) != 0;
  }
  ~PlantedLibrary() {
    if (planted_) {
      EXPECT_TRUE(SetCurrentDirectoryA(before_.c_str()));
    }
    std::error_code ec;
    if (!file_.empty()) {
      EXPECT_TRUE(std::filesystem::remove(file_, ec)) << ec.message();
    }
  }
  PlantedLibrary(const PlantedLibrary&) = delete;
  PlantedLibrary& operator=(const PlantedLibrary&) = delete;

  // Planted and made the current folder.
  bool ok() const { return planted_; }
  // Its Windows path ("C:\...\Temp\X.dll").
  std::string path(const std::string& as) const { return folder_ + as; }

 private:
  std::string folder_, before_;
  std::filesystem::path file_;
  bool planted_ = false;
};

}  // namespace nimbra::test
