// The engine's process-wide values: the two mode words each parse of a
// message sets, and the S/MIME object made last. Atomic, so threads that parse
// at the same time see whole values (still each other's modes).
#pragma once
#include <atomic>

struct CSMIME;

namespace qmj {

struct EngineState {
  std::atomic<int> id_password_mode{0};
  std::atomic<int> multi_view_mode{0};
  std::atomic<CSMIME*> current{nullptr};
};

EngineState& Engine();

}  // namespace qmj
