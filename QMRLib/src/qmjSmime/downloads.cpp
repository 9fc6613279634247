#include "qmjSmime/downloads.h"

#include <program_files.h>
#include <QMRLib.h>
#include <qvUACWrapper_QM.h>

#include <plat/file_identity.h>
#include <plat/fs.h>
#include <plat/system.h>
#include <plat/text.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace qmj {
namespace {

constexpr std::string_view kFileNameChars = "\\/:*?\"<>|";
constexpr size_t kMaxPath = 259;
constexpr size_t kMaxVersion = 127, kMaxUrl = 1023, kMaxTreePath = 254;

std::string Env(const char* name) {
  char buf[MAX_PATH + 1] = {};
  DWORD n = GetEnvironmentVariableA(name, buf, sizeof buf);
  return n && n < sizeof buf ? std::string(buf, n) : std::string();
}

bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::vector<int> VersionNumbers(std::string_view text) {
  std::vector<int> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(".,", start);
    if (end == std::string_view::npos) end = text.size();
    // atoi's value, saturated: a mail's 20-digit number must not wrap.
    long long n = std::strtoll(std::string(text.substr(start, end - start)).c_str(), nullptr, 10);
    out.push_back(int(std::clamp<long long>(n, INT_MIN, INT_MAX)));
    start = end + 1;
  }
  return out;
}

// A mail's version names a folder: only digits, dots and commas stay, so it
// can never add a path component.
std::string VersionOnly(std::string_view text) {
  std::string out;
  for (char c : text)
    if ((c >= '0' && c <= '9') || c == '.' || c == ',') out += c;
  return out;
}

std::optional<std::string> SenderKey(const std::string& from, const std::string& url) {
  std::string key;
  if (from.empty()) {
    size_t at = url.find("://");
    if (at == std::string::npos) return std::nullopt;
    std::string rest = url.substr(at + 3);
    key = rest.substr(0, rest.find_first_of(kFileNameChars));
  } else {
    size_t at = from.find('@');
    if (at == std::string::npos) return std::nullopt;
    size_t next = from.find('@', at + 1);
    key = from.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
  }
  RemoveFileNameChars(key);
  if (key.empty() || key == "." || key == "..") return std::nullopt;
  return key;
}

struct Base {
  std::string base, maker;
};

Base ChooseBase() {
  if (CheckVista(1) == 1) {
    Base b{Env("USERPROFILE") + "\\AppData\\LocalLow", "Brenmoor"};
    std::string root = zrqv::ViewerDir(b.base) + "\\Download";
    if (!Exists(root)) {
      MakeDirectoryTree(root);
      if (!Exists(root)) b.maker = "Vestrel";
    }
    MakeDirectoryTree(b.base + "\\" + b.maker + "\\QMJ\\Download");
    return b;
  }
  // No drive known: the folder's name alone.
  std::string pf = zrqv::ProgramFilesPath(MAX_PATH + 1);
  if (pf.empty()) pf = "\\Program Files";
  return {pf, "Brenmoor"};
}

void SetPath(QmjHeapText& field, const std::string& path) {
  char* copy = static_cast<char*>(std::malloc(path.size() + 1));
  if (copy) std::memcpy(copy, path.c_str(), path.size() + 1);
  field.reset(copy);
}

// Each file of a download folder is known by the address it came from
// (the folder's "sources.ini"): a file is used again only for that address,
// so no other mail's address, or version, decides what a sender's mail shows.
constexpr char kSourcesFile[] = "sources.ini", kSourcesSection[] = "sources";

std::string SourceOf(const std::string& dir, const char* file) {
  char answer[kMaxUrl + 2] = {};
  GetPrivateProfileStringA(kSourcesSection, file, "", answer, sizeof answer, (dir + "\\" + kSourcesFile).c_str());
  return answer;
}

bool FetchedFrom(const std::string& dir, const char* file, const std::string& url) {
  return Exists(dir + "\\" + file) && SourceOf(dir, file) == url;
}

