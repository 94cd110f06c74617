#!/usr/bin/env bash
# The kestrune-drv command's facts, for Ansible's facts.d and Facter's external facts: the whole
# text on a small tree of hostile strings and on an empty one, the fact scripts of tools/facts,
# a failed inventory, usage errors, and every recorded machine against the command's list and
# metrics. Runs under umockdev's preload (LD_PRELOAD set by ctest).
#   test_cli_facts.sh CLI FAIL_REQUEST_SO MACHINES_DIR FACTS_DIR
# FAIL_REQUEST_SO makes a request of the library fail (support/); FACTS_DIR is tools/facts.
set -u
cli=$1
request_shim=$2
machines=$3
facts_dir=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

check_prefix=("$cli")
# shellcheck source=support/check.sh
source "$(dirname "$0")/support/check.sh"

# --- a tree of hostile strings (support/facts_tree.sh) ---
# shellcheck source=support/facts_tree.sh
source "$(dirname "$0")/support/facts_tree.sh"
facts_hostile_tree "$tmp/hostile/sys"
export UMOCKDEV_DIR=$tmp/hostile

r=$'\xef\xbf\xbd'  # U+FFFD
rs() { printf "$r%.0s" $(seq "$1"); }  # rs N: N of them
device() {  # device ID DESC VENDOR VERSION CLASS DRIVER: one device object of the facts
    # The tree has no detail files: the details' values are null, their lists empty.
    local stable='"numa_node":null,"iommu_group":null'
    [[ $1 != usb:* ]] || stable='"usb_speed_mbps":null,"usb_version":null'
    printf '{"id":"%s","desc":"%s","vendor":"%s","driver_version":"%s","driver_date":"","class":"%s","driver":"%s","details":{%s,"firmware":[],"names":[]}}' \
        "$@" "$stable"
}
cut="bad $r$r lone $r overlong $r$r surrogate $r$r$r cut $r$r"
devices="[\
$(device pci:0000:00:02.0 "PCI 1af4:1050 [$(rs 239)]" 'Red Hat (virtio) (1af4)' '' 'Display (0x030000)' \
    "$(rs 255)"),\
$(device pci:0000:00:1f.2 "PCI 8086:2922 [a\\\"b\\\\c$r]" 'Intel (8086)' 'v\u0001\t\u007F\u0085 1' \
    'Mass storage (0x010601)' "a\\\"b\\\\c$r"),\
$(device usb:1-1 'DEL\u007F NEL\u0085 CSI\u009B a \u2028 b \u2029 \uFFFE\uFFFF BOM'$'\xef\xbb\xbf \xf0\x9f\x98\x80'' [usb]' \
    0x0bda '' USB usb),\
$(device usb:1-2 "$cut Tab\\there\\rCR\\u001B[31m \\\"q\\\" \\\\b\\\\" "$cut (0x046d)" '' USB ''),\
$(device usb:1-10 Ten 0x1d6b '' USB '')]"
check hostile 0 "{\"devices\":$devices}"$'\n' "" -- facts
check hostile-facter 0 "{\"kestrune_drv\":{\"devices\":$devices}}"$'\n' "" -- facts --facter
check facter-first 0 "{\"kestrune_drv\":{\"devices\":$devices}}"$'\n' "" -- --facter facts

# The fact scripts, run as the engines run them: the command found on PATH.
for pair in ansible/kestrune_drv.fact "facter/kestrune_drv --facter"; do
    read -r script option <<<"$pair"
    want=$("$cli" facts ${option:+"$option"})
    got=$(PATH=$(dirname "$cli"):$PATH "$facts_dir/$script")
    if [ -x "$facts_dir/$script" ] && [ -n "$want" ] && [ "$got" = "$want" ]; then
        passes=$((passes + 1))
    else
        fail "$script: $(printf '%q' "${got:0:200}")"
    fi
done

