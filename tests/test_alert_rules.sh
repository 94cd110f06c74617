#!/usr/bin/env bash
# The alert rules of docs/prometheus through Debian's promtool: the rules are valid, and their
# unit tests (kestrune_drv.rules.test.yml, kestrune_drv.details.test.yml) pass. Status 77
# (skipped) without promtool (scripts/setup.sh --prometheus).
#   test_alert_rules.sh RULES_DIR
set -eu
command -v promtool >/dev/null 2>&1 || { echo "SKIP: no promtool (scripts/setup.sh --prometheus)"; exit 77; }
promtool check rules "$1/kestrune_drv.rules.yml"
promtool test rules "$1"/*.test.yml
