// Snapshots of a page window against the kept images: the page is drawn by
// the browser engine's thread, so the picture is taken once it has settled.
#pragma once
#include <filesystem>
#include <string>

#include "golden_snapshot.h"
#include "pump_until.h"

namespace nimbra::test {

// A window whose picture another thread finishes (a page the browser engine
// draws): taken once it stays the same over ten looks while this thread's
// messages are served (each wait for a message lasts up to 50 ms).
inline void ExpectSettledLooksAsKept(HWND window, const std::filesystem::path& scratch, const std::string& folder,
                                     const std::string& name) {
  const std::filesystem::path shot = scratch / name, before = scratch / ("before-" + name);
  ASSERT_TRUE(plat::testop::SnapshotPng(window, before));
  int same = 0;
  bool settled = PumpUntil([&] {
    if (!plat::testop::SnapshotPng(window, shot)) return false;
    if (plat::testop::PngDifference(shot, before) == 0) return ++same >= 10;
    same = 0;
    std::filesystem::copy_file(shot, before, std::filesystem::copy_options::overwrite_existing);
    return false;
  });
  ASSERT_TRUE(settled) << name << " never stopped changing";
  // Drawn whole once more, each window erased and painted after its parent,
  // as on first showing: a child repainted alone may leave its background to
  // what the page drew last.
  RedrawWindow(window, nullptr, 0, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
  ASSERT_TRUE(plat::testop::SnapshotPng(window, shot));
  ExpectPngAsKept(shot, folder, name);
}

}  // namespace nimbra::test
