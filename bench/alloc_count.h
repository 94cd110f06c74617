/* alloc_count.h - counts heap allocations made while counting is on. Linking alloc_count.c
 * into a program replaces malloc and its relatives there (and for every library it loads,
 * glibc included, which calls malloc through its PLT). */
#ifndef KD_BENCH_ALLOC_COUNT_H
#define KD_BENCH_ALLOC_COUNT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Starts counting from zero. */
void alloc_count_start(void);
/* Stops counting; returns the calls of malloc, calloc, realloc and the aligned forms since the
 * start (a realloc counts as one allocation). */
unsigned long alloc_count_stop(void);

#ifdef __cplusplus
}
#endif

#endif
