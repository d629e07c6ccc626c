// The console's program entry.
#include <string>
#include <vector>

#include "internal/cmd/app.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return vek::cmd::AppMain(args);
}
