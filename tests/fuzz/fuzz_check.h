// Checks shared by the fuzz targets: a strict UTF-8 test, and parsers that read the JSON device
// list (through yyjson's reader) and the CSV text (RFC 4180) back into rows.
#pragma once

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <yyjson.h>

#include "texts.h"

namespace kd_fuzz {

// The six written fields of one device, in output order.
using row = std::array<std::string, 6>;

using kd_test::csv_header;
using kd_test::field_names;
using kd_test::msg_write;

// Reports a broken invariant and aborts, so that libFuzzer keeps the input and a replay fails.
[[noreturn]] inline void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
inline void fail(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::fputs("fuzz check failed: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    va_end(ap);
    std::abort();
}

#define KD_FUZZ_CHECK(cond)                                                   \
    do {                                                                      \
        if (!(cond)) ::kd_fuzz::fail("%s:%d: %s", __FILE__, __LINE__, #cond); \
    } while (0)

// Well-formed UTF-8 (RFC 3629): no stray continuation bytes, no sequence cut short, no overlong
// form, no encoded surrogate, nothing above U+10FFFF.
inline bool utf8_valid(std::string_view s) {
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    const unsigned char *end = p + s.size();
    while (p < end) {
        const unsigned char c = *p;
        std::size_t n = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
        if (c < 0x80) {
            ++p;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
        } else if (c == 0xE0) {
            n = 2, lo = 0xA0;
        } else if (c == 0xED) {
            n = 2, hi = 0x9F;
        } else if (c >= 0xE1 && c <= 0xEF) {
            n = 2;
        } else if (c == 0xF0) {
            n = 3, lo = 0x90;
        } else if (c == 0xF4) {
            n = 3, hi = 0x8F;
        } else if (c >= 0xF1 && c <= 0xF3) {
            n = 3;
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) < n + 1) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (std::size_t i = 2; i <= n; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
        }
        p += n + 1;
    }
    return true;
}

inline bool row_valid_utf8(const row &r) {
    for (const std::string &f : r) {
        if (!utf8_valid(f)) return false;
    }
    return true;
}

// `pattern` occurs in `text`, ASCII letters folded; an empty pattern occurs everywhere.
inline bool contains_folded(std::string_view text, std::string_view pattern) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i + pattern.size() <= text.size(); ++i) {
        std::size_t k = 0;
        while (k < pattern.size() && fold(text[i + k]) == fold(pattern[k])) ++k;
        if (k == pattern.size()) return true;
    }
    return false;
}

// Reads {"devices":[{six string members "id".."class" in order}, ...]} and nothing else;
// false with the reason in `why` when the text has another shape.
inline bool parse_json(const char *json, std::vector<row> &out, std::string &why) {
    out.clear();
    yyjson_doc *doc = yyjson_read(json, std::strlen(json), 0);
    if (doc == nullptr) {
        why = "does not parse";
        return false;
    }
    bool ok = true;
    yyjson_val *root = yyjson_doc_get_root(doc);
    yyjson_val *arr = yyjson_obj_get(root, "devices");
    if (!yyjson_is_obj(root) || yyjson_obj_size(root) != 1 || !yyjson_is_arr(arr)) {
        why = "root is not {\"devices\":[...]}";
        ok = false;
    }
    std::size_t idx = 0, max = 0;
    yyjson_val *obj = nullptr;
    yyjson_arr_foreach(arr, idx, max, obj) {
        if (!ok) break;
        if (!yyjson_is_obj(obj) || yyjson_obj_size(obj) != 6) {
            why = "a device is not an object of six members";
            ok = false;
            break;
        }
        row r;
        yyjson_obj_iter it = yyjson_obj_iter_with(obj);
        for (std::size_t k = 0; ok && k < 6; ++k) {
            yyjson_val *key = yyjson_obj_iter_next(&it);
            yyjson_val *val = yyjson_obj_iter_get_val(key);
            if (std::strcmp(yyjson_get_str(key), field_names[k]) != 0 || !yyjson_is_str(val)) {
                why = "members out of order or not strings";
                ok = false;
                break;
            }
            r[k].assign(yyjson_get_str(val), yyjson_get_len(val));
        }
        out.push_back(std::move(r));
    }
    yyjson_doc_free(doc);
    return ok;
}

// Reads the CSV text: the header line, then records of six fields, each line ending in "\n".
// The text must be canonical: a field is quoted exactly when it holds a comma, double quote,
// line feed or carriage return, and the only escape is a doubled double quote.
inline bool parse_csv(const char *csv, std::vector<row> &out, std::string &why) {
    out.clear();
    const std::string_view text(csv);
    const std::string_view header(csv_header);
    if (text.substr(0, header.size()) != header) {
        why = "header line differs";
        return false;
    }
    std::size_t p = header.size();
    while (p < text.size()) {
        row r;
        for (std::size_t k = 0; k < 6; ++k) {
            std::string &f = r[k];
            if (p < text.size() && text[p] == '"') {
                ++p;
                for (;;) {
                    if (p >= text.size()) {
                        why = "quoted field not closed";
                        return false;
                    }
                    if (text[p] == '"') {
                        if (p + 1 < text.size() && text[p + 1] == '"') {
                            f += '"';
                            p += 2;
                            continue;
                        }
                        ++p;
                        break;
                    }
                    f += text[p++];
                }
                if (f.find_first_of(",\"\n\r") == std::string::npos) {
                    why = "field quoted without need: " + f;
                    return false;
                }
            } else {
                const std::size_t e = text.find_first_of(",\"\n\r", p);
                const std::size_t stop = e == std::string_view::npos ? text.size() : e;
                f.assign(text.substr(p, stop - p));
                p = stop;
            }
            const char want = k < 5 ? ',' : '\n';
            if (p >= text.size() || text[p] != want) {
                why = "record " + std::to_string(out.size()) + " field " + std::to_string(k) +
                      " not followed by its separator";
                return false;
            }
            ++p;
        }
        out.push_back(std::move(r));
    }
    return true;
}

// The rows as text for a failure report.
inline std::string show(const std::vector<row> &rows) {
    std::string s;
    for (const row &r : rows) {
        s += "  [";
        for (std::size_t k = 0; k < 6; ++k) {
            if (k > 0) s += " | ";
            for (unsigned char c : r[k]) {
                char buf[8];
                if (c >= 0x20 && c < 0x7F && c != '\\') {
                    s += static_cast<char>(c);
                } else {
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    s += buf;
                }
            }
        }
        s += "]\n";
    }
    return s;
}

}  // namespace kd_fuzz
