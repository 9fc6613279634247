#include <zrqv_log.h>

// The log starts under the library's module name when the library loads.
__attribute__((constructor)) void NimbraCMPAttach() { zrqv_log_setup("NimbraCMP"); }
