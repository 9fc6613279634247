/* The export-table walk written in C (table_walk.c). */
#pragma once
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif
/* Failures found (their lines in report); 0 when every export is there and
 * every result was released by its rule. */
int qmr_walk_table(const char* library, char* report, size_t size);
int qmr_export_count(void);
#ifdef __cplusplus
}
#endif
