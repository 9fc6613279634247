// Apartments, the class registry, activation of local servers and the server loop.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <plat/child_env.h>
#include <plat/hostio.h>
#include <plat/text.h>
#include <plat/machine.h>
#include <plat/secure.h>
#include <plat/winpath.h>
#include <sstream>
#include <thread>

#include <plat/com_inproc.h>

#include "wire.h"

namespace fs = std::filesystem;

namespace plat::com {
namespace {

// ---- Apartments ----
struct Apartment {
  // Depth of nested CoInitializeEx calls on this thread. Activate refuses to work while it is
  // zero.
  int inits = 0;
  bool multithreaded = false;
  std::vector<std::weak_ptr<Connection>> connections;  // disconnected at the last uninitialise
};
thread_local Apartment t_apartment;

// ---- Interfaces known to this process ----
struct InterfaceEntry {
  // The client side needs the proxy factory, the server side the stub. Either may be empty, so
  // users test the half they need.
  ProxyFactory proxy;
  StubFn stub;
};
std::mutex g_if_mu;
// Never destroyed: a library's own static objects unregister their
// interfaces at exit, after this library's statics may have gone.
std::map<std::string, InterfaceEntry>& Interfaces() {
  static auto* m = new std::map<std::string, InterfaceEntry>;
  return *m;
}
// Returns a copy, so callers run the proxy factory or stub without holding the lock, and a later
// UnregisterInterface cannot pull it from under them.
std::optional<InterfaceEntry> FindInterface(const IID& iid) {
  std::lock_guard<std::mutex> lock(g_if_mu);
  auto it = Interfaces().find(GuidText(iid));
  if (it == Interfaces().end()) return std::nullopt;
  return it->second;
}

fs::path ClassFile(const CLSID& clsid) { return MachineRoot() / "com" / "classes" / (GuidText(clsid) + ".ini"); }

// ---- The client end of one server process ----
class SocketConnection : public Connection {
 public:
  SocketConnection(int fd, pid_t pid) : fd_(fd), pid_(pid), owner_(std::this_thread::get_id()) {}
  ~SocketConnection() override { Disconnect(); }

  // One request and one reply per call, with mu_ held throughout so that messages cannot mix on
  // the socket. The thread check comes first, so a foreign thread is turned away without waiting
  // for a running call.
  HRESULT Call(uint32_t method, const Frame& in, Frame& out) override {
    if (std::this_thread::get_id() != owner_) return RPC_E_WRONG_THREAD;
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ < 0) return RPC_E_DISCONNECTED;
    wire::Writer w;
    w.U8(wire::kCall);
    w.U32(method);
    w.Values(in);
    if (!wire::SendMessage(fd_, w.buf())) return Lost();
    std::vector<uint8_t> body;
    if (!wire::ReceiveMessage(fd_, body)) return Lost();
    wire::Reader r(body.data(), body.size());
    int32_t hr;
    if (!r.I32(hr)) return RPC_E_INVALID_DATA;
    // The server appends output values only to a successful status, so a failure leaves out
    // untouched. Missing or leftover bytes turn success into RPC_E_INVALID_DATA.
    if (SUCCEEDED(hr)) {
      if (!r.Values(out) || !r.AtEnd()) hr = RPC_E_INVALID_DATA;
    }
    plat::Wipe(body.data(), body.size());
    return hr;
  }

  // Asks the fresh server for the object; the answer is the server's HRESULT.
  HRESULT Create(const CLSID& clsid, const IID& iid) {
    wire::Writer w;
    w.U8(wire::kCreate);
    w.Guid(clsid);
    w.Guid(iid);
    if (!wire::SendMessage(fd_, w.buf())) return CO_E_SERVER_EXEC_FAILURE;
    std::vector<uint8_t> body;
    if (!wire::ReceiveMessage(fd_, body, 30000)) return CO_E_SERVER_EXEC_FAILURE;
    wire::Reader r(body.data(), body.size());
    int32_t hr;
    // The reply to a create request is the status alone; the object stays in the server and is
    // never named on the wire.
    if (!r.I32(hr) || !r.AtEnd()) return RPC_E_INVALID_DATA;
    return hr;
  }

