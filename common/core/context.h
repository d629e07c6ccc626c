// The request or start context.
//
// Carries values under text keys, the user id of the request, the language,
// and the open database transaction that later queries on the same context
// join. Immutable and cheap to copy: every With... returns a new context that
// shares its parent. Thread-safe.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vek {

// A transaction that queries on the same context join (the database module
// derives from it).
class ContextTransaction {
 public:
  virtual ~ContextTransaction() = default;
};

class Context {
 public:
  Context() = default;

  // A new context with `key` bound to `value`; shadows the parent's binding.
  Context WithValue(std::string key, std::any value) const;
  Context WithUserId(int64_t user_id) const;
  Context WithLanguage(std::string language) const;
  Context WithTransaction(std::shared_ptr<ContextTransaction> tx) const;

  // The nearest binding of `key`, or nullptr.
  const std::any* Value(const std::string& key) const;
  template <typename T>
  const T* ValueAs(const std::string& key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }
  // The value under `key` as text, "" when absent or not text.
  std::string StringValue(const std::string& key) const;

  std::optional<int64_t> UserId() const;
  std::string Language() const;
  std::shared_ptr<ContextTransaction> Transaction() const;

 private:
  enum class Kind { kValue, kUserId, kLanguage, kTransaction };
  struct Node {
    std::shared_ptr<const Node> parent;
    Kind kind;
    std::string key;
    std::any value;
  };
  explicit Context(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  Context With(Kind kind, std::string key, std::any value) const;
  const Node* Find(Kind kind, const std::string& key) const;

  std::shared_ptr<const Node> node_;
};

}  // namespace vek
