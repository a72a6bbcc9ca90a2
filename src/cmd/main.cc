// skelmir: the server, the agent and the operator commands in one executable.
#include <string>
#include <vector>

#include "cmd/run.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return skelmir::cmd::Main(args);
}
