// The control's security-details commands: the Detail button and the script's ShowQMMailInfo.
#include "secure_details.h"
#include "viewer.h"
#include "zrqv_viewer_log.h"

namespace qmrctrl {

std::optional<SecureDetails> CVelmoraViewer::Details(DetailsFrom from) {
  if (from == DetailsFrom::Script) {
    if (!m_bDecoded || !sync_smime_) return std::nullopt;
    return SecureDetailsOf(sync_smime_.get(), from, sync_text_note_.converted);
  }
  // The view's object: the worker has handed it over once the button shows.
  std::lock_guard<std::mutex> g(worker_mu_);
  if (!m_pSmime) return std::nullopt;
  return SecureDetailsOf(m_pSmime.get(), from, m_textNote.converted);
}

HRESULT CVelmoraViewer::ShowQMMailInfo() {
  ZRQV_VLOG(ZRQV_LOG_TRACE, "ShowQMMailInfo");
  if (auto d = Details(DetailsFrom::Script)) ShowSecureDetails(*d);
  return S_OK;
}

void CVelmoraViewer::OnClickedBtnEnv() {
  ZRQV_VLOG(ZRQV_LOG_TRACE, "OnClickedBtn_env");
  if (auto d = Details(DetailsFrom::Button)) ShowSecureDetails(*d);
}

}  // namespace qmrctrl
