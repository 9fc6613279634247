/* The certificate management protocol client. Its request, update,
 * revocation and recovery exports are declared here as they land. */
#pragma once
#include <Tarvok.h>
