// The second-edition viewer control in a page window on the screen: the
// control is registered from this build, a page with its object element and
// a mail as parameters is written to C:\Pages\viewer.html of the machine root
// in force, and shown until its window is closed. Run with NIMBRA_PRESENT=1 on
// a display (see examples/README.md); registration writes the machine's
// classes, so the machine root must let this process write them (an XP
// machine, or high integrity).
//   viewer_page [MAIL [TRUSTED_CA]]
// MAIL: a mail file of the host (its header, a blank line, its body), such as
// examples/make_test_pki.sh writes; without it a small plain mail. TRUSTED_CA:
// a certificate file (DER or PEM) the machine is to trust for signatures,
// filed in the product's store of roots first. With a mail, the certificate
// dialogs of this build are put where the viewer looks for them (the product's
// ActiveX folder), so that a mail enveloped for a certificate asks for it.
// The page is UTF-8; the control takes its parameters as text in the
// machine's code page and reads a mail that declares UTF-8 from the page's
// own text in UTF-8, so a signed mail verifies whether its signed text is
// 7-bit (as examples/make_test_pki.sh makes it) or 8-bit UTF-8.
#include <OskelPKIX_QM.h>
#include <QMRCtrl.h>
#include <oskel/store.h>
#include <plat/fs.h>
#include <plat/html.h>
#include <plat/module.h>
#include <plat/registry.h>
#include <plat/system.h>
#include <plat/user.h>
#include <tarvok/asn1.h>
#include <tarvok/base64.h>
#include <tarvok/bin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// A plain mail with one attachment: its header in Base64 as the control takes
// it, and its body (HTML-escaped for the parameter) with the page part and a
// text attachment, so that the strip offers both Detail and Attach.
constexpr const char* kHeaderB64 = "Q29udGVudC1UeXBlOiBtdWx0aXBhcnQvbWl4ZWQ7IGJvdW5kYXJ5PSJuaW1icmEtcGFydCI=";  // Content-Type: multipart/mixed; boundary="nimbra-part"
constexpr const char* kBody =
    "--nimbra-part\n"
    "Content-Type: text/html; charset=&quot;euc-kr&quot;\n\n"
    "&lt;p&gt;Hello from the viewer control.&lt;/p&gt;\n"
    "--nimbra-part\n"
    "Content-Type: text/plain; name=&quot;notes.txt&quot;\n"
    "Content-Disposition: attachment; filename=&quot;notes.txt&quot;\n\n"
    "Notes attached to the mail.\n"
    "--nimbra-part--\n";

LRESULT CALLBACK FrameProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_SIZE) {
    if (HWND view = GetDlgItem(h, 1)) MoveWindow(view, 0, 0, LOWORD(lp), HIWORD(lp), TRUE);
    return 0;
  }
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcA(h, msg, wp, lp);
}

// A file of the host, whole; false when it cannot be read.
bool ReadHostFile(const char* path, std::string* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), {});
  return true;
}

std::string HtmlEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// A mail file as the control takes it: its header in Base64 and its body
// (HTML-escaped for the parameter), its lines ended by CR LF as mail has them.
bool MailParameters(const char* path, std::string* headerB64, std::string* body) {
  std::string bytes, text;
  if (!ReadHostFile(path, &bytes)) return false;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) text += '\r';
    text += bytes[i];
  }
  const size_t blank = text.find("\r\n\r\n");
  if (blank == std::string::npos) return false;
  KTO_BIN header{uint32_t(blank), reinterpret_cast<unsigned char*>(text.data())}, b64{};
  if (KTO_BinToBase64(&b64, &header) != 0) return false;
  headerB64->assign(reinterpret_cast<const char*>(b64.data), b64.length);
  KTO_BIN_Reset(&b64);
  *body = HtmlEscaped(text.substr(blank + 4));
  return true;
}

// Files a certificate (DER or PEM) as a root the machine trusts, in the
// product's store under the program-files folder.
bool TrustRoot(const char* path) {
  std::string bytes;
  if (!ReadHostFile(path, &bytes)) return false;
  if (bytes.rfind("-----BEGIN", 0) == 0) {
    std::string b64;
    const size_t from = bytes.find('\n'), to = bytes.find("-----END");
    if (from == std::string::npos || to == std::string::npos || to < from) return false;
    for (char c : bytes.substr(from, to - from))
      if (c != '\r' && c != '\n') b64 += c;
    KTO_BIN der{};
    if (KTO_Base64ToBin(&der, b64.c_str(), int(b64.size())) != 0) return false;
    bytes.assign(reinterpret_cast<const char*>(der.data), der.length);
    KTO_BIN_Reset(&der);
  }
  KTO_BIN der{uint32_t(bytes.size()), reinterpret_cast<unsigned char*>(bytes.data())};
  void* cert = nullptr;
  if (KTO_ASN_DecodePDU(&cert, &der, KTO_PDU_CERTIFICATE) != 0) return false;
  char programFiles[MAX_PATH] = "C:\\Program Files";
  GetEnvironmentVariableA("ProgramFiles", programFiles, sizeof programFiles);
  const std::string store = std::string(programFiles) + "\\Brenmoor\\CertStorage";
  const bool stored = KTO_PutCertificateToStorage(store.c_str(), 1, static_cast<KTO_Certificate*>(cert)) == 0;
  KTO_ASN_FreePDU(cert, KTO_PDU_CERTIFICATE);
  return stored;
}

