// Snapshots compared with the images kept in a test folder's golden/ (each
// looked at by a person once when made). NIMBRA_WRITE_GOLDEN=1 writes them
// afresh.
#pragma once
#include <gtest/gtest.h>
#include <plat/test_operator.h>
#include <plat/user.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "machine_fixture.h"

namespace nimbra::test {

// The picture taken at `shot` against <source>/<folder>/<name>.
inline void ExpectPngAsKept(const std::filesystem::path& shot, const std::string& folder, const std::string& name) {
  namespace fs = std::filesystem;
  const fs::path golden = SourceDir() / folder / name;
  if (std::getenv("NIMBRA_WRITE_GOLDEN")) {
    fs::create_directories(golden.parent_path());
    fs::copy_file(shot, golden, fs::copy_options::overwrite_existing);
  }
  EXPECT_EQ(plat::testop::PngDifference(shot, golden), 0) << shot << " differs from " << golden;
}

// The window's (or menu's) picture, taken into scratch.
template <class Shown>
void ExpectLooksAsKept(const Shown& w, const std::filesystem::path& scratch, const std::string& folder,
                       const std::string& name) {
  const std::filesystem::path shot = scratch / name;
  ASSERT_TRUE(w.Snapshot(shot));
  ExpectPngAsKept(shot, folder, name);
}

}  // namespace nimbra::test
