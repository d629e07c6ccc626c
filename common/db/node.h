// The database connection node: the "database.default" link parsed, and the
// process-wide default node with its one shared business connection.
//
// A link reads "type:user:pass@protocol(file?k=v&k=v)", for example
// "sqlite::@file(db.db?_pragma_key=...&_pragma_cipher_page_size=4096&_journal_mode=WAL)".
// The link and the "_pragma_key" parameter hold the passphrase: neither is
// ever logged nor put in an error text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/core/error.h"
#include "common/db/connection.h"

namespace vek::db {

inline constexpr char kKeyParam[] = "_pragma_key";
inline constexpr char kPageSizeParam[] = "_pragma_cipher_page_size";
inline constexpr char kJournalModeParam[] = "_journal_mode";

struct Node {
  std::string type;  // "sqlite"
  std::string user;
  std::string pass;
  std::string protocol;  // "file"
  std::string file;      // the database file, before "?"
  std::vector<std::pair<std::string, std::string>> params;  // in link order

  // The value of parameter `key`, nullopt when absent.
  std::optional<std::string> Param(std::string_view key) const;
  // Replaces parameter `key` (appends it when absent).
  void SetParam(std::string_view key, std::string value);
};

// Parses a link. kInvalidConfiguration when it has no "@protocol(...)" part
// or a parameter without "="; the message never repeats the link.
Result<Node> ParseLink(std::string_view link);

// The open options of a "sqlite" node: file, passphrase, page size (default
// 4096) and journal mode (default "WAL"). kNotSupported for another type,
// kMissingConfiguration without a passphrase, kInvalidConfiguration for a
// page size that is not a number.
Result<OpenOptions> OpenOptionsFromNode(const Node& node);

// Opens a connection of its own from `node` (the migration connection).
Result<std::unique_ptr<Connection>> InitDb(const Node& node);

// The process-wide default node, set once at start-up before any thread
// reads it. Thread-safe.
void SetDefaultNode(Node node);
std::optional<Node> DefaultNode();

// The one shared connection of the business code, opened from the default
// node on first use and kept for the life of the process (each open costs a
// key derivation). A failed open is retried on the next call.
// kMissingConfiguration when no default node is set. Thread-safe.
Result<std::shared_ptr<Connection>> SharedConnection();

// Closes the shared connection at an orderly exit (see Connection::Close);
// holders keep a closed connection whose statements fail. Thread-safe.
void CloseSharedConnection();

}  // namespace vek::db
