#include "dialog_state.h"

#include <plat/sync.h>

#include <mutex>
#include <new>

#include "resources.h"

namespace qmrui {
namespace {

struct LibraryState {
  std::atomic<unsigned> marks[size_t(Busy::kCount)] = {};
  std::atomic<unsigned> next_token{1};
  std::mutex m;  // guards open and worker
  std::shared_ptr<DialogCall> open;
  HANDLE worker = 0;  // the waiting caller owns the handle; this only names it
};

// Never destroyed: the unload hook may clear the dialogs after the
// library's static objects are gone. It lives in the library's own storage,
// not on the heap, so a library that is loaded and unloaded again (as the
// setup does to register it) leaves nothing behind.
LibraryState& State() {
  alignas(LibraryState) static unsigned char storage[sizeof(LibraryState)];
  static LibraryState& state = *new (storage) LibraryState;
  return state;
}

struct WorkerStart {
  DialogCall* call;
  const plat::ui::DialogTemplate* tmpl;
  DLGPROC proc;
};

DWORD WINAPI WorkerMain(LPVOID param) {
  const auto* start = static_cast<const WorkerStart*>(param);
  INT_PTR rc = plat::ui::DialogBoxTemplate(ModuleHandle(), *start->tmpl, 0, start->proc,
                                           reinterpret_cast<LPARAM>(start->call));
  return rc == 1 ? 1u : 0u;
}

}  // namespace

BusyMark::BusyMark(Busy kind) : kind_(kind) {
  unsigned token = State().next_token.fetch_add(1);
  if (token == 0) token = State().next_token.fetch_add(1);
  unsigned expected = 0;
  if (State().marks[size_t(kind)].compare_exchange_strong(expected, token)) token_ = token;
}

BusyMark::~BusyMark() {
  if (!token_) return;
  unsigned expected = token_;
  State().marks[size_t(kind_)].compare_exchange_strong(expected, 0);
}

bool IsBusy(Busy kind) { return State().marks[size_t(kind)] != 0; }

INT_PTR RunDialog(const std::shared_ptr<DialogCall>& call, int template_id, HWND owner, DLGPROC proc, bool worker) {
  LibraryState& s = State();
  {
    std::lock_guard<std::mutex> g(s.m);
    s.open = call;
  }
  const plat::ui::DialogTemplate& tmpl = Template(template_id);
  INT_PTR rc = 0;
  if (!worker) {
    rc = plat::ui::DialogBoxTemplate(ModuleHandle(), tmpl, owner, proc, reinterpret_cast<LPARAM>(call.get()));
  } else {
    WorkerStart start{call.get(), &tmpl, proc};
    HANDLE thread = CreateThread(nullptr, 8192, WorkerMain, &start, 0, nullptr);
    if (thread) {
      {
        std::lock_guard<std::mutex> g(s.m);
        if (s.open == call) s.worker = thread;
      }
      WaitForSingleObject(thread, INFINITE);
      DWORD code = 0;
      if (GetExitCodeThread(thread, &code)) rc = INT_PTR(code);
      {
        std::lock_guard<std::mutex> g(s.m);
        if (s.worker == thread) s.worker = 0;
      }
      CloseHandle(thread);
    }
  }
  {
    std::lock_guard<std::mutex> g(s.m);
    if (s.open == call) s.open.reset();
  }
  // A dialog that a Clear ended reports 0 whatever it answered.
  return call->cancelled ? 0 : rc;
}

bool DialogStarted(HWND dlg, LPARAM param) {
  auto* call = reinterpret_cast<DialogCall*>(param);
  SetWindowLongPtrA(dlg, DWLP_USER, param);
  call->hwnd = dlg;
  if (call->cancelled) {
    EndDialog(dlg, 0);
    return false;
  }
  return true;
}

bool HandleCommonMessage(HWND dlg, UINT msg) {
  if (msg == kEndDialogMessage) {
    EndDialog(dlg, 0);
    return true;
  }
  if (msg == WM_DESTROY) {
    if (auto* call = CallOf<DialogCall>(dlg)) call->hwnd = 0;
    return false;
  }
  return false;
}

void ClearDialogs() {
  LibraryState& s = State();
  std::shared_ptr<DialogCall> open;
  {
    std::lock_guard<std::mutex> g(s.m);
    open = std::move(s.open);
    s.open.reset();
    s.worker = 0;
  }
  if (open) {
    open->cancelled = true;
    if (HWND h = open->hwnd) PostMessageA(h, kEndDialogMessage, 0, 0);
  }
  for (auto& mark : s.marks) mark = 0;
}

}  // namespace qmrui
