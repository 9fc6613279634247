// Sets or removes an environment variable for one scope and puts the previous
// state back when the scope ends, also when an assertion leaves a test early.
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nimbra::test {

class ScopedEnv {
 public:
  // value nullptr: the variable is removed for the scope.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) saved_ = old;
    Set(value);
  }
  ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
  ~ScopedEnv() { Set(saved_ ? saved_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Set(const char* value) {
    if (value) setenv(name_.c_str(), value, 1);
    else unsetenv(name_.c_str());
  }
  std::string name_;
  std::optional<std::string> saved_;
};

// The variables a case sets, each put back when the case ends (or at
// Restore), the latest first so each puts back what it found. A double's
// scripted out-text (NAME_OUT) also puts back the turn the double counts its
// answers with (NAME_OUT_TURN, which it sets itself): the next case, and the
// same case run again, start at the first answer.
class ScopedEnvs {
 public:
  void Set(const std::string& name, const std::string& value) {
    if (name.ends_with("_OUT")) vars_.push_back(std::make_unique<ScopedEnv>((name + "_TURN").c_str(), nullptr));
    vars_.push_back(std::make_unique<ScopedEnv>(name.c_str(), value));
  }
  void Restore() {
    while (!vars_.empty()) vars_.pop_back();
  }
  ~ScopedEnvs() { Restore(); }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

}  // namespace nimbra::test
