#!/usr/bin/env bash
# The command's facts through Debian's own ansible-core and facter, run as their users run them,
# on every recorded machine of tests/machines, a tree of hostile strings
# (tests/support/facts_tree.sh) and a root without sysfs. Each tree is served at /sys from a
# tmpfs in a private mount namespace of its own (the engines start processes with environments
# of their own, which umockdev's preload would not follow), with /etc under an overlay there.
# In each namespace:
#   - the fact scripts of tools/facts linked into a facts.d of each engine, which is asked:
#     `ansible localhost -c local -m setup -a "filter=ansible_local fact_path=DIR"` and
#     `facter --external-dir DIR --json kestrune_drv` (also in the C locale);
#   - docs/deploy.md's way: the links in /etc/ansible/facts.d and /etc/facter/facts.d, and its
#     queries for the devices of a driver at a version, docs/facts/kestrune_drv_driver.yml
#     through ansible-playbook and `facter --json kestrune_drv | jq` (and that query as the
#     docs/deploy.md writes it);
#   - `kestrune-drv facts` and `table` themselves, and the library's records through the Python
#     binding.
# tests/facts_check.py then wants each engine's answer to be the command's facts, those the
# records with their texts made valid UTF-8 in the table's order, the queries to find what the
# records say, and a failed inventory to be Ansible's error text and no fact in Facter.
#   scripts/check-facts.sh
# Needs root (the mount namespaces). Builds in build/notests/ (the preset notests). The trees run side by side.
set -euo pipefail

if [ "${1:-}" = --inner ]; then
  # One tree (a directory holding sys/), inside its private mount namespace; what each step
  # printed, said and returned goes to OUT/STEP.out, .err and .status.
  tree=$2 out=$3
  # shellcheck source=scripts/lib.sh
  source "$KD_ROOT/scripts/lib.sh"
  kd_serve_tree "$tree"
  mkdir -p "$out/etc/upper" "$out/etc/work"
  mount -t overlay kd-facts-etc -o "lowerdir=/etc,upperdir=$out/etc/upper,workdir=$out/etc/work" /etc
  mkdir -p /etc/ansible/facts.d /etc/facter/facts.d
  ln -s "$KD_ROOT/tools/facts/ansible/kestrune_drv.fact" /etc/ansible/facts.d/
  ln -s "$KD_ROOT/tools/facts/facter/kestrune_drv" /etc/facter/facts.d/
  cd "$out"
  step() {
    local name=$1 status=0
    shift
    "$@" >"$name.out" 2>"$name.err" || status=$?
    echo "$status" >"$name.status"
  }
  step command kestrune-drv facts
  step table kestrune-drv table
  step records python3 "$KD_ROOT/tests/facts_check.py" records
  step ansible ansible localhost -c local -m setup -a "filter=ansible_local fact_path=$KD_FACTS_D/ansible" \
    --tree "$out/ansible-tree"
  step facter facter --external-dir "$KD_FACTS_D/facter" --json kestrune_drv
  LC_ALL=C step facter-c facter --external-dir "$KD_FACTS_D/facter" --json kestrune_drv
  # docs/deploy.md's queries, for the driver and version of the first device that has a version.
  step pick python3 "$KD_ROOT/tests/facts_check.py" pick command.out
  step playbook ansible-playbook -i localhost, -c local -e @pick.out \
    "$KD_ROOT/docs/facts/kestrune_drv_driver.yml"
  driver=$(jq -r .driver pick.out) version=$(jq -r .version pick.out)
  # shellcheck disable=SC2317 # run by step
  query() {
    facter --json kestrune_drv |
      jq -r --arg driver "$driver" --arg version "$version" \
        '.kestrune_drv.devices[] | select(.driver == $driver and .driver_version == $version) | .id'
  }
  step jq query
  step readme-query bash "$KD_README_QUERY"
  exit 0
fi

self=$(realpath "$0")
cd "$(dirname "$self")/.."
root=$PWD
# shellcheck source=scripts/lib.sh
source scripts/lib.sh
# shellcheck source=tests/support/facts_tree.sh
source tests/support/facts_tree.sh
[ "$#" -eq 0 ] || { echo "usage: scripts/check-facts.sh" >&2; exit 2; }
if ! kd_private_ns; then
  echo "check-facts: run as root: each tree is served at /sys in a private mount namespace" >&2
  exit 1
fi
bash scripts/setup.sh --facts
echo "check-facts: $(ansible --version | head -n 1), facter $(facter --version)"

build=$root/build/notests
cmake --preset notests >/dev/null
cmake --build --preset notests -j "$(nproc)" --target kestrune-drv >/dev/null

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The facts.d of each engine: a link to its fact script, as docs/deploy.md turns them on.
mkdir -p "$tmp/facts.d/ansible" "$tmp/facts.d/facter" "$tmp/home"
ln -s "$root/tools/facts/ansible/kestrune_drv.fact" "$tmp/facts.d/ansible/"
ln -s "$root/tools/facts/facter/kestrune_drv" "$tmp/facts.d/facter/"

kd_unpack_machines tests/machines "$tmp/trees"
names=("${kd_machines[@]}")
facts_hostile_tree "$tmp/trees/hostile/sys"
mkdir -p "$tmp/trees/no-sysfs/sys"  # a root without /sys/bus: "sysfs is not mounted"
names+=(hostile no-sysfs)
# docs/deploy.md's Facter query, as it is written there.
awk '/^facter --json kestrune_drv \|$/ { on = 1 } on && /^```/ { exit } on' docs/deploy.md >"$tmp/readme-query.sh"
[ -s "$tmp/readme-query.sh" ] || { echo "check-facts: no Facter query in docs/deploy.md" >&2; exit 1; }

# The engines find the command through PATH, as a packaged one is found in /usr/bin; HOME is
# the run's own, for Ansible's ~/.ansible.
export KD_ROOT=$root KD_FACTS_D=$tmp/facts.d KD_README_QUERY=$tmp/readme-query.sh HOME=$tmp/home
export LC_ALL=C.UTF-8
export PATH=$build/tools:$PATH KESTRUNE_DRV_LIBRARY=$build/libkestrune_drv.so.0
pids=()
for name in "${names[@]}"; do
  mkdir -p "$tmp/out/$name"
  kd_inner "$self" "$tmp/trees/$name" "$tmp/out/$name" \
    >"$tmp/out/$name.log" 2>&1 &
  pids+=("$!")
done
failed=0
for i in "${!pids[@]}"; do
  wait "${pids[i]}" || { failed=1; echo "check-facts: ${names[i]}: $(cat "$tmp/out/${names[i]}.log")" >&2; }
done
[ "$failed" -eq 0 ]
python3 tests/facts_check.py check "$tmp/out" "${names[@]}" -- docs/deploy.md "$tmp/readme-query.sh" \
  docs/facts/kestrune_drv_driver.yml
