#!/bin/sh
# Installs the build and test dependencies from Debian's packages (when any
# is missing) and builds the whole tree in build/.
set -eu
cd "$(dirname "$0")/.."

PACKAGES="build-essential cmake pkg-config ccache libgrpc++-dev protobuf-compiler-grpc \
libprotobuf-dev protobuf-compiler libeasyloggingpp-dev nlohmann-json3-dev libpng++-dev \
libgtest-dev libgmock-dev python3-grpcio python3-protobuf iproute2 \
util-linux clang libclang-rt-14-dev"

missing=""
for p in $PACKAGES; do
  dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "Installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends $missing
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
