/* kestrune-drv - prints this machine's PCI and USB device inventory through libkestrune_drv. */
#include <getopt.h>
#include <stdio.h>
#include <string.h>

#include "kd.h"

#ifndef PROJECT_VERSION
#error "PROJECT_VERSION must be defined by the build"
#endif

/* Turns a command line into one inventory command and runs it. The options are gathered into a
   struct request, the first operand picks a row of the commands table, the request is checked
   against that row, and the row's run function hands the work to the library and the kd_ printing
   helpers. The order matters: a run function relies on check_request having passed, so it tests
   neither missing operands nor options that do not belong to it. Adding a command takes a row in
   the table and a run function; a new option also needs a bit, a getopt entry and a check. The
   help text is kept by hand and must follow both. */
static const char synopsis[] =
    "usage: kestrune-drv [--names [--pci-ids FILE]] [--details] [table]\n"
    "       kestrune-drv [--pretty | --lines] list\n"
    "       kestrune-drv [--pretty | --lines] find QUERY\n"
    "       kestrune-drv [--pretty | --lines] details\n"
    "       kestrune-drv [--lines] diff OLD [NEW]\n"
    "       kestrune-drv csv\n"
    "       kestrune-drv metrics [--output FILE]\n"
    "       kestrune-drv metrics --output FILE --state DIR\n"
    "       kestrune-drv facts [--facter]\n"
    "       kestrune-drv --help | --version\n";

/* Printed straight after the synopsis, so it opens with an empty line to part the two and closes
   with one ahead of the options. */
static const char details[] =
    "\n"
    "Commands:\n"
    "  list         every device, as JSON on one line\n"
    "  find QUERY   the devices one of whose fields (the bound driver's name included)\n"
    "               holds QUERY, ASCII letter case ignored, as JSON\n"
    "  details      each device's state from sysfs as JSON, {\"devices\":[...]}, in the\n"
    "               table's order, joined to list by id: a PCI function's NUMA node,\n"
    "               IOMMU group, power state, PCIe link against its limit, SR-IOV and\n"
    "               AER counts; a USB device's speed and version; firmware and names\n"
    "  diff OLD [NEW]\n"
    "               what changed from the inventory OLD to NEW (files that list, find\n"
    "               or --lines wrote, \"-\" for standard input) or, without NEW, to\n"
    "               this machine's inventory now; devices matched by id, one line a\n"
    "               device in the table's order:  + ID \"DESC\"  added,  - ID \"DESC\"\n"
    "               removed,  ~ ID MEMBER: \"OLD\" -> \"NEW\", ...  changed\n"
    "  csv          every device, as CSV with a header line\n"
    "  table        every device in aligned columns for reading (the default):\n"
    "               ID CLASS VENDOR DRIVER VERSION DESCRIPTION\n"
    "  metrics      every device as Prometheus metrics (text format, for node_exporter's\n"
    "               textfile collector): kestrune_drv_device_info, kestrune_drv_devices,\n"
    "               kestrune_drv_inventory_success, kestrune_drv_inventory_timestamp_seconds\n"
    "               and one series per value of details: kestrune_drv_pci_*_link_*,\n"
    "               kestrune_drv_pci_numa_node, kestrune_drv_pci_sriov_*,\n"
    "               kestrune_drv_pci_aer_errors_total{severity},\n"
    "               kestrune_drv_device_{firmware,name}_info, kestrune_drv_usb_speed_*\n"
    "               With --state, also kestrune_drv_changes_total{kind},\n"
    "               kestrune_drv_history_start_timestamp_seconds and\n"
    "               kestrune_drv_last_change_timestamp_seconds, and each change since\n"
    "               the last run a line on standard output, as diff prints it\n"
    "  facts        every device with its bound driver as JSON facts, {\"devices\":[...]}:\n"
    "               for Ansible's facts.d, where kestrune_drv.fact is ansible_local.kestrune_drv\n"
    "\n";

/* KD_PCI_IDS is joined in by literal concatenation, so it has to be a macro that expands to a
   string literal; a variable would not compile here. */
