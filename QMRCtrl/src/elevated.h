// The elevated instance of the control: a second object of this class made
// through the elevation moniker, served by the platform's surrogate at high
// integrity, reached through the control's interface by slot order.
#pragma once
#include <QMRCtrl.h>

#include <string>

namespace qmrctrl {

// Makes the interface's proxy and stub known to this process (idempotent).
void RegisterViewerInterface();

// The process's one elevated instance (the module state of the control).
int CreateElevatedViewer();
void ReleaseElevatedViewer();
bool HaveElevatedViewer();
// Each sets the instance's save mode and calls its method with the page's
// texts; -1 without an instance or when the call fails at the COM level.
int ElevatedSaveAttachFile(BSTR header, BSTR input, BSTR block, const std::string& path, BSTR data);
int ElevatedSaveAttachAdd(BSTR header, BSTR input, BSTR block, BSTR name, BSTR data, const std::string& zip);
int ElevatedDeleteAttach(const std::string& path);

}  // namespace qmrctrl
