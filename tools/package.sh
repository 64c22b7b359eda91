#!/usr/bin/env bash
# package.sh [DIR]: builds the Debian package ccserver_VERSION_ARCH.deb in DIR (default
# build-package): a Release build installed below /usr, without tests, put together by cpack.
set -euo pipefail
cd "$(dirname "$0")/.."
# dpkg-dev and file: cpack computes the package's dependencies with dpkg-shlibdeps.
bash tools/deps.sh cmake g++ make dpkg-dev file gzip
dir=${1:-build-package}
bash tools/build.sh "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DCCSERVER_TESTS=OFF -DCCSERVER_BENCH=OFF -DCCSERVER_FUZZ=OFF -DCCSERVER_SANITIZE=
(cd "$dir" && cpack -G DEB >/dev/null)
ls "$dir"/ccserver_*.deb
