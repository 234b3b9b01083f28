#!/usr/bin/env bash
# Installs the build tree into a scratch prefix, then configures, builds and runs
# a consumer project against the installed package; builds examples/subscriber
# against it too and runs it against the installed tool's publisher: it gets the
# whole copy and a change, and the installed tool runs from its prefix alone.
set -euo pipefail
build=$1
src=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$src/../.." && pwd)
scratch=$(mktemp -d)
publisher=
cleanup() {
  [[ -n $publisher ]] && kill "$publisher" 2>/dev/null && wait "$publisher" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
cmake -S "$src" -B "$scratch/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$scratch/prefix" >/dev/null
cmake --build "$scratch/consumer" >/dev/null
LD_LIBRARY_PATH="$scratch/prefix/lib:$scratch/prefix/lib64:${LD_LIBRARY_PATH:-}" "$scratch/consumer/consumer"

cmake -S "$root/examples/subscriber" -B "$scratch/subscriber" -G Ninja \
  -DCMAKE_PREFIX_PATH="$scratch/prefix" >/dev/null
cmake --build "$scratch/subscriber" >/dev/null
cp "$root/examples/inventory.json" "$scratch/inventory.json"
tool=$scratch/prefix/bin/pcie-inventory
env -u LD_LIBRARY_PATH "$tool" --version >/dev/null
env -u LD_LIBRARY_PATH "$tool" publish "$scratch/inventory.json" --listen "unix:$scratch/s" \
  2>"$scratch/publish.log" &
publisher=$!
for _ in $(seq 100); do [[ -S $scratch/s ]] && break; sleep 0.1; done
out=$scratch/subscriber.out
LD_LIBRARY_PATH="$scratch/prefix/lib:$scratch/prefix/lib64" \
  timeout 30 "$scratch/subscriber/inventory-subscriber" "unix:$scratch/s" 1 >"$out" &
subscriber=$!
for _ in $(seq 100); do grep -q "^synced version 1" "$out" 2>/dev/null && break; sleep 0.1; done
grep -q "^  switch sw0 slot 1$" "$out" || { echo "no whole copy:"; cat "$out"; exit 1; }
sed -i 's/"PX-48"/"PX-50"/' "$scratch/inventory.json"
wait "$subscriber" || { echo "the subscriber failed:"; cat "$out"; exit 1; }
grep -q '^change /switches/sw0 modelName = "PX-50"$' "$out" ||
  { echo "no change line:"; cat "$out"; cat "$scratch/publish.log"; exit 1; }
echo ok
