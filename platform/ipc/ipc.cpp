// Mailslots and the window-message bus over Unix sockets in the machine root.
#include <plat/bytes.h>
#include <plat/ipc.h>
#include <plat/handles.h>
#include <plat/hostio.h>
#include <plat/text.h>
#include <plat/machine.h>
#include <plat/trace.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace plat::ipc {
namespace {

constexpr size_t kMaxMessage = 1u << 20;

fs::path IpcDir(const char* sub) {
  fs::path base = MachineRoot() / "ipc";
  MakePrivateFolders(base / sub);
  return base / sub;
}

// Names become file names: letters and digits as they are (folded), the rest
// as %XX. A name too long for a socket address becomes "~" and the SHA-256 of
// its folded form ("~" never comes out of the encoding), so two long names
// stay apart however late they differ.
constexpr size_t kMaxEncodedName = 80;

std::string Encode(std::string_view name) {
  std::string folded = FoldCase(name), out;
  static const char hex[] = "0123456789ABCDEF";
  for (unsigned char c : folded) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  if (out.size() <= kMaxEncodedName) return out;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(folded.data()), folded.size(), digest);
  out = "~";
  for (unsigned char c : digest) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

// A socket address for a path of any length: long paths go through the
// directory's descriptor, which must stay open until bind or connect is done.
struct SockPath {
  sockaddr_un addr{};
  socklen_t len = 0;
  int dirfd = -1;
  explicit SockPath(const fs::path& p) {
    addr.sun_family = AF_UNIX;
    std::string s = p.string();
    if (s.size() >= sizeof(addr.sun_path)) {
      dirfd = open(p.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      s = "/proc/self/fd/" + std::to_string(dirfd) + "/" + p.filename().string();
    }
    // Never cut: a cut address would name another socket. Too long fails.
    if (s.size() >= sizeof(addr.sun_path)) return;
    std::memcpy(addr.sun_path, s.data(), s.size());
    len = socklen_t(offsetof(sockaddr_un, sun_path) + s.size() + 1);
  }
  ~SockPath() {
    if (dirfd >= 0) close(dirfd);
  }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

using plat::WaitReadable;
bool WriteAll(int fd, const void* buf, size_t n) { return plat::SendAll(fd, buf, n); }
bool ReadAll(int fd, void* buf, size_t n, int timeout_ms, bool* timed_out = nullptr) {
  return plat::RecvAll(fd, buf, n, timeout_ms, timed_out);
}

// ---- Mailslots ----
struct MailslotServer : KernelObject {
  const char* kind() const override { return "mailslot"; }
  int fd = -1;
  fs::path path;
  DWORD max_message = 0;
  DWORD read_timeout = 0;
  ~MailslotServer() override {
    if (fd >= 0) close(fd);
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
};

struct MailslotClient : KernelObject {
  const char* kind() const override { return "mailslot-client"; }
  int fd = -1;
  ~MailslotClient() override {
    if (fd >= 0) close(fd);
  }
};

std::optional<std::string> MailslotName(std::string_view name) {
  if (name.size() < 13) return std::nullopt;
  std::string head(name.substr(0, 13));
  for (auto& c : head)
    if (c == '/') c = '\\';
  if (CompareNoCase(head, "\\\\.\\mailslot\\") != 0 || name.size() == 13) return std::nullopt;
  return std::string(name.substr(13));
}

fs::path MailslotPath(const std::string& name) { return IpcDir("mailslot") / Encode(name); }

// ---- Window bus ----
// Each connection is read on its own thread, so one slow client holds up
// nobody else; it has kRequestDeadlineMs for its whole request, and at most
// kMaxOpenConnections are open at once (more are closed at once). The handler
// runs for one message at a time, as a window's procedure does.
constexpr int kRequestDeadlineMs = 2000;
constexpr size_t kMaxOpenConnections = 32;

// Reads n bytes before the deadline or fails.
bool ReadBefore(int fd, void* buf, size_t n, std::chrono::steady_clock::time_point deadline) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !WaitReadable(fd, int(left.count()))) return false;
    ssize_t r = recv(fd, p, n, MSG_DONTWAIT);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

class Published final : public PublishedWindow {
 public:
  Published(std::string cls, std::string title, WindowHandler handler)
      : cls_(std::move(cls)), title_(std::move(title)), handler_(std::move(handler)) {}
  ~Published() override {
    stop_ = true;
    if (wake_[1] >= 0) {
      char c = 0;
      (void)!write(wake_[1], &c, 1);
    }
    if (thread_.joinable()) thread_.join();
    {
      // Reading ends; a request whose handler has run still gets its answer
      // (the message may be what closed the window: its sender must know).
      std::lock_guard<std::mutex> lock(conns_mu_);
      for (auto& c : conns_)
        if (c->fd >= 0) shutdown(c->fd, SHUT_RD);
    }
    for (auto& c : conns_) c->thread.join();
    std::error_code ec;
    fs::remove(entry_, ec);
    fs::remove(sock_, ec);
    if (listen_ >= 0) close(listen_);
    for (int fd : wake_)
      if (fd >= 0) close(fd);
  }

  bool Start() {
    static std::atomic<unsigned> counter{0};
    std::string id = std::to_string(getpid()) + "-" + std::to_string(counter++);
    fs::path dir = IpcDir("windows");
    sock_ = dir / (id + ".sock");
    entry_ = dir / (id + ".win");
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0 || pipe2(wake_, O_CLOEXEC) != 0) return false;
    {
      SockPath sp(sock_);
      std::error_code ec;
      fs::remove(sock_, ec);
      if (bind(listen_, sp.sa(), sp.len) != 0) return false;
    }
    if (listen(listen_, 16) != 0) return false;
    // The entry appears last, so a finder never sees a window that cannot
    // answer. Who published it is not written down: finders ask the socket.
    std::string text = "class=" + cls_ + "\ntitle=" + title_ + "\n";
    if (!WriteFileAtomic(entry_, text)) return false;
    thread_ = std::thread([this] { Serve(); });
    return true;
  }

 private:
  struct Conn {
    int fd = -1;  // closed by its thread, under conns_mu_
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void Serve() {
    while (!stop_) {
      pollfd p[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) return;
      if (!(p[0].revents & POLLIN)) continue;
      int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ucred cred{};
      socklen_t len = sizeof cred;
      if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
        close(c);
        continue;
      }
      std::lock_guard<std::mutex> lock(conns_mu_);
      Reap();
      if (conns_.size() >= kMaxOpenConnections) {
        close(c);
        continue;
      }
      auto conn = std::make_unique<Conn>();
      conn->fd = c;
      Conn* raw = conn.get();
      DWORD pid = DWORD(cred.pid);
      conn->thread = std::thread([this, raw, c, pid] {
        Handle(c, pid);
        std::lock_guard<std::mutex> l(conns_mu_);
        close(raw->fd);
        raw->fd = -1;
        raw->done = true;
      });
      conns_.push_back(std::move(conn));
    }
  }

  // Joins the threads of connections that ended (conns_mu_ held).
  void Reap() {
    for (auto it = conns_.begin(); it != conns_.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // One request per connection: read, call the handler, answer.
  void Handle(int c, DWORD pid) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestDeadlineMs);
    uint8_t head[4];
    uint32_t n = 0;
    if (!ReadBefore(c, head, 4, deadline) || !ByteReader(head, 4).U32LE(n) || n > kMaxMessage + 64) return;
    std::vector<uint8_t> body(n);
    if (!ReadBefore(c, body.data(), n, deadline)) return;
    auto parsed = ParseBusMessage(body);
    if (!parsed) return;
    WindowMessage& m = *parsed;
    m.sender_pid = pid;
    LRESULT r = 0;
    {
      std::lock_guard<std::mutex> one_at_a_time(handler_mu_);
      if (stop_) return;  // withdrawn meanwhile: the sender learns the window is gone
      try {
        r = handler_ ? handler_(m) : 0;
      } catch (...) {
        r = 0;
      }
    }
    std::vector<uint8_t> out;
    ByteWriter(out).U64LE(uint64_t(r));
    WriteAll(c, out.data(), out.size());
  }

  std::string cls_, title_;
  WindowHandler handler_;
  std::mutex handler_mu_;
  fs::path sock_, entry_;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex conns_mu_;
  std::vector<std::unique_ptr<Conn>> conns_;
};

// The process behind a window's socket, as the kernel knows it (the one that
// listens on it); nullopt when nobody of this user answers there.
// A window too busy to take the connection now (its queue full) is busy, not gone.
std::optional<DWORD> SocketOwner(const fs::path& sock, bool* gone) {
  *gone = false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  SockPath sp(sock);
  ucred cred{};
  socklen_t len = sizeof cred;
  bool connected = connect(fd, sp.sa(), sp.len) == 0;
  if (!connected) *gone = errno != EAGAIN;
  bool ok = connected && getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
  close(fd);
  if (!ok) return std::nullopt;
  return DWORD(cred.pid);
}

// The process an entry's name ("<pid>-<n>") says published it; 0 for a name
// of another form (no process has id 0).
DWORD ClaimedPid(std::string_view id) {
  auto dash = id.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 10) return 0;
  uint64_t pid = 0;
  for (char c : id.substr(0, dash)) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + uint64_t(c - '0');
  }
  return pid <= 0xFFFFFFFFu ? DWORD(pid) : 0;
}