// Fetches the address into the folder's file and records where it came from.
// A failed fetch keeps a file of that same address and removes any other.
bool FetchFile(const CSMIME& obj, const std::string& dir, const char* file, const std::string& url,
               DownloadClock::time_point deadline) {
  const std::string target = dir + "\\" + file, sources = dir + "\\" + kSourcesFile;
  const bool had = FetchedFrom(dir, file, url);
  // An address the index could not hold as it stands is fetched, never recorded.
  const bool recordable = url.find_first_of("\r\n") == std::string::npos;
  if (DownloadToFile(url.c_str(), target.c_str(), deadline, obj.Cancel.get()) == 0) {
    WritePrivateProfileStringA(kSourcesSection, file, recordable ? url.c_str() : nullptr, sources.c_str());
    return true;
  }
  if (had) return true;
  DeleteFileA(target.c_str());
  if (Exists(sources)) WritePrivateProfileStringA(kSourcesSection, file, nullptr, sources.c_str());
  return false;
}

// The file that counts a download folder's users (JoinDownloadFolder).
constexpr char kUsersFile[] = "users.lck";

// Image and error page: one algorithm for two headers.
void FetchInto(CSMIME& obj, const CMimeEntity& header, const char* name, const char* file, QmjHeapText& path,
               bool clearWhenEmpty, DownloadClock::time_point deadline) {
  std::string url = CSMIME::DecodeHeaderValue(header.GetFieldValue(name));
  std::string_view dir = plat::FieldText(obj.DownloadDir, sizeof obj.DownloadDir);
  if (url.empty() || dir.empty()) {
    // Without a download folder nothing is fetched: a file beside the
    // process would be no sender's.
    if (clearWhenEmpty) path.reset();
    return;
  }
  std::string target = std::string(dir) + "\\" + file;
  if (target.size() > kMaxPath) {
    path.reset();
    return;
  }
  SetPath(path, target);
  if (obj.DownloadReady == 1 || !FetchedFrom(std::string(dir), file, url)) {
    if (!FetchFile(obj, std::string(dir), file, url, deadline)) path.reset();
  }
}

}  // namespace

HRESULT CBSCallbackImpl::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IBindStatusCallback) {
    *out = static_cast<IBindStatusCallback*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

int CompareVersionText(std::string_view folder, std::string_view wanted) {
  std::vector<int> a = VersionNumbers(folder), b = VersionNumbers(wanted);
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (a[i] != b[i]) return int(std::clamp<long long>(1LL * a[i] - b[i], INT_MIN, INT_MAX));
  return 0;
}

size_t RemoveFileNameChars(std::string& text) {
  std::erase_if(text, [](char c) { return kFileNameChars.find(c) != std::string_view::npos; });
  return text.size();
}

int MakeDirectoryTree(const std::string& path) {
  if (path.size() > kMaxTreePath) return -1;
  std::string text = path + "\\";
  int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.c_str(), int(text.size()), nullptr, 0);
  if (n <= 0) return -1;
  std::u16string wide(size_t(n), u'\0');
  if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.c_str(), int(text.size()), wide.data(), n) != n) return -1;
  for (size_t i = 1; i < wide.size(); ++i) {
    if ((wide[i] != u'\\' && wide[i] != u'/') || wide[i - 1] == u':') continue;
    std::u16string prefix = wide.substr(0, i);
    CreateDirectoryW(reinterpret_cast<LPCWSTR>(prefix.c_str()), nullptr);
  }
  return 0;
}

DownloadClock::time_point DownloadsDeadline() {
  return DownloadClock::now() + std::chrono::seconds(EngineSetting("DownloadSeconds", 30));
}

int DownloadToFile(const char* url, const char* target, DownloadClock::time_point deadline,
                   const std::atomic<bool>* cancel) {
  if (!url || DownloadClock::now() >= deadline || (cancel && cancel->load())) return -1;
  char temp[MAX_PATH + 1] = {};
  if (!target) {
    char dir[MAX_PATH + 1] = {};
    if (!GetTempPathA(MAX_PATH, dir) || !GetTempFileNameA(dir, "tmp", 0, temp)) return -1;
    target = temp;
  }
  CBSCallbackImpl callback(deadline, cancel);
  if (FAILED(URLDownloadToFileA(nullptr, url, target, 0, &callback))) return -1;
  return Exists(target) ? 0 : -1;
}

