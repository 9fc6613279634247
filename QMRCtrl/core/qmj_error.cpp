/*
 * Turns an error code into a message, fills it into an HTML template and delivers the result, and
 * also writes the temporary files of mail parts. Each delivery first calls ErrorMessageText and
 * stops on an empty message, which means no error. QMJ_ErrorUrl and ErrorPageText fill the
 * template in memory; QMJ_Error goes through a page file that WriteErrorPageFile makes, reads it
 * back with ReadDefaultPage and deletes it. Without a host element the two QMJ functions show a
 * message box. Part files share one folder per mail, which DeleteTempPartFile removes with the
 * last of them.
 */
#include "qmj_error.h"

#include <QMRLib.h>
#include <plat/fs.h>
#include <plat/text.h>
#include <plat/user.h>

#include <cstdio>
#include <cstring>

#include "engine.h"
#include "paths.h"
#include "render_text.h"
#include "resources.h"
#include "zrqv_viewer_log.h"

namespace qmrctrl {
namespace {

constexpr char kMarker[] = "error_msg";
constexpr char kCaption[] = "TarvokVelmoraI";
constexpr char kUndefined[] = "undefined error !";

void ErrorBox(const std::string& message) {
  MessageBoxA(GetForegroundWindow(), message.c_str(), kCaption, MB_OK);
}

// The file whole, at most `limit` bytes, as text up to its first NUL.
bool ReadWhole(const char* path, size_t limit, std::string* out) {
  HANDLE f = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, 0);
  if (f == INVALID_HANDLE_VALUE) return false;
  std::string text(limit, '\0');
  DWORD got = 0;
  BOOL ok = ReadFile(f, text.data(), (DWORD)limit, &got, nullptr);
  CloseHandle(f);
  if (!ok) return false;
  // Cut first to the bytes read, then to the first NUL; a file longer than the limit is read
  // without its tail.
  text.resize(got);
  text.resize(std::strlen(text.c_str()));
  *out = std::move(text);
  return true;
}

bool Exists(const char* path) { return path && *path && GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

bool InsertAfter(IHTMLElement* element, const std::string& html) {
  auto wide = engine::ToWide(html.c_str(), 0);
  if (!wide) return false;
  BSTR where = SysAllocString(u"afterEnd");
  BSTR text = SysAllocStringLen(wide->data(), (UINT)wide->size());
  // The page window's insert parses the text inert (no scripts, no handlers).
  HRESULT hr = where && text ? element->insertAdjacentHTML(where, text) : E_OUTOFMEMORY;
  SysFreeString(where);
  SysFreeString(text);
  return SUCCEEDED(hr);
}

}  // namespace

int ReadDefaultPage(const char* path, char* out) {
  if (!out) return -1;
  out[0] = 0;
  HANDLE f = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, 0);
  if (f == INVALID_HANDLE_VALUE) return -1;
  std::string page(kTemplateMax, '\0');
  DWORD got = 0;
  BOOL ok = ReadFile(f, page.data(), (DWORD)kTemplateMax, &got, nullptr);
  CloseHandle(f);
  if (!ok) return -1;
  page.resize(got);
  page.resize(std::strlen(page.c_str()));  // the page is text up to its first NUL
  char img[1024] = {};
  GetDefaultImgDir(img);
  std::string rewritten = RewriteDefaultImages(page, img);
  // Rewritten image paths can make the page longer than its file, and out holds only 5,120 bytes
  // and the NUL.
  if (rewritten.size() > kTemplateMax) rewritten.resize(kTemplateMax);
  std::memcpy(out, rewritten.c_str(), rewritten.size() + 1);
  return 0;
}

