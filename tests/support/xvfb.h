// A private X server for one test: Xvfb picks a free display itself
// (-displayfd) and is stopped by its process id when the owner goes away, or
// killed with the test process should that crash. Construct it on the main thread.
#pragma once
#include <string>

#include "child_process.h"

namespace nimbra::test {

class Xvfb {
 public:
  // Starts the server; display() is empty when it did not come up.
  explicit Xvfb(const std::string& screen = "1280x1024x24");
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N", for DISPLAY.
  const std::string& display() const { return display_; }

 private:
  ChildProcess server_;
  std::string display_;
};

}  // namespace nimbra::test
