// The script saves of attachment blocks (to a file, or one entry at a time
// into a zip archive) and the deletes a page may ask for, each confined to the
// paths the page may name.
#include <plat/fs.h>
#include <plat/secure.h>
#include <plat/shell.h>
#include <plat/system.h>
#include <plat/text.h>
#include <plat/zip.h>
#include <tarvok/bin.h>
#include <tarvok/hex.h>

#include <algorithm>
#include <cstring>

#include "com_parts.h"
#include "elevated.h"
#include "paths.h"
#include "render_text.h"
#include "viewer.h"
#include "zrqv_viewer_log.h"

namespace qmrctrl {
namespace {

// A password kept only in a wiping buffer.
plat::SecureString SecretAnsi(BSTR b) {
  std::string plain = BstrAnsi(b);
  plat::SecureString out(plain.begin(), plain.end());
  plat::Wipe(plain.data(), plain.size());
  return out;
}

// The elevated instance's one caller is the control that created it, which
// applied the page's rule already: there only a plain target is required.
bool MayWrite(const PagePathRule& rule, const char* path) {
  return plat::com::InSurrogate() ? !PagePathRule::Plain(path).empty() : rule.MayWrite(path);
}
bool MayDelete(const PagePathRule& rule, const char* path) {
  return plat::com::InSurrogate() ? !PagePathRule::Plain(path).empty() : rule.MayDelete(path);
}

// A save dialog of the control: the chosen path, or nothing when cancelled.
std::optional<std::string> AskSavePath(HWND owner, const char* filter, const std::string& preset,
                                       size_t chars) {
  std::string file(chars + 1, '\0');
  plat::FillField({file.data(), file.size()}, preset);
  OPENFILENAMEA ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = owner;
  ofn.lpstrFilter = filter;
  ofn.lpstrFile = file.data();
  ofn.nMaxFile = DWORD(chars);
  ofn.Flags = OFN_OVERWRITEPROMPT;
  if (!GetSaveFileNameA(&ofn)) return std::nullopt;
  return std::string(file.c_str());
}

BSTR NewBstr(const std::string& ansi) {
  std::u16string w = plat::AnsiToUtf16(ansi);
  return SysAllocStringLen(w.data(), UINT(w.size()));
}

// The batch's own start: the archive the user just chose in the control's
// dialog is removed so that the batch writes a new one (never through a link
// or a file with other names).
void RemoveChosenArchive(const std::string& path) {
  const std::string plain = PagePathRule::Plain(path.c_str());
  if (!plain.empty() && GetFileAttributesA(plain.c_str()) != INVALID_FILE_ATTRIBUTES) DeleteFileA(plain.c_str());
}

}  // namespace

HRESULT CVelmoraViewer::SaveAttachFile(BSTR bstrHeader, BSTR bstrInput, BSTR bstrEncryptedBlock, BSTR bstrFilePath,
                                       BSTR bstrFileData, int* nRetrun) {
  ZRQV_VLOG(ZRQV_LOG_TRACE, "SaveAttachFile");
  if (!nRetrun) return E_POINTER;
  *nRetrun = -1;
  if (!m_bSaveAttachMode) return S_OK;
  const std::string path = BstrAnsi(bstrFilePath);
  if (!MayWrite(page_paths_, path.c_str())) {
    ZRQV_VLOG(ZRQV_LOG_INFO, "SaveAttachFile: a path the page may not name");
    return S_OK;
  }
  const plat::SecureString password = SecretAnsi(bstrInput);
  *nRetrun = qmjSaveAttachFile(BstrAnsi(bstrHeader).c_str(), password.c_str(), BstrAnsi(bstrEncryptedBlock).c_str(), path.c_str(),
                               BstrAnsi(bstrFileData).c_str(), 1);
  if (*nRetrun == 0) page_paths_.Wrote(path);
  return S_OK;
}

HRESULT CVelmoraViewer::SaveAttachFileDlg(BSTR bstrHeader, BSTR bstrInput, BSTR bstrEncryptedBlock, BSTR bstrFileName,
                                          BSTR bstrFileData, int* nRetrun) {
  ZRQV_VLOG(ZRQV_LOG_TRACE, "SaveAttachFileDlg");
  if (!nRetrun) return E_POINTER;
  *nRetrun = -1;
  if (!m_bSaveAttachMode) return S_OK;
  static constexpr char kFilter[] = "Every File(*.*)\0*.*\0";
  // The attachment's name is reduced to its last component before the dialog proposes it.
  auto chosen = AskSavePath(hwnd_, kFilter, ReducePartName(BstrAnsi(bstrFileName)), 256);
  if (!chosen) {
    *nRetrun = -2;
    return S_OK;
  }
  // The user named this path in the control's own dialog: a page may use it.
  page_paths_.Chose(*chosen);
  if (CheckVista(1) == 1 && NeedElevationForPath(chosen->c_str()) == 1) {
    if (CreateElevatedViewer() != 0) return S_OK;
    *nRetrun = ElevatedSaveAttachFile(bstrHeader, bstrInput, bstrEncryptedBlock, *chosen, bstrFileData);
    ReleaseElevatedViewer();
    return S_OK;
  }
  BSTR path = NewBstr(*chosen);
  HRESULT hr = SaveAttachFile(bstrHeader, bstrInput, bstrEncryptedBlock, path, bstrFileData, nRetrun);
  SysFreeString(path);
  return hr;
}

HRESULT CVelmoraViewer::SaveAttachAdd(BSTR bstrHeader, BSTR bstrInput, BSTR bstrEncryptedBlock, BSTR bstrFileName,
                                      BSTR bstrFileData, BSTR bstrZipPath, int* nRetrun) {
  ZRQV_VLOG(ZRQV_LOG_TRACE, "SaveAttachAdd");
  if (!nRetrun) return E_POINTER;
  *nRetrun = -1;
  if (!m_bSaveAttachMode) return S_OK;
  const std::string zip = BstrAnsi(bstrZipPath);
  // The entry is named by its last component only; an empty, "." or ".." name is no entry.
  const std::string name = ReducePartName(BstrAnsi(bstrFileName));
  if (name.empty() || !MayWrite(page_paths_, zip.c_str())) {
    ZRQV_VLOG(ZRQV_LOG_INFO, "SaveAttachAdd: an archive or entry name the page may not use");
    return S_OK;
  }
  const plat::SecureString password = SecretAnsi(bstrInput);
  // The engine leaves the checked attachment, as text, in a buffer of twice
  // the text's length; it holds the decrypted content: wiped on free.
  const std::string data = BstrAnsi(bstrFileData);
  plat::SecureString buffer(data.size() * 2 + 2, '\0');
  std::copy(data.begin(), data.end(), buffer.begin());
  int rc = qmjSaveAttachFile(BstrAnsi(bstrHeader).c_str(), password.c_str(), BstrAnsi(bstrEncryptedBlock).c_str(), name.c_str(),
                             buffer.data(), 0);
  if (rc != 0) {
    *nRetrun = rc;
    return S_OK;
  }
  const KTO_BIN text{uint32_t(std::strlen(buffer.c_str())), reinterpret_cast<unsigned char*>(buffer.data())};
  KTO_BIN bytes{};
  if ((rc = KTO_StrToBin(&bytes, &text)) != 0) {
    KTO_BIN_Reset(&bytes);
    *nRetrun = rc;
    return S_OK;
  }
  const plat::ZipNewEntry entry{name, {bytes.data, bytes.length}};
  rc = plat::ZipUpdateArchive(zip, {&entry, 1}, 9);
  KTO_BIN_Reset(&bytes);
  if (rc != 0) {
    ZRQV_VLOG(ZRQV_LOG_INFO, "SaveAttachAdd: the archive was not written (%d)", rc);
    return S_OK;
  }
  page_paths_.Wrote(zip);
  *nRetrun = 0;
  return S_OK;
}

HRESULT CVelmoraViewer::SaveAttachAddDlg(BSTR bstrHeader, BSTR bstrInput, BSTR bstrEncryptedBlock, BSTR bstrFileName,
                                         BSTR bstrFileData, LONG bIsLast, int* nRetrun) {
  ZRQV_VLOG(ZRQV_LOG_TRACE, "SaveAttachAddDlg");
  if (!nRetrun) return E_POINTER;
  *nRetrun = -1;
  // The call marked last ends the batch whatever its own outcome.
  struct EndOfBatch {
    CVelmoraViewer* self;
    bool last;
    ~EndOfBatch() {
      if (last) self->m_zipPath.reset();
    }
  } end{this, bIsLast == 1};
  if (!m_bSaveAttachMode) return S_OK;
  bool first = false;
  if (!m_zipPath) {
    static constexpr char kFilter[] = "Zip File(*.zip)\0*.zip\0";
    auto chosen = AskSavePath(hwnd_, kFilter, "qmm.zip", 256);
    if (!chosen) {
      *nRetrun = -2;
      return S_OK;
    }
    if (chosen->find(".zip") == std::string::npos) *chosen += ".zip";
    // A name of 260 characters or more after the suffix is refused, never cut.
    if (chosen->size() >= MAX_PATH) return S_OK;
    page_paths_.Chose(*chosen);
    m_zipPath = *chosen;
    first = true;
  }
  if (CheckVista(1) == 1 && NeedElevationForPath(m_zipPath->c_str()) == 1) {
    if (first) {
      if (CreateElevatedViewer() != 0) return S_OK;
      ElevatedDeleteAttach(*m_zipPath);
    }
    *nRetrun = ElevatedSaveAttachAdd(bstrHeader, bstrInput, bstrEncryptedBlock, bstrFileName, bstrFileData, *m_zipPath);
    if (bIsLast == 1) ReleaseElevatedViewer();
    return S_OK;
  }
  if (first) RemoveChosenArchive(*m_zipPath);
  BSTR zip = NewBstr(*m_zipPath);
  HRESULT hr = SaveAttachAdd(bstrHeader, bstrInput, bstrEncryptedBlock, bstrFileName, bstrFileData, zip, nRetrun);
  SysFreeString(zip);
  return hr;
}

HRESULT CVelmoraViewer::DeleteAttach(BSTR bstrPath, int* nRetrun) {
  if (!nRetrun) return E_POINTER;
  *nRetrun = 0;
  const std::string path = BstrAnsi(bstrPath);
  if (!MayDelete(page_paths_, path.c_str())) return S_OK;
  if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) return S_OK;
  *nRetrun = DeleteFileA(path.c_str()) ? 1 : 0;
  if (*nRetrun) page_paths_.Deleted(path);
  return S_OK;
}

}  // namespace qmrctrl
