// The token driver check: attached tokens (card ATR, USB hardware ids) are
// matched against the signed token list from the national root CA's server,
// and the matching driver page is opened unless the checked driver is current.
// The list counts only when it verifies under the national root on disk, so a
// page address never comes from an unsigned or otherwise signed list.
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <NimbraUtil_QM.h>
#include <QVSmartCard_QM.h>
#include <plat/fs.h>
#include <plat/guard.h>
#include <plat/module.h>
#include <plat/setupapi.h>
#include <plat/shell.h>
#include <plat/text.h>
#include <plat/wininet.h>
#include <tarvok/bin.h>
#include <tarvok/hex.h>
#include <tarvok/mem.h>
#include <tarvok/st.h>

#include "hsm_install.h"
#include "token_trust.h"

namespace util::trust {
namespace {

// Works out which tokens are attached, fetches the list of their drivers and sends the user to the
// page that fits the running Windows. AutoDriverInstall runs the steps in a fixed order: it
// collects the token ids, downloads the list into the temp directory, then passes that path to
// DownloadDriverOfCurToken, so the file on disk is what links download and check. Ids are matched
// by prefix without regard to case. The download and the check answer 0 or one of these codes, and
// AutoDriverInstall turns a code into the user's message in one place.
constexpr int kErrSession = ZRQV_ERR_HSM_SESSION, kErrRequest = ZRQV_ERR_HSM_REQUEST, kErrCreate = ZRQV_ERR_HSM_CREATE,
              kErrNotFound = ZRQV_ERR_HSM_NOT_FOUND, kErrRootCert = ZRQV_ERR_HSM_ROOT_CERT,
              kErrRead = ZRQV_ERR_HSM_READ, kErrNoToken = ZRQV_ERR_HSM_NO_TOKEN, kErrList = ZRQV_ERR_HSM_LIST,
              kErrCurrent = ZRQV_ERR_HSM_CURRENT;
constexpr char kListFile[] = "hsm.der";
// Compared without regard to case, as USB ids are gathered in upper case. It serves twice: as the
// start of a list entry's prefix and as the whole section name of an installed provider.
constexpr char kCheckedToken[] = "Vid_04e8&Pid_0007";
// The national root CA's web server (TokenListHost: host, optional ":port").
constexpr char kDefaultListHost[] = "tokenlist.npki.example";

// An empty prefix matches every text, so a caller that takes prefixes from the list must rule that
// out first. The casts keep bytes above 127 from reaching toupper as negative values.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(text[i])) != std::toupper(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

std::string Upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

struct ListHost {
  std::string host;
  INTERNET_PORT port = INTERNET_DEFAULT_HTTP_PORT;
  std::string Site() const { return "http://" + host + (port == 80 ? "" : ":" + std::to_string(port)) + "/"; }
};

ListHost TokenListHost() {
  ListHost h;
  std::string value = UtilSetting("TokenListHost", kDefaultListHost);
  // With no colon the position is npos, and substr then keeps the whole value as the host.
  size_t colon = value.rfind(':');
  h.host = value.substr(0, colon);
  if (colon != std::string::npos) {
    unsigned long port = std::strtoul(value.c_str() + colon + 1, nullptr, 10);
    // A port that is no number or lies outside 1 to 65535 falls back to 80: "host:8080" gives
    // 8080, while "host:0" and "host:70000" give 80.
    h.port = port > 0 && port < 65536 ? INTERNET_PORT(port) : INTERNET_DEFAULT_HTTP_PORT;
  }
  return h;
}

// A card's ATR comes first, then the USB ids in enumeration order. DownloadDriverOfCurToken tries
// them in this order, so a listed card wins over a listed USB token. A source that fails adds no
// ids and reports no error.
std::vector<std::string> AttachedTokenIds() {
  std::vector<std::string> ids;
  unsigned char atr[20] = {};
  // Reading the ATR connects to the card exclusively; let it go at once, or
  // the card stays held and the next check reads no ATR.
  if (ZRSC_GetAtrString(atr) == 0) ZRSC_DisconnectCard2();
  if (atr[0]) {
    char* hex = nullptr;
    if (KTO_BinToHex(&hex, atr, uint32_t(strnlen(reinterpret_cast<char*>(atr), sizeof atr))) == 0 && hex) ids.emplace_back(hex);
    // ids holds its own copy, so the toolkit's text is released here whether or not the conversion
    // succeeded.
    KTO_free(hex);
  }
  if (GetSystemVersion(nullptr, 0) < ZRQV_OS_WIN2000) return ids;
  HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, 0, DIGCF_ALLCLASSES | DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return ids;
  SP_DEVINFO_DATA dev{};
  // SetupAPI requires cbSize before the first call; without it the enumeration fails at once and
  // no USB id is found.
  dev.cbSize = sizeof dev;
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &dev); ++i) {
    char enumerator[64] = {}, hardware[1024] = {};
    if (!SetupDiGetDeviceRegistryPropertyA(set, &dev, SPDRP_ENUMERATOR_NAME, nullptr, reinterpret_cast<BYTE*>(enumerator),
                                           sizeof enumerator - 1, nullptr) ||
        std::string(enumerator) != "USB")
      continue;
    // Hardware ids arrive as several zero-terminated strings closed by one more zero. Two bytes
    // are held back so that the zeroed buffer keeps both terminators.
    if (!SetupDiGetDeviceRegistryPropertyA(set, &dev, SPDRP_HARDWAREID, nullptr, reinterpret_cast<BYTE*>(hardware),
                                           sizeof hardware - 2, nullptr))
      continue;
    std::string id = Upper(hardware);
    if (id.find("ROOT_HUB") != std::string::npos) continue;
    size_t vid = id.find("VID");
    // 17 characters are exactly the vendor and product part: "USB\VID_04E8&PID_0007&REV_0100"
    // becomes "VID_04E8&PID_0007", so the revision plays no part in matching.
    if (vid != std::string::npos) ids.push_back(id.substr(vid, 17));
  }
  SetupDiDestroyDeviceInfoList(set);
  return ids;
}

