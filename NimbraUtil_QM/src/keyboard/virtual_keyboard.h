// The on-screen keyboard's option: what a page's option text selects, on its
// own for the tests and the fuzz target.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace util {

enum VKeyVendor { kVKeyNone = 0, kVKeyTransKey = 1, kVKeySafeOn = 2 };

// What an option changes. Fields an option leaves out keep the values the
// state had before (the install page and its size).
struct VKeyOption {
  int vendor = kVKeyNone;
  int multi_input = 1;
  std::string image_folder;  // the site folder under Download; empty: no images
  std::string url;           // at most 255 characters
  int width = 0, height = 0;
  std::string version = "1.0.0.1";  // at most 31 characters
};

constexpr size_t kVKeyOptionMax = 511;

// The next state after the option (its first 511 characters count).
VKeyOption ParseVKeyOption(std::string_view option, const VKeyOption& before);
// The site folder of a server address "host:port[:rest]", the rest's ','
// turned into '_'. An address holding "\", "/" or ".." names none: nullopt.
std::optional<std::string> VKeyImageFolder(std::string_view address);

}  // namespace util
