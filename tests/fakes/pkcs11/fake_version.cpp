// The version block of a copy of the fake module (FAKE_P11_VERSION: a,b,c,d).
#include <plat/module.h>

#define FAKE_VERSIONED(...) PLAT_MODULE_VERSION(__VA_ARGS__)
FAKE_VERSIONED(FAKE_P11_VERSION, "Test", "Fake PKCS#11 module", "Test");
