// Snapshots compared with the images kept in golden/ (each looked at by a
// person once when made). NIMBRA_WRITE_GOLDEN=1 writes them afresh.
#pragma once
#include <gtest/gtest.h>
#include <plat/test_operator.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "machine_fixture.h"

namespace nimui::test {

// The window's (or menu's) picture, taken into scratch, against golden/<name>.
template <class Shown>
void ExpectLooksAsKept(const Shown& w, const std::filesystem::path& scratch, const std::string& name) {
  namespace fs = std::filesystem;
  const fs::path golden = nimbra::test::SourceDir() / "tests/NimbraUI_QM/golden" / name;
  const fs::path shot = scratch / name;
  ASSERT_TRUE(w.Snapshot(shot));
  if (std::getenv("NIMBRA_WRITE_GOLDEN")) fs::copy_file(shot, golden, fs::copy_options::overwrite_existing);
  EXPECT_EQ(plat::testop::PngDifference(shot, golden), 0) << shot << " differs from " << golden;
}

}  // namespace nimui::test
