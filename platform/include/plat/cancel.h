// A thread's give-up flag for its waits on peers. A caller that may be told to
// stop (a viewer whose page closes) names its flag for the calls it makes on
// this thread; a wait deep in another library (a directory fetch inside a
// certificate check) looks at it between short slices and gives up soon after
// it is set, without a parameter threaded through every layer between.
#pragma once
#include <plat/export.h>

#include <atomic>
#include <memory>

namespace plat {

// Whether the flag named for this thread is set (false when none is named).
PLAT_CXX bool CancelRequested();

// Names the flag for this thread while it lives; the one named before comes
// back after it. The scope keeps the flag alive.
class PLAT_CXX CancelScope {
 public:
  explicit CancelScope(std::shared_ptr<const std::atomic<bool>> flag);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  std::shared_ptr<const std::atomic<bool>> flag_;
  const std::atomic<bool>* before_;
};

}  // namespace plat
