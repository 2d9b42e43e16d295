#!/bin/sh
# The Python example host run as a newcomer runs it: without --library and
# without KROVEL_SDK_LIBRARY, where the system does not find the library. It
# must say what to pass and exit non-zero, without a traceback. Skipped
# (77) where the system does find the library.
#   demo_without_library.sh PYTHON DEMO
set -eu
python=$1 demo=$2
unset KROVEL_SDK_LIBRARY
if "$python" -c 'import ctypes; ctypes.CDLL("libkrovel_sdk.so.0")' 2>/dev/null; then
  echo "the system finds libkrovel_sdk.so.0: nothing to test"
  exit 77
fi
err=$(mktemp)
trap 'rm -f "$err"' EXIT
status=0
"$python" "$demo" http://127.0.0.1:9 > /dev/null 2> "$err" || status=$?
cat "$err"
if [ "$status" -eq 0 ]; then echo "demo without library: exited 0"; exit 1; fi
if grep -q Traceback "$err"; then echo "demo without library: a traceback"; exit 1; fi
grep -q "^krovel_demo.py: cannot load the krovel SDK library (libkrovel_sdk.so.0: " "$err"
grep -q "^Pass its path with --library PATH, or set KROVEL_SDK_LIBRARY" "$err"
echo "demo without library: a clear message, exit status $status"
