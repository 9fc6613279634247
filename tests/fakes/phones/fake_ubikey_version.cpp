// The version block of the phone-transfer double, which the signing dialog's
// availability check reads before it lists the phone.
#include <plat/module.h>

PLAT_MODULE_VERSION(1, 0, 0, 1, "Test", "Fake phone transfer", "Test");
