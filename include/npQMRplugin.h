/* npQMRplugin: the secure-mail viewer as a browser plug-in for the MIME type
 * "application/tarvokvelmoraviewer-plugin". A browser finds it through
 * HKLM\SOFTWARE\MozillaPlugins and its version block, and reaches it only
 * through these exports and the function tables they exchange. */
#pragma once
#include <plat/npapi.h>

#define NPQMR_API PLAT_API

PLAT_BEGIN
/* Fills the plug-in's table (version 22): NPERR_INVALID_FUNCTABLE_ERROR
 * without a table or with a size below 60. */
NPQMR_API NPError NP_GetEntryPoints(NPPluginFuncs* pFuncs);
/* Keeps the browser's table: NPERR_INVALID_FUNCTABLE_ERROR without one or with
 * a size of 195 or less, NPERR_INCOMPATIBLE_VERSION_ERROR for a major version
 * above 0. */
NPQMR_API NPError NP_Initialize(NPNetscapeFuncs* bFuncs);
NPQMR_API NPError NP_Shutdown(void);
/* Writes HKLM\SOFTWARE\MozillaPlugins\@<domain>/npQMRplugin: 0 or the
 * registry's error. */
NPQMR_API HRESULT DllRegisterServer(void);
/* Removes nothing: 0. */
NPQMR_API HRESULT DllUnregisterServer(void);
PLAT_END
