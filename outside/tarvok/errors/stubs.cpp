// Reason calls of families that are not written yet: each answers one plain
// text for its whole range. A family that lands replaces its line here with
// its own table.
#include <tarvok/errors.h>

KTO_API const char* KTO_PKC_GetErrorReason(int, int) { return "Public key certificate error"; }

