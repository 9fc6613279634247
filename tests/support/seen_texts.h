// Texts a catch-all handler records, such as the message boxes a fixture
// answers for every case. Reading the record in any way marks what it holds
// as looked at; a text recorded and never looked at is named when the record
// goes (with the fixture), and fails the case where the record is strict, so
// an error box a user would see never passes silently.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace nimbra::test {

class SeenTexts {
 public:
  using value_type = std::string;
  using const_iterator = std::vector<std::string>::const_iterator;
  using iterator = const_iterator;
  using size_type = size_t;

  explicit SeenTexts(bool strict = true) : strict_(strict) {}
  SeenTexts(const SeenTexts&) = delete;
  SeenTexts& operator=(const SeenTexts&) = delete;
  ~SeenTexts() { Judge(); }

  void push_back(std::string text) { texts_.push_back(std::move(text)); }
  // A text the case (or its fixture) expects, as the operator's ExpectBox:
  // whenever it shows it counts as looked at. Whether it shows is the case's
  // own check.
  void Expect(std::string text) { expected_.push_back(std::move(text)); }
  // A case that starts over judges what came before.
  void clear() {
    Judge();
    texts_.clear();
    looked_ = 0;
  }

  const std::vector<std::string>& All() const {
    looked_ = texts_.size();
    return texts_;
  }
  operator const std::vector<std::string>&() const { return All(); }
  size_t size() const { return All().size(); }
  bool empty() const { return All().empty(); }
  const std::string& front() const { return All().front(); }
  const std::string& back() const { return All().back(); }
  const std::string& operator[](size_t i) const { return All()[i]; }
  const std::string& at(size_t i) const { return All().at(i); }
  const_iterator begin() const { return All().begin(); }
  const_iterator end() const { return texts_.end(); }

  friend bool operator==(const SeenTexts& a, const std::vector<std::string>& b) { return a.All() == b; }
  friend bool operator==(const std::vector<std::string>& a, const SeenTexts& b) { return a == b.All(); }
  friend void PrintTo(const SeenTexts& s, std::ostream* os) { ::testing::internal::UniversalPrint(s.texts_, os); }

 private:
  void Judge() const {
    for (size_t i = looked_; i < texts_.size(); ++i) {
      if (std::find(expected_.begin(), expected_.end(), texts_[i]) != expected_.end()) continue;
      if (strict_) ADD_FAILURE() << "A box the case never looked at showed: \"" << texts_[i] << "\"";
      else std::fprintf(stderr, "[boxes] a box the case never looked at showed: \"%s\"\n", texts_[i].c_str());
    }
    looked_ = texts_.size();
  }
  std::vector<std::string> texts_, expected_;
  mutable size_t looked_ = 0;
  bool strict_ = true;
};

}  // namespace nimbra::test
