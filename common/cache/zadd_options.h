// The add flags of ZAdd, apart from the sorted set itself, so that the
// store's interface does not bring in the set's hash index.
#pragma once

namespace vek::cache {

// The add flags of ZAdd. CH and INCR are accepted and change nothing.
struct ZAddOptions {
  bool xx = false;
  bool nx = false;
  bool lt = false;
  bool gt = false;
  bool ch = false;
  bool incr = false;
};

}  // namespace vek::cache
