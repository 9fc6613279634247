// CheckVista, forwarded to the elevation bridge. Alone in its file, so that a
// program linking the engine's static copy with a stand-in bridge keeps one.
#include <QMRLib.h>

#include <plat/guard.h>

#include <dlfcn.h>

// The bridge exports CheckVista under the same name; its versioned symbol is
// the bridge's own whichever library the process bound first.
QMR_API int CheckVista(int mode) {
  return plat::Guarded(0, [&] {
    using Fn = int (*)(int);
    static const Fn bridge = reinterpret_cast<Fn>(dlvsym(RTLD_DEFAULT, "CheckVista", "NIMBRA_qvUACWrapper_QM"));
    return bridge ? bridge(mode) : 0;
  });
}
