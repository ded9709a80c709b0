/* A C11 program on the C interface alone: heaps, blocks, offsets, named objects shared
 * with a second process (itself, started as "child HEAP"), a persistent heap and its
 * removal, a heap file that a second process opens ("child-file PATH"), and errors with
 * their codes and texts. Prints one line per failed expectation and exits 1 if there was one.
 * Uses an object namespace of its own and removes what it made, also on failure.
 *   CApiUser                  all of it
 *   CApiUser churn HEAP SEED  makes and destroys named objects in HEAP for ever,
 *                             printing "step <i>" before each call (to be killed) */
#define _POSIX_C_SOURCE 200809L
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vornish/vornish.h>

extern char** environ;

static int failures = 0;

#define EXPECT(cond)                                                  \
    do {                                                              \
        if (!(cond)) {                                                \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                               \
        }                                                             \
    } while (0)

static char object_prefix[128];
static char file_directory[64]; /* the heap file's temporary directory, "" when none */
static char heap_file[128];

/* Removes every object of this program's namespace. */
static void remove_objects(void) {
    DIR* d = opendir("/dev/shm");
    if (!d) return;
    for (struct dirent* e; (e = readdir(d)) != NULL;) {
        if (strncmp(e->d_name, object_prefix, strlen(object_prefix)) == 0) {
            char path[512];
            snprintf(path, sizeof path, "/dev/shm/%s", e->d_name);
            unlink(path);
        }
    }
    closedir(d);
    if (file_directory[0]) {
        unlink(heap_file);
        rmdir(file_directory);
    }
}

static void test_errors(void) {
    int err = 0;
    EXPECT(vornish_shared_open_or_create("bad name!", 1 << 16, &err) == NULL);
    EXPECT(err == VORNISH_EINVALID_NAME);
    EXPECT(vornish_last_error() == VORNISH_EINVALID_NAME);
    EXPECT(strcmp(vornish_strerror(err), "invalid name") == 0);
    EXPECT(vornish_shared_open("no-such-heap", &err) == NULL);
    EXPECT(err == VORNISH_ENOT_FOUND);
    EXPECT(strcmp(vornish_strerror(err), "no live process has a heap of that name") == 0);
    EXPECT(vornish_private_create(0, &err) == NULL);
    EXPECT(err == VORNISH_EINVALID_SIZE);
    vornish_options o = VORNISH_OPTIONS_INIT;
    o.format = 7;
    EXPECT(vornish_private_create_with(1 << 16, &o, &err) == NULL);
    EXPECT(err == VORNISH_EINVALID_OPTIONS);
    EXPECT(strcmp(vornish_strerror(VORNISH_OK), "success") == 0);
    EXPECT(strcmp(vornish_strerror(-ENOENT), strerror(ENOENT)) == 0);
    EXPECT(strcmp(vornish_strerror(VORNISH_ELAST + 1), "unknown error") == 0);
    EXPECT(vornish_shared_open(NULL, NULL) == NULL);
    EXPECT(vornish_last_error() == VORNISH_EINVALID_NAME);
}

static void test_options_init(void) {
    const vornish_options fixed = VORNISH_OPTIONS_INIT;
    vornish_options filled;
    memset(&filled, 0xA5, sizeof filled);
    vornish_options_init(&filled);
    EXPECT(filled.object_namespace == fixed.object_namespace);
    EXPECT(filled.access == fixed.access && filled.lifetime == fixed.lifetime && filled.format == fixed.format);
    EXPECT(filled.verify == fixed.verify && filled.thread_safe == fixed.thread_safe && filled.cache == fixed.cache);
    EXPECT(filled.cache_bytes == fixed.cache_bytes && filled.lock_wait_ms == fixed.lock_wait_ms);
}

static void test_private_heap(void) {
    int err = -1;
    vornish_heap* h = vornish_private_create(1 << 20, &err);
    EXPECT(h != NULL && err == 0);
    if (!h) return;
    EXPECT(vornish_created(h) == 0);
    char* p = vornish_alloc(h, 100);
    EXPECT(p != NULL && (uintptr_t)p % 8 == 0);
    EXPECT(vornish_usable_size(h, p) >= 100);
    memset(p, 'x', 100);
    const uint64_t at = vornish_offset_of(h, p);
    EXPECT(at != 0 && at != VORNISH_NO_OFFSET);
    EXPECT(vornish_pointer_at(h, at) == p);
    int outside = 0;
    EXPECT(vornish_offset_of(h, &outside) == VORNISH_NO_OFFSET);
    EXPECT(vornish_offset_of(h, NULL) == 0);
    void* aligned = vornish_alloc_aligned(h, 300, 256);
    EXPECT(aligned != NULL && (uintptr_t)aligned % 256 == 0);
    vornish_free(h, aligned);
    vornish_free(h, p);
    vornish_free(h, p); /* a second release is ignored */
    vornish_free(h, NULL);
    EXPECT(vornish_alloc(h, (size_t)1 << 30) == NULL); /* no room */
    EXPECT(vornish_check(h) == 0);
    vornish_close(h);
}

