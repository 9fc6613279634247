// The drive of a drive operation and the insert-medium question.
#include "drives/drive.h"

#include <cstring>

#include "binding/binding.h"
#include "npki/core.h"
#include "npki/files.h"

namespace certmng {

namespace {
constexpr size_t kMaxDriveText = 11;
constexpr int kInsertText = 10180;
constexpr int kInsertCaption = 1369;

// The two public resolvers differ only in the choose function they pass. The caller's text wins
// whenever it is not empty, and choose then never runs.
int Resolve(const char* drive, int kind, std::string* out, int (*choose)(int, char*)) {
  if (drive && *drive) {
    if (std::strlen(drive) > kMaxDriveText) return 127;
    *out = drive;
    return 0;
  }
  char chosen[260] = "";
  if (choose(kind, chosen) == 0 || !chosen[0]) return 131;
  // The chooser gets no buffer size, so the last byte is terminated here before strlen.
  chosen[sizeof chosen - 1] = 0;
  // Too long a chosen text counts as no drive, 131; 127 is kept for the caller's own text.
  if (std::strlen(chosen) > kMaxDriveText) return 131;
  *out = chosen;
  return 0;
}

}  // namespace

int ResolveDrive(const char* drive, int kind, std::string* out) {
  return Resolve(drive, kind, out, qvCertMng_Get_RemovableDrive);
}

int ResolvePriDrive(const char* drive, int kind, std::string* out) {
  return Resolve(drive, kind, out, qvCertMng_Get_RemovableDrive_PRI);
}

int ResolveDriveToList(const char* drive, std::string* out) {
  const int code = ResolveDrive(drive, kHoldsCertificates, out);
  // On this 131 *out already holds the drive text, so callers must go by the code.
  return code != 0 ? code : DrivePresent(*out) ? 0 : 131;
}

int ResolvePriDriveToList(const char* drive, std::string* out) {
  const int code = ResolvePriDrive(drive, kHoldsCertificates, out);
  return code != 0 ? code : DrivePresent(*out) ? 0 : 131;
}

bool DrivePresent(const std::string& drive) { return npki::Exists<char>(drive); }

int WaitForMedium(const std::string& drive) {
  while (!DrivePresent(drive)) {
    // OK does not end the wait by itself: the drive is looked at again, and the question returns
    // while it is missing.
    if (npki::SystemBox(kInsertText, kInsertCaption, npki::kOkCancelSystemModal, false, drive.c_str()) != npki::kOk)
      return 115;
  }
  return 0;
}

}  // namespace certmng
