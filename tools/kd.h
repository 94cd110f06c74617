/*
 * kestrune-drv's rooms and what each gives the others. The command is C: libpci's error
 * callback leaves libpci by longjmp (kd-names.c), which in C skips no destructor.
 *
 * The common layer, which every room may use and which uses no room:
 *   kd-utf8.c       UTF-8: sequences, code points, format characters, repair
 *   kd-text.c       hexadecimal digits, texts as JSON strings
 *   kd-read.c       a whole file read into memory
 *   kd-msg.c        the command's messages on standard error
 *   kd-record.c     the members of a record, one table for every room
 *   kd-out.c        standard output and its first write error
 * The rooms:
 *   kestrune-drv.c  the front end: options, the table of commands, dispatch
 *   kd-order.c      the order of the table and the metrics
 *   kd-inventory.c  this machine's records; inventories as files, read back and written
 *   kd-json.c       list and find: as returned, indented (--pretty), one device a line (--lines)
 *   kd-cell.c       the cells of the table: what is shown, its display width
 *   kd-table.c      the table
 *   kd-names.c      PCI names through libpci (and its stand-in without libpci)
 *   kd-metrics.c    Prometheus metrics: label values, the text, the collector's run
 *   kd-file.c       a file replaced in one step
 *   kd-facts.c      the inventory as facts, for Ansible's facts.d and Facter's external facts
 *   kd-diff.c       what changed between two inventories: lines for people, JSON Lines
 *   kd-history.c    the collector's history of changes, kept in its state directory
 *   kd-details.c    each device's state from sysfs by its id: PCIe link, NUMA, SR-IOV, AER...
 */
#ifndef KESTRUNE_DRV_TOOL_KD_H
#define KESTRUNE_DRV_TOOL_KD_H

#include <stddef.h>
#include <stdio.h>

#include "kestrune_drv.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ===== types and limits ===== */

struct yyjson_mut_doc;
struct yyjson_mut_val;
struct yyjson_val;

enum { KD_EXIT_LIBRARY = 1, KD_EXIT_USAGE = 2, KD_EXIT_WRITE = 3 };

/* A reason for a message, and the largest inventory file read. */
enum { KD_WHY = 320, KD_READ_MAX = 64 << 20 };

/* Room for any text of a record once repaired: each of its bytes may become U+FFFD's three. */
#define KD_REPAIRED_SIZE (3 * sizeof((drv_device *)0)->desc)

/* The members of a device object in the library's order, then the driver, which its JSON lacks. */
enum {
    KD_ID,
    KD_DESC,
    KD_VENDOR,
    KD_DRIVER_VERSION,
    KD_DRIVER_DATE,
    KD_CLASS,
    KD_MEMBERS, /* the library's six */
    KD_DRIVER = KD_MEMBERS,
    KD_FIELDS
};

enum { KD_BUS_PCI, KD_BUS_USB, KD_BUS_OTHER };

/* A record with what its place in the order is decided by. */
struct kd_order_key {
    const drv_device *dev; /* NULL for a device read back from a text (struct kd_text_inventory) */
    const char *id;        /* the record's id: dev->id, or the text's */
    int bus;
    int parsed;        /* the id has its bus's address form */
    long long address; /* PCI: the address as one number */
};

/*
 * The devices of an inventory text, kept compactly: each device's six members one after the
 * other in `block`, each ended by a NUL, and `keys` in the table's order, their ids in `block`
 * and `dev` NULL (kd_key_member reads a member).
 */
struct kd_text_inventory {
    char *block;
    size_t used;
    struct kd_order_key *keys;
    size_t count;
    int details_document; /* a document of details, as details writes it: no devices then */
    int has_details;      /* a state's member "details" */
};

/* The collector's count of changes, which its state file holds beside the devices. */
struct kd_history {
    unsigned long long started; /* when the history began, seconds since the epoch */
    unsigned long long added, removed, changed;
    unsigned long long last_change; /* the last run that saw a change; `started` until then */
};

enum { KD_ADDED, KD_REMOVED, KD_CHANGED };
extern const char *const kd_kind_names[3];

struct kd_difference {
    int kind;
    const drv_device *before, *after; /* NULL for an added device, and for a removed one */
    unsigned members;                 /* changed: bit (1 << m) for each member m that differs */
};

/* A number that is not there: written as null, never as a value. */
#define KD_NONE (-1LL - 0x7fffffffffffffffLL)
enum { KD_FIRMWARE_MAX = 4, KD_NAMES_MAX = 8, KD_DETAIL_TEXT = 64 };
enum { KD_STYLE_COMPACT, KD_STYLE_PRETTY, KD_STYLE_LINES };

