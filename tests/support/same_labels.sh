# shellcheck shell=bash
# Sourced by tests/test_cli_metrics.sh and scripts/check-prometheus.sh: trees in which several
# devices have one label set in the metrics, because their ids meet once cut or repaired.
#   same_label_trees DIR    makes DIR/NAME/sys for each NAME of same_label_names
# Each tree holds its devices and nothing else, all with the same attributes but their names:
#   slot          two PCI directories whose uevent gives one PCI_SLOT_NAME (one id)
#   usb-invalid   USB names 1-\xfe and 1-\xff (both U+FFFD in a label)
#   usb-controls  USB names 1-1\x01, 1-1\x02 and 1-1\t (control characters: U+FFFD)
#   usb-cut       two USB names of 130 bytes that the id's 123 bytes cut to one
#   pci-invalid   PCI directories \xfe and \xff without a slot name
# same_label_entries NAME prints the tree's bus and its entries as printf %b formats.
same_label_names=(slot usb-invalid usb-controls usb-cut pci-invalid)

same_label_entries() {
  local a121
  a121=$(printf 'a%.0s' $(seq 121))
  case $1 in
    slot) echo "pci 0000:00:01.0 0000:00:02.0" ;;
    usb-invalid) printf '%s\n' 'usb 1-\0376 1-\0377' ;;
    usb-controls) printf '%s\n' 'usb 1-1\001 1-1\002 1-1\t' ;;
    usb-cut) echo "usb 1-${a121}xxxxxxx 1-${a121}yyyyyyy" ;;
    pci-invalid) printf '%s\n' 'pci \0376 \0377' ;;
  esac
}

same_label_trees() {
  local top=$1 name bus entries format entry dir
  for name in "${same_label_names[@]}"; do
    read -r bus entries <<<"$(same_label_entries "$name")"
    local sys=$top/$name/sys
    mkdir -p "$sys/bus/pci/devices" "$sys/bus/usb/devices"
    for format in $entries; do
      printf -v entry '%b' "$format"
      dir=$sys/devices/pci0000:00/$entry
      mkdir -p "$dir"
      ln -s "../../../devices/pci0000:00/$entry" "$sys/bus/$bus/devices/$entry"
      if [ "$bus" = pci ]; then
        local slot=
        [ "$name" != slot ] || slot='PCI_SLOT_NAME=0000:00:01.0\n'
        printf 'DRIVER=ahci\nPCI_CLASS=10601\nPCI_ID=8086:2922\n%b' "$slot" >"$dir/uevent"
      else
        printf '1d6b\n' >"$dir/idVendor"
        printf '0002\n' >"$dir/idProduct"
        printf 'Hub\n' >"$dir/product"
        printf 'DRIVER=usb\n' >"$dir/uevent"
      fi
    done
  done
}