/* The second process: finds the parent's object, answers in one of its own and in a block. */
static int child(const char* heap_name) {
    int err = 0;
    vornish_heap* h = vornish_shared_open(heap_name, &err);
    if (!h) {
        fprintf(stderr, "child: open: %s\n", vornish_strerror(err));
        return 1;
    }
    size_t size = 0;
    char* greeting = vornish_find(h, "greeting", &size);
    EXPECT(greeting != NULL && size == 64);
    if (greeting) EXPECT(strcmp(greeting, "hello from the parent") == 0);
    int created = 0;
    char* reply = vornish_find_or_create(h, "reply", 32, &created);
    EXPECT(reply != NULL && created == 1);
    if (reply) strcpy(reply, "hello from the child");
    char* block = vornish_alloc(h, 40);
    EXPECT(block != NULL);
    if (block && greeting) {
        strcpy(block, "a block of the child");
        const uint64_t at = vornish_offset_of(h, block);
        vornish_lock(h);
        memcpy(greeting + 32, &at, sizeof at);
        vornish_unlock(h);
    }
    vornish_close(h);
    return failures ? 1 : 0;
}

static void test_shared_heap(const char* self) {
    char name[64];
    snprintf(name, sizeof name, "capi-%ld", (long)getpid());
    int err = -1;
    vornish_heap* h = vornish_shared_open_or_create(name, 1 << 20, &err);
    EXPECT(h != NULL && err == 0);
    if (!h) return;
    EXPECT(vornish_created(h) == 1);
    int created = 0;
    char* greeting = vornish_find_or_create(h, "greeting", 64, &created);
    EXPECT(greeting != NULL && created == 1);
    if (!greeting) {
        vornish_close(h);
        return;
    }
    int zero = 1;
    for (int i = 0; i < 64; ++i) zero &= greeting[i] == 0;
    EXPECT(zero);
    strcpy(greeting, "hello from the parent");
    EXPECT(vornish_find_or_create(h, "greeting", 8, &created) == greeting && created == 0);
    size_t size = 0;
    EXPECT(vornish_find(h, "greeting", &size) == greeting && size == 64);
    EXPECT(vornish_find(h, "absent", &size) == NULL && size == 0 && vornish_last_error() == 0);
    EXPECT(vornish_find(h, "", NULL) == NULL && vornish_last_error() == VORNISH_EINVALID_NAME);

    char* argv[] = {(char*)self, "child", name, NULL};
    pid_t pid = 0;
    EXPECT(posix_spawn(&pid, self, NULL, NULL, argv, environ) == 0);
    int status = 0;
    EXPECT(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);

    char* reply = vornish_find(h, "reply", &size);
    EXPECT(reply != NULL && size == 32);
    if (reply) EXPECT(strcmp(reply, "hello from the child") == 0);
    uint64_t at = 0;
    memcpy(&at, greeting + 32, sizeof at);
    char* block = vornish_pointer_at(h, at);
    EXPECT(block != NULL);
    if (block) EXPECT(strcmp(block, "a block of the child") == 0);
    vornish_free(h, block);
    EXPECT(vornish_destroy(h, "reply") == 0);
    EXPECT(vornish_destroy(h, "reply") == VORNISH_ENOT_FOUND);
    EXPECT(vornish_find(h, "reply", NULL) == NULL);
    EXPECT(vornish_lock(h) == 0);
    vornish_unlock(h);
    EXPECT(vornish_check(h) == 0);
    vornish_close(h);
    err = 0;
    EXPECT(vornish_shared_open(name, &err) == NULL && err == VORNISH_ENOT_FOUND); /* the last user closed it */
}

/* A persistent heap outlives its only user; remove takes it away. */
static void test_persistent_heap(void) {
    vornish_options o = VORNISH_OPTIONS_INIT;
    o.lifetime = VORNISH_LIFETIME_PERSISTENT;
    int err = -1;
    vornish_heap* h = vornish_shared_open_or_create_with("kept", 1 << 16, &o, &err);
    EXPECT(h != NULL && err == 0);
    if (!h) return;
    uint32_t* word = vornish_find_or_create(h, "word", sizeof *word, NULL);
    EXPECT(word != NULL);
    if (word) *word = 7;
    vornish_close(h);
    h = vornish_shared_open("kept", &err);
    EXPECT(h != NULL);
    if (h) {
        word = vornish_find(h, "word", NULL);
        EXPECT(word != NULL && *word == 7);
        vornish_close(h);
    }
    EXPECT(vornish_shared_remove("kept", &o, &err) == 1 && err == 0);
    EXPECT(vornish_shared_remove("kept", NULL, &err) == 0 && err == 0);
    EXPECT(vornish_shared_open("kept", &err) == NULL && err == VORNISH_ENOT_FOUND);
    EXPECT(vornish_shared_remove("bad name!", NULL, &err) == 0 && err == VORNISH_EINVALID_NAME);
}

