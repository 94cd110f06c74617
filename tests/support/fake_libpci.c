/*
 * Preloaded into the command: its dlopen of "libpci.so.3" loads this library instead, a libpci
 * that fails as KD_FAKE_LIBPCI says:
 *   alloc-null    pci_alloc returns NULL
 *   load-error    pci_load_name_list reports running out of memory through the error callback
 *   lookup-error  pci_lookup_name reports an error through the error callback
 * The error callback must not return (libpci would go on with a null pointer): if it does, the
 * process aborts. Every other dlopen goes to the C library.
 */
#define _GNU_SOURCE /* NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <pci/pci.h>

static int mode(const char *name) {
    const char *m = getenv("KD_FAKE_LIBPCI"); /* NOLINT(concurrency-mt-unsafe) */
    return m != NULL && strcmp(m, name) == 0;
}

/* NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): glibc's are reserved */
void *dlopen(const char *file, int flags) {
    void *(*real)(const char *, int) = (void *(*)(const char *, int))dlsym(RTLD_NEXT, "dlopen");
    Dl_info self;
    if (file != NULL && strcmp(file, "libpci.so.3") == 0 &&
        dladdr((void *)&pci_alloc, &self) != 0 && self.dli_fname != NULL)
        return real(self.dli_fname, flags);
    return real(file, flags);
}

struct pci_access *pci_alloc(void) {
    if (mode("alloc-null")) return NULL;
    struct pci_access *a = calloc(1, sizeof *a);
    if (a != NULL) a->id_file_name = "/usr/share/misc/pci.ids.gz";
    return a;
}

void pci_cleanup(struct pci_access *a) {
    free(a);
}

void pci_set_name_list_path(struct pci_access *a, char *name, int to_be_freed) {
    (void)to_be_freed;
    a->id_file_name = name;
}

int pci_load_name_list(struct pci_access *a) {
    if (mode("load-error")) {
        a->error("Out of memory (allocation of %d bytes failed)", 4096);
        abort();
    }
    return 1;
}

char *pci_lookup_name(struct pci_access *a, char *buf, int size, int flags, ...) {
    (void)flags;
    if (mode("lookup-error")) {
        a->error("Internal error in %s", a->id_file_name);
        abort();
    }
    static const char name[] = "Fake Name";
    for (int i = 0; i < size; i++) {
        buf[i] = '\0';
        if (i + 1 < size && i < (int)sizeof name) buf[i] = name[i];
    }
    return buf;
}
