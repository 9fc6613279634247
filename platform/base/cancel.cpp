/*
 * Lets work on a thread ask whether it should stop: a scope installs a shared flag for its thread
 * and restores the previous one when it ends, so scopes must nest.
 */
#include <plat/cancel.h>

#include <utility>

namespace plat {
namespace {
thread_local const std::atomic<bool>* t_cancel = nullptr;
}  // namespace

bool CancelRequested() { return t_cancel && t_cancel->load(); }

CancelScope::CancelScope(std::shared_ptr<const std::atomic<bool>> flag) : flag_(std::move(flag)), before_(t_cancel) {
  // A null flag leaves the outer scope's flag in force.
  if (flag_) t_cancel = flag_.get();
}

CancelScope::~CancelScope() { t_cancel = before_; }

}  // namespace plat