struct kd_link {
    long long speed, width;                 /* now; speeds in MT/s */
    long long max_speed, max_width;         /* this device's own maximum */
    long long limit_speed, limit_width;     /* the lower of both ends' maximum */
    char port[sizeof((drv_device *)0)->id]; /* the id of the port at the upper end, or "" */
};

struct kd_firmware {
    char source[16]; /* nvme, infiniband, mei, vbios */
    char name[KD_DETAIL_TEXT];
    char version[KD_DETAIL_TEXT];
};

struct kd_name {
    char subsystem[16]; /* net, nvme, drm, infiniband, mei, block (virtio) */
    char name[KD_DETAIL_TEXT];
};

/* A device's details; texts are "" and numbers KD_NONE where there is no value. */
struct kd_details {
    int bus;
    /* PCI */
    long long numa_node;
    char iommu_group[KD_DETAIL_TEXT], physfn[KD_DETAIL_TEXT];
    char power_state[16], revision[16], subsystem_vendor[16], subsystem_device[16];
    int has_link;
    struct kd_link link;
    int has_sriov;
    long long totalvfs, numvfs;
    int has_aer;
    long long aer[3]; /* correctable, nonfatal, fatal */
    /* USB */
    long long speed_kbps;
    char usb_version[16], removable[16];
    int authorized; /* -1 unknown */
    size_t firmware_count, names_count;
    struct kd_firmware firmware[KD_FIRMWARE_MAX];
    struct kd_name names[KD_NAMES_MAX];
    /* where the device sits, for the judgement of its link */
    char parent[KD_DETAIL_TEXT]; /* the directory above it in /sys/devices */
    int bridge, suspended;
};

/* The inventory in the table's order and the details of each of its records. */
struct kd_detailed {
    drv_inventory inv;
    struct kd_order_key *list;
    struct kd_details *details;
    size_t count;
};

struct kd_detail_count {
    size_t added, removed, changed;
};

/* ===== the common layer ===== */

/* --- kd-utf8.c --- */

/* Length of the well-formed UTF-8 sequence at `p` (1 to 4), or 0 if none starts there. */
size_t kd_utf8_seq(const unsigned char *p);
/*
 * Copies `s` into the `size` bytes at `out` as valid UTF-8: each byte of an ill-formed sequence
 * becomes U+FFFD, every well-formed character (controls too) stays. Whole characters only, then
 * a NUL; returns the bytes written before the NUL.
 */
size_t kd_utf8_repair(const char *s, char *out, size_t size);
/*
 * Makes the text in the field `s` of `size` bytes valid UTF-8: each byte of an ill-formed
 * sequence becomes U+FFFD, and the text is cut to the field before a whole character.
 */
void kd_utf8_repair_field(char *s, size_t size);
/* The code point of the well-formed sequence of `n` bytes at `p`. */
unsigned kd_code_point(const unsigned char *p, size_t n);
/* Unicode's format characters (general category Cf): bidi controls, zero-width characters... */
int kd_is_format_char(unsigned c);
/* --- kd-text.c --- */

/* The value of a hexadecimal digit, or -1. */
int kd_hex_digit(char c);
/* A text as a JSON string, with control and format characters escaped: a line shows it whole. */
void kd_put_quoted(FILE *f, const char *s);
/* The same for `len` bytes at `s`, a NUL among them escaped as \u0000. */
void kd_put_quoted_n(FILE *f, const char *s, size_t len);
/* An id as it is when it is printable ASCII without blanks, quotes or backslashes; else quoted. */
void kd_put_id(FILE *f, const char *id);

/* --- kd-read.c --- */

/*
 * All of `fd`, at most KD_READ_MAX bytes, NUL-terminated (released by the caller); 0, -1 with
 * the reason in `why`, or -2 when memory ran out.
 */
int kd_read_all(int fd, char **text, size_t *len, char why[KD_WHY]);

/* --- kd-msg.c --- */

