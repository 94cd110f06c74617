/* kdlib.h - the library's requests, taken from a libkestrune_drv.so loaded by path, so that two
 * builds of it can be measured side by side in one process. */
#ifndef KD_BENCH_KDLIB_H
#define KD_BENCH_KDLIB_H

#ifdef __cplusplus
extern "C" {
#endif

struct kd_lib {
    void *handle;
    char *(*list)(void);
    char *(*find)(const char *query);
    char *(*export_csv)(void);
    void (*free_string)(char *text);
    const char *(*last_error)(void);
};

/* dlopen(path, RTLD_NOW | RTLD_LOCAL) and the five functions; 0, or -1 with a message on
 * standard error. */
int kd_lib_open(struct kd_lib *lib, const char *path);

/* Devices in a JSON list (its "id" members) or CSV text (its lines less the header). */
unsigned long kd_count_json(const char *json);
unsigned long kd_count_csv(const char *csv);

#ifdef __cplusplus
}
#endif

#endif