// An entry is believed only when its file is the user's own, one name of
// itself, and unwritable by others, and the process its name claims is the
// one the kernel says listens on its socket: a process may publish windows
// of any class, but never under another process's name.
std::optional<RemoteWindow> ReadEntry(const fs::path& entry, bool* stale) {
  *stale = false;
  struct stat st;
  if (lstat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid() || st.st_nlink != 1 ||
      (st.st_mode & (S_IWGRP | S_IWOTH)))
    return std::nullopt;
  auto text = ReadHostFile(entry);
  if (!text) return std::nullopt;
  RemoteWindow w;
  w.id = entry.stem().string();
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "class") w.cls = v;
    else if (k == "title") w.title = v;
  }
  auto owner = SocketOwner(entry.parent_path() / (w.id + ".sock"), stale);
  if (!owner || ClaimedPid(w.id) != *owner) return std::nullopt;
  w.pid = *owner;
  return w;
}

struct RemoteWindowObject : KernelObject {
  const char* kind() const override { return "remote-window"; }
  RemoteWindow w;
};

}  // namespace

std::optional<WindowMessage> ParseBusMessage(ByteView body) {
  ByteReader in(body);
  uint32_t msg = 0;
  uint64_t wp = 0, lp = 0;
  uint8_t has = 0;
  if (!in.U32LE(msg) || !in.U64LE(wp) || !in.U64LE(lp) || !in.U8(has)) return std::nullopt;
  WindowMessage m;
  m.msg = UINT(msg);
  m.wparam = WPARAM(wp);
  m.lparam = LPARAM(lp);
  if (has) {
    uint64_t kind = 0;
    uint32_t len = 0;
    ByteView data;
    if (!in.U64LE(kind) || !in.U32LE(len) || !in.Bytes(len, data)) return std::nullopt;
    m.copydata = true;
    m.kind = ULONG_PTR(kind);
    m.data.assign(data.begin(), data.end());
  }
  if (!in.empty()) return std::nullopt;
  return m;
}