void FetchBanner(CSMIME& obj, const CMimeEntity& header, DownloadClock::time_point deadline) {
  std::optional<std::string> version, url;
  for (const CMimeHeaderField& f : header.fields) {
    if (f.name != "X-QMJ_BANNER") continue;
    for (const CMimeParameter& p : f.parameters) {
      // Longer texts than the fields that hold them count as absent.
      if (p.name == "version" && !version && p.value.size() <= kMaxVersion) version = VersionOnly(p.value);
      if (p.name == "url" && !url && p.value.size() <= kMaxUrl) url = p.value;
    }
    if (version && url) break;
  }
  if (!version || version->empty() || !url || url->empty()) return;
  std::optional<std::string> key = SenderKey(obj.From, *url);
  if (!key) {
    obj.BannerPath.reset();
    return;
  }
  Base b = ChooseBase();
  std::string root = b.base + "\\" + b.maker + "\\QMJ\\Download";

  // The folder of exactly this version; its banner is used again only when
  // it came from this address, else the folder's files are fetched anew.
  std::string dir = root + "\\" + *key + "-" + *version;
  std::string banner = dir + "\\banner.bmp";
  if (banner.size() > kMaxPath) return;  // refused, never cut
  // The mail counts as one of the folder's users until it goes: another
  // window's mail of this sender leaving never takes this mail's files.
  const bool joined = std::any_of(obj.DownloadsUsed.begin(), obj.DownloadsUsed.end(),
                                  [&](const CSMIME::DownloadUse& u) { return u.dir == dir; });
  if (!joined) {
    HANDLE users = JoinDownloadFolder(dir);
    if (users != INVALID_HANDLE_VALUE) obj.DownloadsUsed.push_back({dir, users});
  }
  plat::FillField(obj.DownloadDir, dir);
  if (FetchedFrom(dir, "banner.bmp", *url)) {
    SetPath(obj.BannerPath, banner);
    return;
  }
  if (FetchFile(obj, dir, "banner.bmp", *url, deadline)) {
    obj.DownloadReady = 1;
    SetPath(obj.BannerPath, banner);
  }
}

HANDLE JoinDownloadFolder(const std::string& dir) {
  const std::string count = dir + "\\" + kUsersFile;
  // A last user clearing the folder meanwhile removes the count this call
  // opened: it joins again, the folder made anew.
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (!Exists(dir)) MakeDirectoryTree(dir);
    HANDLE h = CreateFileA(count.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, 0);
    if (h == INVALID_HANDLE_VALUE) {
      if (Exists(dir)) return INVALID_HANDLE_VALUE;  // a folder that cannot count
      continue;
    }
    OVERLAPPED at{};
    // Waits while a last user clears the folder (it holds the count exclusively).
    if (!LockFileEx(h, 0, 0, 1, 0, &at)) {
      CloseHandle(h);
      return INVALID_HANDLE_VALUE;
    }
    if (PlatPathNamesHandleA(h, count.c_str())) return h;
    CloseHandle(h);
  }
  return INVALID_HANDLE_VALUE;
}

void LeaveDownloadFolder(const std::string& dir, HANDLE users) {
  if (users == INVALID_HANDLE_VALUE) return;
  OVERLAPPED at{};
  UnlockFileEx(users, 0, 1, 0, &at);
  // Only the last user gets the count exclusively; a user that joins now
  // waits until the folder is cleared, then makes it anew.
  const std::string count = dir + "\\" + kUsersFile;
  if (LockFileEx(users, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) &&
      PlatPathNamesHandleA(users, count.c_str())) {
    for (const char* file : {"banner.bmp", "msg.bmp", "error.html", kSourcesFile})
      DeleteFileA((dir + "\\" + file).c_str());
    DeleteFileA(count.c_str());
    RemoveDirectoryA(dir.c_str());
  }
  CloseHandle(users);
}

void FetchMessageImage(CSMIME& obj, const CMimeEntity& header, DownloadClock::time_point deadline) {
  FetchInto(obj, header, "X-QMJ_PWD_IMG", "msg.bmp", obj.PwdImagePath, false, deadline);
}

void FetchErrorPage(CSMIME& obj, const CMimeEntity& header, DownloadClock::time_point deadline) {
  FetchInto(obj, header, "X-QMJ_ERROR", "error.html", obj.ErrorPagePath, true, deadline);
}

}  // namespace qmj
