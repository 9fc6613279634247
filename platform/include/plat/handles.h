// The kernel object table: one 32-bit handle space for objects of every kind.
// Public: services and libraries derive their objects from KernelObject.
#pragma once
#include <plat/base.h>

#include <memory>

namespace plat {

// Kernel object table: 32-bit handles for objects of any kind.
struct KernelObject {
  virtual ~KernelObject() = default;
  virtual const char* kind() const = 0;
};
PLAT_CXX HANDLE AllocHandle(std::shared_ptr<KernelObject> obj);
PLAT_CXX std::shared_ptr<KernelObject> LookupHandle(HANDLE h);
PLAT_CXX bool ReleaseHandle(HANDLE h);
// How many handles are open (leak checks in tests).
PLAT_CXX size_t OpenHandleCount();
template <class T>
std::shared_ptr<T> HandleAs(HANDLE h) {
  return std::dynamic_pointer_cast<T>(LookupHandle(h));
}

}  // namespace plat
