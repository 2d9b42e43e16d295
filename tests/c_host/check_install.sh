#!/usr/bin/env bash
# Installs the build into a scratch prefix, then builds the C example the way
# a host would, with nothing but pkg-config's flags, and runs it.
# Usage: check_install.sh <build dir> <example source> <scratch dir>
set -euo pipefail
build=$1 source=$2 scratch=$3
rm -rf "$scratch"
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
pcdir=$(dirname "$(find "$scratch/prefix" -name krovel_sdk.pc | head -1)")
flags=$(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs krovel_sdk)
# shellcheck disable=SC2086
cc -std=c99 -Wall -Werror "$source" $flags -o "$scratch/host"
libdir=$(PKG_CONFIG_PATH=$pcdir pkg-config --variable=libdir krovel_sdk)
LD_LIBRARY_PATH=$libdir "$scratch/host"
