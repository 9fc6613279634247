// Shared by the CSP listings and deletions: the containers of a provider and
// what is opened for one of them.
#pragma once
#include <OskelPKIX_QM.h>

#include <string>
#include <vector>

namespace certmng::csp {

// Every container name the provider enumerates, in its order.
std::vector<std::string> ContainerNames(HCRYPTPROV provider);

// A container's provider handle, signature key and stored certificate; all
// released with the object unless kept.
class Opened {
 public:
  Opened() = default;
  ~Opened();
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;
  Opened(Opened&& o) noexcept { *this = std::move(o); }
  Opened& operator=(Opened&& o) noexcept;

  HCRYPTPROV prov = 0;
  HCRYPTKEY key = 0;
  unsigned char* cert = nullptr;  // toolkit allocator
  int certLength = 0;
  // Hands the two handles over (the certificate buffer is still freed).
  void Keep() { prov = 0, key = 0; }
};

}  // namespace certmng::csp
