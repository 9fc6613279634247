// The elevated broker's dialogs, answered over the window bus.
#pragma once
#include <plat/test_operator.h>
#include <unistd.h>

#include <optional>

namespace brokertest {

// The broker's next dialog. This process's own dialogs are on the bus too
// when it offers them: the broker's are the others.
inline std::optional<plat::testop::RemoteDialog> NextBrokerDialog() {
  std::optional<plat::testop::RemoteDialog> d;
  while ((d = plat::testop::RemoteDialog::Wait("")) && d->ProcessId() == DWORD(getpid())) {
  }
  return d;
}

}  // namespace brokertest
