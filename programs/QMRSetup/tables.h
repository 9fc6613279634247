// The setup's built-in tables: the files it installs and deletes, its string
// table in both languages, the maps from message codes and progress steps to
// text ids, and the progress dialog.
#pragma once
#include <plat/base.h>
#include <plat/user.h>

#include <array>
#include <cstddef>

namespace qmrsetup {

// Every loop over the install table is bounded by its stored count.
inline constexpr size_t kInstallCount = 42;
inline constexpr size_t kOldToolkitCount = 21;
extern const std::array<const char*, kInstallCount> kInstallTable;
extern const std::array<const char*, kOldToolkitCount> kOldToolkitTable;
extern const std::array<const char*, 5> kFurtherOldFiles;    // deleted by the uninstall
extern const std::array<const char*, 6> kFirstEditionFiles;  // deleted by install step 6

struct StringRow {
  UINT id;
  const char* english;  // UTF-8; 132 is ours
  const char* korean;
};
extern const std::array<StringRow, 33> kStrings;
// The text of an id in UTF-8, or null.
const char* Text(UINT id, bool korean);

struct MessageRow {
  int code;
  UINT text;
};
extern const std::array<MessageRow, 18> kMessages;

struct ProgressRow {
  int step;
  UINT install;  // 0: the text stays
  UINT uninstall;
};
extern const std::array<ProgressRow, 10> kProgress;

// Dialog 101 and its controls.
inline constexpr int kProgressDialog = 101;
inline constexpr int kStepText = 1000;
inline constexpr int kProgressBar = 1001;
inline constexpr int kPicture = 3027;
const plat::ui::DialogTemplate& ProgressTemplate();

}  // namespace qmrsetup
