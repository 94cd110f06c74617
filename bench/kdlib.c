/* kdlib.c - see kdlib.h. */
#include "kdlib.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

/* Only ever clears *ok, so one flag carries through the five lookups in kd_lib_open() and each
   missing symbol gets its own message. */
static void *need(void *handle, const char *name, int *ok) {
    void *f = dlsym(handle, name);
    if (f == NULL) {
        fprintf(stderr, "kdlib: %s: %s\n", name, dlerror());
        *ok = 0;
    }
    return f;
}

int kd_lib_open(struct kd_lib *lib, const char *path) {
    memset(lib, 0, sizeof *lib);
    lib->handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib->handle == NULL) {
        fprintf(stderr, "kdlib: %s\n", dlerror());
        return -1;
    }
    int ok = 1;
    *(void **)&lib->list = need(lib->handle, "drv_list", &ok);
    *(void **)&lib->find = need(lib->handle, "drv_find", &ok);
    *(void **)&lib->export_csv = need(lib->handle, "drv_export_csv", &ok);
    *(void **)&lib->free_string = need(lib->handle, "drv_free_string", &ok);
    *(void **)&lib->last_error = need(lib->handle, "drv_last_error", &ok);
    return ok ? 0 : -1;
}

unsigned long kd_count_json(const char *json) {
    unsigned long n = 0;
    /* The step of 6 is the length of the pattern {"id":, so the search resumes just past each
       match. A NULL text counts as 0. */
    for (const char *p = json; p != NULL && (p = strstr(p, "{\"id\":")) != NULL; p += 6) ++n;
    return n;
}

unsigned long kd_count_csv(const char *csv) {
    unsigned long n = 0;
    int quoted = 0;
    for (const char *p = csv; p != NULL && *p != '\0'; ++p) {
        /* A doubled quote inside a quoted field flips the state twice and leaves it as it was, so
           line breaks within quotes are not counted. */
        if (*p == '"') quoted = !quoted;
        if (*p == '\n' && !quoted) ++n;
    }
    /* A header and two records, each ended by a newline, give 3 - 1 = 2; empty or NULL text gives
       0. */
    return n > 0 ? n - 1 : 0;
}