/* "kestrune-drv: " and the formatted message on standard error, then a line feed. */
void kd_warn(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* The same without the line feed, for a message that goes on (a quoted text, then its end). */
void kd_warn_begin(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* The reason and a pointer to --help on standard error; returns KD_EXIT_USAGE. */
int kd_usage_error(const char *what, const char *arg);
/*
 * The library's message for a failed request (or "FUNCTION failed"); "opendir failed" with the
 * bus directory that still cannot be opened and why, if one cannot. Returns KD_EXIT_LIBRARY.
 */
int kd_library_failed(const char *function);
int kd_out_of_memory(void);
/* --- kd-record.c --- */

extern const char *const kd_member_names[KD_FIELDS];
/* Member `m` of a record, and the size of its field. */
const char *kd_member(const drv_device *d, int m);
size_t kd_member_size(int m);
/*
 * A record as an object of `doc`: its first `members` members (KD_MEMBERS, the library's six;
 * KD_FIELDS, the driver too), texts made valid UTF-8 and copied with `repair`, else shared with
 * the record. NULL when out of memory.
 */
struct yyjson_mut_val *kd_record_object(struct yyjson_mut_doc *doc, const drv_device *d,
                                        int members, int repair);
/* A record as an object of `doc`, the six members in the library's order; NULL out of memory. */
struct yyjson_mut_val *kd_device_object(struct yyjson_mut_doc *doc, const drv_device *d);

/* --- kd-out.c --- */

/*
 * Writes to a stream; the first write that fails keeps its errno for kd_finish (stdio may change
 * errno again before the last flush).
 */
void kd_put(FILE *f, const void *p, size_t n);
void kd_puts(FILE *f, const char *s);
void kd_putc(FILE *f, char c);
/* Flushes standard output: 0, or -1 when a write to it failed at any point so far. */
int kd_flush_output(void);
/* Flushes standard output; a write that failed at any point turns `status` into KD_EXIT_WRITE. */
int kd_finish(int status);
/* ===== the rooms ===== */

/* --- kd-order.c --- */

int kd_bus_of(const char *id);
/* The bus of the id and its address, parsed. */
struct kd_order_key kd_order_key_of(const drv_device *dev);
/* The same for an id alone, `dev` NULL. */
struct kd_order_key kd_order_key_of_id(const char *id);
/* qsort's comparison of two struct kd_order_key. */
int kd_order_compare(const void *a, const void *b);
/* The records in order, as a new array of keys (NULL when out of memory or empty). */
struct kd_order_key *kd_ordered(const drv_inventory *inv);
/* Sorts `count` keys by kd_order_compare. */
void kd_sort_keys(struct kd_order_key *keys, size_t count);

/* --- kd-inventory.c --- */

/*
 * This machine's records in `inv` (initialised here, the caller's to free on every path): 0, or
 * KD_EXIT_LIBRARY after the library's message.
 */
int kd_take_inventory(drv_inventory *inv);

/*
 * Appends the devices of an inventory text to `inv`: a document as list and find write it
 * (compact or indented), or JSON Lines as --lines writes them (no line: no device). Each
 * device has the six members once, as strings that fit their fields, and no id comes twice.
 * A collector's state file is a document with a "history" member as well: its counts go to
 * `history` (which then must be there); without `history` the member may be there or not.
 * 0; -1 with the reason in `why` (the records pushed stay); -2 out of memory.
 */
int kd_read_inventory(const char *text, size_t len, drv_inventory *inv, struct kd_history *history,
                      char why[KD_WHY]);
/*
 * kd_read_inventory into `out` (the caller's to free once it returns 0; nothing to free else).
 * Without `history`, a document whose root `is_details` (when not NULL) says is a document of
 * details is told in `out` and holds no devices.
 */
int kd_read_text_inventory(const char *text, size_t len, struct kd_text_inventory *out,
                           struct kd_history *history, int (*is_details)(struct yyjson_val *),
                           char why[KD_WHY]);
void kd_text_inventory_free(struct kd_text_inventory *t);
/* Member `m` of the device of a key, a record's or a text's. */
const char *kd_key_member(const struct kd_order_key *k, int m);
/* The first id that comes twice in `count` keys in order, or NULL. */
const char *kd_repeated_id(const struct kd_order_key *keys, size_t count);
/*
 * The records as list writes them, in the order of `keys`, compact and followed by a line
 * feed; with `history`, that member before "devices". NULL when out of memory, or when a text
 * is not UTF-8 (see kd_utf8_repair_field).
 */
char *kd_inventory_text(const struct kd_order_key *keys, size_t count,
                        const struct kd_history *history, size_t *len);

/* The same with "details" after "devices": `details`, a JSON object's text, when not NULL. */
char *kd_state_text(const struct kd_order_key *keys, size_t count, const struct kd_history *history,
                    const char *details, size_t *len);

/* --- kd-json.c --- */

/* A returned JSON text (released here) on standard output, as it is or indented. */
int kd_print_json(char *text, const char *function, int pretty);
/* The device objects of a returned JSON text (released here), one a line. */
int kd_print_lines(char *text, const char *function);
/*
 * Writes each element of the "devices" array of `text` compactly, one a line, to `out`: the
 * library's own bytes for each. 0; -1 when `text` is not one object holding one array of
 * device objects (nothing written then); -2 when memory ran out.
 */
int kd_json_lines(const char *text, size_t len, FILE *out);

/* --- kd-cell.c --- */

/* Measures cells by glibc's C.UTF-8 between these two, whatever the user's locale. */
void kd_cells_begin(void);
void kd_cells_end(void);
/*
 * Writes `s` as a cell to `out` (or nowhere when NULL) and returns its width in terminal
 * columns: controls, format characters, non-printable characters and ill-formed bytes become
 * "?", an empty text "-".
 */
size_t kd_put_cell(const char *s, FILE *out);

/* --- kd-table.c --- */

/* With `details`, the columns NUMA, LINK, VFS and FIRMWARE before the description. */
int kd_print_table(int names, const char *ids_file, int details);

/* --- kd-names.c --- */

/*
 * Replaces the vendor and description of every PCI record that the PCI ID database names. When
 * the names are unavailable one line on standard error says why and the records stay.
 */
void kd_apply_pci_names(drv_inventory *inv, const char *ids_file);

/* --- kd-metrics.c --- */

/* A label value of the text exposition format, quotes included. */
void kd_label_value(FILE *f, const char *s);
/*
 * The metrics of `count` ordered records, or of a failed inventory (`ok` 0): 0, or -1 when
 * memory ran out.
 */
int kd_metrics_text(FILE *f, const struct kd_order_key *list, size_t count, int ok,
                    unsigned long long when);
/* The metrics into `file` (standard output when NULL); with `state`, the history there too. */
int kd_print_metrics(const char *file, const char *state);

/* --- kd-file.c --- */

/* Replaces `file` by `len` bytes in one step; 0, or KD_EXIT_LIBRARY after one line naming it. */
int kd_replace_file(const char *file, const char *data, size_t len);
/*
 * Replaces the entry `name` of the directory `dir` by a regular file of `len` bytes in one step,
 * whatever is there but a directory (a link is replaced, never followed); 0, or KD_EXIT_LIBRARY
 * after one line naming it `shown`.
 */
int kd_replace_entry(int dir, const char *name, const char *shown, const char *data, size_t len);
/* What a file of this mode is, for messages: "a symbolic link", "a FIFO"... */
const char *kd_file_kind(unsigned mode);

/* --- kd-facts.c --- */

/*
 * Writes the NUL-terminated JSON text `json` (valid UTF-8) to `f` with the characters that a
 * YAML 1.1 reader refuses or folds written as \u escapes: DEL, the C1 controls, U+2028, U+2029,
 * U+FFFE and U+FFFF. JSON readers read the same text; YAML readers (Facter) read it unchanged.
 */
void kd_json_for_yaml(FILE *f, const char *json);
/*
 * The facts of `count` ordered records as one line of JSON: {"devices":[...]}, or with `facter`
 * {"kestrune_drv":{"devices":[...]}}; each device the library's six members and its driver, made
 * valid UTF-8. 0, or -1 when memory ran out (nothing written then).
 */
int kd_facts_text(FILE *f, const struct kd_order_key *list, size_t count, int facter);
/* The same, each device with the member "details": its stable details (NULL: none). */
int kd_facts_details_text(FILE *f, const struct kd_order_key *list, size_t count, int facter,
                          const struct kd_details *details);
int kd_print_facts(int facter);

/* --- kd-diff.c --- */

/*
 * The differences between two inventories without repeated ids, matched by id, in the order
 * of the table. A new array (NULL when there are none) and its length; -1 when out of memory.
 */
int kd_differences(const drv_inventory *before, const drv_inventory *after,
                   struct kd_difference **list, size_t *count);
/*
 * The differences between two lists of keys in order (kd_sort_keys, no id twice), one call of
 * `each` for each in order with the id of its device (which lasts as long as the keys); the
 * devices of a difference last only the call when they were read from a text. 0, or -1 when
 * a call returned other than 0.
 */
typedef int (*kd_difference_fn)(void *ctx, const struct kd_difference *d, const char *id);
int kd_walk_differences(const struct kd_order_key *a, size_t na, const struct kd_order_key *b,
                        size_t nb, kd_difference_fn each, void *ctx);
/* One difference as a line for people: "+ ID DESC", "- ID DESC", "~ ID MEMBER: OLD -> NEW, ...". */
void kd_put_difference(FILE *f, const struct kd_difference *d);
/*
 * One difference as a line of JSON: its kind, id, changed members, the devices before and
 * after; 0, or -1 when out of memory.
 */
int kd_put_difference_json(FILE *f, const struct kd_difference *d);
/*
 * diff OLD [NEW]: "-" is standard input, a NULL `new_file` this machine's inventory now.
 * 0 the same, 1 different, 2 trouble (one line on standard error).
 */
int kd_print_diff(const char *old_file, const char *new_file, int lines);

/* --- kd-history.c --- */

/*
 * The state directory `dir` opened and locked for the whole run (one run at a time reads and
 * replaces the state, and then the metrics): its descriptor, which the caller closes once the
 * metrics are in place; -1 after one line on standard error (no history is kept).
 */
int kd_history_lock(const char *dir);
/*
 * Brings the collector's history in the locked directory `dir` (named `name`) up to the
 * inventory `inv` taken at `when`: each change since the last run a line on standard output
 * (kd_put_difference), flushed before the state file is replaced (only when something changed),
 * the counts as metric families into `metrics`. Trouble with the state is one line on standard
 * error and fails nothing; 0, or KD_EXIT_WRITE when standard output failed (the state is left as
 * it was, so that the next run tells the changes again).
 */
int kd_history_update(int dir, const char *name, const drv_inventory *inv, unsigned long long when,
                      FILE *metrics);
/*
 * The same for the inventory of `all`, in its order, with its stable details
 * (kd_stable_map_text), which the state then keeps: a change of one is a line
 * "~ ID key: OLD -> NEW" and counts as a changed device.
 */
int kd_history_update_details(int dir, const char *name, const struct kd_detailed *all,
                              const char *details, unsigned long long when, FILE *metrics);

/* --- kd-details.c --- */

/* "8.0 GT/s PCIe", "8 GT/s" as MT/s; KD_NONE for "Unknown" and anything else. */
long long kd_parse_link_speed(const char *s);
/* A USB speed in Mb/s ("1.5", "480") as kb/s, or KD_NONE. */
long long kd_parse_usb_speed(const char *s);
/* The details of the device `dev` as sysfs gives them now, its link not yet judged. */
void kd_read_device_details(const drv_device *dev, struct kd_details *d);
/* The limits and ports of the links of `count` ordered records and their details. */
void kd_judge_links(const struct kd_order_key *list, size_t count, struct kd_details *details);
/* This machine's inventory and details, one moment by the uevent counter: 0 or a status. */
int kd_take_details(struct kd_detailed *all);
void kd_details_free(struct kd_detailed *all);
/* One device's details as an object of `doc`; NULL out of memory. */
struct yyjson_mut_val *kd_details_object(struct yyjson_mut_doc *doc, const char *id,
                                         const struct kd_details *d);
/* {"devices":[...]} in a KD_STYLE_, or one object a line; 0, or -1 out of memory. */
int kd_details_text(FILE *f, const struct kd_detailed *all, int style);
int kd_print_details(int style);
/* The stable details, the keys of their objects in facts and the collector's state. */
enum { KD_STABLE_KEYS = 11 };
extern const char *const kd_stable_keys[KD_STABLE_KEYS];
/* A record's stable details as an object of `doc`: what does not change by itself. */
struct yyjson_mut_val *kd_stable_object(struct yyjson_mut_doc *doc, const struct kd_details *d);
/* {"ID":{stable details},...} of every record, compact (released by the caller); NULL OOM. */
char *kd_stable_map_text(const struct kd_detailed *all);
/* Whether a text is a document of details, as details writes it, with one device at least. */
int kd_is_details_document(const char *text, size_t len);
/* The same for the root of a parsed text. */
int kd_is_details_root(struct yyjson_val *root);
/*
 * The changes of the stable details from one text to another, each a collector's state with
 * details or a document of details, as lines (or JSON Lines) into `f`: a device whose details
 * changed "~ ID key: OLD -> NEW, ..."; for two documents of details also "+ ID" and "- ID".
 * 0 (nothing written when either carries no details); -3 when only one is a document of
 * details; -1 out of memory (nothing written). A device whose id is among the `nknown` of
 * `known` (ids of devices changed otherwise, put in byte order here) is not counted again.
 */
int kd_detail_changes(FILE *f, const char *old_text, size_t old_len, const char *new_text,
                      size_t new_len, int lines, const char **known, size_t nknown,
                      struct kd_detail_count *count);
/* The details' metric families, after the device series: one series per existing value. */
void kd_details_metrics(FILE *f, const struct kd_detailed *all);

#ifdef __cplusplus
}
#endif

#endif
