#!/usr/bin/env bash
# Runs the steps of the reference's first program exactly as the reference
# shows them (steps.sh, taken from its text), with sh, in an empty directory
# holding first_host.c and key_command, under a scratch $HOME where this
# build is installed as $HOME/krovel. The host must report its round trip,
# the kept file must be the artifact, and the stand-in the steps started
# must be stopped by them.
#   run_first_program_steps.sh BUILD_DIR DIR_WITH_THE_THREE_FILES
set -euo pipefail
build=$1 files=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME=$scratch/home
mkdir -p "$HOME" "$scratch/work"
cmake --install "$build" --prefix "$HOME/krovel" > /dev/null
cp "$files/first_host.c" "$files/key_command" "$scratch/work/"
cd "$scratch/work"
if ! timeout 60 sh "$files/steps.sh" > out 2> err; then
  cat out err
  echo "first program steps: the steps failed"
  exit 1
fi
cat out err
grep -qxF "notes.txt: 28 bytes protected, kept in notes.txt.tdf and opened again" out
base64 -d notes.txt.tdf | grep -qF '"artifact_profile":"tdf"'
grep -qF 'POST /v1/sdk/evidence' requests.log
# The steps stop the stand-in they started: nothing listens on its port.
port=$(cat port)
for _ in $(seq 1 50); do
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "first program steps: all checks passed"
    exit 0
  fi
  sleep 0.1
done
echo "first program steps: the stand-in still runs after the steps"
exit 1
