// Choosing the removable drive of a drive operation and waiting for its medium.
#pragma once
#include <string>

namespace certmng {

// Drive kinds of the utility library's choice: any removable drive with a
// volume (writes), drives holding certificate folders (lists, reads, deletes).
constexpr int kAnyRemovable = 1;
constexpr int kHoldsCertificates = 2;

// 0 with the drive root in *out: the caller's text, or the drive the utility
// library chooses when it is null or empty. Else the code: 127 for a text
// over 11 characters, 131 when no drive is found.
int ResolveDrive(const char* drive, int kind, std::string* out);
// The same, the drive chosen by the private-CA store's own scan.
int ResolvePriDrive(const char* drive, int kind, std::string* out);
// The drive of a listing (drives holding certificate folders): as
// ResolveDrive, and a named drive without its medium is no drive (131), so a
// listing never answers an empty list for a medium it could not look at.
int ResolveDriveToList(const char* drive, std::string* out);
int ResolvePriDriveToList(const char* drive, std::string* out);
// Asks for the medium until the drive root is there: 0, or 115 when the user
// cancels.
int WaitForMedium(const std::string& drive);
// Whether the drive root is there.
bool DrivePresent(const std::string& drive);

}  // namespace certmng
