/*
 * Stores a context as a linked chain of immutable nodes, newest first. Each With... method adds
 * one node in front of the current chain through With, and each getter walks towards the root
 * through Find, so the nearest binding wins and older contexts stay unchanged.
 */
#include "common/core/context.h"

namespace vek {

Context Context::With(Kind kind, std::string key, std::any value) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->kind = kind;
  n->key = std::move(key);
  n->value = std::move(value);
  return Context(std::move(n));
}

const Context::Node* Context::Find(Kind kind, const std::string& key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    // The kind is compared too, so a value stored under the key "" is not mistaken for the user
    // id, language or transaction, which also use "".
    if (n->kind == kind && n->key == key) return n;
  }
  return nullptr;
}

Context Context::WithValue(std::string key, std::any value) const {
  return With(Kind::kValue, std::move(key), std::move(value));
}
Context Context::WithUserId(int64_t user_id) const {
  return With(Kind::kUserId, "", user_id);
}
Context Context::WithLanguage(std::string language) const {
  return With(Kind::kLanguage, "", std::move(language));
}
Context Context::WithTransaction(std::shared_ptr<ContextTransaction> tx) const {
  // A null `tx` still adds a node, so it hides a transaction set further up the chain.
  return With(Kind::kTransaction, "", std::move(tx));
}

const std::any* Context::Value(const std::string& key) const {
  const Node* n = Find(Kind::kValue, key);
  // The pointer leads into a shared node and stays valid only while some context holds that node.
  return n ? &n->value : nullptr;
}

std::string Context::StringValue(const std::string& key) const {
  const auto* s = ValueAs<std::string>(key);
  return s ? *s : std::string();
}

std::optional<int64_t> Context::UserId() const {
  const Node* n = Find(Kind::kUserId, "");
  if (!n) return std::nullopt;
  // This cast throws on a type mismatch, so the type must stay the one WithUserId stores, int64_t.
  return std::any_cast<int64_t>(n->value);
}

std::string Context::Language() const {
  const Node* n = Find(Kind::kLanguage, "");
  return n ? std::any_cast<std::string>(n->value) : std::string();
}

std::shared_ptr<ContextTransaction> Context::Transaction() const {
  const Node* n = Find(Kind::kTransaction, "");
  if (!n) return nullptr;
  return std::any_cast<std::shared_ptr<ContextTransaction>>(n->value);
}

}  // namespace vek
