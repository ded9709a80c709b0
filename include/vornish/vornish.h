/* The Vornish library's C interface (C11, also compiles as C++): private and shared
 * heaps, named objects, the heap's lock, errors as int codes. Nothing throws across it.
 *
 * Error codes: 0 is success; a positive code is the library's own cause and has the
 * value of the vornish::errc of the same name (VORNISH_EINVALID_NAME == errc::invalid_name
 * == 1, ...); a negative code is a failure of the system, minus its errno (-ENOENT,
 * -EACCES, -ENOMEM when memory for the handle itself ran out). vornish_strerror gives
 * the text of any code. The calls that return a pointer take `int* err` (may be NULL)
 * where they can fail for a reason worth telling; every call that can fail also
 * leaves its result (0 when it succeeded) in vornish_last_error(), per thread. A NULL
 * heap is -EINVAL where a code is returned, and does nothing (NULL, 0) elsewhere.
 *
 * Named objects are runs of zeroed bytes of a size chosen at run time. In the
 * directory of the heap they are C++ named objects of the fixed type vornish::bytes
 * (vornish/bytes.hpp) whose record gives the region offset and size of the bytes, so
 * C and C++ programs (and any language that calls this interface) find each other's. */
#ifndef VORNISH_VORNISH_H
#define VORNISH_VORNISH_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define VORNISH_C_API __attribute__((visibility("default")))
#else
#define VORNISH_C_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One process's handle of a heap; close it with vornish_close. A handle may be used
 * by several threads at once (unless it was made without a lock). */
typedef struct vornish_heap vornish_heap;

/* vornish_offset_of's answer for a pointer outside the heap's region. */
#define VORNISH_NO_OFFSET UINT64_MAX

/* Error codes: the library's own causes (the values of vornish::errc). */
#define VORNISH_OK 0
#define VORNISH_EINVALID_NAME 1        /* a heap or object name that cannot be used */
#define VORNISH_EINVALID_SIZE 2        /* zero bytes, or not enough for a heap */
#define VORNISH_EREGION_TOO_LARGE 3    /* more than the region format can hold */
#define VORNISH_ENOT_FOUND 4           /* open: no live process has a heap of that name */
#define VORNISH_EINCOMPATIBLE_REGION 5 /* the region under that name is not a heap of this layout */
#define VORNISH_ELOCK_TIMEOUT 6        /* the heap's lock was not had within the wait limit */
#define VORNISH_EHEAP_REFUSED 7        /* a crash left the heap damaged beyond repair; check: a fault */
#define VORNISH_ETYPE_MISMATCH 8       /* a named object of that name has another type */
#define VORNISH_EINVALID_OPTIONS 9     /* an option that this heap cannot honour */
#define VORNISH_EFORMAT_MISMATCH 10    /* the region is a heap of another format than the one asked for */
#define VORNISH_EUNDER_CONSTRUCTION 11    /* a named object's constructor asked for its own name */
#define VORNISH_ELIFETIME_MISMATCH 12     /* open_or_create: the heap exists with the other lifetime */
#define VORNISH_ELOCK_TOO_SMALL 13        /* the heap's lock object is too small for a lock */
#define VORNISH_ELOCK_OLDER_LAYOUT 14     /* the heap's lock object was made by an older build */
#define VORNISH_EFOREIGN_PID_NAMESPACE 15 /* the heap is in use by processes of another pid namespace */
#define VORNISH_ENOT_A_LOCK 16            /* the object at the lock's name is no lock of this library */
#define VORNISH_ESPECIAL_FILE 17          /* a FIFO, device or socket stands at the name */
#define VORNISH_EDIRECTORY_AT_NAME 18     /* a directory stands at the name */
#define VORNISH_ESYMBOLIC_LINK 19         /* a symbolic link stands at the name */
#define VORNISH_EFOREIGN_OWNER 20         /* what stands at the name belongs to another user (or group) */
#define VORNISH_EOPEN_TO_OTHERS 21        /* what stands at the name may be read or written by others */
#define VORNISH_ENOT_A_HEAP_FILE 22       /* the file holds no heap of this library */
#define VORNISH_ELAST 22                  /* the highest of the library's codes */

