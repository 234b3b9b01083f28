#!/usr/bin/env bash
# Installs the Debian packages the build, tests and benchmarks need (run as root).
set -euo pipefail
packages=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev libabsl-dev
          nlohmann-json3-dev libcli11-dev librapidcheck-dev clang-format clang libclang-rt-14-dev
          libprotobuf-dev protobuf-compiler cyclonedds-dev cyclonedds-tools libssl-dev openssl
          # the test network of tests/net: namespaces, faults, delay
          python3 iproute2 nftables vde-switch vde-wirefilter
          # running it as a service: metrics, sd_notify, units, the .deb
          prometheus-cpp-dev prometheus libsystemd-dev systemd dpkg-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
fi
