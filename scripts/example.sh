#!/usr/bin/env bash
# Builds the tool (release preset) and describes the switch type as the module
# registers it: its constructor, inherited attributes first, then its own.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target pcie-inventory
./build/release/tools/pcie-inventory describe Inventory::PcieSwitch
