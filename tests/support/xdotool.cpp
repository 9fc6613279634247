#include "xdotool.h"

#include "child_process.h"

namespace nimbra::test::xdo {

std::string Run(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  ChildProcess p({.args = args, .capture_stdout = true});
  if (p.Wait(kHang) != 0) return "";
  std::string out = p.Output();
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string WindowNamed(const std::string& pattern) {
  const std::string ids = Run({"search", "--sync", "--onlyvisible", "--name", pattern});
  return ids.substr(0, ids.find('\n'));
}

bool FocusOn(const std::string& window) {
  return !window.empty() && WaitUntil([&] { return Run({"getwindowfocus"}) == window; }, kHang);
}

void ClickAt(int x, int y) {
  Run({"mousemove", "--sync", std::to_string(x), std::to_string(y)});
  Run({"click", "1"});
}

void Type(const std::string& text) { Run({"type", "--delay", "30", text}); }

void Key(const std::string& keys) { Run({"key", keys}); }

}  // namespace nimbra::test::xdo
