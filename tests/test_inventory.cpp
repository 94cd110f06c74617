// drv_inventory_init, drv_inventory_free and drv_inventory_push on the shared library.
#include <cstddef>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "kestrune_drv.h"

namespace {

// The seven fields by offset and width.
struct field {
    const char *name;
    std::size_t offset, width;
};
// Builds one table entry from a member name: `#m` gives the text used in traces, and offset and
// width come from the struct itself, so a resized member needs no edit here.
#define FIELD(m)                                           \
    field {                                                \
#m, offsetof(drv_device, m), sizeof(drv_device::m) \
    }
// The tests loop over this table, so a member missing from it would be left out of their
// field-by-field checks.
constexpr field fields[] = {FIELD(id),          FIELD(desc),   FIELD(vendor), FIELD(driver_version),
                            FIELD(driver_date), FIELD(class_), FIELD(driver)};
#undef FIELD

char *at(drv_device &dev, const field &f) {
    return reinterpret_cast<char *>(&dev) + f.offset;
}

// Makes a record that can be told from its neighbours: for n = 17 the id holds "id#17". The struct
// starts zeroed, so the bytes behind each text are known and whole records can be compared with
// memcmp. The copy does not check the width: each field must hold its name, '#', the digits and
// the terminator.
drv_device numbered(std::size_t n) {
    drv_device dev{};
    for (const field &f : fields) {
        const std::string text = std::string(f.name) + "#" + std::to_string(n);
        std::memcpy(at(dev, f), text.c_str(), text.size() + 1);
    }
    return dev;
}

TEST(Inventory, InitAndFreeLeaveItEmpty) {
    drv_inventory inv;
    std::memset(&inv, 0xA5, sizeof inv);  // init must not look at what was there
    drv_inventory_init(&inv);
    EXPECT_EQ(inv.items, nullptr);
    EXPECT_EQ(inv.count, 0u);
    EXPECT_EQ(inv.capacity, 0u);

    // Freeing twice in a row must work, as the first call leaves a null block and zero counts.
    drv_inventory_free(&inv);
    drv_inventory_free(&inv);
    EXPECT_EQ(inv.items, nullptr);
    EXPECT_EQ(inv.count, 0u);
    EXPECT_EQ(inv.capacity, 0u);

    const drv_device dev = numbered(1);
    ASSERT_EQ(drv_inventory_push(&inv, &dev), 0);
    drv_inventory_free(&inv);
    EXPECT_EQ(inv.items, nullptr);
    EXPECT_EQ(inv.count, 0u);
    EXPECT_EQ(inv.capacity, 0u);
    drv_inventory_free(&inv);

    // A freed inventory fills again from the start.
    ASSERT_EQ(drv_inventory_push(&inv, &dev), 0);
    EXPECT_EQ(inv.count, 1u);
    EXPECT_EQ(inv.capacity, 16u);
    drv_inventory_free(&inv);
}

TEST(Inventory, CapacityDoublesFrom16AndRecordsKeepTheirOrder) {
    // Each span is a run of pushes that end with the same capacity. Push 17 finds 16 slots full
    // and doubles them to 32; the last span is push 129 alone, enough to show the step from 128 to
    // 256.
    struct {
        std::size_t first, last, capacity;
    } const spans[] = {{1, 16, 16}, {17, 32, 32}, {33, 64, 64}, {65, 128, 128}, {129, 129, 256}};
    drv_inventory inv;
    drv_inventory_init(&inv);
    for (const auto &s : spans) {
        const drv_device *block = nullptr;
        for (std::size_t n = s.first; n <= s.last; ++n) {
            SCOPED_TRACE("push " + std::to_string(n));
            const drv_device dev = numbered(n);
            ASSERT_EQ(drv_inventory_push(&inv, &dev), 0);
            EXPECT_EQ(inv.count, n);
            EXPECT_EQ(inv.capacity, s.capacity);
            ASSERT_NE(inv.items, nullptr);
            // Growth may move the block, so its address is taken after the first push of a span
            // and must then hold until the span ends.
            if (n == s.first) block = inv.items;
            EXPECT_EQ(inv.items, block) << "the block moved without growing";
        }
    }
    // Every record survived the moves, in push order.
    for (std::size_t i = 0; i < inv.count; ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        // Pushes were numbered from 1, so index i holds record i + 1.
        const drv_device expected = numbered(i + 1);
        EXPECT_EQ(std::memcmp(&inv.items[i], &expected, sizeof expected), 0);
    }
    drv_inventory_free(&inv);
}

TEST(Inventory, PushStoresACopy) {
    drv_inventory inv;
    drv_inventory_init(&inv);
    drv_device dev = numbered(7);
    const drv_device original = dev;
    ASSERT_EQ(drv_inventory_push(&inv, &dev), 0);
    // Overwrites the caller's record after the push; an inventory that kept only a pointer to it
    // would now show the 'z' bytes.
    std::memset(&dev, 'z', sizeof dev);
    dev.id[0] = '\0';
    EXPECT_EQ(std::memcmp(&inv.items[0], &original, sizeof original), 0);

    // The changed record pushed again is a second, separate entry.
    ASSERT_EQ(drv_inventory_push(&inv, &original), 0);
    ASSERT_EQ(drv_inventory_push(&inv, &original), 0);
    inv.items[1].desc[0] = 'X';
    EXPECT_EQ(inv.items[2].desc[0], original.desc[0]);
    drv_inventory_free(&inv);
}

// A record of the inventory itself, pushed when the block is full and must move, is copied from
// where it lives after the move (under ASan a read of the old block would be a use after free).
TEST(Inventory, PushOfItsOwnRecordSurvivesTheMove) {
    drv_inventory inv;
    drv_inventory_init(&inv);
    // Fills all 16 slots, so that the next push has to grow the block. Numbering starts at 0 here,
    // so `items[3]` is `numbered(3)`.
    for (std::size_t i = 0; i < 16; ++i) {
        const drv_device dev = numbered(i);
        ASSERT_EQ(drv_inventory_push(&inv, &dev), 0);
    }
    ASSERT_EQ(inv.capacity, 16u);
    ASSERT_EQ(drv_inventory_push(&inv, &inv.items[3]), 0);
    ASSERT_EQ(inv.count, 17u);
    const drv_device want = numbered(3);
    EXPECT_EQ(std::memcmp(&inv.items[16], &want, sizeof want), 0);
    drv_inventory_free(&inv);
}

TEST(Inventory, StoredFieldsAreTerminatedWithinTheirWidth) {
    struct {
        const char *name;
        unsigned char fill;  // 0: all fields empty
    } const cases[] = {{"all empty", 0}, {"every byte set", 0x7A}, {"every byte high", 0xC3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        drv_device dev;
        // With a non-zero fill no field of `dev` has a terminator, so its fields may be compared
        // by width but not read as strings.
        std::memset(&dev, c.fill, sizeof dev);
        drv_inventory inv;
        drv_inventory_init(&inv);
        ASSERT_EQ(drv_inventory_push(&inv, &dev), 0);
        ASSERT_EQ(inv.count, 1u);
        for (const field &f : fields) {
            SCOPED_TRACE(f.name);
            const char *stored = at(inv.items[0], f);
            const char *given = at(dev, f);
            // The last byte is left out because the stored copy has a terminator there. A filled
            // field thus reads back as a string of width - 1 characters, an empty one as length 0.
            EXPECT_EQ(std::memcmp(stored, given, f.width - 1), 0);
            EXPECT_EQ(stored[f.width - 1], '\0');
            EXPECT_EQ(std::strlen(stored), c.fill == 0 ? 0 : f.width - 1);
        }
        drv_inventory_free(&inv);
    }
}

}  // namespace
