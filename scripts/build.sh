#!/bin/sh
# build.sh native|arm|plain [BUILD_DIR [CMAKE_OPTION...]]: configures and builds one flavour.
#   native: x86-64 with AddressSanitizer and UndefinedBehaviorSanitizer
#   arm:    32-bit ARM with the arm-linux-gnueabihf cross compiler
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-native}
case "$flavour" in
native) dir=${2:-$src/build/native}; extra="-DGW_SANITIZE=ON" ;;
arm)    dir=${2:-$src/build/arm};    extra="-DCMAKE_TOOLCHAIN_FILE=$src/cmake/arm-linux-gnueabihf.cmake" ;;
plain)  dir=${2:-$src/build/plain};  extra="-DCMAKE_BUILD_TYPE=Release" ;;
*) echo "usage: $0 native|arm|plain [dir]" >&2; exit 2 ;;
esac
shift $(( $# > 2 ? 2 : $# ))
# Further arguments are CMake options (for example -DCMAKE_BUILD_TYPE=MinSizeRel).
# shellcheck disable=SC2086 # $extra holds several options
cmake -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-RelWithDebInfo} $extra "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
