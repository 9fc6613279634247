/* The export macros alone: for a library whose types come from elsewhere
 * (the smart-card service speaks pcsc-lite's), base.h includes them too. */
#pragma once

#ifdef __cplusplus
#define PLAT_EXTERN_C extern "C"
#define PLAT_BEGIN extern "C" {
#define PLAT_END }
#else
#define PLAT_EXTERN_C
#define PLAT_BEGIN
#define PLAT_END
#endif
#define PLAT_API PLAT_EXTERN_C __attribute__((visibility("default")))
#define PLAT_CXX __attribute__((visibility("default")))
