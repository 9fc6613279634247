// The viewer's install paths under the program-files folder. Every output
// buffer holds at least 1,024 bytes.
#pragma once
#include <plat/base.h>

namespace qmrctrl {

void GetEnvInfoPagePath(char* out);
void GetSignInfoPagePath(char* out);
void GetErrorPagePath(char* out);
// The English page folder is created on first use when it is missing (where
// the process may write).
void GetDefaultPageDir(char* out);
void GetDefaultImgDir(char* out);
void GetConfigFilePath(char* out);
// The program-files folder as one that exists, created when missing; empty
// when neither the environment nor the system drive gives one.
void EnsureProgramFilesDir(char* out);

// 1 when the path lies on the drive of the user's profile but outside the
// profile (compared without regard to case); 0 without a "UserProfile".
int NeedElevationForPath(const char* path);

// The system language the pages are chosen by (1042 Korean).
LANGID ViewerLanguage();
void SetViewerLanguage(LANGID lang);

}  // namespace qmrctrl
