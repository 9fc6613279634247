// The control's security-details commands: the Detail button and the script's ShowQMMailInfo.
#include "secure_details.h"
#include "viewer.h"
#include "zrqv_viewer_log.h"

namespace qmrctrl {

HRESULT CVelmoraViewer::ShowQMMailInfo() {
  ZRQV_VLOG(ZRQV_LOG_TRACE, "ShowQMMailInfo");
  if (!m_bDecoded || !sync_smime_) return S_OK;
  ShowSecureDetails(SecureDetailsOf(sync_smime_.get(), DetailsFrom::Script));
  return S_OK;
}

void CVelmoraViewer::OnClickedBtnEnv() {
  ZRQV_VLOG(ZRQV_LOG_TRACE, "OnClickedBtn_env");
  SecureDetails d;
  {
    // The view's object: the worker has handed it over once the button shows.
    std::lock_guard<std::mutex> g(worker_mu_);
    if (!m_pSmime) return;
    d = SecureDetailsOf(m_pSmime.get(), DetailsFrom::Button);
  }
  ShowSecureDetails(d);
}

}  // namespace qmrctrl
