/*
 * A C program built against an installed kestrune_drv through pkg-config alone. Exits 0 when
 * the library answers as it should on any machine.
 */
#include <stdio.h>
#include <string.h>

#include <kestrune_drv.h>

/* Counts failed checks without stopping at the first, so one run reports them all; main returns 1
   if it is not zero. */
static int failures;

static void check(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "consumer.c: %s\n", what);
        ++failures;
    }
}

static int has_prefix(const char *s, const char *p) {
    return strncmp(s, p, strlen(p)) == 0;
}

/* The length test comes first because s + n - m would point before s for a shorter string: "]"
   against "]}" has n = 1, m = 2 and yields 0. */
static int has_suffix(const char *s, const char *p) {
    size_t n = strlen(s), m = strlen(p);
    return n >= m && strcmp(s + n - m, p) == 0;
}

int main(void) {
    check(strcmp(drv_plat_name(), "linux") == 0, "drv_plat_name() is not \"linux\"");

    char *json = drv_list();
    check(json != NULL, "drv_list() returned NULL");
    if (json != NULL) {
        /* Only the two ends are compared, since the devices between them differ by machine; an
           empty list, {"devices":[]}, passes too. */
        check(has_prefix(json, "{\"devices\":[") && has_suffix(json, "]}"),
              "drv_list() is not a device list");
        check(drv_last_error()[0] == '\0', "drv_list() left an error message");
        printf("%s\n", json);
    }
    drv_free_string(json);

    /* No match must give an empty list, not NULL, so the whole text can be compared on any
       machine. */
    char *none = drv_find("no device has this in any field");
    check(none != NULL && strcmp(none, "{\"devices\":[]}") == 0, "drv_find() of nothing");
    drv_free_string(none);
    return failures == 0 ? 0 : 1;
}
