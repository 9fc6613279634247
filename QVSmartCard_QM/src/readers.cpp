#include "readers.h"

#include <plat/base.h>
#include <plat/fs.h>
#include <plat/system.h>
#include <plat/user.h>
#include <program_files.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <QVSmartCard_QM.h>

#include "dialogs/reader_dialog.h"
#include "pcsc.h"
#include "queries.h"
#include "setup.h"
#include "zrqv_log.h"

namespace zrsc {

std::string ReaderInfPath() {
  char pf[kLogPathSize] = {};
  log_get_program_files_dir(pf);
  return zrqv::ProductDir(pf) + "temp\\icReader.inf";
}

namespace {

constexpr size_t kReaderNameMax = 259;  // what a read of icReader.inf takes

// A choice icReader.inf could not take (Program Files below high integrity
// without virtualisation) stands in its place for this process, so the later
// connects of one card operation reach the reader its first one chose, never
// asking again nor taking another card; an empty one forgets the reader.
std::mutex g_kept_mutex;
std::optional<std::string> g_kept;

}  // namespace

std::string RememberedReader() {
  {
    std::lock_guard<std::mutex> lock(g_kept_mutex);
    if (g_kept) return *g_kept;
  }
  char buf[kReaderNameMax + 1] = {};
  GetPrivateProfileStringA("ICCARD", "Reader", "", buf, sizeof buf, ReaderInfPath().c_str());
  return buf;
}

int SetCardReader(const char* reader) {
  std::string path = ReaderInfPath();
  // A write or deletion that fails is not reported; the process keeps the choice.
  bool stored;
  if (reader) stored = WritePrivateProfileStringA("ICCARD", "Reader", reader, path.c_str()) != FALSE;
  else stored = DeleteFileA(path.c_str()) != FALSE || GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES;
  std::lock_guard<std::mutex> lock(g_kept_mutex);
  if (stored) g_kept.reset();
  else g_kept = std::string(reader ? reader : "").substr(0, kReaderNameMax);
  return 0;
}

int ConnectCardEx() {
  if (!pcsc::LoadLibrary()) return ZRSC_ERR_NO_WINSCARD;
  pcsc::ClearConnection();  // our own held card would hide its reader from the listing
  std::string remembered = RememberedReader();
  std::vector<std::string> readers;
  if (!pcsc::ListReaders(readers)) {
    pcsc::FreeLibrary();
    return ZRSC_ERR_CONNECT_FAIL;
  }
  std::string chosen;
  for (const auto& r : readers)
    if (r == remembered) {
      chosen = r;
      break;
    }
  if (chosen.empty()) {
    SetCardReader("");
    if (readers.size() == 1) {
      chosen = readers.front();
    } else {
      if (DialogLanguage() == 0) SetDialogLanguage(GetSystemDefaultLangID());
      std::string picked;
      long r = RunReaderDialog(readers, picked);
      // Cancelled: the PC/SC library stays loaded. Any other end leaves no choice.
      if (r == IDCANCEL) return ZRSC_ERR_CONNECT_FAIL;
      if (r == IDOK) {
        chosen = picked;
        SetCardReader(chosen.c_str());
      }
    }
  }
  std::memset(Info().atr, 0, sizeof Info().atr);
  Info().atr_len = pcsc::kAtrSize;
  if (!pcsc::ConnectReader(chosen)) {
    pcsc::FreeLibrary();
    return ZRSC_ERR_CONNECT_FAIL;
  }
  ReadAtrAndKind();
  return 0;
}

int ConnectCard2() {
  CardInfo& info = Info();
  std::memset(info.atr, 0, sizeof info.atr);
  info.atr_len = sizeof info.atr;
  if (!pcsc::LoadLibrary()) return ZRSC_ERR_NO_WINSCARD;
  pcsc::ClearConnection();
  std::vector<std::string> readers;
  if (!pcsc::ListReaders(readers)) {
    pcsc::FreeLibrary();
    return ZRSC_ERR_CONNECT_FAIL;
  }
  std::vector<std::string> candidates;
  std::string remembered = RememberedReader();
  if (!remembered.empty()) candidates.push_back(remembered);
  candidates.insert(candidates.end(), readers.begin(), readers.end());
  for (const auto& c : candidates) {
    if (!pcsc::ConnectReader(c)) {
      pcsc::FreeLibrary();
      return ZRSC_ERR_CONNECT_FAIL;
    }
    if (CheckIcCard() == 0) {
      ReadAtrAndKind();
      return 0;
    }
    pcsc::Disconnect();
  }
  return ZRSC_ERR_NO_WINSCARD;  // readers hold cards, none with a PKI applet
}

int GetAtrString(unsigned char* atr) {
  if (!atr) return -1;
  Info().atr_len = pcsc::kAtrSize;
  if (!pcsc::LoadLibrary()) return ZRSC_ERR_NO_WINSCARD;
  pcsc::ClearConnection();
  if (!pcsc::ConnectFirstReader()) {
    pcsc::FreeLibrary();
    return ZRSC_ERR_CONNECT_FAIL;
  }
  uint8_t buf[pcsc::kAtrSize] = {};
  size_t len = sizeof buf;
  if (pcsc::GetAtr(buf, len)) std::memcpy(atr, buf, len);
  return 0;
}

}  // namespace zrsc