// Closes its handle on every way out. Locals are destroyed in reverse order, so DownloadList
// closes the request before its connection and the connection before its session. A copy would
// close the same handle twice.
struct InternetHandle {
  HINTERNET h = 0;
  ~InternetHandle() {
    if (h) InternetCloseHandle(h);
  }
};

int DownloadList(const ListHost& host, const std::string& file) {
  InternetHandle session{InternetOpenA("HTTP", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0)};
  if (!session.h) return kErrSession;
  InternetHandle conn{InternetConnectA(session.h, host.host.c_str(), host.port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0)};
  if (!conn.h) return kErrSession;
  std::string object = std::string("certs/") + kListFile;
  InternetHandle req{HttpOpenRequestA(conn.h, "GET", object.c_str(), "HTTP/1.1", nullptr, nullptr, INTERNET_FLAG_NO_CACHE_WRITE, 0)};
  if (!req.h || !HttpSendRequestA(req.h, nullptr, 0, nullptr, 0)) return kErrRequest;
  // The body as the request's handle holds it (the transfer layer bounds it),
  // read in chunks of at most 10,000 bytes; a read that fails is a broken
  // transfer, never the end of the list.
  std::string body;
  std::vector<char> chunk(10000);
  std::string last;
  for (;;) {
    DWORD got = 0;
    if (!InternetReadFile(req.h, chunk.data(), DWORD(chunk.size()), &got)) return kErrRequest;
    if (got == 0) break;
    body.append(chunk.data(), got);
    last.assign(chunk.data(), got);
  }
  if (last.find("HTTP Status 404") != std::string::npos) {
    // A list from an earlier run must not stay on disk once the server says there is none.
    DeleteFileA(file.c_str());
    return kErrNotFound;
  }
  // Whole or not at all: a list that cannot be written leaves the one before.
  if (!PlatWriteFileWholeA(file.c_str(), body.data(), DWORD(body.size()))) return kErrCreate;
  if (GetFileAttributesA(file.c_str()) == INVALID_FILE_ATTRIBUTES) return kErrNotFound;
  return 0;
}

}  // namespace

