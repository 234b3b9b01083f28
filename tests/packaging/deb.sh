#!/usr/bin/env bash
# Makes the .deb with CPack, unpacks it into a scratch root with dpkg -x and
# runs the tool from there, with nothing of the build tree on its library
# path: the package holds what the tool needs and the tool finds it.
set -euo pipefail
build=$1
version=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
(cd "$build" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1) ||
  { cat "$scratch/cpack.log"; exit 1; }
deb=$(ls "$scratch"/out/*.deb)
dpkg -x "$deb" "$scratch/root"
got=$(env -u LD_LIBRARY_PATH "$scratch/root/usr/bin/pcie-inventory" --version)
[[ $got == "pcie-inventory $version" ]] || { echo "--version said '$got'"; exit 1; }
# Its libraries come from the package, not from the build tree.
if env -u LD_LIBRARY_PATH ldd "$scratch/root/usr/bin/pcie-inventory" | grep -F "$build"; then
  echo "the packaged tool loads libraries of the build tree"; exit 1
fi
env -u LD_LIBRARY_PATH ldd "$scratch/root/usr/bin/pcie-inventory" | grep -q "libzel.so => $scratch/root/usr/" ||
  { echo "the packaged tool does not load the packaged libzel.so"; exit 1; }
for f in usr/lib/systemd/system/pcie-inventory-publish.service \
         usr/lib/systemd/system/pcie-inventory-mirror.service \
         usr/lib/systemd/system/pcie-inventory-relay.service usr/share/man/man1/pcie-inventory-relay.1 \
         usr/share/man/man1/pcie-inventory-publish.1 usr/share/man/man1/pcie-inventory-mirror.1 \
         usr/share/bash-completion/completions/pcie-inventory \
         usr/include/InvPcieSwitch/model/PcieSwitchDir.h \
         usr/lib/cmake/InvPcieSwitch/InvPcieSwitchConfig.cmake; do
  [[ -e $scratch/root/$f ]] || { echo "the package lacks /$f"; exit 1; }
done
# A package that depends on nothing would install where its libraries are missing.
dpkg-deb -f "$deb" Depends | grep -q libssl ||
  { echo "the package's Depends lacks what the tool links: $(dpkg-deb -f "$deb" Depends)"; exit 1; }
echo "ok: $(basename "$deb") runs from a scratch root"
