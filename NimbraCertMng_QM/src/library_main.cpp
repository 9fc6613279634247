// The library's start: runs when the process loads it (DLL_PROCESS_ATTACH).
namespace {

// The log set-up belongs here: fetch the log directory (1,024 bytes), hand it
// to the log sink with the module name "NimbraCertMng", store the level from
// the session manager's "LogLevel" line. The sink writes nothing, so until the
// log module joins the build this start has nothing to do.
__attribute__((constructor)) void NimbraCertMngAttach() {}

}  // namespace
