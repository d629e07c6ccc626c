// Helpers shared by tests: building resource packs in memory and calling a
// server through the curl command-line client. For tests only.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vek::testing {

// A resource pack blob (the format common/resource reads) holding `files`
// as (path, content) pairs.
std::string MakePack(
    const std::vector<std::pair<std::string, std::string>>& files);

struct CurlResult {
  int status = 0;
  std::string headers;      // lower-cased
  std::string raw_headers;  // as received
  std::string body;
  // The value of the first header `name` (lower case), "" when absent.
  std::string Header(const std::string& name) const;
};

// Runs `curl -s -i -g --path-as-is --max-time 20 <args>` and splits its
// output into status, headers and body (interim "100 Continue" answers are
// skipped). Status 0 when curl printed no answer.
CurlResult Curl(const std::string& args);

// How many threads this process has right now (the entries of
// /proc/self/task).
int ProcessThreadCount();

// How many of this process's threads run in the batch scheduling class.
int BatchThreadCount();

}  // namespace vek::testing