/* Option values. VORNISH_FORMAT_DEFAULT and VORNISH_CACHE_DEFAULT take what the
 * library's C++ options take by default. */
#define VORNISH_ACCESS_OWNER_ONLY 0  /* readable and writable by the owning user alone */
#define VORNISH_ACCESS_OWNER_GROUP 1 /* also by the users of the owner's effective group */
#define VORNISH_LIFETIME_WHILE_OPEN 0 /* removed when its last user closes or dies */
#define VORNISH_LIFETIME_PERSISTENT 1 /* kept, with its data, until removed */
#define VORNISH_FORMAT_DEFAULT (-1)
#define VORNISH_FORMAT_CLASSIC 0
#define VORNISH_FORMAT_FAST 1
#define VORNISH_CACHE_DEFAULT (-1) /* on for a private heap with a lock, else off */
#define VORNISH_CACHE_OFF 0
#define VORNISH_CACHE_ON 1
#define VORNISH_NO_WAIT_LIMIT (-1)

/* How a heap is made and shared; start from VORNISH_OPTIONS_INIT or vornish_options_init. */
typedef struct vornish_options {
    const char* object_namespace; /* NULL or "": VORNISH_NAMESPACE, then "default" */
    int access;                   /* VORNISH_ACCESS_* */
    int lifetime;                 /* VORNISH_LIFETIME_* */
    int format;                   /* VORNISH_FORMAT_* */
    int verify;                   /* nonzero: check the whole heap at open even beside live users */
    int thread_safe;              /* private heaps: 0 makes a heap without any lock, for one thread */
    int cache;                    /* VORNISH_CACHE_*: the per-thread cache of released small blocks */
    size_t cache_bytes;           /* the bound of each thread's cache; 0: the default (4 MiB) */
    int64_t lock_wait_ms;         /* wait limit for the lock when opening and in named-object calls */
} vornish_options;

#define VORNISH_OPTIONS_INIT                                                                               \
    { NULL, VORNISH_ACCESS_OWNER_ONLY, VORNISH_LIFETIME_WHILE_OPEN, VORNISH_FORMAT_DEFAULT, 0, 1, \
      VORNISH_CACHE_DEFAULT, 0, VORNISH_NO_WAIT_LIMIT }

VORNISH_C_API void vornish_options_init(vornish_options* options);

/* A heap in the named region NAME (1 to 62 of A-Z a-z 0-9 _ -) that the user's
 * processes share: attaches to the live heap of that name, or creates one of at least
 * BYTES (rounded up to whole pages) when no live process has it. NULL on failure. */
VORNISH_C_API vornish_heap* vornish_shared_open_or_create(const char* name, size_t bytes, int* err);
VORNISH_C_API vornish_heap* vornish_shared_open_or_create_with(const char* name, size_t bytes,
                                                               const vornish_options* options, int* err);
/* Attaches to the live heap of that name; VORNISH_ENOT_FOUND when there is none. */
VORNISH_C_API vornish_heap* vornish_shared_open(const char* name, int* err);
VORNISH_C_API vornish_heap* vornish_shared_open_with(const char* name, const vornish_options* options, int* err);
/* Removes the named objects of the heap NAME (either lifetime), so that no later opener
 * finds it: 1 when there was one, else 0 (vornish_last_error, and *err if given: 0 when
 * there was none, else the error). Processes that have it open keep using it until
 * they close it. OPTIONS (may be NULL) name the namespace and the access. */
VORNISH_C_API int vornish_shared_remove(const char* name, const vornish_options* options, int* err);
/* A heap in the file PATH (any filesystem), kept across restarts and reboots until the
 * caller deletes the file, and shared by every process that opens the path: opened when
 * the file holds one, else made with at least BYTES (an empty file counts as none).
 * OPTIONS may be NULL; their lifetime does not apply. NULL on failure. */
VORNISH_C_API vornish_heap* vornish_shared_open_or_create_file(const char* path, size_t bytes,
                                                               const vornish_options* options, int* err);