static const char options_help[] =
    "Options:\n"
    "  -n, --names         show PCI vendor and device names in the table, as lspci:\n"
    "                      from the PCI ID database (" KD_PCI_IDS
    "), then udev's hwdb\n"
    "  -i, --pci-ids FILE  read the names from FILE alone instead\n"
    "  -p, --pretty        indent the JSON of list, find and details (two spaces a\n"
    "                      level)\n"
    "  -l, --lines         list and find: one device object a line (JSON Lines), the\n"
    "                      library's bytes of each, nothing for no device\n"
    "                      details: one device's details a line\n"
    "                      diff: one difference a line, {\"kind\",\"id\",\"old\",\"new\"...}\n"
    "  -o, --output FILE   metrics: replace the regular file FILE in one step (an\n"
    "                      unnamed file of its directory linked in as FILE; a link is\n"
    "                      followed) instead of writing standard output (\"-\")\n"
    "  -s, --state DIR     metrics, with --output: keep the last inventory and the count\n"
    "                      of changes in DIR/inventory.json, replaced in one step\n"
    "  -d, --details       table: also NUMA, LINK (\"8GT/s x8 < 16GT/s x16\" below its\n"
    "                      limit), VFS (on/offered) and FIRMWARE, from details\n"
    "  -F, --facter        facts: {\"kestrune_drv\":{\"devices\":[...]}}, for Facter's facts.d,\n"
    "                      where the top-level key is the fact kestrune_drv\n"
    "  -h, --help          print this help and exit\n"
    "  -V, --version       print the version and exit\n"
    "\n"
    "table and metrics list PCI devices by domain, bus, device and function, then USB\n"
    "devices by bus and port path; list, find and csv keep the library's (sysfs) order.\n"
    "facts orders them as table does, and writes bytes that are not UTF-8 as U+FFFD.\n"
    "In the table DRIVER is the bound kernel driver and VERSION its module version, \"-\" when\n"
    "there is none; control and format characters (bidi, zero-width) and bytes that are\n"
    "not UTF-8 are shown as \"?\", and columns are padded to the text's display width.\n"
    "The table is never cut to the terminal's width. Names that cannot be read are\n"
    "reported in one line on standard error, and the table shows the ids.\n"
    "A QUERY that starts with \"-\" follows \"--\": kestrune-drv find -- -QUERY\n"
    "\n"
    "Exit status:\n"
    "  0  success\n"
    "  1  the library could not take the inventory (its reason goes to standard error;\n"
    "     metrics still writes kestrune_drv_inventory_success 0), or --output FILE\n"
    "     could not be written or is no regular file\n"
    "  2  usage error\n"
    "  3  standard output could not be written\n"
    "  diff, as diff(1): 0 no differences, 1 differences, 2 trouble (a file that cannot\n"
    "     be read or is not an inventory, the library's failure, a usage error), 3 as above\n";

/* The options that only some commands take, in the order their misuse is reported. */
enum {
    /* Each value is a single bit, so what was given and what a command takes can be compared with
       a mask. The metrics row, for example, takes OPT_OUTPUT | OPT_STATE, 8 + 32 = 40. --pci-ids
       has no bit: a non-NULL ids_file marks it. */
    OPT_PRETTY = 1,
    OPT_LINES = 2,
    OPT_NAMES = 4,
    OPT_OUTPUT = 8,
    OPT_FACTER = 16,
    OPT_STATE = 32,
    OPT_DETAILS = 64
};

/* The strings point into argv and are not copied, so nothing here is freed. NULL means not given,
   which differs from an empty string; check_request rejects an empty output or state. The operands
   stay NULL until main has checked their number. */
struct request {
    unsigned options; /* OPT_ given */
    const char *ids_file, *output, *state;
    const char *operands[2]; /* find's QUERY; diff's OLD and NEW */
};

/* args + optional must not exceed 2, the number of slots in request.operands. needs may be NULL
   only where args is 0, since it is read only when an argument is missing. */
struct command {
    const char *name;
    int args, optional; /* after the name: needed, then optional */
    const char *needs;  /* what a missing argument is called */
    unsigned options;
    int (*run)(const struct request *);
};

/* The library's result goes directly into the printer and no pointer to it is kept here, so
   handling a failure or releasing the result cannot be done in this function. Testing --lines
   first hides nothing, because check_request has refused it together with --pretty. */
static int run_list(const struct request *r) {
    if (r->options & OPT_LINES) return kd_print_lines(drv_list(), "drv_list");
    return kd_print_json(drv_list(), "drv_list", (r->options & OPT_PRETTY) != 0);
}

/* operands[0] is not NULL here, as the table demands one argument for find. It can still be an
   empty string, because only the number of arguments is checked. */
