// Fuzz target: the command's reader of inventory files (kd_read_inventory), the one parser of
// outside input in kestrune-drv: documents as list and find write them, JSON Lines as --lines
// writes them, and the collector's state files.
//
// The input is the file's bytes. Each is read twice, as diff reads a file and as the collector
// reads its state, each time by the reader of records and by the compact one. A refusal must say
// why in valid UTF-8 that fits its buffer, a quoted name with both its quotes; an inventory read
// must hold no repeated id and only texts that fit their fields, and must come back the same when
// written as list (or the collector) writes it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "kd.h"

namespace {

// The six members of every record in the table's order, for comparing two inventories.
std::string members_of(const kd_order_key *keys, size_t count) {
    std::string s;
    for (size_t i = 0; i < count; i++) {
        for (int m = 0; m < KD_MEMBERS; m++) {
            s += kd_member(keys[i].dev, m);
            s += '\n';
        }
    }
    return s;
}

void check_refusal(const char *why) {
    const size_t n = strnlen(why, KD_WHY);
    if (n == KD_WHY) kd_fuzz::fail("the reason fills its buffer without a NUL");
    if (n == 0) kd_fuzz::fail("a refusal without a reason");
    if (!kd_fuzz::utf8_valid(std::string_view(why, n)))
        kd_fuzz::fail("the reason is not UTF-8: %s", why);
    // A quoted name keeps its closing quote: the quotes that are not escaped come in pairs.
    size_t quotes = 0;
    for (size_t i = 0; i < n; i++) {
        if (why[i] == '\\') {
            i++;
        } else if (why[i] == '"') {
            quotes++;
        }
    }
    if (quotes % 2 != 0) kd_fuzz::fail("a quote left open: %s", why);
}

void check_read(const drv_inventory &inv, const kd_history *history) {
    for (size_t i = 0; i < inv.count; i++) {
        for (int m = 0; m < KD_MEMBERS; m++) {
            const char *s = kd_member(&inv.items[i], m);
            if (strnlen(s, kd_member_size(m)) == kd_member_size(m))
                kd_fuzz::fail("member %d of record %zu fills its field", m, i);
        }
    }
    kd_order_key *keys = kd_ordered(&inv);
    if (keys == nullptr && inv.count > 0) return;  // out of memory
    if (kd_repeated_id(keys, inv.count) != nullptr) kd_fuzz::fail("an id twice");
    size_t len = 0;
    char *text = kd_inventory_text(keys, inv.count, history, &len);
    const std::string want = members_of(keys, inv.count);
    std::free(keys);
    if (text == nullptr) kd_fuzz::fail("an inventory read cannot be written again");
    drv_inventory back;
    drv_inventory_init(&back);
    kd_history again{};
    char why[KD_WHY] = "";
    const int status = kd_read_inventory(text, len, &back, history ? &again : nullptr, why);
    if (status != 0) kd_fuzz::fail("its own text is refused: %s\n%s", why, text);
    // Written in the table's order, read back in the order written.
    std::string got;
    for (size_t i = 0; i < back.count; i++) {
        for (int m = 0; m < KD_MEMBERS; m++) {
            got += kd_member(&back.items[i], m);
            got += '\n';
        }
    }
    if (got != want) kd_fuzz::fail("read back otherwise:\n%s", text);
    if (history != nullptr && std::memcmp(&again, history, sizeof again) != 0)
        kd_fuzz::fail("the history read back otherwise:\n%s", text);
    drv_inventory_free(&back);
    std::free(text);
}

// The compact reader that diff and the collector use must agree with the reader of records: the
// same status and reason, the same devices in the same order.
void read_compact_as(const std::string &text, bool state, int status, const char *why_records,
                     const drv_inventory &inv) {
    kd_text_inventory t;
    kd_history history{};
    char why[KD_WHY] = "";
    const int got = kd_read_text_inventory(text.data(), text.size(), &t, state ? &history : nullptr,
                                           nullptr, why);
    if (got == -2 || status == -2) {
        if (got == 0) kd_text_inventory_free(&t);
        return;  // out of memory
    }
    if (got != status)
        kd_fuzz::fail("the compact reader says %d, the records' reader %d", got, status);
    if (got == -1 && std::strcmp(why, why_records) != 0)
        kd_fuzz::fail("the compact reader's reason differs: %s\n%s", why, why_records);
    if (got != 0) return;
    kd_order_key *keys = kd_ordered(&inv);
    std::string want = members_of(keys, inv.count), have;
    std::free(keys);
    for (size_t i = 0; i < t.count; i++) {
        for (int m = 0; m < KD_MEMBERS; m++) {
            have += kd_key_member(&t.keys[i], m);
            have += '\n';
        }
    }
    if (have != want) kd_fuzz::fail("the compact reader read otherwise");
    kd_text_inventory_free(&t);
}

void read_as(const std::string &text, bool state) {
    drv_inventory inv;
    drv_inventory_init(&inv);
    kd_history history{};
    char why[KD_WHY];
    std::memset(why, 'x', sizeof why);  // a reason must end itself
    const int status =
        kd_read_inventory(text.data(), text.size(), &inv, state ? &history : nullptr, why);
    read_compact_as(text, state, status, why, inv);
    if (status == -1) {
        check_refusal(why);
    } else if (status == 0) {
        check_read(inv, state ? &history : nullptr);
    } else if (status != -2) {
        kd_fuzz::fail("status %d", status);
    }
    drv_inventory_free(&inv);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // The reader is given a NUL after the text, as kd_read_all leaves it.
    const std::string text(reinterpret_cast<const char *>(data), size);
    read_as(text, false);
    read_as(text, true);
    return 0;
}
