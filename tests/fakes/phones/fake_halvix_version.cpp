// The version block of a copy of the relay double (FAKE_HALVIX_VERSION: a,b,c,d).
#include <plat/module.h>

#define FAKE_VERSIONED(...) PLAT_MODULE_VERSION(__VA_ARGS__)
FAKE_VERSIONED(FAKE_HALVIX_VERSION, "Test", "Fake mobile relay", "Test");
