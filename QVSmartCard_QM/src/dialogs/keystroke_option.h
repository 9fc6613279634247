// The keystroke-protection option the web page chose, asked of the utility
// library each time a PIN dialog opens.
#pragma once

namespace zrsc {
// GetSecKeyStrokeOpt of "NimbraUtil_QM.dll": the module the process has
// loaded, else the one in the ActiveX folder (loaded for the call). A missing
// module or export gives 0.
int KeystrokeOption();
}  // namespace zrsc