/* The heap in the file PATH; VORNISH_ENOT_FOUND when there is no such file. */
VORNISH_C_API vornish_heap* vornish_shared_open_file(const char* path, const vornish_options* options, int* err);
/* Writes a heap file's changed pages to storage and returns when they are there: 0, or
 * the error. 0 at once for a heap in memory (shared or private). */
VORNISH_C_API int vornish_flush(vornish_heap* heap);
/* A heap in private memory of this process, of at least BYTES. */
VORNISH_C_API vornish_heap* vornish_private_create(size_t bytes, int* err);
VORNISH_C_API vornish_heap* vornish_private_create_with(size_t bytes, const vornish_options* options, int* err);
/* 1 when this handle's opening created and formatted the heap, else 0. */
VORNISH_C_API int vornish_created(const vornish_heap* heap);
/* Closes the handle (NULL is ignored); the last to close a shared heap of lifetime
 * VORNISH_LIFETIME_WHILE_OPEN removes it. */
VORNISH_C_API void vornish_close(vornish_heap* heap);

/* At least N bytes, 8-byte aligned (0 gives the smallest block), or NULL when the heap
 * has no room. Aligned: any power of two up to the page size. */
VORNISH_C_API void* vornish_alloc(vornish_heap* heap, size_t n);
VORNISH_C_API void* vornish_alloc_aligned(vornish_heap* heap, size_t n, size_t alignment);
/* Gives a block back. NULL, and a pointer that is not a live block of the heap, are
 * ignored (the latter is counted). */
VORNISH_C_API void vornish_free(vornish_heap* heap, void* p);
/* The usable bytes of the block at P; 0 when P is not a block of this heap. */
VORNISH_C_API size_t vornish_usable_size(const vornish_heap* heap, const void* p);
/* The region offset of P (0 for NULL, VORNISH_NO_OFFSET outside the region), the
 * same in every process; and back (NULL for an offset that names no block's payload). */
VORNISH_C_API uint64_t vornish_offset_of(const vornish_heap* heap, const void* p);
VORNISH_C_API void* vornish_pointer_at(const vornish_heap* heap, uint64_t offset);

/* Named objects (names of 1 to 255 bytes), kept in a directory inside the region; the
 * calls hold the heap's lock throughout. A process killed in a call leaves the object
 * there whole or not at all. */
/* The object of that name, made of SIZE zeroed bytes when there is none (*created, if
 * given, says which); an existing object keeps its own size. NULL on failure
 * (vornish_last_error: a bad name, an object of another type, the lock's wait limit,
 * -ENOMEM when the heap has no room). */
VORNISH_C_API void* vornish_find_or_create(vornish_heap* heap, const char* name, size_t size, int* created);
/* The object of that name and its size (if SIZE is given), or NULL: when there is no
 * such object vornish_last_error() is 0. */
VORNISH_C_API void* vornish_find(vornish_heap* heap, const char* name, size_t* size);
/* Takes the object of that name out and gives its bytes back: 0 when it did,
 * VORNISH_ENOT_FOUND when there is none, else the error. */
VORNISH_C_API int vornish_destroy(vornish_heap* heap, const char* name);

/* The heap's lock, across processes and threads, for the data kept in the heap; it is
 * recursive, and a holder that dies releases it. vornish_lock waits within the
 * options' lock wait: 0, or VORNISH_ELOCK_TIMEOUT. */
VORNISH_C_API int vornish_lock(vornish_heap* heap);
VORNISH_C_API void vornish_unlock(vornish_heap* heap);

/* A read-only walk of the whole heap under its lock: 0 when it is sound,
 * VORNISH_EHEAP_REFUSED when it found a fault, else the error that kept it from looking. */
VORNISH_C_API int vornish_check(vornish_heap* heap);

/* The text of an error code (never NULL; valid for the whole process). */
VORNISH_C_API const char* vornish_strerror(int err);
/* The result of this thread's last call that can fail: 0 when it succeeded. */
VORNISH_C_API int vornish_last_error(void);

#ifdef __cplusplus
}
#endif

#endif /* VORNISH_VORNISH_H */
