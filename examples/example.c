/*
 * The devices that mention a text (default: "usb"), as JSON. Build against an installed library:
 *   cc example.c $(pkg-config --cflags --libs kestrune_drv) -o example && ./example intel
 */
#include <stdio.h>

#include <kestrune_drv.h>

int main(int argc, char **argv) {
    const char *query = argc > 1 ? argv[1] : "usb";
    char *json = drv_find(query);
    if (json == NULL) {
        fprintf(stderr, "drv_find: %s\n", drv_last_error());
        return 1;
    }
    puts(json);
    drv_free_string(json); /* the text is ours: release it with the library's function */
    return 0;
}