namespace {

constexpr char kPartFolderPrefix[] = "qmp", kPartFolderSuffix[] = ".d";

// The user's temporary folder without its last separator; empty when unknown.
std::string TempFolderOfParts() {
  char dir[MAX_PATH + 1] = {};
  DWORD n = GetTempPathA(sizeof dir, dir);
  if (n == 0 || n >= sizeof dir) return {};
  std::string path(dir, n);
  if (!path.empty() && path.back() == '\\') path.pop_back();
  return path;
}

// A new folder of its own under the temporary folder, named after a name the
// system reserved there; empty when none could be made.
std::string NewPartFolder() {
  const std::string temp = TempFolderOfParts();
  if (temp.empty()) return {};
  // GetTempFileNameA with 0 creates an empty file, which holds the name while a folder of that
  // name plus ".d" is made, for example "qmp1A2B.tmp.d". If the folder cannot be made, a new name
  // is tried, 16 times at most; a failure to reserve a name ends the search at once.
  for (int attempt = 0; attempt < 16; ++attempt) {
    char reserved[MAX_PATH + 1] = {};
    if (!GetTempFileNameA(temp.c_str(), kPartFolderPrefix, 0, reserved)) return {};
    const std::string folder = std::string(reserved) + kPartFolderSuffix;
    const bool made = CreateDirectoryA(folder.c_str(), nullptr) != 0;
    DeleteFileA(reserved);
    if (made) return folder;
  }
  return {};
}

}  // namespace

bool WriteTempPartFile(std::string& folder, const char* data, int length, const std::string& name,
                       std::string* path) {
  // A viewer's mail has a folder of its own: its parts never replace another
  // viewer's file, or any file, of the temporary folder itself.
  DWORD attributes = folder.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesA(folder.c_str());
  // A folder that has vanished since the last part is replaced by a new one, and the caller's
  // string changes with it, so the mail's next parts follow.
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) folder = NewPartFolder();
  if (folder.empty()) return false;
  const std::string p = folder + "\\" + name;
  if (GetFileAttributesA(p.c_str()) != INVALID_FILE_ATTRIBUTES) DeleteFileA(p.c_str());
  // CREATE_NEW fails when a file of that name is still there, so the data never goes into an
  // existing file.
  HANDLE f = CreateFileA(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, 0);
  if (f == INVALID_HANDLE_VALUE) {
    RemoveDirectoryA(folder.c_str());  // only while it is empty
    return false;
  }
  DWORD written = 0;
  // A length of zero or less leaves an empty file and counts as success. WriteFile can succeed
  // with fewer bytes, so the count is compared as well.
  BOOL ok = length <= 0 || WriteFile(f, data, (DWORD)length, &written, nullptr);
  CloseHandle(f);
  if (!ok || (length > 0 && written != (DWORD)length)) {
    DeleteTempPartFile(p);
    return false;
  }
  if (path) *path = p;
  return true;
}

bool WriteUniqueTempFile(const char* data, int length, const std::string& name, std::string* path) {
  const std::string temp = TempFolderOfParts();
  char reserved[MAX_PATH + 1] = {};
  if (temp.empty() || !GetTempFileNameA(temp.c_str(), kPartFolderPrefix, 0, reserved)) return false;
  // The reserved name's stem keeps this file apart from every other of the folder.
  std::string p(reserved);
  // Drops the extension: "qmp1A2B.tmp" and the name "a.html" become "qmp1A2B_a.html".
  p.resize(p.find_last_of('.') > p.find_last_of('\\') ? p.find_last_of('.') : p.size());
  p += "_" + name;
  HANDLE f = CreateFileA(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, 0);
  DeleteFileA(reserved);
  if (f == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  BOOL ok = length <= 0 || WriteFile(f, data, (DWORD)length, &written, nullptr);
  CloseHandle(f);
  if (!ok || (length > 0 && written != (DWORD)length)) {
    DeleteFileA(p.c_str());
    return false;
  }
  if (path) *path = p;
  return true;
}

void DeleteTempPartFile(const std::string& path) {
  if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) DeleteFileA(path.c_str());
  const size_t slash = path.find_last_of('\\');
  if (slash == std::string::npos) return;
  const std::string folder = path.substr(0, slash);
  const size_t up = folder.find_last_of('\\');
  if (up == std::string::npos) return;
  // Only a part's own folder goes with it (and only when empty).
  const std::string leaf = folder.substr(up + 1);
  const std::string temp = TempFolderOfParts();
  // For "qmp1A2B.tmp.d\a.png" below the temporary folder, the leaf is "qmp1A2B.tmp.d" and the
  // removal is tried; it fails while other parts remain. A file from WriteUniqueTempFile lies in
  // the temporary folder itself, whose parent fails the comparison.
  if (!temp.empty() && plat::CompareNoCase(folder.substr(0, up), temp) == 0 && leaf.starts_with(kPartFolderPrefix) &&
      leaf.ends_with(kPartFolderSuffix))
    RemoveDirectoryA(folder.c_str());
}

