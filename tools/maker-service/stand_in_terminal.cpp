// A stand-in for a running MetaTrader terminal, for end-to-end tests of the Windows program: copied
// over a sample terminal's executable and started from there, the system lists it as that terminal
// running. It prints "running" once started and ends when its standard input closes, so a test that
// goes away takes it along.
#include <cstdio>

int main() {
  std::puts("running");
  std::fflush(stdout);
  char line[256];
  while (std::fgets(line, sizeof line, stdin)) {
  }
  return 0;
}
