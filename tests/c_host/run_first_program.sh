#!/bin/sh
# Runs the reference's first program as its text says, against the
# stand-in service at BASE_URL: files of 0 to 3 bytes and one of 100000
# random bytes are protected, kept and opened again with a key file of the
# run's own; then, the key file gone, the key command fails and its
# standard error must reach the host as the last error.
#   run_first_program.sh FIRST_HOST KEY_COMMAND BASE_URL
set -eu
host=$1 command=$2 url=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -m 700 "$dir/keys"
head -c 32 /dev/urandom > "$dir/keys/first-key"
export KEY_DIR="$dir/keys"

: > "$dir/empty"
printf 'a' > "$dir/one"
printf 'ab' > "$dir/two"
printf 'abc' > "$dir/three"
head -c 100000 /dev/urandom > "$dir/random"
for name in empty one two three random; do
  "$host" "$command" "$dir/$name" "$dir/$name.tdf" "$url" > "$dir/out"
  cat "$dir/out"
  grep -qxF "$dir/$name: $(wc -c < "$dir/$name") bytes protected, kept in $dir/$name.tdf and opened again" "$dir/out"
done
# The kept file is the artifact's base64 text.
base64 -d "$dir/random.tdf" | grep -qF '"artifact_profile":"tdf"'

rm "$dir/keys/first-key"
if "$host" "$command" "$dir/one" "$dir/again.tdf" "$url" 2> "$dir/err"; then
  echo "first program: protected without its key file"
  exit 1
fi
cat "$dir/err"
grep -qF "Connection error: managed symmetric key provider command \"$command\" failed: base64: $dir/keys/first-key: No such file or directory" "$dir/err"
test ! -e "$dir/again.tdf"
echo "first program: all checks passed"
