// vornish-bench: times the heap against malloc and its peers without a window.
#include "bench/BenchTool.h"

int main(int argc, char** argv) { return vornish::core::bench::RunBenchTool(argc, argv); }
