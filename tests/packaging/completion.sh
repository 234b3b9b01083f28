#!/usr/bin/env bash
# The bash completion the tool makes completes subcommands, each one's own
# options, names of subcommands after help, and file names for a value.
set -uo pipefail
completion=$1
source "$completion"
failed=0
# complete WORDS... : COMPREPLY for the last word.
complete_words() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _pcie_inventory
  echo "${COMPREPLY[*]}"
}
expect() {
  local want=$1 got
  shift
  got=$(complete_words "$@")
  if [[ " $got " != *" $want "* ]]; then
    echo "completing '$*': '$want' not in '$got'"
    failed=1
  fi
}
reject() {
  local unwanted=$1 got
  shift
  got=$(complete_words "$@")
  if [[ " $got " == *" $unwanted "* ]]; then
    echo "completing '$*': '$unwanted' offered in '$got'"
    failed=1
  fi
}
expect publish pcie-inventory pub
expect --version pcie-inventory --ver
expect --listen pcie-inventory publish --li
expect --watch pcie-inventory mirror --w
reject --watch pcie-inventory publish --w
reject demo-publisher pcie-inventory demo
expect mirror pcie-inventory help mi
dir=$(mktemp -d)
touch "$dir/inventory.json"
expect "$dir/inventory.json" pcie-inventory mirror --state "$dir/inv"
expect "$dir/inventory.json" pcie-inventory show "$dir/inv"
rm -rf "$dir"
[[ $failed == 0 ]] && echo "ok"
exit $failed
