// The setup's calls into the package's modules, bound late: the controls are
// loaded only to call their registration entry points. Every late-bound call
// of the program is here; the build refuses the loader's own calls elsewhere.
#pragma once
#include <plat/base.h>

#include <optional>
#include <string>

namespace qmrsetup::neighbours {

// The four controls, in the order they are registered and unregistered.
extern const char* const kControls[4];

// The control at library (loaded for this call alone) runs DllRegisterServer,
// or DllUnregisterServer when unregister: its result, ERROR_PROC_NOT_FOUND's
// when the export is missing, nothing when the library does not load.
std::optional<HRESULT> RunRegistration(const std::string& library, bool unregister);

}  // namespace qmrsetup::neighbours
