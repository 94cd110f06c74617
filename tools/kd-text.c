/* kestrune-drv: texts as messages and lines show them: hexadecimal digits, JSON strings. */
#include <stdio.h>
#include <string.h>

#include "kd.h"

int kd_hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

static void put_escape(FILE *f, unsigned c) {
    if (c >= 0x10000) {
        c -= 0x10000;
        fprintf(f, "\\u%04X\\u%04X", 0xD800 + (c >> 10), 0xDC00 + (c & 0x3FF));
    } else {
        fprintf(f, "\\u%04X", c);
    }
}

/*
 * JSON's escapes for the quote, the backslash and C0; \u escapes for DEL, C1, the line and
 * paragraph separators and the format characters; U+FFFD for each byte that is not UTF-8.
 */
void kd_put_quoted(FILE *f, const char *s) {
    kd_put_quoted_n(f, s, strlen(s));
}

void kd_put_quoted_n(FILE *f, const char *s, size_t len) {
    static const char shorts[][2] = {{'\b', 'b'}, {'\f', 'f'}, {'\n', 'n'}, {'\r', 'r'},
                                     {'\t', 't'}, {'"', '"'},  {'\\', '\\'}};
    const unsigned char *p = (const unsigned char *)s, *end = p + len;
    fputc('"', f);
    while (p < end) {
        /* Printable ASCII but the quote and the backslash goes out as one span. */
        const unsigned char *span = p;
        while (p < end && *p >= 0x20 && *p < 0x7F && *p != '"' && *p != '\\') p++;
        if (p > span) {
            fwrite(span, 1, (size_t)(p - span), f);
            continue;
        }
        size_t n = kd_utf8_seq(p);
        if (n > (size_t)(end - p)) n = 0; /* a character cut at the end */
        unsigned c = n ? kd_code_point(p, n) : 0xFFFD;
        size_t k = 0;
        while (k < sizeof shorts / sizeof shorts[0] && (unsigned char)shorts[k][0] != c) k++;
        if (k < sizeof shorts / sizeof shorts[0])
            fprintf(f, "\\%c", shorts[k][1]);
        else if (n == 0 || c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x2028 || c == 0x2029 ||
                 kd_is_format_char(c))
            put_escape(f, c);
        else
            fwrite(p, 1, n, f);
        p += n ? n : 1;
    }
    fputc('"', f);
}

/* An id as it is when it is printable ASCII without blanks, quotes or backslashes; else quoted. */
void kd_put_id(FILE *f, const char *id) {
    int bare = id[0] != '\0';
    for (const char *p = id; *p != '\0' && bare; p++)
        bare = *p > ' ' && *p < 0x7F && *p != '"' && *p != '\\';
    if (bare)
        fputs(id, f);
    else
        kd_put_quoted(f, id);
}
