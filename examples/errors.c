/*
 * The devices that mention a text (default: every device), as JSON, with every failure the
 * library documents handled the way a caller would: a failed request returns NULL (or -1) and
 * leaves one message in drv_last_error(); the message says what can be done.
 *
 *   cc -std=c11 errors.c $(pkg-config --cflags --libs kestrune_drv) -o errors
 *   ./errors intel
 */
#include <stdio.h>
#include <string.h>

#include <kestrune_drv.h>

enum action {
    GIVE_UP, /* memory ran out: nothing to retry */
    RETRY,   /* sysfs changed or was busy while read: a new request may succeed */
    USE_CSV, /* a text is not valid UTF-8: JSON cannot hold it, the CSV can */
};

static const struct {
    const char *message;
    enum action action;
    const char *advice;
} known[] = {
    {"out of memory growing inventory", GIVE_UP, "the device list could not grow"},
    {"out of memory reading sysfs", GIVE_UP, "memory ran out while reading sysfs"},
    {"too many open files reading sysfs", RETRY,
     "the process has too many open files (ulimit -n); close some and try again"},
    {"readdir failed", RETRY, "a sysfs directory could not be read to its end"},
    {"opendir failed", GIVE_UP, "a sysfs bus directory could not be opened (permissions?)"},
    {"sysfs is not mounted", GIVE_UP, "there is no sysfs at /sys (mount -t sysfs sysfs /sys)"},
    {"yyjson_mut_doc_new failed", GIVE_UP, "memory ran out building the JSON"},
    {"yyjson alloc failed", GIVE_UP, "memory ran out building the JSON"},
    {"yyjson_mut_write failed", USE_CSV, "a device text is not valid UTF-8 (or memory ran out)"},
    {"strdup failed", GIVE_UP, "memory ran out copying the JSON"},
    {"out of memory building CSV", GIVE_UP, "memory ran out building the CSV"},
};

/* The entry for the current message, or NULL for one this program does not know. */
static int lookup(const char *message) {
    for (size_t i = 0; i < sizeof known / sizeof known[0]; i++)
        if (strcmp(known[i].message, message) == 0) return (int)i;
    return -1;
}

/* The CSV keeps the bytes as they are, so it is the way out when the JSON cannot be written. */
static int print_csv(void) {
    char *csv = drv_export_csv();
    if (csv == NULL) {
        fprintf(stderr, "drv_export_csv: %s\n", drv_last_error());
        return 1;
    }
    fputs(csv, stdout);
    drv_free_string(csv);
    return 0;
}

int main(int argc, char **argv) {
    const char *query = argc > 1 ? argv[1] : NULL;
    for (int attempt = 1;; attempt++) {
        char *json = drv_find(query);
        if (json != NULL) {
            /* On success the message is empty. */
            puts(json);
            drv_free_string(json);
            return 0;
        }
        /* Copy the message: the next request changes the text under the pointer. */
        char message[512];
        snprintf(message, sizeof message, "%s", drv_last_error());
        int k = lookup(message);
        if (k < 0) {
            fprintf(stderr, "drv_find: %s\n", message);
            return 1;
        }
        fprintf(stderr, "drv_find: %s: %s\n", message, known[k].advice);
        switch (known[k].action) {
            case RETRY:
                if (attempt < 3) continue;
                return 1;
            case USE_CSV:
                fprintf(stderr, "drv_find: printing every device as CSV instead\n");
                return print_csv();
            case GIVE_UP:
            default:
                return 1;
        }
    }
}
