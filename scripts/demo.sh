#!/usr/bin/env bash
# Builds the tool, compiles a small ARM shared library, and reports on it.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset default >/dev/null
cmake --build --preset default --target quorvix -j "$(nproc 2>/dev/null || echo 2)"

sample=build/sample
mkdir -p "$sample"
cat > "$sample/greeting.c" <<'C'
extern int printf(const char *, ...);
const char *greeting = "hello";
int hello_world(void) { return printf("%s\n", greeting); }
C
clang --target=armv7a-linux-gnueabi -fPIC -nostdlib -shared -fuse-ld=lld -Wl,--hash-style=sysv -g \
  -Wl,-soname,libgreeting.so -o "$sample/libgreeting.so" "$sample/greeting.c"

cd "$sample"
../default/quorvix libgreeting.so
echo "--- first lines of $sample/out.txt:"
head -n 40 out.txt