  // Closing the socket must come before Reap, because the end of the stream is what makes the
  // server leave its receive loop. A second call does nothing, as fd_ and pid_ are both -1 by
  // then.
  void Disconnect() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
    Reap();
  }

 private:
  // Runs with mu_ already held by Call. It must not call Disconnect, which would lock the same
  // non-recursive mutex again.
  HRESULT Lost() {
    close(fd_);
    fd_ = -1;
    Reap();
    return RPC_E_DISCONNECTED;
  }
  // The server ends when its socket closes; give it a moment, then end it.
  void Reap() {
    // Also keeps -1 away from waitpid and kill, where it would mean any child or every process
    // that may be signalled.
    if (pid_ <= 0) return;
    // 200 rounds of 10 ms give the server about two seconds, and the caller blocks for as long as
    // that takes.
    for (int i = 0; i < 200; ++i) {
      pid_t r = waitpid(pid_, nullptr, WNOHANG);
      // An error other than EINTR, such as ECHILD, means there is no child left to collect, so the
      // pid is forgotten rather than signalled later.
      if (r == pid_ || (r < 0 && errno != EINTR)) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    // SIGKILL cannot be ignored, so this wait without WNOHANG ends, and it collects the zombie.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::mutex mu_;
  int fd_;
  pid_t pid_;
  std::thread::id owner_;
};

// Starts the server with an argument vector; its end of the socket pair is fd 3.
HRESULT StartServer(const CLSID& clsid, const ClassEntry& entry, bool high, std::shared_ptr<SocketConnection>& conn) {
  int sv[2];
  // Close-on-exec keeps the client's end out of the server. The duplicate made at fd 3 does not
  // inherit the flag and so survives the exec.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return E_OUTOFMEMORY;

  // A server at the caller's level takes the caller's environment; one that
  // runs high takes the machine's, as Windows starts an elevated server.
  ChildEnvironment env(high ? kIntegrityHigh : ProcessIntegrity());

  std::string prog = entry.server.string();
  std::string a1 = "-Embedding", a2 = "--com-fd=3", a3 = "--surrogate=" + GuidText(clsid);
  // Without a surrogate the fourth slot is already null and ends the list, giving three arguments;
  // with one, the server also learns which class to host.
  char* argv[] = {prog.data(), a1.data(), a2.data(), entry.surrogate ? a3.data() : nullptr, nullptr};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, sv[1], 3);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, env.envp());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its copy of the server's end. Otherwise the socket would stay open after
  // the server dies, and a receive on sv[0] would never see the end of the stream.
  close(sv[1]);
  if (rc != 0) {
    close(sv[0]);
    return CO_E_SERVER_EXEC_FAILURE;
  }
  // From here the connection owns both the socket and the duty to reap the child.
  conn = std::make_shared<SocketConnection>(sv[0], pid);
  return S_OK;
}

// Class and interface are looked up before StartServer, so an unknown one costs no process. Each
// failure after the start disconnects, which ends the server again.
HRESULT Activate(const CLSID& clsid, const IID& iid, bool elevated, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (t_apartment.inits <= 0) return CO_E_NOTINITIALIZED;
  auto entry = LookupClass(clsid);
  if (!entry && elevated) entry = LookupElevatedInprocClass(clsid);
  if (!entry) return REGDB_E_CLASSNOTREG;
  auto itf = FindInterface(iid);
  if (!itf || !itf->proxy) return E_NOINTERFACE;
  // Either the caller asked for elevation or the class entry says runas=high; one is enough.
  bool high = elevated || entry->run_high;
  std::shared_ptr<SocketConnection> conn;
  HRESULT hr = StartServer(clsid, *entry, high, conn);
  if (FAILED(hr)) return hr;
  hr = conn->Create(clsid, iid);
  if (FAILED(hr)) {
    conn->Disconnect();
    return hr;
  }
  IUnknown* proxy = itf->proxy(conn);
  if (!proxy) {
    conn->Disconnect();
    return E_OUTOFMEMORY;
  }
  auto& list = t_apartment.connections;
  // Drops connections that have already gone, so a thread that activates many objects does not
  // grow the list without end.
  std::erase_if(list, [](const std::weak_ptr<Connection>& w) { return w.expired(); });
  list.push_back(conn);
  *out = proxy;
  return S_OK;
}

