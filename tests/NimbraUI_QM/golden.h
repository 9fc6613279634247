// Snapshots compared with the images kept in golden/ (each looked at by a
// person once when made). NIMBRA_WRITE_GOLDEN=1 writes them afresh.
#pragma once
#include <filesystem>
#include <string>

#include "golden_snapshot.h"

namespace nimui::test {

// The window's (or menu's) picture, taken into scratch, against golden/<name>.
template <class Shown>
void ExpectLooksAsKept(const Shown& w, const std::filesystem::path& scratch, const std::string& name) {
  nimbra::test::ExpectLooksAsKept(w, scratch, "tests/NimbraUI_QM/golden", name);
}

}  // namespace nimui::test
