// skelmir: the server, the agent and the operator commands in one executable.
#include <cstdio>
#include <cstring>
#include <string>

namespace {

int RunVersion() {
  std::printf("skelmir %s\n", SKELMIR_VERSION);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "version") == 0) return RunVersion();
  std::fprintf(stderr, "skelmir: unknown command\n");
  return 1;
}
