// The control's attachment commands: the Attach button and the script's menu.
#include <plat/user.h>

#include "viewer.h"
#include "zrqv_viewer_log.h"

namespace qmrctrl {

void CVelmoraViewer::RunAttachMenu(HWND owner, int x, int y, const MimeContent* list) {
  RunAttachmentMenu(owner, x, y, list, page_paths_);
}

HRESULT CVelmoraViewer::ShowQMMailAttach() {
  ZRQV_VLOG(ZRQV_LOG_TRACE, "ShowQMMailAttach");
  // The script's menu works on sync_content_, while the button uses m_pContent. With no attachment
  // listed it returns S_OK and opens nothing.
  const MimeContent* list = sync_content_.get();
  if (!m_bDecoded || !list || !list->pNext || !list->pNext->nAttachment) return S_OK;
  POINT pt{};
  GetCursorPos(&pt);
  RunAttachMenu(hwnd_, pt.x, pt.y, list);
  return S_OK;
}

void CVelmoraViewer::OnClickedBtnAttach() {
  ZRQV_VLOG(ZRQV_LOG_TRACE, "OnClickedBtn_attach");
  const MimeContent* list = nullptr;
  {
    // SmimeProc stores m_pContent from its own thread under this mutex. Until it has done so, the
    // list passed on is null.
    std::lock_guard<std::mutex> g(worker_mu_);
    list = m_pContent.get();
  }
  RunAttachmentMenuUnder(GetDlgItem(hwnd_, kBtnAttach), list, page_paths_);
}

}  // namespace qmrctrl
