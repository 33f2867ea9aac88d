// The submit's message error: a failure of a workflow submit that carries
// only its text, which the host sees unchanged.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace tarvel {

class SubmitMessageError : public std::exception {
 public:
  explicit SubmitMessageError(std::string text) : text_(std::move(text)) {}
  const std::string& text() const noexcept { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

}  // namespace tarvel
