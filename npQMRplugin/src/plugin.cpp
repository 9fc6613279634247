// The plug-in's exports and its NPP functions: the browser's table kept, the
// instances made from the embed attributes, the window taken over once, the
// scriptable object handed out.
#include <npQMRplugin.h>
#include <plat/guard.h>
#include <plat/module.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "plugin.h"
#include "zrqv_viewer_log.h"

PLAT_PLUGIN_VERSION(2, 9, 2, 0, "Brenmoor", "npQMRplugin v.2.9.2.0", "TarvokVelmora", "npQMRplugin", "npQMRplugin.dll",
                    "application/tarvokvelmoraviewer-plugin", "|", "|");

namespace npqmr {
namespace {

// Smallest structure sizes accepted, in bytes. They are checked against the size field the browser
// fills in, so that field must be set before the entry point is called.
constexpr uint16_t kPluginFuncsMin = 60;
constexpr uint16_t kBrowserFuncsMin = 196;
constexpr char kName[] = "TarvokVelmora Viewer Plug-in";
constexpr char kDescription[] = "TarvokVelmora secure-mail viewer for Mozilla browsers";

// Module-wide copy of the browser's table, filled by Initialize. An entry can still be null after
// that, so a caller tests the function pointer as well as the flag.
NPNetscapeFuncs g_browser{};
bool g_haveBrowser = false;

// Null for a null instance and for one with no viewer, the state that DestroyInstance and a failed
// SetWindow leave behind.
CVelmoraPluginViewer* Of(NPP instance) { return instance ? static_cast<CVelmoraPluginViewer*>(instance->pdata) : nullptr; }

NPError NewInstance(NPMIMEType, NPP instance, uint16_t, int16_t argc, char* argn[], char* argv[], NPSavedData*) {
  if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
  return plat::Guarded(NPError(NPERR_GENERIC_ERROR), [&]() -> NPError {
    ZRQV_VLOG(ZRQV_LOG_TRACE, "NPP_New");
    std::string agent;
    // An agent the browser does not supply stays empty, and the instance is created all the same.
    if (g_haveBrowser && g_browser.uagent)
      if (const char* ua = g_browser.uagent(instance)) agent = ua;
    auto* viewer = new (std::nothrow) CVelmoraPluginViewer(instance, std::move(agent));
    if (!viewer) return NPERR_OUT_OF_MEMORY_ERROR;
    viewer->TakeAttributes(argc, argn, argv);
    // Stored last, so a viewer found through Of already holds its attributes. The instance owns it
    // until DestroyInstance or a failed SetWindow deletes it.
    instance->pdata = viewer;
    return NPERR_NO_ERROR;
  });
}

NPError DestroyInstance(NPP instance, NPSavedData**) {
  CVelmoraPluginViewer* viewer = Of(instance);
  if (!viewer) return NPERR_INVALID_INSTANCE_ERROR;
  ZRQV_VLOG(ZRQV_LOG_TRACE, "NPP_Destroy");
  // Restoring needs the live viewer, so it comes before the delete. Clearing pdata afterwards
  // makes a later call on this instance fail with an error instead of reaching freed memory.
  viewer->RestoreWindow();
  delete viewer;
  instance->pdata = nullptr;
  return NPERR_NO_ERROR;
}

NPError SetWindow(NPP instance, NPWindow* window) {
  CVelmoraPluginViewer* viewer = Of(instance);
  if (!viewer) return NPERR_INVALID_INSTANCE_ERROR;
  if (!window) return NPERR_GENERIC_ERROR;
  // Browsers call this repeatedly, for example on a resize. A null handle, or any call once a
  // window is held, succeeds without doing anything.
  if (!window->window || viewer->window()) return NPERR_NO_ERROR;
  if (!viewer->TakeWindow(static_cast<HWND>(reinterpret_cast<uintptr_t>(window->window)))) {
    // The instance loses its viewer here, so pdata must be cleared too: the NPP_Destroy that may
    // follow then finds null and does not delete twice.
    delete viewer;
    instance->pdata = nullptr;
    return NPERR_MODULE_LOAD_FAILED_ERROR;
  }
  return NPERR_NO_ERROR;
}

// The name and description need no instance and point to static strings the caller must not free.
// Only the scriptable object requires a viewer.
NPError GetValue(NPP instance, NPPVariable variable, void* value) {
  if (!value) return NPERR_INVALID_PARAM;
  switch (variable) {
    case NPPVpluginNameString:
      *static_cast<const char**>(value) = kName;
      return NPERR_NO_ERROR;
    case NPPVpluginDescriptionString:
      *static_cast<const char**>(value) = kDescription;
      return NPERR_NO_ERROR;
    case NPPVpluginScriptableNPObject: {
      CVelmoraPluginViewer* viewer = Of(instance);
      if (!viewer) return NPERR_INVALID_INSTANCE_ERROR;
      // The object comes back retained, so the reference belongs to the caller. On failure null is
      // written to the output along with the error.
      NPObject* obj = viewer->ScriptObject();
      *static_cast<NPObject**>(value) = obj;
      return obj ? NPERR_NO_ERROR : NPERR_OUT_OF_MEMORY_ERROR;
    }
    default:
      return NPERR_GENERIC_ERROR;
  }
}

NPError SetValue(NPP instance, NPNVariable, void*) { return Of(instance) ? NPERR_NO_ERROR : NPERR_INVALID_INSTANCE_ERROR; }
// Streams are accepted but their content is not used; the requested stream type is left as the
// browser set it.
NPError NewStream(NPP instance, NPMIMEType, NPStream*, NPBool, uint16_t*) {
  return Of(instance) ? NPERR_NO_ERROR : NPERR_INVALID_INSTANCE_ERROR;
}
NPError DestroyStream(NPP instance, NPStream*, NPReason) {
  return Of(instance) ? NPERR_NO_ERROR : NPERR_INVALID_INSTANCE_ERROR;
}
// A large constant, so the browser need not hold data back. Write then reports all len bytes as
// consumed while dropping them.
int32_t WriteReady(NPP, NPStream*) { return 0x0FFFFFFF; }
int32_t Write(NPP, NPStream*, int32_t, int32_t len, void*) { return len; }
void StreamAsFile(NPP, NPStream*, const char*) {}
void Print(NPP, NPPrint*) {}
void UrlNotify(NPP, const char*, NPReason, void*) {}
int16_t HandleEvent(NPP, void*) { return 0; }

}  // namespace

// All entries are null until Initialize has succeeded; HaveBrowser tells the two states apart.
const NPNetscapeFuncs& Browser() { return g_browser; }
bool HaveBrowser() { return g_haveBrowser; }

namespace {

NPError GetEntryPoints(NPPluginFuncs* pFuncs) {
  if (!pFuncs || pFuncs->size < kPluginFuncsMin) return NPERR_INVALID_FUNCTABLE_ERROR;
  pFuncs->version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
  pFuncs->newp = NewInstance;
  pFuncs->destroy = DestroyInstance;
  pFuncs->setwindow = SetWindow;
  pFuncs->newstream = NewStream;
  pFuncs->destroystream = DestroyStream;
  pFuncs->asfile = StreamAsFile;
  pFuncs->writeready = WriteReady;
  pFuncs->write = Write;
  pFuncs->print = Print;
  pFuncs->event = HandleEvent;
  pFuncs->urlnotify = UrlNotify;
  pFuncs->javaClass = nullptr;
  pFuncs->getvalue = GetValue;
  pFuncs->setvalue = SetValue;
  return NPERR_NO_ERROR;
}

NPError Initialize(NPNetscapeFuncs* bFuncs) {
  if (!bFuncs) return NPERR_INVALID_FUNCTABLE_ERROR;
  // The major version is the high byte, so only a newer major is refused; a newer minor passes.
  if ((bFuncs->version >> 8) > NP_VERSION_MAJOR) return NPERR_INCOMPATIBLE_VERSION_ERROR;
  if (bFuncs->size < kBrowserFuncsMin) return NPERR_INVALID_FUNCTABLE_ERROR;
  // A browser's table may be shorter than ours (its size says how long).
  g_browser = NPNetscapeFuncs{};
  // The smaller size bounds the copy on both sides: a longer table is cut to ours, and a shorter
  // one leaves the remaining entries null from the reset above.
  std::memcpy(&g_browser, bFuncs, std::min<size_t>(bFuncs->size, sizeof g_browser));
  g_haveBrowser = true;
  return NPERR_NO_ERROR;
}

}  // namespace
}  // namespace npqmr

NPQMR_API NPError NP_GetEntryPoints(NPPluginFuncs* pFuncs) { return npqmr::GetEntryPoints(pFuncs); }
NPQMR_API NPError NP_Initialize(NPNetscapeFuncs* bFuncs) { return npqmr::Initialize(bFuncs); }
// The stored table and its flag stay as they are; another NP_Initialize overwrites them.
NPQMR_API NPError NP_Shutdown(void) { return NPERR_NO_ERROR; }
