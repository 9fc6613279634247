// For tests that link plat_gtk: one private X server and the GTK thread on it
// for the whole test process (GTK opens its display once per process). At the
// end the display is closed before the server stops, so the GTK thread never
// sees its connection die.
#pragma once
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <plat/gtk_thread.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "xvfb.h"

namespace nimbra::test {

class GtkDisplay : public ::testing::Environment {
 public:
  // Starts the server and the GTK thread on first use; false when either fails.
  static bool Ensure() { return Serve() && PlatGtkStart() != FALSE; }

  // Starts the server alone on first use (for tests where the code under test
  // starts the GTK thread itself); screen as Xvfb's -screen takes it, used by
  // the first call. False when the server did not come up.
  static bool Serve(const std::string& screen = "1280x1024x24") {
    static GtkDisplay* env = [] {
      auto* e = new GtkDisplay;
      ::testing::AddGlobalTestEnvironment(e);  // gtest owns it
      return e;
    }();
    if (!env->xvfb_) {
      env->xvfb_ = std::make_unique<Xvfb>(screen);
      if (env->xvfb_->display().empty()) {
        env->xvfb_.reset();  // a later test asks again instead of taking a dead server for a live one
        return false;
      }
      setenv("DISPLAY", env->xvfb_->display().c_str(), 1);
      unsetenv("WAYLAND_DISPLAY");
      setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus in a test
      // The server has no GPU: composited pages would run through Mesa's
      // software GL in every web process (a quarter of a page test's
      // processor time). A test that needs compositing sets it to 0 first.
      setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
    }
    return true;
  }
  static std::string Name() { return getenv("DISPLAY") ? getenv("DISPLAY") : ""; }

  void TearDown() override {
    if (!xvfb_) return;
    plat::gtk::Call([] {
      if (GdkDisplay* d = gdk_display_get_default()) gdk_display_close(d);
    });
    xvfb_.reset();
  }

 private:
  std::unique_ptr<Xvfb> xvfb_;
};

}  // namespace nimbra::test