/* The second process of the heap file: finds the parent's text and answers beside it. */
static int child_file(const char* path) {
    int err = 0;
    vornish_heap* h = vornish_shared_open_file(path, NULL, &err);
    if (!h) {
        fprintf(stderr, "child-file: open: %s\n", vornish_strerror(err));
        return 1;
    }
    char* text = vornish_find(h, "text", NULL);
    EXPECT(text != NULL);
    if (text) EXPECT(strcmp(text, "kept in a file") == 0);
    char* reply = vornish_find_or_create(h, "reply", 16, NULL);
    EXPECT(reply != NULL);
    if (reply) strcpy(reply, "read it");
    EXPECT(vornish_flush(h) == 0);
    vornish_close(h);
    return failures ? 1 : 0;
}

static void test_heap_file(const char* self) {
    strcpy(file_directory, "/tmp/vornish-capi-c-XXXXXX");
    if (!mkdtemp(file_directory)) {
        file_directory[0] = 0;
        EXPECT(!"mkdtemp");
        return;
    }
    snprintf(heap_file, sizeof heap_file, "%s/c.heap", file_directory);
    int err = 0;
    EXPECT(vornish_shared_open_file(heap_file, NULL, &err) == NULL && err == VORNISH_ENOT_FOUND);
    vornish_heap* h = vornish_shared_open_or_create_file(heap_file, 1 << 20, NULL, &err);
    EXPECT(h != NULL && err == 0);
    if (!h) return;
    EXPECT(vornish_created(h) == 1);
    char* text = vornish_find_or_create(h, "text", 32, NULL);
    EXPECT(text != NULL);
    if (text) strcpy(text, "kept in a file");
    EXPECT(vornish_flush(h) == 0);
    vornish_close(h);

    char* argv[] = {(char*)self, "child-file", heap_file, NULL};
    pid_t pid = 0;
    EXPECT(posix_spawn(&pid, self, NULL, NULL, argv, environ) == 0);
    int status = 0;
    EXPECT(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);

    h = vornish_shared_open_file(heap_file, NULL, &err);
    EXPECT(h != NULL);
    if (!h) return;
    EXPECT(vornish_created(h) == 0);
    char* reply = vornish_find(h, "reply", NULL);
    EXPECT(reply != NULL);
    if (reply) EXPECT(strcmp(reply, "read it") == 0);
    EXPECT(vornish_check(h) == 0);
    vornish_close(h);
}

static int churn(const char* heap_name, unsigned seed) {
    printf("opening\n");
    fflush(stdout);
    vornish_heap* h = vornish_shared_open_or_create(heap_name, 8 << 20, NULL);
    if (!h) return 1;
    for (unsigned i = 0;; ++i) {
        printf("step %u\n", i);
        fflush(stdout);
        const unsigned k = seed * 7919u + i;
        char name[32];
        snprintf(name, sizeof name, "obj-%u", k % 32);
        vornish_find_or_create(h, name, 16 + k % 500, NULL);
        if (i % 3 == 0) {
            snprintf(name, sizeof name, "obj-%u", (k + 11) % 32);
            vornish_destroy(h, name);
        }
        vornish_free(h, vornish_alloc(h, k % 5000));
    }
}

int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[1], "churn") == 0) return churn(argv[2], (unsigned)strtoul(argv[3], NULL, 10));
    alarm(120); /* a generous bound on anything that could hang */
    if (argc == 3 && strcmp(argv[1], "child") == 0) return child(argv[2]);
    if (argc == 3 && strcmp(argv[1], "child-file") == 0) return child_file(argv[2]);
    if (argc != 1) {
        fprintf(stderr, "usage: %s\n", argv[0]);
        return 2;
    }
    char ns[64];
    snprintf(ns, sizeof ns, "capi-c-%ld", (long)getpid());
    setenv("VORNISH_NAMESPACE", ns, 1);
    snprintf(object_prefix, sizeof object_prefix, "vornish.%ld.%s.", (long)geteuid(), ns);
    atexit(remove_objects);
    test_options_init();
    test_errors();
    test_private_heap();
    test_shared_heap("/proc/self/exe");
    test_persistent_heap();
    test_heap_file("/proc/self/exe");
    if (failures) fprintf(stderr, "%d expectations failed\n", failures);
    else printf("C interface: all expectations held\n");
    return failures ? 1 : 0;
}
