#include "xvfb.h"

#include <cctype>

namespace nimbra::test {

Xvfb::Xvfb(const std::string& screen)
    : server_(ChildOptions{
          .args = {"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
          .capture_stdout = true,
          .die_with_parent = true,
      }) {
  // The server writes its display number once it accepts clients; the bound
  // only catches a server that hangs.
  std::string line;
  if (!server_.started() || !server_.NextLine(&line, std::chrono::seconds(60))) return;
  if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos) return;
  display_ = ":" + line;
}

}  // namespace nimbra::test
