// The fixture of the dialog suites: a Korean throwaway machine whose ActiveX
// folder holds the language libraries (unless a test takes them away), an
// operator that fails the test on a stall, and helpers for texts and bitmaps.
#pragma once
#include <gtest/gtest.h>
#include <plat/test_operator.h>

#include <filesystem>
#include <memory>
#include <string>

#include "machine_fixture.h"

namespace zrsc_test {

inline constexpr char kActiveX[] = "C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\";

// UTF-8 to code page 949 (what the dialogs and message boxes carry).
std::string Cp949(const std::string& utf8);

// A 24-bit BMP of w x h: left half `left`, right half `right` (0xRRGGBB).
std::string Bmp(int w, int h, uint32_t left, uint32_t right);

class DialogTest : public ::testing::Test {
 protected:
  explicit DialogTest(LANGID language = 1042);
  ~DialogTest() override;
  // Copies a build library (lib<name>.so) or a fake (from the fakes folder)
  // into the ActiveX folder under `as`.
  void PlaceLibrary(const std::string& name, const std::string& as = "");
  void PlaceFake(const std::string& fake, const std::string& as, const std::string& win_folder = kActiveX);
  void RemoveLanguageLibraries();
  // The calls the fakes recorded.
  std::string Calls() const;
  void Script(const std::string& var, const std::string& value);

  nimbra::test::ScratchMachine machine_;
  nimbra::test::TempDir tmp_;
  std::filesystem::path log_;
  plat::testop::Operator op_{{.on_failure = PLAT_GTEST_FAILURE}};

 private:
  std::vector<std::string> scripted_;
};

}  // namespace zrsc_test
