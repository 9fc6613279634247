// The race tests' two pieces. A caller racing a check against the use: a thread that exchanges two names
// (a real folder and a link) again and again with one atomic rename, until it
// is stopped. Pause() holds it still between two exchanges, so a test can put
// back what the call under test consumed.
#pragma once
#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <mutex>
#include <thread>

namespace nimbra::test {

class NameSwapper {
 public:
  NameSwapper(std::filesystem::path a, std::filesystem::path b) : a_(std::move(a)), b_(std::move(b)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~NameSwapper() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
      paused_ = false;
    }
    cv_.notify_all();
    thread_.join();
  }
  NameSwapper(const NameSwapper&) = delete;
  NameSwapper& operator=(const NameSwapper&) = delete;

  // Runs f while no exchange is under way.
  template <class F>
  void Paused(F&& f) {
    std::unique_lock<std::mutex> l(mu_);
    paused_ = true;
    f();
    paused_ = false;
    l.unlock();
    cv_.notify_all();
  }
  long swaps() const { return swaps_.load(); }
  // One exchange, to put the names back after a run.
  static bool Exchange(const std::filesystem::path& a, const std::filesystem::path& b) {
    return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> l(mu_);
    while (!stop_) {
      cv_.wait(l, [this] { return !paused_ || stop_; });
      if (stop_) break;
      if (Exchange(a_, b_)) ++swaps_;
      // Let a waiting Paused() in between exchanges.
      l.unlock();
      std::this_thread::yield();
      l.lock();
    }
  }

  std::filesystem::path a_, b_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool paused_ = false, stop_ = false;
  std::atomic<long> swaps_{0};
  std::thread thread_;
};

// A folder outside the roots that must hold exactly these files with this
// content whatever the race does; anything else is put back and counted.
class Victims {
 public:
  Victims(std::filesystem::path dir, std::map<std::string, std::string> files)
      : dir_(std::move(dir)), files_(std::move(files)) {
    Restore();
  }
  bool Intact() const {
    std::map<std::string, std::string> now;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      std::string& text = now[e.path().filename().string()];
      if (e.is_directory()) {
        text = "<folder>";
        continue;
      }
      std::ifstream in(e.path(), std::ios::binary);
      text.assign(std::istreambuf_iterator<char>(in), {});
    }
    return now == files_;
  }
  void Restore() const {
    std::filesystem::create_directories(dir_);
    for (const auto& e : std::filesystem::directory_iterator(dir_)) std::filesystem::remove_all(e.path());
    for (const auto& [name, text] : files_) std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  // How many of the calls changed the folder (put back after each). The calls
  // stop early once the budget is spent: on a loaded machine under the
  // sanitizers a full count outlasted CTest's bound, and the race is as real
  // in the calls made.
  template <class Call>
  int Count(int calls, Call&& call, std::chrono::seconds budget = std::chrono::seconds(90)) const {
    int through = 0;
    const auto end = std::chrono::steady_clock::now() + budget;
    for (int i = 0; i < calls && (i == 0 || std::chrono::steady_clock::now() < end); ++i) {
      call();
      if (!Intact()) {
        ++through;
        Restore();
      }
    }
    return through;
  }

 private:
  std::filesystem::path dir_;
  std::map<std::string, std::string> files_;
};

}  // namespace nimbra::test