static int run_find(const struct request *r) {
    if (r->options & OPT_LINES) return kd_print_lines(drv_find(r->operands[0]), "drv_find");
    return kd_print_json(drv_find(r->operands[0]), "drv_find", (r->options & OPT_PRETTY) != 0);
}

/* Folds the two option bits into one style value. With neither bit set the style is compact; both
   at once do not get this far. */
static int run_details(const struct request *r) {
    return kd_print_details((r->options & OPT_LINES)    ? KD_STYLE_LINES
                            : (r->options & OPT_PRETTY) ? KD_STYLE_PRETTY
                                                        : KD_STYLE_COMPACT);
}

static int run_csv(const struct request *r) {
    (void)r;
    char *csv = drv_export_csv();
    /* A NULL result ends the command with the status of kd_library_failed, before anything is
       printed or freed. */
    if (csv == NULL) return kd_library_failed("drv_export_csv");
    kd_puts(stdout, csv);
    /* The string came from the library and goes back through the library's own release function,
       not free(), once it has been printed. */
    drv_free_string(csv);
    return 0;
}

/* ids_file is NULL unless --pci-ids was given, and check_request allows that only with --names, so
   a file never arrives here with the names switched off. */
static int run_table(const struct request *r) {
    return kd_print_table((r->options & OPT_NAMES) != 0, r->ids_file,
                          (r->options & OPT_DETAILS) != 0);
}

/* --output - is standard output. */
static int run_metrics(const struct request *r) {
    /* No --output and "--output -" both end up as NULL for kd_print_metrics. The NULL test has to
       come first, as strcmp must not be given a null pointer. */
    int to_stdout = r->output != NULL && strcmp(r->output, "-") == 0;
    return kd_print_metrics(to_stdout ? NULL : r->output, r->state);
}

static int run_facts(const struct request *r) {
    return kd_print_facts((r->options & OPT_FACTER) != 0);
}

/* old is always set, since diff needs one argument; new_ is NULL when the comparison is with this
   machine's present inventory. Standard input can be read through only once, so "diff - -" is
   refused, while "diff - FILE" and "diff FILE -" go ahead. */
static int run_diff(const struct request *r) {
    const char *old = r->operands[0], *new_ = r->operands[1];
    if (new_ != NULL && strcmp(old, "-") == 0 && strcmp(new_, "-") == 0)
        return kd_usage_error("only one of OLD and NEW can be standard input", NULL);
    return kd_print_diff(old, new_, (r->options & OPT_LINES) != 0);
}

/* The columns are name, needed arguments, optional arguments, name of the missing argument,
   accepted options and function. Row order shows in messages, because not_for lists the commands
   in this order. The "table" row must stay, as main falls back on that name. */
static const struct command commands[] = {
    {"list", 0, 0, NULL, OPT_PRETTY | OPT_LINES, run_list},
    {"find", 1, 0, "a QUERY", OPT_PRETTY | OPT_LINES, run_find},
    {"details", 0, 0, NULL, OPT_PRETTY | OPT_LINES, run_details},
    {"diff", 1, 1, "OLD", OPT_LINES, run_diff},
    {"csv", 0, 0, NULL, 0, run_csv},
    {"table", 0, 0, NULL, OPT_NAMES | OPT_DETAILS, run_table},
    {"metrics", 0, 0, NULL, OPT_OUTPUT | OPT_STATE, run_metrics},
    {"facts", 0, 0, NULL, OPT_FACTER, run_facts},
};
/* Computed from the table, so a new row is picked up by both loops that walk it without a count to
   update. */
enum { COMMANDS = sizeof commands / sizeof commands[0] };

/* The whole name must match, letter case included: "List" or "li" gives NULL, which main reports
   as an unknown command. */
static const struct command *command_named(const char *name) {
    for (size_t i = 0; i < COMMANDS; i++)
        if (strcmp(commands[i].name, name) == 0) return &commands[i];
    return NULL;
}

