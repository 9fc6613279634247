// The process's GTK thread under a private X server.
#include <plat/gtk_thread.h>

#include <link.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <plat/user.h>

#include "gtk_display.h"

namespace {

using namespace std::chrono_literals;

using nimbra::test::GtkDisplay;

class GtkThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(GtkDisplay::Ensure()) << "Xvfb or the GTK display did not start"; }
};

TEST(GtkThreadWithoutDisplay, StartFailsAndNoWorkRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: GTK starts once per process
  EXPECT_EXIT(
      {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        bool ran = false;
        auto mark = [](void* p) { *static_cast<bool*>(p) = true; };
        bool ok = !PlatGtkStart() && !PlatGtkStart();  // the failure is remembered
        ok = ok && !PlatGtkCall(mark, &ran) && !ran;
        PlatGtkPost(mark, &ran);
        ok = ok && !plat::gtk::Post([&] { ran = true; }) && !ran && !PlatGtkIsThread();
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(GtkThreadTest, RunsOnOneDedicatedThreadWithTheDisplayOpen) {
  std::atomic<bool> other_started{false};
  std::thread([&] { other_started = PlatGtkStart() != FALSE; }).join();
  EXPECT_TRUE(other_started);
  EXPECT_FALSE(PlatGtkIsThread());

  std::thread::id first, second;
  bool is_gtk = false;
  std::string display;
  ASSERT_TRUE(plat::gtk::Call([&] {
    first = std::this_thread::get_id();
    is_gtk = PlatGtkIsThread() != FALSE;
    if (GdkDisplay* d = gdk_display_get_default()) display = gdk_display_get_name(d);
  }));
  std::thread([&] { plat::gtk::Call([&] { second = std::this_thread::get_id(); }); }).join();
  EXPECT_TRUE(is_gtk);
  EXPECT_NE(first, std::this_thread::get_id());
  EXPECT_EQ(first, second);
  EXPECT_EQ(display, GtkDisplay::Name());
}

// A graphics driver loaded by the toolkit's GL probe differs from machine to
// machine (and may be unloaded again before exit, taking what it allocated out
// of the leak checker's sight): a GUI process of ours maps none.
TEST_F(GtkThreadTest, OpeningTheDisplayLoadsNoGraphicsDriver) {
  ASSERT_TRUE(plat::gtk::Call([] { gdk_display_sync(gdk_display_get_default()); }));
  std::vector<std::string> drivers;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        const std::string name = info->dlpi_name ? info->dlpi_name : "";
        if (name.find("_dri.so") != std::string::npos || name.find("libGLX_") != std::string::npos ||
            name.find("libEGL_") != std::string::npos)
          static_cast<std::vector<std::string>*>(out)->push_back(name);
        return 0;
      },
      &drivers);
  EXPECT_TRUE(drivers.empty()) << drivers.front();
}

TEST_F(GtkThreadTest, CallOnTheGtkThreadRunsAtOnceAndPostWaitsItsTurn) {
  std::vector<int> order;
  ASSERT_TRUE(plat::gtk::Call([&] {
    plat::gtk::Post([&] { order.push_back(3); });
    EXPECT_TRUE(plat::gtk::Call([&] { order.push_back(1); }));
    order.push_back(2);
  }));
  plat::gtk::Call([] {});  // after the posted work
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(GtkThreadTest, PostReturnsAtOnceAndKeepsOrder) {
  std::promise<void> posted_all;
  std::shared_future<void> released = posted_all.get_future().share();
  std::vector<int> order;
  bool first_saw_release = false;
  // The first job holds the GTK thread until every post has returned: a post
  // that waited for its job would leave it holding until its time-out.
  plat::gtk::Post([&, released] {
    first_saw_release = released.wait_for(10s) == std::future_status::ready;
    order.push_back(0);
  });
  for (int i = 1; i <= 4; ++i) plat::gtk::Post([&order, i] { order.push_back(i); });
  posted_all.set_value();
  plat::gtk::Call([] {});
  EXPECT_TRUE(first_saw_release);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

std::atomic<bool> g_sent_served{false};
LRESULT CALLBACK ProbeProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_USER + 1) {
    g_sent_served = true;
    return 42;
  }
  return DefWindowProcA(h, msg, wp, lp);
}

TEST_F(GtkThreadTest, WaitingCallerServesMessagesSentToItButLeavesPostedOnes) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = ProbeProc;
  wc.lpszClassName = "GtkThreadProbe";
  ASSERT_TRUE(RegisterClassA(&wc) || GetLastError() == ERROR_CLASS_ALREADY_EXISTS);  // a case run again
  HWND probe = CreateWindowExA(0, "GtkThreadProbe", "", WS_OVERLAPPED, 0, 0, 10, 10, 0, 0, 0, nullptr);
  ASSERT_TRUE(probe);
  ASSERT_TRUE(PostMessageA(probe, WM_USER + 2, 7, 0));
  g_sent_served = false;

  // Another thread sends to our window while we wait for the GTK thread; the
  // GTK job holds (at most 10 s) until the sent message was served.
  std::promise<void> job_running;
  LRESULT sent_result = 0;
  std::thread sender([&, running = job_running.get_future()]() mutable {
    running.wait();
    sent_result = SendMessageA(probe, WM_USER + 1, 0, 0);
  });
  bool served_during_call = false;
  ASSERT_TRUE(plat::gtk::Call([&] {
    job_running.set_value();
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!g_sent_served && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    served_during_call = g_sent_served;
  }));
  sender.join();
  EXPECT_TRUE(served_during_call);
  EXPECT_EQ(sent_result, 42);

  MSG m{};
  EXPECT_TRUE(PeekMessageA(&m, probe, WM_USER + 2, WM_USER + 2, PM_REMOVE));
  EXPECT_EQ(m.wParam, 7u);
  DestroyWindow(probe);
}

TEST_F(GtkThreadTest, ManyThreadsCallingAtOnceEachRunOnce) {
  int counter = 0;  // touched only on the GTK thread
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) plat::gtk::Call([&] { ++counter; });
    });
  for (auto& t : threads) t.join();
  plat::gtk::Call([] {});
  EXPECT_EQ(counter, 400);
}

TEST_F(GtkThreadTest, WhatACallThrowsReachesTheCallerAndTheThreadGoesOn) {
  EXPECT_THROW(plat::gtk::Call([] { throw std::runtime_error("job failed"); }), std::runtime_error);
  bool ran = false;
  EXPECT_TRUE(plat::gtk::Call([&] { ran = true; }));
  EXPECT_TRUE(ran);
}

}  // namespace