int ErrorLanguageFlag() { return ViewerLanguage() != 1042 ? 1 : 0; }

std::string ErrorMessageText(int code, int flag) {
  if (code == 0) return {};
  std::string text;
  // The viewer's own codes 50 to 57 map to texts 251 to 258, so kErrNoMail loads 258; flag plays
  // no part here.
  if (code >= kErrNoHeader && code <= kErrNoMail) {
    text = LoadText(code + 201);
    if (text.size() > 1023) text.resize(1023);
  } else if (char* reason = qmjSMIME_GetErrReason(code, flag)) {
    // Copied before the library's buffer goes back through the library's own free.
    text = reason;
    qmjSMIME_free(reason);
  }
  return text.empty() ? std::string(kUndefined) : text;
}

std::string FillTemplate(std::string_view page, std::string_view message, int code, bool* found) {
  size_t at = page.find(kMarker);
  if (found) *found = at != std::string_view::npos;
  if (at == std::string_view::npos) return std::string(page);
  std::string out(page.substr(0, at));
  out += message;
  out += '[';
  out += std::to_string(code);
  out += ']';
  // Continues behind the marker; sizeof counts its NUL, hence the minus 1. The page "Sorry:
  // error_msg." with "No mail" and code 57 becomes "Sorry: No mail[57]."
  out += page.substr(at + sizeof kMarker - 1);
  return out;
}

void HideHeadline(std::string& page, int code, int flag) {
  if (code != 501 && code != 512) return;
  if (flag == 1) {
    constexpr std::string_view kHeadline = "Error occured";
    // Matched byte for byte, spelling included; the 13 spaces keep the page's length, and a page
    // without the text stays as it is.
    size_t at = page.find(kHeadline);
    if (at != std::string::npos) page.replace(at, kHeadline.size(), std::string(13, ' '));
  } else {
    constexpr std::string_view kImage = "<img src=\"img/headline03.gif\" width=\"98\" height=\"44\">";
    // Matches only while the image address is relative, as in the template file, so this has to
    // run before the images are redirected.
    size_t at = page.find(kImage);
    if (at != std::string::npos)
      page.replace(at, kImage.size(), "<img src=\"img/headline03.gif\" width=\"00\" height=\"00\">");
  }
}

std::string ReadTemplate(const char* path) {
  char fallback[1024] = {};
  if (!Exists(path)) {
    GetErrorPagePath(fallback);
    path = fallback;
  }
  std::string page;
  if (!ReadWhole(path, kTemplateMax, &page)) return {};
  char dir[1024] = {};
  GetDefaultPageDir(dir);
  size_t n = std::strlen(dir);
  // A template whose path starts with the default page folder is read again through
  // ReadDefaultPage to redirect its images; if that fails, the first reading stands.
  if (n && std::strlen(path) >= n && plat::CompareNoCase(std::string_view(path, n), dir) == 0) {
    std::string again(kTemplateMax + 1, '\0');
    if (ReadDefaultPage(path, again.data()) == 0) page = again.c_str();
  }
  return page;
}

