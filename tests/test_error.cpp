// The last error message, drv_free_string and drv_plat_name, on the shared library.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "fixture.h"
#include "kestrune_drv.h"

#if defined(__SANITIZE_ADDRESS__)
// The failing push below asks for an impossible block; let the allocator say no.
extern "C" const char *__asan_default_options() {
    return "allocator_may_return_null=1";
}
#endif

namespace {

using kd_test::d;

// Defined first: the message must be empty before anything sets it.
TEST(ErrorText, EmptyAtLoadAndAlwaysTheSameBuffer) {
    const char *first = drv_last_error();
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "");
    EXPECT_EQ(drv_last_error(), first);
    drv_set_error("something");
    EXPECT_EQ(drv_last_error(), first);
    EXPECT_STREQ(first, "something");  // the text changes under the same pointer
}

TEST(ErrorText, SetCutsTo511Characters) {
    struct {
        const char *name;
        std::size_t length, kept;
    } const cases[] = {
        {"511 kept whole", 511, 511},
        {"512 loses the last", 512, 511},
        {"600 keeps the first 511", 600, 511},
        {"short", 3, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string text;
        for (std::size_t i = 0; i < c.length; ++i) text += static_cast<char>('a' + i % 26);
        drv_set_error("%s", text.c_str());
        EXPECT_EQ(std::string(drv_last_error()), text.substr(0, c.kept));
    }
}

TEST(ErrorText, SetFormatsLikePrintfAndReplaces) {
    drv_set_error("%s", std::string(400, 'x').c_str());
    drv_set_error("device %s failed with %d (%s%%)", "0000:00:1f.3", -5, "");
    EXPECT_STREQ(drv_last_error(), "device 0000:00:1f.3 failed with -5 (%)");
    // A conversion can push the text over the limit too.
    drv_set_error("%d:%s", 42, std::string(600, 'y').c_str());
    EXPECT_EQ(std::string(drv_last_error()), "42:" + std::string(508, 'y'));
}

TEST(ErrorText, ClearEmpties) {
    drv_set_error("%s", kd_test::msg_csv);
    drv_clear_error();
    EXPECT_STREQ(drv_last_error(), "");
    drv_clear_error();
    EXPECT_STREQ(drv_last_error(), "");
}

TEST(ErrorText, FreeStringAcceptsNull) {
    drv_free_string(nullptr);
}

TEST(ErrorText, PlatNameIsLinux) {
    const char *name = drv_plat_name();
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "linux");
    EXPECT_EQ(drv_plat_name(), name);
    EXPECT_STREQ(drv_plat_name(), "linux");
}

// A failed push's message stays through every call that neither sets nor clears it, and the
// next request wipes it.
TEST(ErrorText, FailedPushMessageSurvivesUntilNextRequest) {
    kd_test::tree t{d("sys")};
    t.use();

    // A full inventory whose doubled capacity cannot be allocated.
    drv_inventory full;
    full.items = static_cast<drv_device *>(std::malloc(sizeof(drv_device)));
    ASSERT_NE(full.items, nullptr);
    full.count = full.capacity = std::size_t{1} << 50;
    const drv_device dev{};
    drv_clear_error();
    ASSERT_EQ(drv_inventory_push(&full, &dev), -1);
    EXPECT_EQ(full.count, std::size_t{1} << 50);
    ASSERT_STREQ(drv_last_error(), kd_test::msg_inventory);
    full.count = full.capacity = 1;
    drv_inventory_free(&full);

    drv_inventory inv;
    drv_inventory_init(&inv);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(drv_inventory_push(&inv, &dev), 0);
    ASSERT_EQ(drv_plat_enumerate(&inv), 0);
    drv_inventory_free(&inv);
    drv_inventory_free(&inv);
    (void)drv_plat_name();
    drv_free_string(nullptr);
    (void)drv_last_error();
    EXPECT_STREQ(drv_last_error(), kd_test::msg_inventory);

    EXPECT_EQ(kd_test::take(drv_list()), kd_test::no_devices);
    EXPECT_STREQ(drv_last_error(), "");
}

TEST(ErrorText, SuccessfulRequestsLeaveMessageEmpty) {
    kd_test::tree t{d("sys")};
    t.use();
    struct {
        const char *name;
        char *(*call)();
        const char *text;
    } const cases[] = {
        {"drv_list", [] { return drv_list(); }, kd_test::no_devices},
        {"drv_find", [] { return drv_find("intel"); }, kd_test::no_devices},
        {"drv_export_csv", [] { return drv_export_csv(); }, kd_test::csv_header.c_str()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        drv_set_error("stale");
        EXPECT_EQ(kd_test::take(c.call()), c.text);
        EXPECT_STREQ(drv_last_error(), "");
    }
}

}  // namespace
