/* kestrune-drv: the cells of the table: what a terminal is shown, and its width. */
#include <locale.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "kd.h"

/*
 * Cells are measured by wcwidth in glibc's built-in C.UTF-8, whatever the user's locale:
 * (locale_t)0 where that locale is missing, and then every character counts one.
 */
static locale_t utf8_ctype;
static locale_t user_locale;

void kd_cells_begin(void) {
    utf8_ctype = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0);
    user_locale = utf8_ctype ? uselocale(utf8_ctype) : (locale_t)0;
}

void kd_cells_end(void) {
    if (utf8_ctype == (locale_t)0) return;
    (void)uselocale(user_locale);
    freelocale(utf8_ctype);
    utf8_ctype = (locale_t)0;
}

/* Columns of the character of `n` bytes at `p`, or -1 when it is shown as "?". */
static int shown_width(const unsigned char *p, size_t n) {
    if (n == 0) return -1;
    if (n == 1) return *p < 0x20 || *p == 0x7F ? -1 : 1;
    unsigned c = kd_code_point(p, n);
    if (c < 0xA0 || kd_is_format_char(c)) return -1; /* C1 controls, format characters */
    if (utf8_ctype == (locale_t)0) return 1;
    return wcwidth((wchar_t)c); /* -1 for what it calls non-printable */
}

/* Wide characters count two, combining marks none. Printable ASCII goes out in spans. */
size_t kd_put_cell(const char *s, FILE *out) {
    const unsigned char *p = (const unsigned char *)s;
    if (*p == '\0') {
        if (out) kd_putc(out, '-');
        return 1;
    }
    size_t width = 0;
    while (*p != '\0') {
        const unsigned char *span = p;
        while (*p >= 0x20 && *p < 0x7F) p++;
        if (p > span) {
            if (out) kd_put(out, span, (size_t)(p - span));
            width += (size_t)(p - span);
            continue;
        }
        size_t n = kd_utf8_seq(p);
        int shown = shown_width(p, n);
        if (out) {
            if (shown < 0)
                kd_putc(out, '?');
            else
                kd_put(out, p, n);
        }
        p += n == 0 ? 1 : n;
        width += shown < 0 ? 1 : (size_t)shown;
    }
    return width;
}
