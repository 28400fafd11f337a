#!/usr/bin/env bash
# Installs what building and testing chipfeed needs, where it is missing.
# Usage: scripts/deps.sh [tool] [build] [windows] [fuzz] [tools]
#   tool: what building chipfeed and chipsim alone needs; build: that and
#   the test libraries.
set -euo pipefail
fuzz_runtime_after_clang=0

want=("$@")
[ ${#want[@]} -eq 0 ] && want=(build)

packages=()
need() {  # need COMMAND-OR-PATH PACKAGE
  if [[ "$1" == /* ]]; then [ -e "$1" ] || packages+=("$2"); else command -v "$1" >/dev/null 2>&1 || packages+=("$2"); fi
}
for w in "${want[@]}"; do
  case "$w" in
    tool | build)
      need cmake cmake; need g++ g++; need make make
      if [ "$w" = build ]; then
        need /usr/include/gtest/gtest.h libgtest-dev
        need /usr/include/gmock/gmock.h libgmock-dev
      fi ;;
    windows)
      need x86_64-w64-mingw32-g++-posix g++-mingw-w64-x86-64
      need wine wine; need /usr/lib/wine/wine64 wine64 ;;
    fuzz)
      need clang clang
      # libFuzzer's runtime lives in clang's own runtime folder, which clang
      # names itself; Debian ships it as libclang-rt-<clang's major>-dev.
      if command -v clang >/dev/null 2>&1; then
        [ -e "$(clang -print-runtime-dir)/libclang_rt.fuzzer-$(uname -m).a" ] ||
          packages+=("libclang-rt-$(clang -dumpversion | cut -d. -f1)-dev")
      else
        fuzz_runtime_after_clang=1
      fi ;;
    tools)
      need valgrind valgrind; need unshare util-linux; need addr2line binutils
      need dpkg-deb dpkg; need man man-db; need fusermount3 fuse3
      need /usr/include/fuse3/fuse.h libfuse3-dev; need pkg-config pkg-config ;;
  esac
done

install() {  # install PACKAGE...
  echo "== installing: $*"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq "$@" >/dev/null
}

[ ${#packages[@]} -gt 0 ] && install "${packages[@]}"
# Only an installed clang can say which runtime package goes with it.
if [ "$fuzz_runtime_after_clang" = 1 ] &&
   [ ! -e "$(clang -print-runtime-dir)/libclang_rt.fuzzer-$(uname -m).a" ]; then
  install "libclang-rt-$(clang -dumpversion | cut -d. -f1)-dev"
fi
exit 0
