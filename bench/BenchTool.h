// The vornish-bench program as a function: options in, tables out, exit status back.
#pragma once

namespace bench {

// 0 when everything ran and every allocator ended empty, 1 when something could
// not run or did not end empty, 2 for bad options.
int RunBenchTool(int argc, const char* const* argv);

}  // namespace bench
