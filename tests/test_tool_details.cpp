// The command's details room: the link texts of both kernels, where a link is judged on a tree
// with a switch, SR-IOV, firmware and a USB 3 device at high speed, and every detail file made
// hostile in turn.
#include <gtest/gtest.h>
#include <yyjson.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "captured.h"
#include "kd.h"

namespace {

namespace fs = std::filesystem;

// Both parsers turn a decimal text into a whole number a thousand times finer, so a fraction
// survives without floating point: "2.5 GT/s" gives 2500 and a USB speed of "1.5" gives 1500. The
// whole text has to match. A stray suffix, a missing space before the unit, a sign, a zero or an
// overflow yields KD_NONE, not a partial value.
TEST(DetailsParse, LinkSpeedsOfBothKernelsAndUsbSpeeds) {
    const struct {
        const char *text;
        long long mts;
    } links[] = {
        {"2.5 GT/s PCIe", 2500},
        {"8.0 GT/s PCIe", 8000},
        {"16.0 GT/s PCIe", 16000},
        {"64.0 GT/s PCIe", 64000},
        {"2.5 GT/s", 2500},
        {"8 GT/s", 8000},
        {"5.0 GT/s", 5000},
        {"Unknown", KD_NONE},
        {"Unknown speed", KD_NONE},
        {"", KD_NONE},
        {"8.0 GT/s PCIe x", KD_NONE},
        {"8.0GT/s", KD_NONE},
        {"-8 GT/s", KD_NONE},
        {"0 GT/s", KD_NONE},
        {"99999999999999999999 GT/s", KD_NONE},
        {"8. GT/s", KD_NONE},
    };
    for (const auto &c : links) EXPECT_EQ(kd_parse_link_speed(c.text), c.mts) << c.text;
    const struct {
        const char *text;
        long long kbps;
    } usb[] = {
        {"1.5", 1500},       {"12", 12000},
        {"480", 480000},     {"5000", 5000000},
        {"20000", 20000000}, {"0", KD_NONE},
        {"fast", KD_NONE},   {"-480", KD_NONE},
        {"480 ", KD_NONE},   {"99999999999999999999", KD_NONE},
    };
    for (const auto &c : usb) EXPECT_EQ(kd_parse_usb_speed(c.text), c.kbps) << c.text;
}

// The tree of details_tree (tests/support/trees.sh), served at /sys while the object lives.
class DetailsTree : public ::testing::Test {
  protected:
    // A fatal failure here skips the test body, so the tests may rely on a complete tree and on
    // the variable being set.
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, which is why this is a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/kd-details-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // With bash -c, the first word after the script becomes $0 and the next $1: here the path
        // of the shell library and the root to fill. KD_TREES_SH has to be a string literal, since
        // it is joined to its neighbours at compile time.
        const std::string cmd =
            "bash -c 'source \"$0\" && details_tree \"$1\"' " KD_TREES_SH " " + root_;
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        ASSERT_EQ(setenv("UMOCKDEV_DIR", root_.c_str(), 1), 0);
    }
    void TearDown() override {
        unsetenv("UMOCKDEV_DIR");
        // The error_code overload does not throw, so a failed cleanup cannot fail a test that has
        // passed.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // Gives the path in the temporary directory, for changing files. `rel` names every bridge on
    // the way down, as in "0000:00:03.0/0000:41:00.0".
    std::string dev(const std::string &rel) const {
        return root_ + "/sys/devices/pci0000:00/" + rel;
    }
    // The details as JSON, one object per id.
    std::map<std::string, std::string> details() {
        kd_detailed all{};
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile
        // in a function that returns a map.
        EXPECT_EQ(kd_take_details(&all), 0);
        std::map<std::string, std::string> by_id;
        yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
        // list and details run in parallel: entry i of one belongs to entry i of the other.
        for (size_t i = 0; i < all.count; i++) {
            // The object belongs to doc, so one document serves the whole loop and is freed once
            // after it. The written text is a separate allocation, freed in each round after the
            // map has copied it.
            yyjson_mut_val *o = kd_details_object(doc, all.list[i].dev->id, &all.details[i]);
            char *text = yyjson_mut_val_write(o, 0, nullptr);
            // Two records with one id would leave a single entry, so the size of the map counts
            // distinct ids.
            by_id[all.list[i].dev->id] = text;
            std::free(text);
        }
        yyjson_mut_doc_free(doc);
        kd_details_free(&all);
        return by_id;
    }
    std::string root_;
};

// Path of the physical function below its root port, in the form that dev() takes; its record has
// the id pci:0000:41:00.0.
const char nic[] = "0000:00:03.0/0000:41:00.0";

// Member `path` (a JSON pointer) of a text.
std::string member(const std::string &json, const char *path) {
    yyjson_doc *doc = yyjson_read(json.c_str(), json.size(), 0);
    yyjson_val *v = yyjson_ptr_get(yyjson_doc_get_root(doc), path);
    char *text = v ? yyjson_val_write(v, 0, nullptr) : nullptr;
    std::string s = text ? text : "<none>";
    std::free(text);
    yyjson_doc_free(doc);
    return s;
}

TEST_F(DetailsTree, JudgesEachLinkOnceAtItsLowerEnd) {
    auto got = details();
    ASSERT_EQ(got.size(), 12u);
    const struct {
        const char *id, *limit_speed, *limit_width, *port;
    } cases[] = {
        {"pci:0000:00:01.0", "null", "null", "null"},  // root ports: their own record
        {"pci:0000:00:02.0", "null", "null", "null"},
        {"pci:0000:01:00.0", "16", "16",
         "\"pci:0000:00:01.0\""},                      // upstream port, below a root port
        {"pci:0000:02:00.0", "null", "null", "null"},  // downstream ports: the switch's inner bus
        {"pci:0000:02:01.0", "null", "null", "null"},  // an empty slot
        {"pci:0000:03:00.0", "16", "4", "\"pci:0000:02:00.0\""},   // below a downstream port
        {"pci:0000:04:00.0", "8", "16", "\"pci:0000:00:02.0\""},   // Gen4 in a Gen3 slot
        {"pci:0000:41:00.0", "16", "16", "\"pci:0000:00:03.0\""},  // narrowed to x8 of its x16
        {"pci:0000:41:00.1", "null", "null", "null"},              // a VF has no link of its own
    };
    for (const auto &c : cases) {
        const std::string &d = got[c.id];
        EXPECT_EQ(member(d, "/pci/link/limit_speed_gts"), c.limit_speed) << c.id;
        EXPECT_EQ(member(d, "/pci/link/limit_width"), c.limit_width) << c.id;
        EXPECT_EQ(member(d, "/pci/link/port"), c.port) << c.id;
    }
    // Compared as one text, so the order of the members and the form of the numbers are fixed here
    // too.
    EXPECT_EQ(
        got["pci:0000:41:00.0"],
        R"({"id":"pci:0000:41:00.0","pci":{"numa_node":1,"iommu_group":"23","physfn":null,)"
        R"("power_state":"D0","revision":null,"subsystem_vendor":null,"subsystem_device":null,)"
        R"("link":{"speed_gts":16,"width":8,"max_speed_gts":16,"max_width":16,)"
        R"("limit_speed_gts":16,"limit_width":16,"port":"pci:0000:00:03.0"},)"
        R"("sriov":{"totalvfs":8,"numvfs":2},"aer":{"correctable":4,"nonfatal":0,"fatal":0}},)"
        R"("firmware":[{"source":"infiniband","name":"mlx5_0","version":"22.36.1010"}],)"
        R"("names":[{"subsystem":"net","name":"enp65s0f0np0"},)"
        R"({"subsystem":"infiniband","name":"mlx5_0"}]})");
    EXPECT_EQ(member(got["pci:0000:41:00.2"], "/pci/physfn"), "\"pci:0000:41:00.0\"");
    EXPECT_EQ(member(got["pci:0000:03:00.0"], "/firmware"),
              R"([{"source":"nvme","name":"nvme0","version":"GDC5902Q"}])");
    EXPECT_EQ(member(got["pci:0000:04:00.0"], "/firmware/0/source"), "\"vbios\"");
    // The version says 3.20 while the speed is 480: the two are reported as they stand, neither
    // derived from the other.
    EXPECT_EQ(got["usb:2-1"],
              R"({"id":"usb:2-1","usb":{"speed_mbps":480,"version":"3.20","removable":"removable",)"
              R"("authorized":true},"firmware":[],"names":[]})");
}

TEST_F(DetailsTree, SuspendedDeviceIsNotWoken) {
    fs::create_directories(dev(nic) + "/power");
    std::FILE *f = std::fopen((dev(nic) + "/power/runtime_status").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("suspended\n", f);
    std::fclose(f);
    auto got = details();
    // The link is null as a whole here, unlike that of a port, which keeps its object with null
    // members.
    EXPECT_EQ(member(got["pci:0000:41:00.0"], "/pci/link"), "null");
    EXPECT_EQ(member(got["pci:0000:41:00.0"], "/pci/numa_node"), "1");  // files of its own stay
}

TEST_F(DetailsTree, DeviceLinkLeadingOutOfSysDevicesGivesNoDetails) {
    const std::string link = root_ + "/sys/bus/pci/devices/0000:04:00.0";
    // The copy holds the same detail files as the real device, so the nulls below come from where
    // the link leads and not from files that are absent.
    fs::create_directories(root_ + "/sys/elsewhere");
    fs::copy(dev("0000:00:02.0/0000:04:00.0"), root_ + "/sys/elsewhere/0000:04:00.0",
             fs::copy_options::recursive);
    // The second target does end at the real directory, but by way of a ".." in the middle. It
    // gives no details either, so ending in the right place is not enough.
    for (const char *target : {"../../../elsewhere/0000:04:00.0",
                               "../../../devices/pci0000:00/0000:00:02.0/../0000:00:02.0/"
                               "0000:04:00.0"}) {
        // Removes the link itself, not what it points to; create_symlink fails if the name still
        // exists.
        fs::remove(link);
        fs::create_symlink(target, link);
        auto got = details();
        ASSERT_EQ(got.count("pci:0000:04:00.0"), 1u) << target;  // the library's record stays
        EXPECT_EQ(member(got["pci:0000:04:00.0"], "/pci/link"), "null") << target;
        EXPECT_EQ(member(got["pci:0000:04:00.0"], "/firmware"), "[]") << target;
    }
}

// What replaces a detail file, made at `path` (the good file removed first).
enum class hostile {
    // Opening a FIFO for reading in the ordinary way waits until a writer comes, so a careless
    // read would hang the test.
    fifo,
    // Holds "7\n", a good number, so null here shows that the kind of file decides and not its
    // content.
    fifo_with_writer,
    directory,
    // A read from it never reaches an end.
    link_to_dev_zero,
    link_loop,
    big,
    not_a_number,
    negative,
    overflow,
    gone,
    // Holds a plausible "8" in mode 0600, which its owner can still open; the mode alone has to
    // turn the value into null.
    not_world_readable
};

// Sets *writer only for fifo_with_writer; the caller starts it at -1 and closes it. A fatal
// assertion in here leaves this function only, and the caller goes on.
void make(hostile h, const std::string &path, int *writer) {
    fs::remove(path);
    switch (h) {
        case hostile::fifo:
        case hostile::fifo_with_writer:
            ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
            if (h == hostile::fifo_with_writer) {
                // A non-blocking open for writing fails with ENXIO while nobody reads, so a reader
                // has to come first. It can go after the write: the open writer keeps the pipe and
                // its bytes alive, and whoever reads past them meets no end of file.
                int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
                *writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);
                ASSERT_GE(*writer, 0);
                ASSERT_EQ(write(*writer, "7\n", 2), 2);
                close(reader);
            }
            break;
        case hostile::directory:
            fs::create_directory(path);
            break;
        case hostile::link_to_dev_zero:
            fs::create_symlink("/dev/zero", path);
            break;
        case hostile::link_loop:
            // The link's target is its own name, so following it fails with ELOOP.
            fs::create_symlink(fs::path(path).filename().string(), path);
            break;
        case hostile::big: {
            std::FILE *f = std::fopen(path.c_str(), "w");
            ASSERT_NE(f, nullptr);
            // 100 blocks of 1 MiB, all digits: a reader that cut the file short would find what
            // looks like a number.
            std::string block(1 << 20, '1');
            for (int i = 0; i < 100; i++) std::fwrite(block.data(), 1, block.size(), f);
            std::fclose(f);
            break;
        }
        case hostile::not_a_number:
        case hostile::negative:
        case hostile::overflow:
        case hostile::not_world_readable: {
            // The overflow text is ten times 2^64, too large for any 64-bit integer.
            const char *text = h == hostile::not_a_number ? "sixteen\n"
                               : h == hostile::negative   ? "-16\n"
                               : h == hostile::overflow   ? "184467440737095516160\n"
                                                          : "8\n";
            std::FILE *f = std::fopen(path.c_str(), "w");
            ASSERT_NE(f, nullptr);
            std::fputs(text, f);
            std::fclose(f);
            if (h == hostile::not_world_readable) chmod(path.c_str(), 0600);
            break;
        }
        case hostile::gone:
            // Nothing to make: the removal at the top was the whole change.
            break;
    }
}

// Each file of the physical function made hostile in turn: that value alone becomes null (or
// its list empty), nothing blocks, and the rest of the device stays as it was.
TEST_F(DetailsTree, HostileFilesGiveNullAndTheRestStays) {
    // Taken once from the untouched tree and compared in every round, so each file has to be put
    // back before the next one's turn.
    const std::string before = details()["pci:0000:41:00.0"];
    const struct {
        // `follows` names a second member computed from the same file. Without the device's own
        // max_link_speed there is no lower of two ends, so limit_speed_gts becomes null as well.
        const char *file, *pointer, *when_hostile, *follows = nullptr;
    } files[] = {
        {"numa_node", "/pci/numa_node", "null"},
        {"current_link_width", "/pci/link/width", "null"},
        {"max_link_speed", "/pci/link/max_speed_gts", "null", "/pci/link/limit_speed_gts"},
        {"sriov_numvfs", "/pci/sriov/numvfs", "null"},
        {"aer_dev_correctable", "/pci/aer/correctable", "null"},
        {"power_state", "/pci/power_state", "null"},
        {"infiniband/mlx5_0/fw_ver", "/firmware", "[]"},
    };
    const hostile kinds[] = {hostile::fifo,
                             hostile::fifo_with_writer,
                             hostile::directory,
                             hostile::link_to_dev_zero,
                             hostile::link_loop,
                             hostile::big,
                             hostile::not_a_number,
                             hostile::negative,
                             hostile::overflow,
                             hostile::gone,
                             hostile::not_world_readable};
    for (const auto &file : files) {
        const std::string path = dev(nic) + "/" + file.file;
        // Keeps up to 64 bytes for the restore at the end of the round; a file added to the table
        // has to fit in that.
        const std::string good = [&] {
            std::FILE *f = std::fopen(path.c_str(), "r");
            std::string s(64, '\0');
            s.resize(std::fread(s.data(), 1, s.size(), f));
            std::fclose(f);
            return s;
        }();
        for (hostile h : kinds) {
            // The power state is a text: a number's faults do not apply to it.
            bool text = std::strcmp(file.file, "power_state") == 0 ||
                        std::strcmp(file.file, "infiniband/mlx5_0/fw_ver") == 0;
            // The five number files go through all 11 kinds and the two text files through 8,
            // which makes 71 rounds.
            if (text &&
                (h == hostile::not_a_number || h == hostile::negative || h == hostile::overflow))
                continue;
            int writer = -1;
            make(h, path, &writer);
            const std::string got = details()["pci:0000:41:00.0"];
            // Closed only after the details are taken, since the FIFO must have its writer while
            // it is being read.
            if (writer >= 0) close(writer);
            EXPECT_EQ(member(got, file.pointer), file.when_hostile)
                << file.file << " as hostile kind " << static_cast<int>(h);
            if (file.follows != nullptr) {
                EXPECT_EQ(member(got, file.follows), "null");
            }
            // Every other member as before.
            yyjson_doc *a = yyjson_read(before.c_str(), before.size(), 0);
            yyjson_doc *b = yyjson_read(got.c_str(), got.size(), 0);
            // Documents that were read are immutable, so members can be removed only from mutable
            // copies.
            yyjson_mut_doc *ma = yyjson_doc_mut_copy(a, nullptr);
            yyjson_mut_doc *mb = yyjson_doc_mut_copy(b, nullptr);
            // The members expected to change leave both sides, and what remains must be equal;
            // yyjson_mut_equals ignores the order of keys in an object.
            yyjson_mut_doc_ptr_remove(ma, file.pointer);
            yyjson_mut_doc_ptr_remove(mb, file.pointer);
            if (file.follows != nullptr) {
                yyjson_mut_doc_ptr_remove(ma, file.follows);
                yyjson_mut_doc_ptr_remove(mb, file.follows);
            }
            EXPECT_TRUE(yyjson_mut_equals(yyjson_mut_doc_get_root(ma), yyjson_mut_doc_get_root(mb)))
                << file.file << " as hostile kind " << static_cast<int>(h) << ": " << got;
            yyjson_mut_doc_free(ma);
            yyjson_mut_doc_free(mb);
            yyjson_doc_free(a);
            yyjson_doc_free(b);
            // remove_all copes with each kind, the directory included; it removes a link without
            // following it and accepts a path that is already gone.
            fs::remove_all(path);
        }
        // The path is free by now, so this creates a new file, and the 0600 of the last kind does
        // not carry over.
        std::FILE *f = std::fopen(path.c_str(), "w");
        std::fwrite(good.data(), 1, good.size(), f);
        std::fclose(f);
    }
}

// Links read as text: one that leads elsewhere names nothing that is not a PCI function.
TEST_F(DetailsTree, HostileLinksNameNothingFalse) {
    const std::string vf = dev("0000:00:03.0/0000:41:00.1");
    // A group is the last component of the target, and only directly below iommu_groups:
    // ".../iommu_groups/7" gives "7", while ".../groups/7" and a target ending in a slash give
    // null. physfn likewise needs a PCI function as its last component, so one ending in ".."
    // names nothing.
    const struct {
        const char *link, *target, *pointer, *want;
    } cases[] = {
        {"physfn", "/etc", "/pci/physfn", "null"},
        {"physfn", "physfn", "/pci/physfn", "null"},
        {"physfn", "../../0000:41:00.0/..", "/pci/physfn", "null"},
        {"iommu_group", "iommu_group", "/pci/iommu_group", "null"},
        {"iommu_group", "../../../../kernel/iommu_groups/7", "/pci/iommu_group", "\"7\""},
        {"iommu_group", "../../../../kernel/groups/7", "/pci/iommu_group", "null"},
        {"iommu_group", "../../../../kernel/iommu_groups/", "/pci/iommu_group", "null"},
    };
    for (const auto &c : cases) {
        const std::string path = vf + "/" + c.link;
        // After an earlier row the link may already be gone, which remove accepts. Only the row's
        // own member is compared, so links removed before do not matter.
        fs::remove(path);
        fs::create_symlink(c.target, path);
        EXPECT_EQ(member(details()["pci:0000:41:00.1"], c.pointer), c.want) << c.target;
        fs::remove(path);
    }
}

}  // namespace
