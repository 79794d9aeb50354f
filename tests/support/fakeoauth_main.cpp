// The fake OAuth platform as a program, for tests outside GoogleTest (the
// browser test):
//
//   fakeoauth [port]    serves on 127.0.0.1, prints "fakeoauth listening on <port>"
//
// It ends when its standard input closes, so it never outlives the test that
// started it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "support/fakeoauth.h"

int main(int argc, char** argv) {
  postwach::testing::FakeOAuthProvider provider(argc > 1 ? std::atoi(argv[1]) : 0);
  std::printf("fakeoauth listening on %d\n", provider.port());
  std::fflush(stdout);
  char buf[256];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  return 0;
}
