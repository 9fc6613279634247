/*
 * Checks threads, events, mutexes and critical sections through the Win32-style calls, mostly by
 * the return value of a wait: zero or short timeouts probe a state, and long ones bound the time a
 * stuck thread can hold up the run. Thread bodies are lambdas without captures, as they must
 * convert to plain function pointers, so they share data with the test through statics or the
 * thread parameter.
 */
#include <gtest/gtest.h>
#include <plat/sync.h>
#include <plat/system.h>

#include <atomic>

TEST(Threads, RunWithSmallStackAndReportExitCode) {
  static std::atomic<int> ran;
  ran = 0;
  static int arg = 41;
  DWORD tid = 0;
  HANDLE t = CreateThread(nullptr, 8192, [](LPVOID p) -> DWORD {
    char local[64 * 1024];  // more than the requested stack: the floor keeps it safe
    local[0] = 1;
    // 41 from the parameter plus 1 from the local array gives the 42 checked below, which shows
    // that both the argument and the stack were usable.
    ran = *static_cast<int*>(p) + local[0];
    return 7;
  }, &arg, 0, &tid);
  ASSERT_NE(t, 0u);
  EXPECT_NE(tid, 0u);
  EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(ran.load(), 42);
  CloseHandle(t);
}

TEST(Threads, SuspendedStartsOnResume) {
  static std::atomic<bool> ran;
  ran = false;  // the case run again starts afresh
  HANDLE t = CreateThread(nullptr, 0, [](LPVOID) -> DWORD {
    ran = true;
    return 0;
  }, nullptr, CREATE_SUSPENDED, nullptr);
  EXPECT_EQ(WaitForSingleObject(t, 50), WAIT_TIMEOUT);
  EXPECT_FALSE(ran);
  DWORD code = 0;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, (DWORD)STILL_ACTIVE);
  ResumeThread(t);
  EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(ran);
  CloseHandle(t);
}

TEST(Events, ManualAndAutoReset) {
  HANDLE manual = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE autoev = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  SetEvent(manual);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);  // stays set
  EXPECT_EQ(WaitForSingleObject(autoev, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(autoev, 0), WAIT_TIMEOUT);   // cleared by the wait
  HANDLE both[] = {autoev, manual};
  // The wait above cleared autoev, so the set handle is manual at index 1, and the result is
  // WAIT_OBJECT_0 + 1.
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
  // Waiting for both needs both set at once, and autoev is still clear, so the 20 ms run out.
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 20), WAIT_TIMEOUT);
  ResetEvent(manual);
  EXPECT_EQ(WaitForSingleObject(manual, 10), WAIT_TIMEOUT);
  // Another thread sets it while we wait.
  HANDLE t = CreateThread(nullptr, 0, [](LPVOID p) -> DWORD {
    Sleep(20);
    SetEvent(*static_cast<HANDLE*>(p));
    return 0;
  }, &manual, 0, nullptr);
  EXPECT_EQ(WaitForSingleObject(manual, 5000), WAIT_OBJECT_0);
  // The thread reads manual through a pointer to this local variable, so it must end before the
  // handles are closed.
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
  CloseHandle(manual);
  CloseHandle(autoev);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_FAILED);
}

TEST(Mutexes, OwnershipRecursionAndNames) {
  HANDLE mu = CreateMutexA(nullptr, FALSE, nullptr);
  EXPECT_EQ(WaitForSingleObject(mu, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(mu, 0), WAIT_OBJECT_0);  // recursive for the owner
  static HANDLE shared;
  shared = mu;
  HANDLE t = CreateThread(nullptr, 0, [](LPVOID) -> DWORD {
    DWORD r = WaitForSingleObject(shared, 0);
    BOOL rel = ReleaseMutex(shared);
    // One exit code carries two checks: 1 means the wait timed out and the release was refused,
    // since another thread owns the mutex.
    return r == WAIT_TIMEOUT && !rel ? 1 : 0;
  }, nullptr, 0, nullptr);
  WaitForSingleObject(t, INFINITE);
  DWORD code = 0;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, 1u);
  CloseHandle(t);
  EXPECT_TRUE(ReleaseMutex(mu));
  EXPECT_TRUE(ReleaseMutex(mu));
  // The owner waited twice, so two releases free the mutex and a third has nothing to release.
  EXPECT_FALSE(ReleaseMutex(mu));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_OWNER);
  HANDLE n1 = CreateMutexA(nullptr, FALSE, "Nimbra.Test");
  HANDLE n2 = CreateMutexA(nullptr, FALSE, "Nimbra.Test");
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
  EXPECT_NE(n1, n2);
  EXPECT_EQ(WaitForSingleObject(n1, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(n2, 0), WAIT_OBJECT_0);  // same object, same owner
  CloseHandle(n1);
  CloseHandle(n2);
  CloseHandle(mu);
}

TEST(CriticalSections, SerialiseThreads) {
  static CRITICAL_SECTION cs;
  static int counter;
  counter = 0;  // the case run again starts afresh
  InitializeCriticalSection(&cs);
  auto body = [](LPVOID) -> DWORD {
    for (int i = 0; i < 10000; ++i) {
      EnterCriticalSection(&cs);
      ++counter;
      LeaveCriticalSection(&cs);
    }
    return 0;
  };
  HANDLE ts[4];
  for (auto& t : ts) t = CreateThread(nullptr, 0, body, nullptr, 0, nullptr);
  EXPECT_EQ(WaitForMultipleObjects(4, ts, TRUE, 10000), WAIT_OBJECT_0);
  for (auto t : ts) CloseHandle(t);
  // 4 threads times 10000 additions; an unguarded ++counter could lose some when two threads read
  // the same value.
  EXPECT_EQ(counter, 40000);
  DeleteCriticalSection(&cs);
}