/* "--pretty applies to list, find and details only, not to", from the commands that take it. */
static int not_for(const char *option, unsigned flag, const struct command *cmd) {
    char what[160];
    /* at holds the length snprintf wanted, which can exceed what fits. Every later write therefore
       first checks that at is still inside the buffer; otherwise the remaining size would wrap
       round to a huge size_t. */
    int at = snprintf(what, sizeof what, "%s applies to", option);
    size_t takers = 0, seen = 0;
    /* The takers are counted beforehand so that the second loop can tell which one is last and put
       "and" before it. */
    for (size_t i = 0; i < COMMANDS; i++) takers += (commands[i].options & flag) != 0;
    for (size_t i = 0; i < COMMANDS && at > 0 && (size_t)at < sizeof what; i++) {
        if ((commands[i].options & flag) == 0) continue;
        seen++;
        /* The first-taker test must come before the last-taker test: with a single taker both
           hold, and --names has to give "applies to table", not "applies to and table". For
           --lines the four takers become "list, find, details and diff". */
        const char *sep = seen == 1 ? " " : seen == takers ? " and " : ", ";
        at += snprintf(what + at, sizeof what - (size_t)at, "%s%s", sep, commands[i].name);
    }
    if (at > 0 && (size_t)at < sizeof what)
        (void)snprintf(what + at, sizeof what - (size_t)at, " only, not to");
    return kd_usage_error(what, cmd->name);
}

/* The command's arguments and options checked against what it takes; 0 or a usage status. */
static int check_request(const struct command *cmd, char **args, int nargs,
                         const struct request *r) {
    /* nargs counts the command name too, hence the 1. Being tested before the options, "find
       --names" without a query reports the missing QUERY and not the misplaced option. */
    if (nargs < 1 + cmd->args) {
        char what[80];
        (void)snprintf(what, sizeof what, "%s needs %s", cmd->name, cmd->needs);
        return kd_usage_error(what, NULL);
    }
    /* For diff this is 1 + 1 + 1 = 3, so in "diff A B C" nargs is 4 and args[3], the C, is the one
       reported. args[most] is read only when it exists. */
    int most = 1 + cmd->args + cmd->optional;
    if (nargs > most) return kd_usage_error("unexpected argument", args[most]);
    static const struct {
        unsigned flag;
        const char *name;
    } options[] = {{OPT_PRETTY, "--pretty"}, {OPT_LINES, "--lines"}};
    for (size_t i = 0; i < sizeof options / sizeof options[0]; i++)
        if ((r->options & options[i].flag) && !(cmd->options & options[i].flag))
            return not_for(options[i].name, options[i].flag, cmd);
    /* list, find and details each take both options, so the table check above lets the pair
       through and only this test stops it. */
    if ((r->options & OPT_LINES) && (r->options & OPT_PRETTY))
        return kd_usage_error("--lines and --pretty exclude each other", NULL);
    if ((r->options & OPT_NAMES) && !(cmd->options & OPT_NAMES))
        return not_for("--names", OPT_NAMES, cmd);
    /* A command other than table has already been refused --names, so this also keeps --pci-ids
       away from it: "list --pci-ids FILE" ends here. */
    if (r->ids_file != NULL && !(r->options & OPT_NAMES))
        return kd_usage_error("--pci-ids applies with --names only", NULL);
    if ((r->options & OPT_OUTPUT) && !(cmd->options & OPT_OUTPUT))
        return not_for("--output", OPT_OUTPUT, cmd);
    if (r->output != NULL && r->output[0] == '\0')
        return kd_usage_error("--output needs a file name", NULL);
    if ((r->options & OPT_FACTER) && !(cmd->options & OPT_FACTER))
        return not_for("--facter", OPT_FACTER, cmd);
    if ((r->options & OPT_DETAILS) && !(cmd->options & OPT_DETAILS))
        return not_for("--details", OPT_DETAILS, cmd);
    if ((r->options & OPT_STATE) && !(cmd->options & OPT_STATE))
        return not_for("--state", OPT_STATE, cmd);
    if (r->state != NULL && r->state[0] == '\0')
        return kd_usage_error("--state needs a directory name", NULL);
    /* With --state the changes are printed on standard output, so the metrics must go to a real
       file. Both a missing --output and "--output -" would mix the two. */
    if (r->state != NULL && (r->output == NULL || strcmp(r->output, "-") == 0))
        return kd_usage_error("--state needs --output FILE: the changes go to standard output",
                              NULL);
    return 0;
}

/* The long options, each with its short form (the letter). */
static const struct option longopts[] = {
    {"names", no_argument, NULL, 'n'},
    {"pci-ids", required_argument, NULL, 'i'},
    {"pretty", no_argument, NULL, 'p'},
    {"lines", no_argument, NULL, 'l'},
    {"output", required_argument, NULL, 'o'},
    {"state", required_argument, NULL, 's'},
    {"help", no_argument, NULL, 'h'},
    {"version", no_argument, NULL, 'V'},
    {"facter", no_argument, NULL, 'F'},
    {"details", no_argument, NULL, 'd'},
    {NULL, 0, NULL, 0},
};

