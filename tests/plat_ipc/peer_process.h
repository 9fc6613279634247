// Runs the helper program of the ipc tests (plat_ipc_peer) through the test
// support's child-process owner.
#pragma once
#include <machine_fixture.h>

#include <memory>
#include <string>
#include <vector>

#include "child_process.h"

namespace peer {

struct Result {
  int exit_code = -1;
  std::string out;
};

inline std::vector<std::string> Args(const std::vector<std::string>& args) {
  std::vector<std::string> all = {(nimbra::test::BuildBinDir() / "plat_ipc_peer").string()};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// Starts the peer with its output captured (read it with NextLine).
inline std::unique_ptr<nimbra::test::ChildProcess> Start(const std::vector<std::string>& args) {
  return std::make_unique<nimbra::test::ChildProcess>(nimbra::test::ChildOptions{.args = Args(args), .capture_stdout = true});
}

// Runs the peer to its end.
inline Result Run(const std::vector<std::string>& args) {
  auto p = Start(args);
  Result r;
  r.exit_code = p->Wait();
  r.out = p->Output();
  return r;
}

}  // namespace peer
