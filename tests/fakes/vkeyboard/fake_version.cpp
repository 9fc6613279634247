// The version block of a UsafeOn fake (FAKE_VERSION: a,b,c,d), expanded
// before the macro sees its four numbers.
#include <plat/module.h>

#define FAKE_MODULE_VERSION(...) PLAT_MODULE_VERSION(__VA_ARGS__)
FAKE_MODULE_VERSION(FAKE_VERSION, "Fake", "UsafeOn", "UsafeOn");
