#!/bin/sh
# Installs the build into a scratch prefix and builds the Debian package, and
# checks that both hold the program, its man page and the licence, and run.
# Usage: install_check.sh BUILD_DIR
set -eu
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
for file in bin/kelbrin share/man/man1/kelbrin.1 share/doc/kelbrin/LICENSE; do
    test -f "$scratch/prefix/$file" || { echo "install lacks $file"; exit 1; }
done
"$scratch/prefix/bin/kelbrin" --version

if ! command -v dpkg-deb >/dev/null; then
    echo "dpkg-deb not found: Debian package not checked"
    exit 77
fi
(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/package" >/dev/null)
deb=$(ls "$scratch"/package/kelbrin_*.deb)
dpkg-deb -x "$deb" "$scratch/root"
for file in usr/bin/kelbrin usr/share/man/man1/kelbrin.1 usr/share/doc/kelbrin/LICENSE; do
    test -f "$scratch/root/$file" || { echo "package lacks $file"; exit 1; }
done
"$scratch/root/usr/bin/kelbrin" --version
echo "package: $(basename "$deb")"
