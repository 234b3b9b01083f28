#!/usr/bin/env bash
# systemd-analyze verify on the units of packaging/systemd, with their
# ExecStart pointing at the built tool and their Documentation= at the manual
# pages the build made. Exit 77 (skipped) where systemd-analyze is missing.
set -euo pipefail
src=$1
tool=$2
man=$3
if ! command -v systemd-analyze >/dev/null; then
  echo "skipped: systemd-analyze is not installed (apt-get install systemd)"
  exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for unit in "$src"/packaging/systemd/*.service; do
  sed "s#/usr/bin/pcie-inventory#$tool#" "$unit" >"$scratch/$(basename "$unit")"
done
cd "$scratch"
MANPATH=$man systemd-analyze verify ./*.service
echo "ok: $(ls ./*.service | wc -l) units verified"
