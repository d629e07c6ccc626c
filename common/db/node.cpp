/*
 * Parses a database link into a Node, turns the Node into open options and opens connections from
 * them. A process-wide state holds the default node and the shared connection made from it, both
 * under one mutex. SetDefaultNode has to come before the first SharedConnection call, and
 * replacing the node later does not touch a connection already open.
 */
#include "common/db/node.h"

#include <charconv>
#include <mutex>

namespace vek::db {

std::optional<std::string> Node::Param(std::string_view key) const {
  // When a key occurs twice the first one wins; SetParam changes that same entry, so the two stay
  // consistent.
  for (const auto& [k, v] : params) {
    if (k == key) return v;
  }
  return std::nullopt;
}

void Node::SetParam(std::string_view key, std::string value) {
  for (auto& [k, v] : params) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  params.emplace_back(std::string(key), std::move(value));
}

Result<Node> ParseLink(std::string_view link) {
  size_t open = link.find('(');
  // Taking the last ')' lets a parameter value such as the passphrase contain one.
  size_t close = link.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos ||
      close < open) {
    return Error(Code::kInvalidConfiguration,
                 "database link has no address part");
  }
  std::string_view head = link.substr(0, open);
  // The last '@' before the bracket ends the credentials, so a password may contain '@' but not
  // '('.
  size_t at = head.rfind('@');
  if (at == std::string_view::npos) {
    return Error(Code::kInvalidConfiguration,
                 "database link has no protocol part");
  }
  Node n;
  n.protocol = std::string(head.substr(at + 1));
  std::string_view cred = head.substr(0, at);
  size_t c1 = cred.find(':');
  n.type = std::string(cred.substr(0, c1));
  if (c1 != std::string_view::npos) {
    std::string_view rest = cred.substr(c1 + 1);
    // Only the first two colons separate: "mysql:u:p:q" gives user "u" and password "p:q".
    size_t c2 = rest.find(':');
    n.user = std::string(rest.substr(0, c2));
    if (c2 != std::string_view::npos) n.pass = std::string(rest.substr(c2 + 1));
  }
  std::string_view addr = link.substr(open + 1, close - open - 1);
  size_t q = addr.find('?');
  n.file = std::string(addr.substr(0, q));
  if (q != std::string_view::npos) {
    std::string_view ps = addr.substr(q + 1);
    while (!ps.empty()) {
      size_t amp = ps.find('&');
      std::string_view kv = ps.substr(0, amp);
      // Splits at the first '=', so "k=a=b" gives the value "a=b". A trailing '&' ends the loop
      // quietly, while "&&" yields an empty piece and is refused.
      size_t eq = kv.find('=');
      if (eq == std::string_view::npos || eq == 0) {
        return Error(Code::kInvalidConfiguration,
                     "database link has a malformed parameter");
      }
      n.params.emplace_back(std::string(kv.substr(0, eq)),
                            std::string(kv.substr(eq + 1)));
      if (amp == std::string_view::npos) break;
      ps = ps.substr(amp + 1);
    }
  }
  return n;
}

Result<OpenOptions> OpenOptionsFromNode(const Node& node) {
  if (node.type != "sqlite") {
    return Errorf(Code::kNotSupported, "database type {} is not supported",
                  node.type);
  }
  OpenOptions o;
  o.path = node.file;
  auto key = node.Param(kKeyParam);
  if (!key || key->empty())
    return Error(Code::kMissingConfiguration, "database passphrase missing");
  o.key = *key;
  if (auto ps = node.Param(kPageSizeParam)) {
    int n = 0;
    auto [p, ec] = std::from_chars(ps->data(), ps->data() + ps->size(), n);
    // from_chars stops at the first character that does not fit, so the end check is what refuses
    // "4096x". An empty text fails through ec. Whether the number is a usable page size is left to
    // Connection::Open.
    if (ec != std::errc() || p != ps->data() + ps->size()) {
      return Error(Code::kInvalidConfiguration, "invalid cipher page size");
    }
    o.cipher_page_size = n;
  }
  if (auto jm = node.Param(kJournalModeParam)) o.journal_mode = *jm;
  return o;
}

Result<std::unique_ptr<Connection>> InitDb(const Node& node) {
  ASSIGN_OR_RETURN(OpenOptions o, OpenOptionsFromNode(node));
  return Connection::Open(o);
}

namespace {

struct DefaultState {
  std::mutex mu;  // guards node and shared
  std::optional<Node> node;
  std::shared_ptr<Connection> shared;
};

DefaultState& State() {
  // Never deleted, so code that runs during static destruction can still use it.
  static DefaultState* s = new DefaultState();
  return *s;
}

}  // namespace

void SetDefaultNode(Node node) {
  std::lock_guard lock(State().mu);
  State().node = std::move(node);
}

std::optional<Node> DefaultNode() {
  std::lock_guard lock(State().mu);
  return State().node;
}

Result<std::shared_ptr<Connection>> SharedConnection() {
  // Held across the open so two first callers do not both derive the key.
  std::lock_guard lock(State().mu);
  if (State().shared) return State().shared;
  // Reads the node directly because DefaultNode() would lock the same non-recursive mutex again.
  if (!State().node)
    return Error(Code::kMissingConfiguration, "database not placed");
  ASSIGN_OR_RETURN(std::unique_ptr<Connection> c, InitDb(*State().node));
  State().shared = std::move(c);
  return State().shared;
}

void CloseSharedConnection() {
  std::lock_guard lock(State().mu);
  // The closed connection stays in place, so a later SharedConnection() returns it and does not
  // reopen the file.
  if (State().shared) State().shared->Close();
}

}  // namespace vek::db
