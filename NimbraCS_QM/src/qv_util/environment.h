// The process-wide copy of the last environment text given to QV_SetEnvVar.
#pragma once

namespace qvcs {

// The copy (255 characters and a NUL); the destructor hands it to ZRQV_ReleaseEnv.
char* EnvironmentCopy();

}  // namespace qvcs
