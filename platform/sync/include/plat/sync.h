/* Threads, mutexes, events and waits. */
#pragma once
#include <plat/base.h>

#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define STILL_ACTIVE 259
#define CREATE_SUSPENDED 0x4
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000
#define MAXIMUM_WAIT_OBJECTS 64

typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID param);

typedef struct _CRITICAL_SECTION {
  void* impl; /* owned by the platform */
} CRITICAL_SECTION, *LPCRITICAL_SECTION;

PLAT_API HANDLE CreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T stack, LPTHREAD_START_ROUTINE start, LPVOID param, DWORD flags, LPDWORD tid);
PLAT_API DWORD ResumeThread(HANDLE thread);
PLAT_API BOOL GetExitCodeThread(HANDLE thread, LPDWORD code);
PLAT_API BOOL TerminateThread(HANDLE thread, DWORD code);
PLAT_API void ExitThread(DWORD code);
PLAT_API HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES sa, BOOL owned, LPCSTR name);
PLAT_API BOOL ReleaseMutex(HANDLE mutex);
PLAT_API HANDLE CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manual_reset, BOOL initial, LPCSTR name);
PLAT_API BOOL SetEvent(HANDLE ev);
PLAT_API BOOL ResetEvent(HANDLE ev);
PLAT_API DWORD WaitForSingleObject(HANDLE h, DWORD ms);
PLAT_API DWORD WaitForMultipleObjects(DWORD n, const HANDLE* hs, BOOL all, DWORD ms);
PLAT_API void InitializeCriticalSection(LPCRITICAL_SECTION cs);
PLAT_API void DeleteCriticalSection(LPCRITICAL_SECTION cs);
PLAT_API void EnterCriticalSection(LPCRITICAL_SECTION cs);
PLAT_API void LeaveCriticalSection(LPCRITICAL_SECTION cs);
PLAT_API LONG InterlockedIncrement(LONG volatile* p);
PLAT_API LONG InterlockedDecrement(LONG volatile* p);

#ifdef __cplusplus
#include <condition_variable>
#include <mutex>
#include <plat/handles.h>
namespace plat {
/* A waitable kernel object: threads, mutexes, events, processes. Other services
 * (window system, ipc) derive from it so that one wait covers them all. State
 * changes happen under KernelLock() and end with KernelNotify(). */
struct Waitable : KernelObject {
  /* Under KernelLock(): may this thread's wait be satisfied now? */
  virtual bool Signaled(DWORD tid) const = 0;
  /* Under KernelLock(): a wait was satisfied (auto-reset events clear, mutexes are taken). */
  virtual void Consume(DWORD /*tid*/) {}
  /* Under KernelLock(): true for a mutex whose owner ended without releasing it. */
  virtual bool Abandoned() const { return false; }
};
PLAT_CXX std::mutex& KernelLock();
PLAT_CXX void KernelNotify();
}  // namespace plat
#endif
