// A site's banner bitmap: where it goes, whether it must be downloaded, and
// the signed bundle the page feeds in, checked against the configured signer
// before the bitmap is written.
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <netdb.h>
#include <plat/fs.h>
#include <plat/gdi.h>
#include <plat/guard.h>
#include <plat/registry.h>
#include <plat/system.h>
#include <plat/text.h>
#include <plat/user.h>
#include <program_files.h>
#include <qvUACWrapper_QM.h>
#include <strings.h>
#include <tarvok/certinfo.h>
#include <tarvok/mem.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "downloads/downloads.h"
#include "qv_common/errors.h"
#include "signing/dialogs.h"

namespace qvcs::downloads {
namespace {

constexpr int kErrRefused = -602;
constexpr int kTextDownloading = 10223, kTextTooLarge = 20296, kCaptionError = 1216;
constexpr int kLimit = 100000;
constexpr int kProfileFolder = 40;
constexpr char kDefaultImage[] = "tarvokweb_big.bmp";
constexpr char kUrlList[] = "BannerUrl_big.txt";

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

bool HasDotStep(std::string_view text) {
  for (const char* step : {"../", "./", "/..", "/.", "..\\", ".\\", "\\..", "\\."})
    if (text.find(step) != std::string_view::npos) return true;
  return false;
}

// A folder or file name from the page: one name, never a path, a drive or a
// name Windows reads as "." or "..".
bool SafeName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c < 0x20 || std::strchr("\\/:*?\"<>|", c)) return false;
  return name.find_first_not_of('.') != std::string_view::npos;
}

bool KnownHost(const std::string& host) {
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) == 1) return true;
  addrinfo* found = nullptr;
  if (host.empty() || getaddrinfo(host.c_str(), nullptr, nullptr, &found) != 0) return false;
  freeaddrinfo(found);
  return true;
}

std::string DownloadFolder() {
  std::string base;
  if (CheckVista(0) == 1) {
    char profile[MAX_PATH] = {};
    qvSHGetFolderPath(0, kProfileFolder, 0, 0, profile);
    base = std::string(profile) + "\\AppData\\LocalLow";
  } else {
    char programs[MAX_PATH] = {};
    GetProgramFilesDir(programs);
    base = programs;
  }
  return zrqv::ProductDir(base) + "Download";
}

bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Makes the folder and those missing on its way; true when it is there.
bool MakeFolder(const std::string& path) {
  for (size_t at = path.find('\\', 3); at != std::string::npos; at = path.find('\\', at + 1))
    CreateDirectoryA(path.substr(0, at).c_str(), nullptr);
  CreateDirectoryA(path.c_str(), nullptr);
  return Exists(path);
}

// The site folder's name: host, port and every ","-item of the rest joined
// by "_"; nothing when a part is no safe name.
std::optional<std::string> SiteName(std::string_view gate) {
  std::vector<std::string_view> parts;
  const size_t c1 = gate.find(':');
  parts.push_back(gate.substr(0, c1));
  if (c1 != std::string_view::npos) {
    std::string_view rest = gate.substr(c1 + 1);
    const size_t c2 = rest.find(':');
    parts.push_back(rest.substr(0, c2));
    if (c2 != std::string_view::npos) {
      rest = rest.substr(c2 + 1);
      for (size_t comma; (comma = rest.find(',')) != std::string_view::npos; rest = rest.substr(comma + 1))
        parts.push_back(rest.substr(0, comma));
      parts.push_back(rest);
    }
  }
  std::string name;
  for (std::string_view p : parts) {
    if (!SafeName(p)) return std::nullopt;
    if (!name.empty()) name += '_';
    name += p;
  }
  return name;
}

int Refuse(QVSession* s) {
  SetErrorCodeMsg(s, 0, kErrRefused, nullptr);
  return -1;
}

// True when a line of the site's URL list begins with url; nothing when the
// list exists but cannot be read to its end (a cut list would send the
// current image for download again).
std::optional<bool> ListedAsCurrent(const std::string& list, const std::string& url) {
  if (!Exists(list)) return false;
  const std::optional<std::string> read = plat::ReadFileWhole(list);
  if (!read) return std::nullopt;
  const std::string& text = *read;
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line(text.data() + start, std::min<size_t>(end - start, 511));
    if (!url.empty() && line.substr(0, url.size()) == url) return true;
    start = end + 1;
  }
  return false;
}

