// The session manager stand-in: its window on the message bus, its TCP line
// protocol on 127.0.0.1 and its mailslot. What it answers comes from a file;
// what it receives goes to a record file, one event per line.
#pragma once
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace torvane {

struct Options {
  std::optional<std::string> config;  // Windows path of Torvane.cfg; default: the product's conf folder
  std::optional<int> port;            // overrides TVNPort; 0 picks a free port
  std::filesystem::path answers;      // host path of the answers file (optional)
  std::filesystem::path record;       // host path of the record file (optional)
  std::filesystem::path ready;        // host path written with "port=N" once every channel is up
};

// Parses the command line; nullopt (with a message in error) on a bad one.
std::optional<Options> ParseArgs(int argc, char** argv, std::string& error);

// Answers by request word: the lines sent back, each followed by "\n".
class Answers {
 public:
  bool Load(const std::filesystem::path& file);
  std::vector<std::string> For(const std::string& word) const;

 private:
  std::map<std::string, std::vector<std::string>> by_word_;
};

// Event lines: channel, then tab-separated name=value fields; values escape
// backslash, tab, line feed, carriage return and zero bytes.
class Recorder {
 public:
  explicit Recorder(std::filesystem::path file) : file_(std::move(file)) {}
  void Event(const std::string& channel, const std::vector<std::pair<std::string, std::string>>& fields);
  static std::string Escape(std::string_view s);

 private:
  std::mutex mu_;
  std::filesystem::path file_;
};

// The request as recorded: values of names that hold a password (PWD, PASS)
// become "***"; empty values stay empty.
std::string MaskPasswords(const std::string& request);

// The request word's last name line, after which the request is complete.
std::optional<std::string> FinalName(const std::string& word);

// TVNPort of a Torvane.cfg text (a key, blanks or tabs, a value); nullopt when absent.
std::optional<int> ConfigPort(const std::string& text);

// Runs until SIGTERM or SIGINT; the process exit code.
int Run(const Options& opt);

}  // namespace torvane
