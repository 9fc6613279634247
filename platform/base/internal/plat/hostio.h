// Host I/O helpers the services share: whole-buffer socket transfers and
// atomic whole-file writes.
#pragma once
#include <plat/base.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace plat {

// Local sockets: the whole buffer or nothing. Reads wait at most timeout_ms for
// each chunk (negative: no limit); *timed_out tells a silent peer from a gone one.
PLAT_CXX bool SendAll(int fd, const void* buf, size_t n);
PLAT_CXX bool RecvAll(int fd, void* buf, size_t n, int timeout_ms, bool* timed_out = nullptr);
PLAT_CXX bool WaitReadable(int fd, int timeout_ms);

// Atomic whole-file write on the host (temp file + rename).
PLAT_CXX bool WriteFileAtomic(const std::filesystem::path& p, std::string_view data);
PLAT_CXX std::optional<std::string> ReadHostFile(const std::filesystem::path& p);

}  // namespace plat
