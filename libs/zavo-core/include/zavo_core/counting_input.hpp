// A character input that tells where a reader stands in a text: how many
// bytes it has taken, and the line and column of the last one. Strict JSON
// readers hand it to nlohmann's SAX parser, whose events carry no position,
// so that every fault can end with where it was met.
//
//   zavo_core::InputPosition at;
//   zavo_core::CountingInput first(text.data(), &at), last(text.data() + text.size(), nullptr);
//   nlohmann::json::sax_parse(first, last, &handler);  // `at` follows the parser
#pragma once

#include <cstddef>
#include <iterator>

namespace zavo_core {

struct InputPosition {
  std::size_t consumed = 0;    // bytes taken so far
  std::size_t line = 1;        // from 1
  std::size_t column = 0;      // bytes taken on that line
  const char* last = nullptr;  // the last byte taken
};

// An input iterator over a text in memory that keeps an InputPosition up to
// date as it is advanced. The end iterator needs no position.
class CountingInput {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingInput() = default;
  CountingInput(const char* at, InputPosition* position) : at_(at), position_(position) {}

  reference operator*() const { return *at_; }
  CountingInput& operator++() {
    if (position_ != nullptr) {
      ++position_->consumed;
      position_->last = at_;
      if (*at_ == '\n') {
        ++position_->line;
        position_->column = 0;
      } else {
        ++position_->column;
      }
    }
    ++at_;
    return *this;
  }
  CountingInput operator++(int) {
    auto copy = *this;
    ++*this;
    return copy;
  }
  friend bool operator==(const CountingInput& a, const CountingInput& b) { return a.at_ == b.at_; }

 private:
  const char* at_ = nullptr;
  InputPosition* position_ = nullptr;
};

}  // namespace zavo_core