// Accepts ASCII only, up to 513 characters. Anything else yields an empty string, which matches no
// moniker prefix in CoGetObject and ends as MK_E_SYNTAX.
std::string Narrow(LPCWSTR w) {
  std::string s;
  for (size_t i = 0; w[i]; ++i) {
    if (w[i] > 0x7F || i > 512) return {};
    s.push_back(char(w[i]));
  }
  return s;
}

}  // namespace

// ---- Class registry ----
// The class registry is the machine's: a class entry with "runas=high"
// starts its program elevated for any caller, so only an installer (high
// integrity on NT 6) writes or removes one, as only an elevated setup
// writes HKLM\SOFTWARE\Classes on Windows.
namespace {
bool ClassRegistryRefused(const CLSID& clsid) {
  if (!IsProtectedPlace(ClassFile(clsid))) return false;
  SetLastError(ERROR_ACCESS_DENIED);
  errno = EACCES;
  return true;
}
}  // namespace

bool RegisterLocalServer(const CLSID& clsid, const fs::path& server, bool run_high) {
  if (ClassRegistryRefused(clsid)) return false;
  std::error_code ec;
  MakePrivateFolders(ClassFile(clsid).parent_path());
  // The path is made absolute because LookupClass rejects an entry with a relative one. A file
  // reads, for example, "server=/opt/app/srv" and then "runas=caller".
  std::string text = "server=" + fs::absolute(server, ec).string() + "\nrunas=" + (run_high ? "high" : "caller") + "\n";
  return WriteFileAtomic(ClassFile(clsid), text);
}

bool UnregisterLocalServer(const CLSID& clsid) {
  if (ClassRegistryRefused(clsid)) return false;
  std::error_code ec;
  // Also false when there was no entry to remove.
  return fs::remove(ClassFile(clsid), ec);
}

std::optional<ClassEntry> LookupClass(const CLSID& clsid) {
  // The registry names programs to start: only the user's own, unwritable by
  // others, is believed.
  fs::path file = ClassFile(clsid);
  // Checked from the com folder down to the file itself; the first one that fails discards the
  // entry, as if the class were not registered.
  for (const fs::path& p : {file.parent_path().parent_path(), file.parent_path(), file}) {
    if (auto why = UntrustedFolder(p)) {
      std::string msg = "nimbra: ignoring the class registry entry " + file.string() + ": " + p.string() + ": " + *why + "\n";
      (void)!write(2, msg.data(), msg.size());
      return std::nullopt;
    }
  }
  auto text = ReadHostFile(file);
  if (!text) return std::nullopt;
  ClassEntry e;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Only the first '=' splits, so "server=/a=b" keeps "/a=b" as its value. Lines without one and
    // unknown keys are skipped, and a repeated key takes its last value.
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), val = line.substr(eq + 1);
    if (key == "server") e.server = val;
    else if (key == "runas") e.run_high = (val == "high");
  }
  // A relative path would be resolved against whatever directory the caller happens to be in.
  if (e.server.empty() || !e.server.is_absolute()) return std::nullopt;
  return e;
}

// Empty arguments leave the stored half alone, so proxy and stub may be registered by separate
// calls.
void RegisterInterface(const IID& iid, ProxyFactory proxy, StubFn stub) {
  std::lock_guard<std::mutex> lock(g_if_mu);
  auto& e = Interfaces()[GuidText(iid)];
  if (proxy) e.proxy = std::move(proxy);
  if (stub) e.stub = std::move(stub);
}

