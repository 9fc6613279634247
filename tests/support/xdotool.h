// A person at a private X server, through xdotool: each call runs the program
// with an argument vector and waits for it, bounded only against a hang (every
// wait of its own, as `search --sync`, is for an event).
#pragma once
#include <chrono>
#include <string>
#include <vector>

namespace nimbra::test::xdo {

// Bounds a hang only; a loaded sanitizer machine took over a minute to show a window.
inline constexpr std::chrono::seconds kHang{120};

// The program's output without trailing blanks and line ends; empty when it failed.
std::string Run(std::vector<std::string> args);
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

}  // namespace nimbra::test::xdo
