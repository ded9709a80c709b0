/* Preloaded after glibc's libc_malloc_debug.so: starts glibc's allocation log (MALLOC_TRACE) at load time. */
#include <mcheck.h>
#include <stdlib.h>

/* The log is opened once; the variable goes so that programs this one starts do not truncate it. */
__attribute__((constructor)) static void StartAllocationLog(void) { mtrace(); unsetenv("MALLOC_TRACE"); }