void UnregisterInterface(const IID& iid) {
  std::lock_guard<std::mutex> lock(g_if_mu);
  Interfaces().erase(GuidText(iid));
}

bool StartedByCom(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]).rfind("--com-fd=", 0) == 0) return true;
  return false;
}

// Serves one client until its socket closes. Returns 2 without a descriptor argument, 3 for a
// wrong peer and 0 once the conversation has ended.
int ServeLocalServer(int argc, char** argv, ClassFactoryFn factory) {
  int fd = -1;
  for (int i = 1; i < argc; ++i) {
    std::string_view a(argv[i]);
    // The prefix is 9 characters long, so "--com-fd=3" leaves "3". If the argument is repeated,
    // the last one counts.
    if (a.rfind("--com-fd=", 0) == 0) fd = atoi(std::string(a.substr(9)).c_str());
  }
  if (fd < 0) return 2;
  fcntl(fd, F_SETFD, FD_CLOEXEC);

  // Only the process that started this server, running as the same user, may use it.
  ucred cred{};
  socklen_t len = sizeof cred;
  // For a socket pair the peer credentials are those of the process that created it, here the
  // parent. If that parent has already exited, getppid no longer matches and the server stops.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid() ||
      cred.pid != getppid()) {
    close(fd);
    return 3;
  }

  IUnknown* obj = nullptr;
  StubFn stub;
  std::vector<uint8_t> body;
  while (wire::ReceiveMessage(fd, body)) {
    wire::Reader r(body.data(), body.size());
    uint8_t op = 0;
    wire::Writer w;
    if (!r.U8(op)) break;
    if (op == wire::kCreate) {
      CLSID clsid;
      IID iid;
      HRESULT hr = S_OK;
      // One object per server process: a second create after a successful one is refused, but the
      // loop goes on serving the first object.
      if (obj || !r.Guid(clsid) || !r.Guid(iid) || !r.AtEnd()) {
        hr = RPC_E_INVALID_DATA;
      } else if (auto itf = FindInterface(iid); !itf || !itf->stub) {
        hr = E_NOINTERFACE;
      } else if (IUnknown* made = factory ? factory(clsid) : nullptr; !made) {
        hr = CLASS_E_CLASSNOTAVAILABLE;
      } else {
        void* p = nullptr;
        // QueryInterface takes its own reference, so the factory's is released either way. On
        // failure that may destroy the object, and obj stays null, so another create can still be
        // tried.
        hr = made->QueryInterface(iid, &p);
        made->Release();
        if (SUCCEEDED(hr)) {
          obj = static_cast<IUnknown*>(p);
          stub = itf->stub;
        }
      }
      w.I32(hr);
    } else if (op == wire::kCall) {
      uint32_t method;
      Frame in, out;
      HRESULT hr;
      if (!obj) hr = E_UNEXPECTED;
      else if (!r.U32(method) || !r.Values(in) || !r.AtEnd()) hr = RPC_E_INVALID_DATA;
      else {
        // A throwing stub becomes a status for the client, and the server stays up for the next
        // call.
        try {
          hr = stub(obj, method, in, out);
        } catch (...) {
          hr = RPC_E_SERVERFAULT;
        }
      }
      w.I32(hr);
      // Must mirror SocketConnection::Call, which reads values only after a success code.
      if (SUCCEEDED(hr)) w.Values(out);
    } else {
      break;
    }
    if (!wire::SendMessage(fd, w.buf())) break;
  }
  plat::Wipe(body.data(), body.size());
  if (obj) obj->Release();
  close(fd);
  return 0;
}

}  // namespace plat::com

using namespace plat;
using namespace plat::com;

HRESULT CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

