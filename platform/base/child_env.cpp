// The environment of the processes the platform starts: the caller's below
// high integrity, the machine's at high integrity and above.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <plat/child_env.h>
#include <plat/machine.h>
#include <plat/winpath.h>

extern char** environ;

namespace plat {
namespace {

// sudo's secure_path: the system's program folders, none of the caller's.
constexpr char kPath[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// What an elevated process keeps of its caller's environment: the session it
// shows its windows in and switches that name no code, no folder code is
// loaded from and no file that decides what loads (platform/README.md says
// why each is safe).
constexpr std::string_view kFromCaller[] = {
    "DISPLAY",                  // the X display of the session
    "XAUTHORITY",               // that display's cookie file, read as data
    "NIMBRA_PRESENT",           // a person sees the windows: the presenter comes from the platform's own folder
    "NIMBRA_MODAL_TIMEOUT_MS",  // how long a dialog nobody answers waits
    "NIMBRA_BUS_DIALOGS",       // modal dialogs offered on the user's window bus
    "NIMBRA_TRACE",             // trace channels to standard error, which never carry secrets
    "WEBKIT_DISABLE_COMPOSITING_MODE",  // pages drawn without GL: turns code off, names none
#if defined(__SANITIZE_ADDRESS__)
    // A sanitizer build's runtime options (the test builds only).
    "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS",
#endif
};
// Read only by the tests' doubles (tests/), never by the product.
constexpr std::string_view kTestDoublePrefix = "NIMBRA_FAKE_";

std::string_view NameOf(std::string_view entry) {
  const size_t eq = entry.find('=');
  return eq == std::string_view::npos ? std::string_view() : entry.substr(0, eq);
}

bool KeptFromCaller(std::string_view name) {
  if (name.starts_with(kTestDoublePrefix)) return true;
  for (std::string_view kept : kFromCaller)
    if (name == kept) return true;
  return false;
}

// The system profile of the machine: below the Windows folder, which no
// process under high integrity may write, so what GTK, WebKit, fontconfig and
// the rest read from their home and its configuration folders is the
// machine's. Not made here: what writes into a home makes its folders (0700)
// when it first does. "/" where the machine has no such folder.
std::string ElevatedHome() {
  auto home = HostPath(Machine().system_root + "\\System32\\config\\systemprofile");
  return home ? home->string() : "/";
}

std::string Integrity(DWORD integrity) {
  char text[16];
  snprintf(text, sizeof text, "0x%X", unsigned(integrity));
  return text;
}

}  // namespace

ChildEnvironment::ChildEnvironment(DWORD integrity) {
  const bool elevated = integrity >= kIntegrityHigh;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e), name = NameOf(entry);
    if (name.empty() || name == "NIMBRA_SYSROOT" || name == "NIMBRA_INTEGRITY") continue;
    if (!elevated || KeptFromCaller(name)) entries_.emplace_back(entry);
  }
  entries_.push_back("NIMBRA_SYSROOT=" + MachineRoot().string());
  entries_.push_back("NIMBRA_INTEGRITY=" + Integrity(integrity));
  if (!elevated) return;
  // Without the variable the X library takes the display's cookie from the
  // home's .Xauthority: the caller's, where the caller's display has it.
  const char* display = getenv("DISPLAY");
  const char* home = getenv("HOME");
  if (display && *display && !getenv("XAUTHORITY") && home && *home) {
    const std::string cookie = std::string(home) + "/.Xauthority";
    if (access(cookie.c_str(), R_OK) == 0) entries_.push_back("XAUTHORITY=" + cookie);
  }
  entries_.push_back(std::string("PATH=") + kPath);
  // The XDG folders (configuration, data, cache, state) default to folders of
  // the home, the system ones to the system's.
  entries_.push_back("HOME=" + ElevatedHome());
  // The C library's and GTK's locale: the UTF-8 one every host has, looked
  // up nowhere. The Windows language the process reports is the machine
  // root's own, read from the root.
  entries_.push_back("LANG=C.UTF-8");
  // The accessibility bridge would look for the session's bus, whose address
  // is the caller's to name, or start one.
  entries_.push_back("NO_AT_BRIDGE=1");
  // The smart-card service is the machine's, as Windows' is.
  if (const std::string& socket = Machine().smartcard_socket; !socket.empty())
    entries_.push_back("PCSCLITE_CSOCK_NAME=" + socket);
}

char* const* ChildEnvironment::envp() {
  pointers_.clear();
  for (std::string& e : entries_) pointers_.push_back(e.data());
  pointers_.push_back(nullptr);
  return pointers_.data();
}

}  // namespace plat