// The certificate dialogs of this build (beside this program, in its build's
// library folder) where the viewer loads them: the product's ActiveX folder.
bool PlaceDialogs() {
  char self[MAX_PATH] = "";
  if (!GetModuleFileNameA(0, self, sizeof self)) return false;
  std::string from(self);
  const size_t bin = from.rfind("\\bin\\");
  if (bin == std::string::npos) return false;
  from = from.substr(0, bin) + "\\lib\\libNimbraUI_QM.so";
  char programFiles[MAX_PATH] = "C:\\Program Files";
  GetEnvironmentVariableA("ProgramFiles", programFiles, sizeof programFiles);
  std::string to = programFiles;
  for (const char* part : {"\\Brenmoor", "\\TarvokWeb", "\\ActiveX"}) {
    to += part;
    CreateDirectoryA(to.c_str(), nullptr);
  }
  return CopyFileA(from.c_str(), (to + "\\libNimbraUI_QM.so").c_str(), FALSE) != FALSE;
}

// The viewer reads a page's character set by the browser's version, which a
// Windows machine keeps in its registry and a machine root lacks: when the
// machine has none, that of Internet Explorer 8, which Windows 7 comes with.
void RecordBrowserVersion() {
  HKEY key = 0;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Internet Explorer\\Version Vector", 0, nullptr, 0,
                      KEY_READ | KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return;
  if (RegQueryValueExA(key, "IE", nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
    static const char kVersion[] = "8.0000";
    RegSetValueExA(key, "IE", 0, REG_SZ, reinterpret_cast<const BYTE*>(kVersion), sizeof kVersion);
  }
  RegCloseKey(key);
}

// The page's heading in the machine's language, as a site greets its visitors.
std::string Heading() { return GetSystemDefaultLangID() == 1042 ? "보안 메일" : "Secure mail"; }

bool WritePage(const char* path, const std::string& headerB64, const std::string& body) {
  // A site's page: its bytes are UTF-8 as it says, whatever the machine's code page.
  std::string page = std::string(
      "<html><head><meta charset=\"utf-8\"><title>viewer</title></head><body>"
      "<h3>" + Heading() + "</h3>"
      "<object id=\"QMJViewer\" classid=\"clsid:0002F5D3-333A-4073-BC2E-7CDFD9FB83C3\" width=\"640\" height=\"60\">"
      "<param name=\"smime_header\" value=\"") +
                     headerB64 + "\"><param name=\"smime_body\" value=\"" + body +
                     "\"><param name=\"ui_desc\" value=\"Nimbra viewer\"></object></body></html>";
  CreateDirectoryA("C:\\Pages", nullptr);
  HANDLE f = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, 0);
  if (f == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  BOOL ok = WriteFile(f, page.data(), (DWORD)page.size(), &n, nullptr);
  CloseHandle(f);
  return ok && n == page.size();
}

}  // namespace

int main(int argc, char** argv) {
  const char* present = std::getenv("NIMBRA_PRESENT");
  const char* display = std::getenv("DISPLAY");
  if (!present || std::strcmp(present, "1") != 0 || !display || !*display) {
    std::fprintf(stderr, "viewer_page shows a page on a display: run it with NIMBRA_PRESENT=1 and DISPLAY set\n");
    return 2;
  }
  if (DllRegisterServer() != S_OK) {
    std::fprintf(stderr, "the control could not be registered: this machine root refuses writes to its classes\n");
    return 1;
  }
  std::string headerB64 = kHeaderB64, body = kBody;
  if (argc > 1) {
    if (!MailParameters(argv[1], &headerB64, &body)) {
      std::fprintf(stderr, "could not read a mail (a header, a blank line, a body) from %s\n", argv[1]);
      return 1;
    }
    if (!PlaceDialogs())
      std::fprintf(stderr, "the certificate dialogs could not be put in the product's folder: "
                           "a mail enveloped for a certificate will not open\n");
  }
  RecordBrowserVersion();
  if (argc > 2 && !TrustRoot(argv[2])) {
    std::fprintf(stderr, "could not file %s as a trusted root\n", argv[2]);
    return 1;
  }
  const char* page = "C:\\Pages\\viewer.html";
  if (!WritePage(page, headerB64, body)) {
    std::fprintf(stderr, "could not write %s\n", page);
    return 1;
  }
  WNDCLASSA wc{};
  wc.lpfnWndProc = FrameProc;
  wc.lpszClassName = "ViewerPageFrame";
  RegisterClassA(&wc);
  HWND frame = CreateWindowExA(0, "ViewerPageFrame", "Viewer control", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40, 760, 520, 0,
                               0, 0, nullptr);
  HWND view = CreateWindowExA(0, PLAT_HTML_CLASS, "", WS_CHILD | WS_VISIBLE | PLAT_HTMLS_PAGE, 0, 0, 760, 520, frame, (HMENU)1,
                              0, nullptr);
  if (!frame || !view || !PlatHtmlNavigate(view, page)) {
    std::fprintf(stderr, "the page window could not be opened\n");
    return 1;
  }
  MSG m;
  while (GetMessageA(&m, 0, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageA(&m);
  }
  return 0;
}
