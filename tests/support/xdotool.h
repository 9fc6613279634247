// xdotool as a person's hands on the test's private X server.
#pragma once
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"

namespace nimbra::test {

// Bounds a hung xdotool only (a loaded sanitizer machine took over 60 s); the
// callers wait for events, never for time.
inline constexpr std::chrono::seconds kXdoHang{120};

// Runs xdotool with args to its end: its output without the trailing newline
// and blanks, or "" when it failed or hung.
inline std::string Xdo(std::vector<std::string> args, std::chrono::milliseconds hang = kXdoHang) {
  args.insert(args.begin(), "xdotool");
  ChildProcess p({.args = std::move(args), .capture_stdout = true});
  if (p.Wait(hang) != 0) return "";
  std::string out = p.Output();
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace nimbra::test
