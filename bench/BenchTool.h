// The vornish-bench program as a function: options in, tables out, exit status back.
#pragma once

namespace vornish::core::bench {

// 0 when everything ran without a failed allocation, every allocator ended empty
// and the --json file was written; 1 otherwise; 2 for bad options.
int RunBenchTool(int argc, const char* const* argv);

}  // namespace vornish::core::bench
