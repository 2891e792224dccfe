#!/usr/bin/env bash
# The unit the service installs, and the same with the dedicated-user example as its drop-in, as
# systemd rates their exposure (systemd-analyze security, offline): at most 7.5 and 3.
set -euo pipefail
build_dir=$1
source_dir=$2
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
units=$root/etc/systemd/system
mkdir -p "$units/ovra-grpc-service.service.d"
"$build_dir/ovra-unit-text" /usr/sbin/ovra-grpc-service >"$units/ovra-grpc-service.service"

exposure() {
  systemd-analyze security --offline=yes --root="$root" ovra-grpc-service.service 2>&1 |
    sed -n 's/.*Overall exposure level for ovra-grpc-service.service: \([0-9.]*\).*/\1/p'
}
within() {  # within <what> <limit>
  local score
  score=$(exposure)
  if [[ -z $score ]] || awk -v s="$score" -v l="$2" 'BEGIN { exit !(s > l) }'; then
    echo "FAIL: $1 scores '${score}', more than $2"
    exit 1
  fi
  echo "ok: $1 scores $score (at most $2)"
}
within "the unit" 7.5
cp "$source_dir/scripts/debian/dedicated-user.conf" "$units/ovra-grpc-service.service.d/"
within "the unit with the dedicated-user example" 3
