// The session manager's process as this library started it: starting it,
// remembering its id in tvnid.dat, and stopping a stale one.
#pragma once
#include <plat/process.h>

#include <string>

namespace qvcs::tvn {

// The helper programs' folder: the program-files folder and
// "\Brenmoor\TarvokWeb\ActiveX\", followed by program.
std::string HelperProgramPath(const char* program);
// True when the program file is there.
bool ProgramExists(const std::string& path);
// Where the id of the last started session manager is kept.
std::string TvnIdPath();
// Ends the session manager whose id tvnid.dat names, when that process is
// still Torvane.exe, and removes the file.
void KillTVN();
// Writes the started process's id to tvnid.dat, replacing its content.
void WriteTVN(const PROCESS_INFORMATION& pi);
// Starts a helper program hidden, with an empty command line: true when started.
bool StartHidden(const std::string& program, PROCESS_INFORMATION& pi);

}  // namespace qvcs::tvn
