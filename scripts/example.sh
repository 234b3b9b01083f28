#!/usr/bin/env bash
# Builds the tool (release preset) and runs its example.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target pcie-inventory
./build/release/tools/pcie-inventory example