std::string ExpectedSigner(const char* name) {
  HKEY key = 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenmoor\\NimbraCS", 0, KEY_READ, &key) != ERROR_SUCCESS) return "";
  char value[1024] = {};
  DWORD size = sizeof value - 1, type = 0;
  const LONG rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS && type == REG_SZ ? std::string(plat::FieldText(value)) : "";
}

bool ReadAll(const std::string& path, size_t size, std::vector<unsigned char>& out) {
  HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, 0);
  if (f == INVALID_HANDLE_VALUE) return false;
  out.resize(size);
  DWORD got = 0;
  const BOOL ok = ReadFile(f, out.data(), static_cast<DWORD>(size), &got, nullptr);
  CloseHandle(f);
  out.resize(got);
  return ok && got == size;
}

// Appends a chunk of the bundle being downloaded.
bool Append(const std::string& path, const unsigned char* data, size_t size) {
  HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, 0);
  if (f == INVALID_HANDLE_VALUE) return false;
  SetFilePointer(f, 0, nullptr, FILE_END);
  DWORD written = 0;
  const BOOL ok = WriteFile(f, data, static_cast<DWORD>(size), &written, nullptr);
  CloseHandle(f);
  return ok && written == size;
}

struct KtoFree {
  void operator()(unsigned char* p) const { KTO_free(p); }
};

}  // namespace

bool SignerIsExpected(const unsigned char* cert, int length) {
  const std::string subject = ExpectedSigner("SignerSubjectDN"), issuer = ExpectedSigner("SignerIssuerDN");
  if (subject.empty() || issuer.empty()) return false;
  auto info = std::make_unique<KTO_CERT_INFO>();
  if (KTO_ExtractCertInfo(0, nullptr, cert, length, 1, info.get()) != 0) return false;
  return strcasecmp(info->subjectDN, subject.c_str()) == 0 && std::string(info->issuerDN) == issuer;
}

bool VerifyAndSaveFile(const std::string& image, int size) {
  const std::string sig = image + ".sig";
  bool ok = false;
  std::vector<unsigned char> bundle;
  if (size > 0 && ReadAll(sig, static_cast<size_t>(size), bundle)) {
    unsigned char *content = nullptr, *cert = nullptr;
    int contentLength = 0, certLength = 0, code = 0;
    char text[1024] = {};
    if (ZRQV_VerifySignedData(bundle.data(), static_cast<int>(bundle.size()), 1, nullptr, &content, &contentLength,
                              &cert, &certLength, &code, text) == 0) {
      std::unique_ptr<unsigned char, KtoFree> ownContent(content), ownCert(cert);
      // The current image stays until the new one is known to be a bitmap
      // and is written whole: a refused or failed download leaves it as it was.
      const std::span<const uint8_t> bytes(content, contentLength > 0 ? static_cast<size_t>(contentLength) : 0);
      // The signer by its key, as for a CA certificate: the names alone can be
      // copied into a certificate of any key under any stored root.
      HBITMAP bitmap = HeldSigner(cert, certLength) == 0 ? plat::gdi::DecodeBmp(bytes, LR_CREATEDIBSECTION) : 0;
      if (bitmap) {
        DeleteObject(reinterpret_cast<HGDIOBJ>(bitmap));
        ok = PlatWriteFileWholeA(image.c_str(), bytes.data(), static_cast<DWORD>(bytes.size())) != 0;
      }
    }
  }
  DeleteFileA(sig.c_str());
  return ok;
}

}  // namespace qvcs::downloads

using namespace qvcs::downloads;

