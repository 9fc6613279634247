// xdotool as a person's hands on the test's private X server: each call runs
// the program with an argument vector and waits for it, bounded only against a
// hang (every wait of its own, as `search --sync`, is for an event).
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

namespace xdo {

// The first X window shown with a title that matches the pattern, waited for.
std::string WindowNamed(const std::string& pattern);
// Whether the X focus is on that window, waited for.
bool FocusOn(const std::string& window);
// A left click at a screen point, the pointer moved there first.
void ClickAt(int x, int y);
// Keys as typed, a short pause between them as a person types.
void Type(const std::string& text);
// One key or chord in xdotool's names ("Return", "ctrl+a").
void Key(const std::string& keys);

}  // namespace xdo
}  // namespace nimbra::test
