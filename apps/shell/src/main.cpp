#include "lib/run.hpp"

int main(int argc, char** argv) { return zrv::run(argc, argv); }