// S_FALSE still counts as an initialisation and needs its own CoUninitialize. RPC_E_CHANGED_MODE
// leaves the count alone and must not be balanced.
HRESULT CoInitializeEx(LPVOID, DWORD model) {
  bool mta = (model & COINIT_APARTMENTTHREADED) == 0;
  auto& a = t_apartment;
  if (a.inits > 0) {
    if (a.multithreaded != mta) return RPC_E_CHANGED_MODE;
    ++a.inits;
    return S_FALSE;
  }
  a.inits = 1;
  a.multithreaded = mta;
  return S_OK;
}

void CoUninitialize(void) {
  auto& a = t_apartment;
  // Surplus calls are ignored, so the count never drops below zero.
  if (a.inits <= 0) return;
  if (--a.inits == 0) {
    // Proxies left behind lose their servers with the apartment.
    for (auto& w : a.connections)
      if (auto c = w.lock()) c->Disconnect();
    a.connections.clear();
  }
}

HRESULT CoCreateInstance(const CLSID* clsid, void* outer, DWORD context, const IID* iid, void** out) {
  // Cleared before any check, so the caller finds null after an early failure too.
  if (out) *out = nullptr;
  if (!clsid || !iid || !out) return E_INVALIDARG;
  if (outer) return CLASS_E_NOAGGREGATION;
  if (context & CLSCTX_INPROC_SERVER) {
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, &IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (SUCCEEDED(hr)) {
      hr = factory->CreateInstance(nullptr, *iid, out);
      // The factory was needed for this one object only, so it is released whether or not creation
      // worked.
      factory->Release();
      return hr;
    }
    // A class without an in-process server may still have a local one.
    if (!(context & CLSCTX_LOCAL_SERVER) || hr != REGDB_E_CLASSNOTREG) return hr;
  }
  if (!(context & CLSCTX_LOCAL_SERVER)) return REGDB_E_CLASSNOTREG;
  return Activate(*clsid, *iid, false, out);
}

HRESULT CoGetObject(LPCWSTR name, BIND_OPTS* opts, const IID* iid, void** out) {
  if (out) *out = nullptr;
  if (!name || !iid || !out) return E_INVALIDARG;
  if (opts && opts->cbStruct != 0 && opts->cbStruct < 24) return E_INVALIDARG;
  std::string n = Narrow(name);
  constexpr std::string_view kElevation = "Elevation:Administrator!new:";
  constexpr std::string_view kNew = "new:";
  bool elevated = false;
  std::string_view rest;
  // The strict '>' demands at least one character after the prefix. Case is ignored, so "NEW:"
  // followed by a class id works as well.
  if (n.size() > kElevation.size() && CompareNoCase(std::string_view(n).substr(0, kElevation.size()), kElevation) == 0) {
    elevated = true;
    rest = std::string_view(n).substr(kElevation.size());
  } else if (n.size() > kNew.size() && CompareNoCase(std::string_view(n).substr(0, kNew.size()), kNew) == 0) {
    rest = std::string_view(n).substr(kNew.size());
  } else {
    return MK_E_SYNTAX;
  }
  auto clsid = ParseGuid(rest);
  if (!clsid) return MK_E_SYNTAX;
  if (elevated) {
    // Activate checks this too, but here it comes before the consent setting, so an uninitialised
    // thread gets this error and not a refusal.
    if (t_apartment.inits <= 0) return CO_E_NOTINITIALIZED;
    if (!IsNT6OrLater()) return MK_E_SYNTAX;  // no elevation moniker before NT 6
    // A process that already runs high needs no consent.
    if (ProcessIntegrity() < kIntegrityHigh) {
      // "refuse" answers as if the user had cancelled the prompt, "grant" goes on to Activate, and
      // any other value reports elevation as disabled.
      const std::string& setting = Machine().elevation;
      if (setting == "refuse") return HRESULT_FROM_WIN32(ERROR_CANCELLED);
      if (setting != "grant") return CO_E_ELEVATION_DISABLED;
    }
  }
  return Activate(*clsid, *iid, elevated, out);
}