/* Options into `r`; 0, 1 for --help or --version (done), or a usage status. */
static int parse_options(int argc, char **argv, struct request *r) {
    /* --help and --version are only noted during the loop and acted on after it, so a bad option
       anywhere on the line is reported instead of the help. */
    int help = 0, version = 0, opt;
    opterr = 0; /* messages of our own, with the program's name rather than its path */
    /* The command has one thread. */
    while ((opt = getopt_long(argc, argv, ":npli:o:s:hVFd", longopts, NULL)) != -1) {
        switch (opt) {
            case 'n':
                r->options |= OPT_NAMES;
                break;
            case 'i':
                /* optarg points into argv, which outlives the request. If an option with a value
                   is repeated, the last one wins. */
                r->ids_file = optarg;
                break;
            case 'p':
                r->options |= OPT_PRETTY;
                break;
            case 'o':
                r->options |= OPT_OUTPUT;
                r->output = optarg;
                break;
            case 'l':
                r->options |= OPT_LINES;
                break;
            case 'F':
                r->options |= OPT_FACTER;
                break;
            case 'd':
                r->options |= OPT_DETAILS;
                break;
            case 's':
                r->options |= OPT_STATE;
                r->state = optarg;
                break;
            case 'h':
                help = 1;
                break;
            case 'V':
                version = 1;
                break;
            /* The colon that starts the option string makes getopt_long return ':' for a missing
               argument, which keeps this case apart from the unknown options below. */
            case ':':
                return kd_usage_error("option needs an argument", argv[optind - 1]);
            default: {
                /* optopt is 0 for an unknown long option, a known letter for "--pretty=x" */
                if (optopt != 0 && strchr("nplhVFd", optopt) != NULL)
                    return kd_usage_error("option takes no argument", argv[optind - 1]);
                /* A short option is shown by its letter, because it may sit inside a cluster: for
                   "-nx" the message names "-x". An unknown long option leaves no letter, so the
                   word itself is shown. */
                char shortopt[3] = {'-', (char)optopt, '\0'};
                return kd_usage_error("unknown option", optopt ? shortopt : argv[optind - 1]);
            }
        }
    }
    /* Help comes before version, so giving both prints the help alone. The 1 returned means done
       and is not an exit status. */
    if (help) {
        kd_puts(stdout, synopsis);
        kd_puts(stdout, details);
        kd_puts(stdout, options_help);
        return 1;
    }
    if (version) {
        /* PROJECT_VERSION is pasted between two literals, so the build must define it with its
           quotes. */
        kd_puts(stdout, "kestrune-drv " PROJECT_VERSION "\n");
        return 1;
    }
    return 0;
}

int main(int argc, char **argv) {
    struct request r = {0, NULL, NULL, NULL, {NULL, NULL}};
    int status = parse_options(argc, argv, &r);
    /* 1 is turned into success here, so a usage status must be neither 0 nor 1 for main to tell
       the three outcomes apart. */
    if (status == 1) return kd_finish(0);
    if (status != 0) return status;
    /* getopt_long moves the operands behind the options as it scans, so this starts at the command
       name, and "list --pretty" works like "--pretty list". */
    char **args = argv + optind;
    int nargs = argc - optind;
    const char *name = nargs == 0 ? "table" : args[0];
    /* Without operands args[0] is the NULL that ends argv. Nothing reads it: name is already set,
       and check_request and the loop below look only at later entries. */
    if (nargs == 0) nargs = 1; /* the table, as if asked for */
    const struct command *cmd = command_named(name);
    if (cmd == NULL) return kd_usage_error("unknown command", name);
    status = check_request(cmd, args, nargs, &r);
    if (status != 0) return status;
    /* Skips the command name: for "diff A B", args[1] goes to operands[0] and args[2] to
       operands[1]. The bound of 2 keeps the writes inside the array. */
    for (int i = 1; i < nargs && i <= 2; i++) r.operands[i - 1] = args[i];
    /* The command's status passes through kd_finish after all its output has been issued, as it
       does for help and version. */
    return kd_finish(cmd->run(&r));
}
