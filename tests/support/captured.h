// What a function writes to a stream, as a string (the stream a temporary file).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace kd_test {

template <class Write>
std::string captured(Write write) {
    FILE *f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return {};
    write(f);
    std::string s;
    EXPECT_EQ(std::fflush(f), 0);
    std::rewind(f);
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
    EXPECT_EQ(std::ferror(f), 0);
    EXPECT_EQ(std::fclose(f), 0);
    return s;
}

}  // namespace kd_test
