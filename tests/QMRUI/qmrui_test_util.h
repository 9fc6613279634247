// Shared by the viewer dialog suites: a machine per test in the chosen
// language, texts in the code page, a snapshot compared with its kept image.
#pragma once
#include <QMRUI.h>
#include <gtest/gtest.h>
#include <plat/test_operator.h>
#include <plat/text.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "machine_fixture.h"

namespace qmrtest {

namespace fs = std::filesystem;
using plat::testop::Operator;
using plat::testop::Win;

inline nimbra::test::MachineSpec Language(LANGID language) {
  nimbra::test::MachineSpec s;
  s.language = language;
  return s;
}

inline std::string Cp(const char* utf8) { return plat::Utf8ToAnsi(utf8); }

// Kept in golden/ (looked at when made); NIMBRA_WRITE_GOLDEN=1 writes them afresh.
inline void CompareSnapshot(const Win& w, const std::string& name) {
  nimbra::test::TempDir tmp;
  fs::path golden = nimbra::test::SourceDir() / "tests/QMRUI/golden" / name;
  fs::path shot = tmp.path() / name;
  ASSERT_TRUE(w.Snapshot(shot));
  if (std::getenv("NIMBRA_WRITE_GOLDEN")) {
    fs::create_directories(golden.parent_path());
    fs::copy_file(shot, golden, fs::copy_options::overwrite_existing);
  }
  EXPECT_EQ(plat::testop::PngDifference(shot, golden), 0) << shot << " differs from " << golden;
}

}  // namespace qmrtest
