#!/usr/bin/env bash
# Builds the tool (release preset) and runs the demo: a publisher and two
# mirrors as processes over a Unix socket, random changes, one mirror killed
# and restarted, and the check that both mirrors equal the publisher.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target pcie-inventory
./build/release/tools/pcie-inventory demo "$@"