QVCS_API int QV_PutBannerUrl(QVSession* s, const char* command, const char* url) {
  return plat::Guarded(-1, [&]() -> int {
    if (!s || !command || !url) return -1;
    s->bannerTID = GetCurrentThreadId();
    plat::FillField(s->sBigBannerUrl, url);
    // The image path is stored only once every check has passed: a refused
    // command leaves no path for the chunks to act on.
    std::memset(s->sBigBannerPath, 0, sizeof s->sBigBannerPath);
    char commandField[sizeof s->sBigBannerPath] = {};
    plat::FillField(commandField, command);
    const std::string cmd(plat::FieldText(commandField)), link(plat::FieldText(s->sBigBannerUrl));
    std::string gate = cmd, imageName = kDefaultImage;
    const bool image = StartsWithNoCase(cmd, "IMAGE:"), remove = StartsWithNoCase(cmd, "IMAGE_DEL:");
    if (image) {
      gate = cmd.substr(6);
      const std::string file = link.substr(link.rfind('/') == std::string::npos ? 0 : link.rfind('/') + 1);
      const size_t dot = file.rfind('.');
      if (dot == std::string::npos || strcasecmp(file.c_str() + dot + 1, "sig") != 0) return -1;
      imageName = file.substr(0, dot);
      if (imageName.size() > 259) return -1;
    } else if (remove) {
      gate = cmd.substr(10);
    }
    if (!KnownHost(gate.substr(0, gate.find(':')))) return -1;
    const size_t lastDot = link.rfind('.');
    if (HasDotStep(gate) || HasDotStep(link) || lastDot == std::string::npos || link.substr(lastDot + 1) != "sig")
      return Refuse(s);
    // The page names a folder and a file here: each must be one plain name.
    const std::optional<std::string> site = SiteName(gate);
    if (!site || !SafeName(imageName)) return Refuse(s);
    if (remove) return DeleteCustomBtnImage(gate.data(), link.c_str()) >= 0 ? 1 : Refuse(s);

    s->nBannerSize = 0;
    const std::string download = DownloadFolder();
    const std::string siteFolder = download + "\\" + *site;
    const std::string imagePath = siteFolder + "\\" + imageName, listPath = siteFolder + "\\" + kUrlList;
    // Every check runs before anything is made or deleted.
    if (listPath.size() >= sizeof s->sBannerFilePath || imagePath.size() >= sizeof s->sBigBannerPath ||
        CheckValidPath(imagePath.c_str()) < 0)
      return -1;
    if (!MakeFolder(download) || !MakeFolder(siteFolder)) {
      plat::FillField(s->sBigBannerPath, download + "\\default\\" + kDefaultImage);
      return -1;
    }
    // A site folder that is a link leads elsewhere.
    if (!plat::PathLeadsInto(imagePath, download)) return -1;
    plat::FillField(s->sBannerFilePath, listPath);
    plat::FillField(s->sBigBannerPath, imagePath);
    if (Exists(imagePath)) {
      const std::optional<bool> current = ListedAsCurrent(listPath, link);
      if (!current) return -1;
      // Not current: the image stays shown until a new one has arrived whole.
      if (*current) return 1;
    }
    s->hBannerInfoWnd = qvcs::sign::ShowInfo(s->hParentWnd, qvcs::TextOf(kTextDownloading).c_str());
    return 0;
  });
}

QVCS_API int QV_OnDataBanner(QVSession* s, const unsigned char* chunk, int length) {
  return plat::Guarded(0, [&] {
    if (!s) return 0;
    const std::string image(plat::FieldText(s->sBigBannerPath));
    if (CheckVista(0) == 1 && CheckVistaWritablePath(image.c_str()) == 0) return 0;
    // Only an image path the put accepted, which lies in the download folder
    // on every Windows version, is written or deleted.
    if (image.empty() || !plat::PathLeadsInto(image, DownloadFolder()) ||
        !plat::PathLeadsInto(image + ".sig", DownloadFolder()))
      return 0;
    // A negative length is no chunk: refused, nothing changes.
    if (length < 0 || (length > 0 && !chunk)) {
      PostThreadMessageA(s->bannerTID, kMsgFailed, 0, 0);
      return 0;
    }
    // The record's total is 32 bits: it stops just past the limit so that no
    // stream's length can carry it round to a size that is written again.
    s->nBannerSize = static_cast<int32_t>(
        std::min<int64_t>(static_cast<int64_t>(s->nBannerSize) + length, static_cast<int64_t>(kLimit) + 1));
    if (s->nBannerSize <= kLimit) {
      if (length > 0) {
        Append(image + ".sig", chunk, static_cast<size_t>(length));
        return 0;
      }
      if (s->hBannerInfoWnd) DestroyWindow(s->hBannerInfoWnd);
      s->hBannerInfoWnd = 0;
      const bool saved = VerifyAndSaveFile(image, s->nBannerSize);
      PostThreadMessageA(s->bannerTID, saved ? kMsgDone : kMsgFailed, 0, 0);
      return 0;
    }
    // Too large: what arrived of the bundle goes, the current image stays.
    DeleteFileA((image + ".sig").c_str());
    if (s->bBannerOverLimit != 1) {
      MessageBoxA(s->hParentWnd, qvcs::TextOf(kTextTooLarge).c_str(), qvcs::TextOf(kCaptionError).c_str(),
                  MB_SYSTEMMODAL);
      if (s->hBannerInfoWnd) DestroyWindow(s->hBannerInfoWnd);
      s->hBannerInfoWnd = 0;
      s->bBannerOverLimit = 1;
      PostThreadMessageA(s->bannerTID, kMsgFailed, 0, 0);
    }
    return 0;
  });
}
