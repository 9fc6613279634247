// The fake libraries' call log: the file NIMBRA_FAKE_LOG names, one line per
// call, the function's name first and its arguments after it, blank-separated.
#pragma once
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::test {

// The log as written so far; "" when nothing was logged.
inline std::string CallLog(const std::filesystem::path& log) {
  std::ifstream f(log);
  return {std::istreambuf_iterator<char>(f), {}};
}

// The log as written so far, removed, so that the next read sees new calls only.
inline std::string TakeCallLog(const std::filesystem::path& log) {
  std::string calls = CallLog(log);
  std::filesystem::remove(log);
  return calls;
}

// The log's lines that begin with prefix ("" for every line), in call order.
inline std::vector<std::string> CallLines(const std::filesystem::path& log, std::string_view prefix = "") {
  std::ifstream f(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(f, line);)
    if (line.starts_with(prefix)) lines.push_back(line);
  return lines;
}

// How often text occurs in the log.
inline size_t CountInCallLog(const std::filesystem::path& log, std::string_view text) {
  const std::string calls = CallLog(log);
  size_t n = 0;
  for (size_t at = calls.find(text); at != std::string::npos; at = calls.find(text, at + 1)) ++n;
  return n;
}

}  // namespace nimbra::test
