// NamespaceScope: the namespace a caller works in.
//
// A queue opened with a namespace sees exactly that namespace's jobs; one
// opened without sees every job (lookups, listings, statistics, control).
// The few statements that place or find a job by its own identity (the
// dequeue scan, the debounce slot, the live unique key) read the scope
// strictly instead: without a name they reach only jobs stored without a
// namespace, so an unnamespaced caller never takes a namespaced job. Both
// readings come from this one value; statements say which they apply. The
// Redis scripts compare texts and apply a third (script_text).
//
// A plain value, cheap to copy; converts implicitly from the optional name
// the host hands over (absent = no namespace).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarvel {

class NamespaceScope {
 public:
  NamespaceScope() = default;
  NamespaceScope(std::nullopt_t) {}  // NOLINT: absent name, like the host's None
  NamespaceScope(std::optional<std::string> name) : name_(std::move(name)) {}  // NOLINT
  NamespaceScope(std::string name) : name_(std::move(name)) {}                 // NOLINT
  NamespaceScope(const char* name) : name_(std::string(name)) {}               // NOLINT

  // Every namespace.
  static NamespaceScope any() { return NamespaceScope(); }

  // True when the caller has no namespace.
  bool is_any() const noexcept { return !name_; }
  // The caller's namespace; absent when it has none. Also the namespace a
  // job made by this caller is stored with.
  const std::optional<std::string>& name() const noexcept { return name_; }

  // The broad reading: every job without a name, the named one's otherwise.
  bool admits(const std::optional<std::string>& job_namespace) const {
    return !name_ || job_namespace == name_;
  }
  // The strict reading: the job's namespace is the caller's, absent included.
  bool owns(const std::optional<std::string>& job_namespace) const { return job_namespace == name_; }
  // The third reading, the Redis scripts': the caller's name travels to the
  // script as this text, the empty text when it has none, and a job's null
  // namespace reads there as the empty text too. A script admits a job when
  // the text is empty or equals the job's; so a caller named "" reads as one
  // without a namespace.
  std::string script_text() const { return name_.value_or(std::string()); }

  bool operator==(const NamespaceScope&) const = default;

 private:
  std::optional<std::string> name_;
};

}  // namespace tarvel
