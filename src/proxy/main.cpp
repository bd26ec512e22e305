// The program's entry. The local server and its request pipeline are not part of this
// build yet; until they are, the program says so and stops.
#include <cstdio>

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::puts("Quillmar: the proxy server is not built yet; only the libraries and their tests are.");
  return 2;
}
