// The configuration source: the document of the embedded configuration file,
// read by dotted pattern ("server.address", "database.default.link").
//
// One adapter is installed process-wide at start-up; tests install their own
// through ScopedConfigAdapter. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/context.h"
#include "common/core/error.h"
#include "common/core/var.h"

namespace vek::config {

class Adapter {
 public:
  virtual ~Adapter() = default;
  // The value at the dotted `pattern`; nullopt when absent. An error when the
  // document did not parse (remembered: every call returns it).
  virtual Result<std::optional<Json>> Get(const Context& ctx,
                                          std::string_view pattern) = 0;
  // The whole document as a map.
  virtual Result<Json> Data(const Context& ctx) = 0;
  virtual bool Available(const Context&, const std::vector<std::string>&) {
    return true;
  }
};

// An adapter over a document held in memory.
class MemoryAdapter : public Adapter {
 public:
  explicit MemoryAdapter(Json data) : data_(std::move(data)) {}
  Result<std::optional<Json>> Get(const Context& ctx,
                                  std::string_view pattern) override;
  Result<Json> Data(const Context&) override { return data_; }

 private:
  const Json data_;
};

// Reads and parses one file of the resource tree once, on first use. The
// parser follows the extension ("yaml"/"yml", "json"); any other extension is
// detected from the content (JSON when it starts with "{", else YAML).
class ResourceFileAdapter : public Adapter {
 public:
  explicit ResourceFileAdapter(std::string resource_path)
      : path_(std::move(resource_path)) {}
  Result<std::optional<Json>> Get(const Context& ctx,
                                  std::string_view pattern) override;
  Result<Json> Data(const Context& ctx) override;

 private:
  Result<Json> Load();
  const std::string path_;
  std::once_flag once_;
  Result<Json> loaded_ = Json::object();
};

// The value at a dotted path of `doc` ("a.b.0.c": object keys, list indexes).
std::optional<Json> Lookup(const Json& doc, std::string_view pattern);
// Parses a YAML text to JSON (plain scalars typed: null, bool, int, float).
Result<Json> ParseYaml(std::string_view text);

// The installed adapter; an empty document until one is installed.
std::shared_ptr<Adapter> GetAdapter();
void SetAdapter(std::shared_ptr<Adapter> adapter);

// Reads `pattern` from the installed adapter; nullopt when absent or failed.
std::optional<Json> Value(const Context& ctx, std::string_view pattern);
// The value as text ("" when absent); numbers and booleans as their text.
std::string String(const Context& ctx, std::string_view pattern,
                   std::string def = "");

// Installs an adapter for one scope and restores the previous on exit.
class ScopedAdapter {
 public:
  explicit ScopedAdapter(std::shared_ptr<Adapter> a) : prev_(GetAdapter()) {
    SetAdapter(std::move(a));
  }
  ~ScopedAdapter() { SetAdapter(prev_); }
  ScopedAdapter(const ScopedAdapter&) = delete;
  ScopedAdapter& operator=(const ScopedAdapter&) = delete;

 private:
  std::shared_ptr<Adapter> prev_;
};

}  // namespace vek::config
