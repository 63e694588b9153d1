# Step checks of the demo scripts: a step that does not end as it should is named at once, the script
# goes on with the steps that do not depend on it, and it ends with a non-zero status.
# shellcheck shell=bash

nyx5_failed_steps=()

# nyx5_step_failed STEP WHY
nyx5_step_failed() {
  echo "FAILED: $1: $2" >&2
  local step
  for step in "${nyx5_failed_steps[@]}"; do
    [ "$step" = "$1" ] && return 0
  done
  nyx5_failed_steps+=("$1")
}

# nyx5_expect_status STEP EXPECTED ACTUAL
nyx5_expect_status() {
  [ "$3" -eq "$2" ] || nyx5_step_failed "$1" "exit status $3, expected $2"
}

# nyx5_expect_size STEP FILE BYTES
nyx5_expect_size() {
  if [ ! -f "$2" ]; then
    nyx5_step_failed "$1" "no $2"
  elif [ "$(stat -c %s "$2")" -ne "$3" ]; then
    nyx5_step_failed "$1" "$2 has $(stat -c %s "$2") bytes, expected $3"
  fi
}

# nyx5_steps_end: exits 0 when every step ended as it should, otherwise names the failed ones and exits 1.
nyx5_steps_end() {
  [ ${#nyx5_failed_steps[@]} -eq 0 ] && exit 0
  local list
  printf -v list '%s, ' "${nyx5_failed_steps[@]}"
  echo "failed steps: ${list%, }" >&2
  exit 1
}
