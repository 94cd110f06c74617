# shellcheck shell=bash
# Sourced by tests/test_cli_facts.sh and scripts/check-facts.sh: a sysfs tree of hostile strings
# for the facts.
#   facts_hostile_tree SYS     writes the tree into the directory SYS (made if missing)
# PCI: a driver named with a double quote, a backslash and a byte that is not UTF-8, whose
# module version holds C0 controls, DEL and NEL; a driver named by 255 bytes that are not UTF-8
# (765 once repaired). USB: texts with the characters that a YAML reader refuses or folds unless
# escaped, ill-formed UTF-8 of every kind and JSON's own escapes. The ids are made out of the
# table's order.
facts_hostile_tree() {
    local sys=$1 bad_driver=$'a"b\\c\xff'
    mkdir -p "$sys/bus/pci/devices" "$sys/bus/usb/devices" "$sys/module/$bad_driver"
    # pci SLOT UEVENT: a PCI function; usb NAME FILE=TEXT...: a USB device; texts as printf's
    # formats, on purpose.
    pci() {
        mkdir -p "$sys/devices/pci0000:00/$1"
        # shellcheck disable=SC2059
        printf "$2" >"$sys/devices/pci0000:00/$1/uevent"
        ln -s "../../../devices/pci0000:00/$1" "$sys/bus/pci/devices/$1"
    }
    usb() {
        local dir=$sys/devices/usb1/$1 kv
        mkdir -p "$dir"
        ln -s "../../../devices/usb1/$1" "$sys/bus/usb/devices/$1"
        shift
        for kv in "$@"; do
            # shellcheck disable=SC2059
            printf "${kv#*=}" >"$dir/${kv%%=*}"
        done
    }
    pci 0000:00:1f.2 'DRIVER=a"b\\c\377\nPCI_CLASS=10601\nPCI_ID=8086:2922\nPCI_SLOT_NAME=0000:00:1f.2\n'
    printf 'v\001\t\177\302\205 1\n' >"$sys/module/$bad_driver/version"
    pci 0000:00:02.0 "DRIVER=$(printf '\\377%.0s' {1..255})\\nPCI_CLASS=30000\\nPCI_ID=1af4:1050\\n"
    usb 1-10 'idVendor=1d6b\n' 'product=Ten\n'
    usb 1-2 'idVendor=046d\n' \
        'manufacturer=bad \377\376 lone \200 overlong \300\257 surrogate \355\240\200 cut \342\202\n' \
        'product=Tab\there\rCR\033[31m "q" \\b\\\n'
    usb 1-1 'idVendor=0bda\n' 'uevent=DRIVER=usb\n' \
        'product=DEL\177 NEL\302\205 CSI\302\233 a \342\200\250 b \342\200\251 \357\277\276\357\277\277 BOM\357\273\277 \360\237\230\200\n'
    unset -f pci usb
}