std::unique_ptr<PublishedWindow> PublishedWindow::Publish(std::string_view cls, std::string_view title,
                                                          WindowHandler handler) {
  auto p = std::make_unique<Published>(std::string(cls), std::string(title), std::move(handler));
  if (!p->Start()) return nullptr;
  return p;
}

std::vector<RemoteWindow> ListWindows() {
  std::vector<RemoteWindow> out;
  fs::path dir = IpcDir("windows");
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() != ".win") continue;
    bool stale = false;
    auto w = ReadEntry(e.path(), &stale);
    if (stale) {  // its process ended without withdrawing it
      fs::remove(e.path(), ec);
      fs::remove(dir / (e.path().stem().string() + ".sock"), ec);
      continue;
    }
    if (w) out.push_back(*w);
  }
  return out;
}

std::optional<RemoteWindow> FindWindow(const char* cls, const char* title) {
  for (auto& w : ListWindows()) {
    if (cls && CompareNoCase(w.cls, cls) != 0) continue;
    if (title && CompareNoCase(w.title, title) != 0) continue;
    return w;
  }
  return std::nullopt;
}

bool SendMessageTo(const RemoteWindow& w, UINT msg, WPARAM wparam, LPARAM lparam, const COPYDATASTRUCT* cds,
                   DWORD timeout_ms, LRESULT* result) {
  if (cds && (cds->cbData > kMaxMessage || (cds->cbData && !cds->lpData))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  {
    SockPath sp(IpcDir("windows") / (w.id + ".sock"));
    ucred cred{};
    socklen_t len = sizeof cred;
    // Still the process that was found: a socket taken over since is not it.
    if (connect(fd, sp.sa(), sp.len) != 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        cred.uid != getuid() || DWORD(cred.pid) != w.pid) {
      close(fd);
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return false;
    }
  }
  std::vector<uint8_t> frame;
  ByteWriter out(frame);
  out.U32LE(0);  // the length, filled in below
  out.U32LE(msg);
  out.U64LE(uint64_t(wparam));
  out.U64LE(uint64_t(lparam));
  out.U8(cds ? 1 : 0);
  if (cds) {
    out.U64LE(uint64_t(cds->dwData));
    out.U32LE(cds->cbData);
    out.Bytes(cds->lpData, cds->cbData);
  }
  uint32_t body_len = uint32_t(frame.size() - 4);
  for (int i = 0; i < 4; ++i) frame[size_t(i)] = uint8_t(body_len >> (8 * i));
  bool timed_out = false;
  uint8_t answer[8];
  bool ok = WriteAll(fd, frame.data(), frame.size()) &&
            ReadAll(fd, answer, sizeof answer, timeout_ms == INFINITE ? -1 : int(timeout_ms), &timed_out);
  close(fd);
  if (!ok) {
    SetLastError(timed_out ? ERROR_TIMEOUT : ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  uint64_t r = 0;
  ByteReader(answer, sizeof answer).U64LE(r);
  if (result) *result = LRESULT(r);
  return true;
}

}  // namespace plat::ipc

using namespace plat;
using namespace plat::ipc;

// ---- Mailslots ----
HANDLE CreateMailslotA(LPCSTR name, DWORD max_message, DWORD read_timeout, LPSECURITY_ATTRIBUTES) {
  PLAT_TRACE("ipc", "CreateMailslotA \"%s\"", name ? name : "");
  auto n = name ? MailslotName(name) : std::nullopt;
  if (!n) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  auto obj = std::make_shared<MailslotServer>();
  fs::path path = MailslotPath(*n);
  obj->fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (obj->fd < 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  SockPath sp(path);
  if (bind(obj->fd, sp.sa(), sp.len) != 0) {
    if (errno != EADDRINUSE) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    // Someone still serves it, or a dead server left its socket behind.
    int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool alive = probe >= 0 && connect(probe, sp.sa(), sp.len) == 0;
    if (probe >= 0) close(probe);
    if (alive) {
      SetLastError(ERROR_ALREADY_EXISTS);
      return INVALID_HANDLE_VALUE;
    }
    std::error_code ec;
    fs::remove(path, ec);
    if (bind(obj->fd, sp.sa(), sp.len) != 0) {
      SetLastError(ERROR_ALREADY_EXISTS);
      return INVALID_HANDLE_VALUE;
    }
  }
  obj->path = path;
  obj->max_message = max_message;
  obj->read_timeout = read_timeout;
  return AllocHandle(obj);
}

BOOL GetMailslotInfo(HANDLE h, LPDWORD max_message, LPDWORD next_size, LPDWORD count, LPDWORD read_timeout) {
  auto s = HandleAs<MailslotServer>(h);
  if (!s) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  char c;
  ssize_t n = recv(s->fd, &c, 1, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  if (max_message) *max_message = s->max_message;
  if (next_size) *next_size = n >= 0 ? DWORD(n) : MAILSLOT_NO_MESSAGE;
  if (count) *count = n >= 0 ? 1 : 0;
  if (read_timeout) *read_timeout = s->read_timeout;
  return TRUE;
}

BOOL SetMailslotInfo(HANDLE h, DWORD read_timeout) {
  auto s = HandleAs<MailslotServer>(h);
  if (!s) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  s->read_timeout = read_timeout;
  return TRUE;
}

BOOL PlatIpcIsMailslotName(LPCSTR name) { return name && MailslotName(name) ? TRUE : FALSE; }

HANDLE PlatIpcOpenMailslot(LPCSTR name) {
  auto n = name ? MailslotName(name) : std::nullopt;
  if (!n) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  auto obj = std::make_shared<MailslotClient>();
  obj->fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  SockPath sp(MailslotPath(*n));
  if (obj->fd < 0 || connect(obj->fd, sp.sa(), sp.len) != 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  return AllocHandle(obj);
}

BOOL PlatIpcRead(HANDLE h, LPVOID buf, DWORD size, LPDWORD read) {
  if (read) *read = 0;
  auto s = HandleAs<MailslotServer>(h);
  if (!s) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  int timeout = s->read_timeout == MAILSLOT_WAIT_FOREVER ? -1 : int(s->read_timeout);
  if (!WaitReadable(s->fd, timeout)) {
    SetLastError(ERROR_SEM_TIMEOUT);
    return FALSE;
  }
  char c;
  ssize_t next = recv(s->fd, &c, 1, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  if (next < 0) {
    SetLastError(ERROR_SEM_TIMEOUT);
    return FALSE;
  }
  if (DWORD(next) > size) {  // the message stays for a larger buffer
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  ssize_t n = recv(s->fd, buf, size, MSG_DONTWAIT);
  if (n < 0) {
    SetLastError(ERROR_SEM_TIMEOUT);
    return FALSE;
  }
  if (read) *read = DWORD(n);
  return TRUE;
}

BOOL PlatIpcWrite(HANDLE h, LPCVOID buf, DWORD size, LPDWORD written) {
  if (written) *written = 0;
  auto c = HandleAs<MailslotClient>(h);
  if (!c) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  ssize_t n = send(c->fd, buf, size, MSG_NOSIGNAL);
  if (n < 0) {
    SetLastError(errno == EMSGSIZE ? ERROR_INVALID_PARAMETER : ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  if (written) *written = DWORD(n);
  return TRUE;
}

// ---- Bus, C surface ----
namespace {
struct PublishedObject : KernelObject {
  const char* kind() const override { return "published-window"; }
  std::unique_ptr<PublishedWindow> window;
};
}  // namespace

HANDLE PlatIpcPublishWindow(LPCSTR cls, LPCSTR title, PLAT_IPC_WNDPROC proc, void* ctx) {
  if (!cls || !title || !proc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto obj = std::make_shared<PublishedObject>();
  obj->window = PublishedWindow::Publish(cls, title, [proc, ctx](const WindowMessage& m) -> LRESULT {
    if (!m.copydata) return proc(ctx, m.msg, m.wparam, m.lparam);
    COPYDATASTRUCT cds{m.kind, DWORD(m.data.size()), const_cast<uint8_t*>(m.data.data())};
    return proc(ctx, m.msg, m.wparam, reinterpret_cast<LPARAM>(&cds));
  });
  if (!obj->window) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  return AllocHandle(obj);
}

HANDLE PlatIpcFindWindowA(LPCSTR cls, LPCSTR title) {
  auto w = FindWindow(cls, title);
  if (!w) return 0;
  auto obj = std::make_shared<RemoteWindowObject>();
  obj->w = *w;
  return AllocHandle(obj);
}

LRESULT PlatIpcSendMessageTimeoutA(HANDLE window, UINT msg, WPARAM wparam, LPARAM lparam, UINT, UINT timeout_ms,
                                   DWORD_PTR* result) {
  auto w = HandleAs<RemoteWindowObject>(window);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  const COPYDATASTRUCT* cds = msg == WM_COPYDATA ? reinterpret_cast<const COPYDATASTRUCT*>(lparam) : nullptr;
  LRESULT r = 0;
  if (!SendMessageTo(w->w, msg, wparam, cds ? 0 : lparam, cds, timeout_ms, &r)) return 0;
  if (result) *result = DWORD_PTR(r);
  return 1;
}
