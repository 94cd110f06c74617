/* kestrune-drv: UTF-8, as every room reads and repairs it. */
#include <string.h>

#include "kd.h"

size_t kd_utf8_seq(const unsigned char *p) {
    if (p[0] < 0x80) return 1;
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF; /* allowed range of the second byte */
    if (p[0] >= 0xC2 && p[0] <= 0xDF) {
        n = 2;
    } else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
        n = 3;
        if (p[0] == 0xE0) lo = 0xA0; /* overlong */
        if (p[0] == 0xED) hi = 0x9F; /* surrogates */
    } else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
        n = 4;
        if (p[0] == 0xF0) lo = 0x90; /* overlong */
        if (p[0] == 0xF4) hi = 0x8F; /* above U+10FFFF */
    } else {
        return 0;
    }
    if (p[1] < lo || p[1] > hi) return 0;
    for (size_t i = 2; i < n; i++)
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    return n;
}

size_t kd_utf8_repair(const char *s, char *out, size_t size) {
    const unsigned char *p = (const unsigned char *)s;
    size_t at = 0;
    while (*p != '\0') {
        if (*p < 0x80 && at + 1 < size) {
            out[at++] = (char)*p++;
            continue;
        }
        size_t n = kd_utf8_seq(p);
        const char *piece = n == 0 ? "\xEF\xBF\xBD" : (const char *)p;
        size_t len = n == 0 ? 3 : n;
        if (at + len >= size) break;
        memcpy(out + at, piece, len);
        at += len;
        p += n == 0 ? 1 : n;
    }
    if (size > 0) out[at] = '\0';
    return at;
}

void kd_utf8_repair_field(char *s, size_t size) {
    if (size == 0) return;
    char buf[KD_REPAIRED_SIZE];
    size_t n = kd_utf8_repair(s, buf, size < sizeof buf ? size : sizeof buf);
    memcpy(s, buf, n + 1);
}

unsigned kd_code_point(const unsigned char *p, size_t n) {
    if (n == 1) return p[0];
    unsigned c = p[0] & (0x7FU >> n);
    for (size_t i = 1; i < n; i++) c = c << 6 | (p[i] & 0x3FU);
    return c;
}

/*
 * Unicode's format characters (general category Cf, Unicode 15.0): the bidirectional controls,
 * zero-width characters, the byte order mark, the soft hyphen, tags and their like, which
 * change or hide what a terminal shows around them.
 */
int kd_is_format_char(unsigned c) {
    static const unsigned ranges[][2] = {
        {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
        {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
        {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
        {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
        {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
        {0xE0020, 0xE007F}};
    for (size_t i = 0; i < sizeof ranges / sizeof ranges[0]; i++)
        if (c >= ranges[i][0] && c <= ranges[i][1]) return 1;
    return 0;
}
