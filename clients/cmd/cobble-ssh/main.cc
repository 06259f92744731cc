// The cobble-ssh program's entry: see cmd.h.
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "clients/cmd/cobble-ssh/cmd.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  cobble::Error err = cobble::cobblessh::run(args);
  int status = 0;
  if (err) {
    std::string line = "cobble-ssh: " + err.Text() + "\n";
    fwrite(line.data(), 1, line.size(), stderr);
    status = 1;
  }
  fflush(stdout);
  fflush(stderr);
  // Copy tasks that nobody waits for may still be running; ending without static destructors
  // keeps them from touching torn-down state on the way out.
  _exit(status);
}