// Each comma-separated piece is judged alone and must itself contain "WINDOWS". With code 8,
// "Windows 2000,Windows XP" fails on the first piece and matches on the second, while "Windows
// 2000,XP" does not match. An unknown code matches nothing.
bool NamesSystem(const std::string& osText, int code) {
  std::string text = Upper(osText);
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    auto has = [&](const char* s) { return piece.find(s) != std::string::npos; };
    if (has("WINDOWS")) {
      bool match = false;
      switch (code) {
        case 1: match = has("32"); break;
        case 2: match = has("95"); break;
        case 3: match = has("98"); break;
        case 4: match = has("ME"); break;
        case 5:
        case 6: match = has("NT"); break;
        case 7: match = has("2000"); break;
        case 8: match = has("XP"); break;
        case 9: match = has("2003"); break;
        case 10: match = has("VISTA") || has("2008"); break;
        // Accepts all that code 10 accepts as well, so a text that names only Vista still matches
        // here.
        case 11: match = has("7") || has("VISTA") || has("2008"); break;
        default: break;
      }
      if (match) return true;
    }
    if (comma == std::string::npos) return false;
    start = comma + 1;
  }
}

int GetLibVerInfo(const char* file, char* out, int size) {
  if (!file || !out || size <= 0) return -1;
  out[0] = 0;
  DWORD ignored = 0;
  DWORD len = GetFileVersionInfoSizeA(file, &ignored);
  if (!len) return -1;
  std::vector<BYTE> block(len);
  if (!GetFileVersionInfoA(file, 0, len, block.data())) return -1;
  // Will point into block, so block has to live until the numbers have been formatted.
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixedLen = 0;
  if (!VerQueryValueA(block.data(), "\\", reinterpret_cast<LPVOID*>(&fixed), &fixedLen) || !fixed || fixedLen < sizeof *fixed)
    return -1;
  char text[64];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", int(HIWORD(fixed->dwFileVersionMS)), int(LOWORD(fixed->dwFileVersionMS)),
                int(HIWORD(fixed->dwFileVersionLS)), int(LOWORD(fixed->dwFileVersionLS)));
  // A version cut short would compare as a different one, so a text too long for out is a failure.
  if (!plat::FillField(std::span<char>(out, size_t(size)), text, plat::Overflow::Refuse) || !*out) return -1;
  return 0;
}