void QMJ_ErrorUrl(int code, int flag, const char* template_path, IHTMLElement* element) {
  std::string message = ErrorMessageText(code, flag);
  if (message.empty()) return;
  ZRQV_VLOG(ZRQV_LOG_INFO, "errcode[%d],errmsg[%s]", code, message.c_str());
  std::string page = FillTemplate(ReadTemplate(template_path), message, code);
  if (element) InsertAfter(element, page);
  else ErrorBox(message);
}

ErrorPageFile WriteErrorPageFile(int code, int flag, const std::string& message, char* out_path) {
  char dir[1024] = {}, temp[MAX_PATH + 1] = {};
  GetDefaultPageDir(dir);
  // The 0 makes the system create the file, though only its name is wanted, so the empty file is
  // deleted at once.
  if (!GetTempFileNameA(dir, "IM", 0, temp) || !temp[0]) return ErrorPageFile::NoName;
  DeleteFileA(temp);
  std::string path(temp);
  if (size_t dot = path.find('.'); dot != std::string::npos) path.resize(dot);
  path += ".html";
  if (!plat::FillField({out_path, 4096}, path, plat::Overflow::Refuse)) return ErrorPageFile::NoName;

  char tmpl[1024] = {};
  // The template is read and filled before the output file is made, so an unreadable template or a
  // missing marker leaves no page behind. out_path is already set by then and does not prove that
  // a page exists.
  GetErrorPagePath(tmpl);
  std::string page;
  if (!ReadWhole(tmpl, kTemplateMax, &page)) return ErrorPageFile::NotWritten;
  HideHeadline(page, code, flag);
  bool found = false;
  page = FillTemplate(page, message, code, &found);
  if (!found) return ErrorPageFile::NoMarker;

  HANDLE f = CreateFileA(out_path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, 0);
  if (f == INVALID_HANDLE_VALUE) return ErrorPageFile::NotWritten;
  DWORD wrote = 0;
  BOOL ok = WriteFile(f, page.data(), (DWORD)page.size(), &wrote, nullptr) && wrote == page.size();
  CloseHandle(f);
  if (!ok) {
    DeleteFileA(out_path);
    return ErrorPageFile::NotWritten;
  }
  return ErrorPageFile::Written;
}

void QMJ_Error(int code, int flag, char* out_path, IHTMLElement* element) {
  std::string message = ErrorMessageText(code, flag);
  if (message.empty()) return;
  ZRQV_VLOG(ZRQV_LOG_INFO, "errcode[%d],errmsg[%s]", code, message.c_str());
  if (!element) return ErrorBox(message);
  switch (WriteErrorPageFile(code, flag, message, out_path)) {
    case ErrorPageFile::NoMarker:
      return;
    case ErrorPageFile::NoName:
    case ErrorPageFile::NotWritten:
      return ErrorBox(message);
    case ErrorPageFile::Written:
      break;
  }
  std::string shown(kTemplateMax + 1, '\0');
  int read = ReadDefaultPage(out_path, shown.data());
  // The page file is only a step on the way and goes whether or not the reading worked; out_path
  // then names a deleted file.
  DeleteFileA(out_path);
  if (read != 0) return;
  InsertAfter(element, "<p>" + std::string(shown.c_str()) + "</p>");
}

char* ErrorPageText(int code, int flag, const char* template_path) {
  std::string message = ErrorMessageText(code, flag);
  if (message.empty()) return nullptr;
  std::string text = "Content-Type: text/html\r\nMIME-Version: 1.0\r\n\r\n" +
                     FillTemplate(ReadTemplate(template_path), message, code);
  // The extra byte holds the NUL. The caller owns the buffer, which comes from the library's
  // allocator, and also gets null when the allocation fails.
  char* out = static_cast<char*>(qmjSMIME_calloc((int)text.size() + 1, 1));
  if (out) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

}  // namespace qmrctrl
