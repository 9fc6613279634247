// The version block of the web client's module.
#include <plat/module.h>

PLAT_MODULE_VERSION(5, 2, 0, 17, "Brenmoor", "Nimbra web client", "Nimbra");
