#!/usr/bin/env bash
# Compiles the small ARM shared library the demo and the packaging tests
# report on: DIR/libgreeting.so (DIR defaults to build/sample).
set -euo pipefail
sample=${1:-build/sample}
mkdir -p "$sample"
cat > "$sample/greeting.c" <<'C'
extern int printf(const char *, ...);
const char *greeting = "hello";
int hello_world(void) { return printf("%s\n", greeting); }
C
clang --target=armv7a-linux-gnueabi -fPIC -nostdlib -shared -fuse-ld=lld -Wl,--hash-style=sysv -g \
  -Wl,-soname,libgreeting.so -o "$sample/libgreeting.so" "$sample/greeting.c"
