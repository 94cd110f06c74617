/*
 * Preloaded into a program that uses libkestrune_drv: the request named by KD_FAIL_REQUEST
 * (drv_list, drv_find, drv_export_csv or drv_plat_enumerate) sets the error message to
 * KD_FAIL_MESSAGE and fails as the library does; every other call goes to the library.
 */
#define _GNU_SOURCE /* NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include "kestrune_drv.h"

static int failing(const char *name) {
    const char *r = getenv("KD_FAIL_REQUEST"); /* NOLINT(concurrency-mt-unsafe) */
    if (r == NULL || strcmp(r, name) != 0) return 0;
    const char *msg = getenv("KD_FAIL_MESSAGE"); /* NOLINT(concurrency-mt-unsafe) */
    drv_set_error("%s", msg ? msg : "");
    return 1;
}

static void *next(const char *name) {
    return dlsym(RTLD_NEXT, name);
}

char *drv_list(void) {
    if (failing("drv_list")) return NULL;
    char *(*real)(void) = (char *(*)(void))next("drv_list");
    return real();
}

char *drv_find(const char *query) {
    if (failing("drv_find")) return NULL;
    char *(*real)(const char *) = (char *(*)(const char *))next("drv_find");
    return real(query);
}

char *drv_export_csv(void) {
    if (failing("drv_export_csv")) return NULL;
    char *(*real)(void) = (char *(*)(void))next("drv_export_csv");
    return real();
}

int drv_plat_enumerate(drv_inventory *inv) {
    int (*real)(drv_inventory *) = (int (*)(drv_inventory *))next("drv_plat_enumerate");
    /* A failure leaves the records pushed before it in the inventory. */
    int status = real(inv);
    return failing("drv_plat_enumerate") ? -1 : status;
}
