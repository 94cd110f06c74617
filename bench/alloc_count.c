/* alloc_count.c - malloc and relatives that count their calls and forward to glibc's
 * allocator through its __libc_* entry points, so blocks of either origin can be freed by
 * either side. The benchmark is single-threaded while it counts. */
#include "alloc_count.h"

#include <errno.h>
#include <stddef.h>

void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *p, size_t size);
void *__libc_memalign(size_t align, size_t size);
void *__libc_valloc(size_t size);
void *__libc_pvalloc(size_t size);
void __libc_free(void *p);

static volatile int g_on;
static unsigned long g_count;

void alloc_count_start(void) {
    g_count = 0;
    g_on = 1;
}

unsigned long alloc_count_stop(void) {
    g_on = 0;
    return g_count;
}

#define COUNT()              \
    do {                     \
        if (g_on) ++g_count; \
    } while (0)

void *malloc(size_t size) {
    COUNT();
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size) {
    COUNT();
    return __libc_calloc(count, size);
}

void *realloc(void *p, size_t size) {
    COUNT();
    return __libc_realloc(p, size);
}

void free(void *p) {
    __libc_free(p);
}

void *memalign(size_t align, size_t size) {
    COUNT();
    return __libc_memalign(align, size);
}

void *aligned_alloc(size_t align, size_t size) {
    COUNT();
    return __libc_memalign(align, size);
}

int posix_memalign(void **out, size_t align, size_t size) {
    COUNT();
    if (align < sizeof(void *) || (align & (align - 1)) != 0) return EINVAL;
    void *p = __libc_memalign(align, size);
    if (p == NULL) return ENOMEM;
    *out = p;
    return 0;
}

void *valloc(size_t size) {
    COUNT();
    return __libc_valloc(size);
}

void *pvalloc(size_t size) {
    COUNT();
    return __libc_pvalloc(size);
}
