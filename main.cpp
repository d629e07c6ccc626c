// The console's program entry.
#include <string>
#include <vector>

#include "common/core/heap.h"
#include "internal/cmd/app.h"

int main(int argc, char** argv) {
  // Before any thread starts: memory freed after a burst stays for the next.
  (void)vek::RetainFreedHeap();
  std::vector<std::string> args(argv + 1, argv + argc);
  return vek::cmd::AppMain(args);
}