# No devices: an empty list.
mkdir -p "$tmp/empty/sys/bus"
UMOCKDEV_DIR=$tmp/empty check empty 0 '{"devices":[]}'$'\n' "" -- facts
UMOCKDEV_DIR=$tmp/empty check empty-facter 0 '{"kestrune_drv":{"devices":[]}}'$'\n' "" -- facts --facter

# A failed inventory: nothing on standard output, the library's message, status 1.
for message in "too many open files reading sysfs" "out of memory growing inventory"; do
    LD_PRELOAD=$LD_PRELOAD:$request_shim KD_FAIL_REQUEST=drv_plat_enumerate KD_FAIL_MESSAGE=$message \
        check "failed: $message" 1 "" "kestrune-drv: $message" -- facts --facter
done
mkdir -p "$tmp/nosys/sys"
UMOCKDEV_DIR=$tmp/nosys check no-sysfs 1 "" "kestrune-drv: sysfs is not mounted" -- facts
# Standard output that cannot be written.
"$cli" facts >/dev/full 2>"$tmp/err"
rc=$?
if [ "$rc" = 3 ] && [ "$(cat "$tmp/err")" = "kestrune-drv: cannot write standard output: No space left on device" ]; then
    passes=$((passes + 1))
else
    fail "facts >/dev/full: status $rc, $(cat "$tmp/err")"
fi

# --- usage ---
try_help="Try 'kestrune-drv --help' for more information."
check help-facts 0 "*kestrune-drv facts [--facter]*" "" -- --help
check facter-list 2 "" "kestrune-drv: --facter applies to facts only, not to 'list'"$'\n'"$try_help" -- --facter list
check facter-table 2 "" "*--facter applies to facts only, not to 'table'*" --  --facter
check facter-argument 2 "" "*option takes no argument '--facter=yes'*" -- --facter=yes facts
UMOCKDEV_DIR=$tmp/empty check facter-short 0 '{"kestrune_drv":{"devices":[]}}'$'\n' "" -- -F facts
check facts-extra 2 "" "kestrune-drv: unexpected argument 'extra'"$'\n'"$try_help" -- facts extra
check facts-pretty 2 "" "*--pretty applies to list, find and details only, not to 'facts'*" -- facts --pretty
check facts-output 2 "" "*--output applies to metrics only, not to 'facts'*" -- facts --output x

# --- the recorded machines: the devices of list with the driver of metrics, in its order ---
kd_unpack_machines "$machines" "$tmp/m"
for name in "${kd_machines[@]}"; do
    for form in facts list metrics; do
        args=("$form")
        [ "$form" != facts ] || args+=(--facter)
        UMOCKDEV_DIR=$tmp/m/$name "$cli" "${args[@]}" >"$tmp/m/$name.$form" 2>&1 ||
            fail "$name: $form: $(cat "$tmp/m/$name.$form")"
    done
    if out=$(env -u LD_PRELOAD python3 - "$tmp/m/$name" 2>&1 <<'PY'
import json, re, sys
base = sys.argv[1]
facts = json.load(open(base + ".facts"))
assert list(facts) == ["kestrune_drv"] and list(facts["kestrune_drv"]) == ["devices"], facts.keys()
devices = facts["kestrune_drv"]["devices"]
listed = {d["id"]: d for d in json.load(open(base + ".list"))["devices"]}
label = r'([a-z_]+)="((?:[^"\\]|\\.)*)"'
series = [dict(re.findall(label, line)) for line in open(base + ".metrics")
          if line.startswith("kestrune_drv_device_info{")]
assert len(devices) == len(listed) == len(series) > 0, (len(devices), len(listed), len(series))
for d, s in zip(devices, series):
    assert list(d) == list(listed[d["id"]]) + ["driver", "details"], list(d)
    assert isinstance(d.pop("details"), dict), d
    assert d == dict(listed[d["id"]], driver=s.get("driver", "")), (d, s)
    assert d["id"] == s["id"], (d["id"], s["id"])
print(len(devices), "devices,", sum(1 for d in devices if d["driver"]), "with a driver")
PY
    ); then
        passes=$((passes + 1))
        echo "$name: $out"
    else
        fail "$name: $out"
    fi
done

finish
