#!/usr/bin/env bash
# Installs the build into a scratch prefix, then builds the C example the way
# a host would, twice: with nothing but pkg-config's flags, and as a CMake
# project using find_package(krovel_sdk); runs both, and checks that the
# installed stand-in service starts with the answers installed beside it and
# that the reference is installed. Last it configures an install build (tests
# off) and checks that it would build only what it installs.
# Usage: check_install.sh <build dir> <example source> <scratch dir> <project dir>
set -euo pipefail
build=$1 source=$2 scratch=$3 project=$4
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$scratch"
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

echo "--- the reference under share/doc"
cmp "$project/docs/reference.md" "$prefix/share/doc/krovel_sdk/reference.md"

echo "--- pkg-config host"
pcdir=$(dirname "$(find "$prefix" -name krovel_sdk.pc | head -1)")
flags=$(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs krovel_sdk)
# shellcheck disable=SC2086
cc -std=c99 -Wall -Werror "$source" $flags -o "$scratch/host"
libdir=$(PKG_CONFIG_PATH=$pcdir pkg-config --variable=libdir krovel_sdk)
LD_LIBRARY_PATH=$libdir "$scratch/host" | tee "$scratch/pkg-config.out"
grep -q "Invalid input: JSON argument cannot be null" "$scratch/pkg-config.out"

echo "--- CMake package host"
cmake -S "$here/cmake_consumer" -B "$scratch/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DHOST_SOURCE="$source" -DCMAKE_C_FLAGS="-Wall -Werror" >/dev/null
cmake --build "$scratch/consumer" >/dev/null
# CMake records the installed library's directory as the host's run path.
"$scratch/consumer/host" | tee "$scratch/cmake.out"
grep -q "Invalid input: JSON argument cannot be null" "$scratch/cmake.out"

echo "--- installed stand-in service, with the answers installed beside it"
"$prefix/bin/krovel_standin" --help | head -1
"$prefix/bin/krovel_standin" --port 0 --port-file "$scratch/port" --log /dev/null >/dev/null &
standin=$!
trap 'kill $standin 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do [ -s "$scratch/port" ] && break; sleep 0.05; done
exec 3<>"/dev/tcp/127.0.0.1/$(cat "$scratch/port")"
printf 'GET /v1/sdk/bootstrap HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' >&3
grep -q embedded_local_library <&3
exec 3<&-

echo "--- an install build defines only the library and the stand-in service"
cmake -S "$project" -B "$scratch/install-build" -G Ninja -DKROVEL_BUILD_TESTS=OFF >/dev/null
targets=$(cmake --build "$scratch/install-build" --target help)
for wanted in krovel_sdk krovel_standin; do
  grep -q "^$wanted:" <<<"$targets" || { echo "missing target $wanted" >&2; exit 1; }
done
for unwanted in krovel_reference demo_host; do
  if grep -q "^$unwanted:" <<<"$targets"; then echo "an install build defines $unwanted" >&2; exit 1; fi
done
echo "install check: passed"