int CompareVersions(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view v) {
    std::vector<unsigned long> p;
    size_t start = 0;
    while (start <= v.size() && p.size() < 4 && !v.empty()) {
      size_t dot = v.find('.', start);
      std::string piece(v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      p.push_back(std::strtoul(piece.c_str(), nullptr, 10));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    return p;
  };
  auto pa = parts(a), pb = parts(b);
  if (pa.empty() || pb.empty()) return 0;
  for (size_t i = 0; i < 4; ++i) {
    unsigned long x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

namespace {

// Whatever keeps the driver from being judged answers false, so the user is sent to the driver
// page.
bool CheckedDriverIsCurrent(const char* listedVersion) {
  KTO_PKCS11_PROVIDER* list = nullptr;
  if (KTO_PKCS11_EnumProvider(&list) != 0) return false;
  // info points into this list, so the list must outlive its last use.
  std::unique_ptr<KTO_PKCS11_PROVIDER, int (*)(KTO_PKCS11_PROVIDER*)> owned(list, KTO_PKCS11_FreeProvider);
  const KTO_PKCS11_PROVIDER_INFO* info = nullptr;
  for (auto* p = list; p && !info; p = p->next)
    if (p->info && plat::CompareNoCase(plat::FieldText(p->info->szSection), kCheckedToken) == 0) info = p->info;
  if (!info) return false;
  std::string module(plat::FieldText(info->szName));
  // Loading shows that the module and the libraries it needs are present, which the file alone
  // would not. The handle is dropped at once because the version is read from the file.
  HMODULE h = LoadLibraryExA(module.c_str(), 0, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!h) return false;
  FreeLibrary(h);
  char version[64] = {};
  if (GetLibVerInfo(module.c_str(), version, sizeof version) != 0 || !*version) return false;
  return CompareVersions(version, listedVersion ? listedVersion : "") >= 0;
}

void OpenPage(HWND owner, const char* url) { ShellExecuteA(owner, "open", "iexplore.exe", url, "", SW_SHOWNORMAL); }

}  // namespace

int DownloadDriverOfCurToken(HWND parent, const std::vector<std::string>& tokens, const std::string& listPath) {
  tarvok::OwnedBin root, list;
  if (!ReadNationalRoot(root)) return kErrRootCert;
  if (!ReadSmallFile(listPath, list)) return kErrRead;
  KTO_ST_ENTRY* entries = nullptr;
  if (KTO_ST_DecodeTokenDistURL_SignValue(&entries, list.get(), root.get()) != 0) {
    // Nothing owns entries yet, so whatever a failed decode left is freed by hand.
    KTO_ST_TokenList_Free(entries);
    return kErrList;
  }
  std::unique_ptr<KTO_ST_ENTRY, void (*)(KTO_ST_ENTRY*)> owned(entries, KTO_ST_TokenList_Free);
  const KTO_ST_ENTRY* match = nullptr;
  // Token order decides before list order: the first token with an entry wins, with the first
  // entry that fits it. Empty prefixes are passed over because they would match every token.
  for (const auto& token : tokens) {
    for (auto* e = entries; e && !match; e = e->next)
      if (e->idPrefix && *e->idPrefix && StartsWithNoCase(token, e->idPrefix)) match = e;
    if (match) break;
  }
  if (!match) {
    OpenPage(parent, TokenListHost().Site().c_str());
    return kErrNoToken;
  }
  int os = GetSystemVersion(nullptr, 0);
  // The loop goes on after opening a page, so two records naming this system open two pages. A
  // current driver ends it before its page is opened.
  for (auto* r = match->records; r; r = r->next) {
    if (!r->osText || !NamesSystem(r->osText, os)) continue;
    if (StartsWithNoCase(match->idPrefix, kCheckedToken) && CheckedDriverIsCurrent(r->driverVersion)) return kErrCurrent;
    if (r->pageUrl) OpenPage(0, r->pageUrl);
  }
  return 0;
}

// Returns 0 when the check ran through, 1 when the driver is already current and -1 otherwise. On
// 0 neither code nor message is written. A given message must have room for 1,024 bytes, the limit
// ZRQV_SetErrCodeMsg fills to.
int AutoDriverInstall(HWND parent, int* code, char* message) {
  std::vector<std::string> tokens = AttachedTokenIds();
  ListHost host = TokenListHost();
  char temp[MAX_PATH] = {};
  GetNimbraTempPath(temp, sizeof temp);
  std::string dir = temp;
  if (!dir.empty() && dir.back() != '\\') dir += '\\';
  std::string file = dir + kListFile;
  int rc = DownloadList(host, file);
  if (rc == 0) rc = DownloadDriverOfCurToken(parent, tokens, file);
  if (rc == 0) return 0;
  std::string detail;
  if (rc == kErrCreate || rc == kErrNotFound) detail = kListFile;
  else if (rc == kErrSession || rc == kErrRequest)
    detail = "http://" + host.host + (host.port == 80 ? "" : ":" + std::to_string(host.port)) + "/certs/test/HSM.der";
  int ignored = 0;
  char text[1024] = {};
  ZRQV_SetErrCodeMsg(rc, detail.empty() ? nullptr : detail.c_str(), code ? code : &ignored, message ? message : text);
  return rc == kErrCurrent ? 1 : -1;
}

}  // namespace util::trust

UTIL_API int ZRQV_HSM_AutoDriverInstall(HWND parent, int* code, char* message) {
  return plat::Guarded(-1, [&] { return util::trust::AutoDriverInstall(parent, code, message); });
}
