/* Example in C: processes that add to one named counter in a shared heap.
 *
 *   tally ROUNDS PEERS    (start PEERS of them at once)
 *
 * Each adds 1 to the counter ROUNDS times under the heap's lock, then waits until
 * all PEERS are done (the heap lives while a process has it open) and prints it. */
#define _POSIX_C_SOURCE 200809L  /* nanosleep */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <vornish/vornish.h>

struct tally {
    uint64_t total;
    uint64_t done;
};

static void pause_1ms(void) {
    struct timespec t = {0, 1000000};
    nanosleep(&t, NULL);
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: tally ROUNDS PEERS\n");
        return 2;
    }
    const long rounds = atol(argv[1]);
    const uint64_t peers = strtoull(argv[2], NULL, 10);
    int err = 0;
    vornish_heap* heap = vornish_shared_open_or_create("example-tally", 1 << 20, &err);
    if (!heap) {
        fprintf(stderr, "tally: %s\n", vornish_strerror(err));
        return 1;
    }
    struct tally* t = vornish_find_or_create(heap, "tally", sizeof *t, NULL);  /* zeroed when new */
    if (!t) {
        fprintf(stderr, "tally: %s\n", vornish_strerror(vornish_last_error()));
        vornish_close(heap);
        return 1;
    }
    for (long i = 0; i < rounds; ++i) {
        vornish_lock(heap);
        ++t->total;
        vornish_unlock(heap);
    }
    vornish_lock(heap);
    ++t->done;
    vornish_unlock(heap);
    int status = 0;
    for (long waited = 0;; ++waited) {
        vornish_lock(heap);
        const int all = t->done >= peers;
        vornish_unlock(heap);
        if (all) break;
        if (waited > 60000) {
            fprintf(stderr, "tally: the other processes did not finish\n");
            status = 1;
            break;
        }
        pause_1ms();
    }
    if (status == 0) printf("total=%llu\n", (unsigned long long)t->total);
    vornish_close(heap);
    return status;
}
