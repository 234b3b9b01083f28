#!/usr/bin/env bash
# Builds the tool (release preset) and shows the example inventory: loaded from
# JSON through the generic interface and printed as a tree.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target pcie-inventory
./build/release/tools/pcie-inventory show examples/inventory.json
