# Installs what the build and the tests need, only when something is missing.
# shellcheck shell=bash

nyx5_packages=(
  cmake ninja-build g++ make pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev libssl-dev
  g++-mingw-w64-x86-64-posix wine wine64
  clang libclang-rt-14-dev time
)

nyx5_missing_packages() {
  local p missing=()
  for p in "${nyx5_packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  echo "${missing[@]}"
}

nyx5_ensure_packages() {
  local missing
  missing=$(nyx5_missing_packages)
  [ -z "$missing" ] && return 0
  echo "installing: $missing"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq || return 1
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing || return 1
}
