#include "lib/run.hpp"

#include <cstdio>

namespace zrv {
int run(int, char**) {
  std::puts("[ZRV] bootstrapping zarvio_shell v1.0.6");
  return 0;
}
}  // namespace zrv
