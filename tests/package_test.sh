#!/usr/bin/env bash
# Packs the already-built build folder with scripts/package, unpacks both packages and checks
# what they hold: the service, its unit and its settings file (a conffile that names every setting
# of the README's table) without any driver, the emulator apart from every
# library path, the monitoring kit (alert rules and dashboard), dependencies computed from the
# binaries, maintainer scripts that leave a machine without systemd alone and give the log
# folder to group adm, and no lintian error (where lintian is installed).
set -euo pipefail
build_dir=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() {  # check "what" command...
  local what=$1
  shift
  if "$@" >/dev/null 2>&1; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

"$source_dir/scripts/package" --from "$build_dir" --out "$work" >/dev/null
version=$(sed -n 's/.*Version = "\(.*\)";.*/\1/p' "$source_dir/internal/version/version.cpp")
service_deb=$work/ovra-grpc-service_${version}_amd64.deb
emulator_deb=$work/ovra-vexo-emulator_${version}_amd64.deb
check "service package named by its version" test -f "$service_deb"
check "emulator package named by its version" test -f "$emulator_deb"

dpkg-deb -x "$service_deb" "$work/service"
dpkg-deb -e "$service_deb" "$work/service-control"
unit=$work/service/lib/systemd/system/ovra-grpc-service.service
check "the service binary, executable" test -x "$work/service/usr/sbin/ovra-grpc-service"
check "the driver host beside it, executable" test -x "$work/service/usr/sbin/ovra-driver-host"
check "the unit" test -f "$unit"
for line in "Description=Служба для запуска сервиса ovra-grpc-service" "Type=notify" \
  "ExecStart=/usr/sbin/ovra-grpc-service" "Restart=always" \
  "EnvironmentFile=-/etc/default/ovra-grpc-service" "RestartSec=2" "StartLimitIntervalSec=0" \
  "LimitNOFILE=65536" "StateDirectory=OVRA/OvraVexoGrpcServer" "UMask=0027" "WantedBy=multi-user.target"; do
  check "unit line '$line'" grep -qxF "$line" "$unit"
done
check "the unit is the one the binary installs" \
  cmp "$unit" <("$build_dir/ovra-unit-text" /usr/sbin/ovra-grpc-service)
check "the dedicated-user example as in the tree" \
  cmp "$work/service/usr/share/ovra-grpc-service/dedicated-user.conf" "$source_dir/scripts/debian/dedicated-user.conf"
settings=$work/service/etc/default/ovra-grpc-service
check "the settings file as in the tree" cmp "$settings" "$source_dir/scripts/debian/ovra-grpc-service.default"
check "the settings file is a conffile" grep -qxF /etc/default/ovra-grpc-service "$work/service-control/conffiles"
# Every setting of the README's table is in the settings file, commented with its default, and
# the file names no other: the two cannot drift apart.
readme_settings=$(awk '/^## Environment overrides/ { on = 1; next } on && /^## / { exit } on && /^\| `OVRA_/' \
  "$source_dir/README.md" | cut -d'|' -f2 | grep -o 'OVRA_[A-Z0-9_]*' | sort -u)
file_settings=$(sed -n 's/^#\(OVRA_[A-Z0-9_]*\)=.*/\1/p' "$settings" | sort -u)
check "the README's settings table lists settings" test -n "$readme_settings"
check "the settings file sets nothing, every line commented" test -z "$(grep -v -e '^#' -e '^$' "$settings")"
check "every setting of the README in the settings file, and no other" \
  test "$readme_settings" = "$file_settings"
for name in $(comm -3 <(echo "$readme_settings") <(echo "$file_settings")); do
  echo "  $name is in only one of README.md and scripts/debian/ovra-grpc-service.default"
done
check "no driver in the service package" test -z "$(find "$work/service" -name 'libvexo*')"
kit=$work/service/usr/share/ovra-grpc-service/monitoring
for file in ovra-alerts.yml ovra-alerts.test.yml ovra-dashboard.json; do
  check "monitoring/$file as in the tree" cmp "$kit/$file" "$source_dir/monitoring/$file"
done
depends=$(dpkg-deb -f "$service_deb" Depends)
for lib in libgrpc++1.51 libprotobuf32 liblmdb0 libsystemd0 libc6; do
  check "service depends on $lib" grep -q "$lib" <<<"$depends"
done

# The maintainer scripts on a machine without systemd: nothing called, success. They act on a
# scratch root (DPKG_ROOT), whose log folder holds a log of an earlier version, open to all.
mkdir -p "$work/bin"
for tool in systemctl deb-systemd-helper deb-systemd-invoke; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$work/calls" >"$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done
logs=$work/root/var/log/OVRA/OvraVexoGrpcServer
install -D -m 0644 /dev/null "$logs/qgs_vexo.log"
if [ ! -d /run/systemd/system ]; then
  for step in "postinst configure" "prerm remove" "postrm remove" "postrm purge"; do
    set -- $step
    if [ "$1" = postinst ] && [ "$(id -u)" -ne 0 ]; then
      echo "skipped: $step hands the log folder to group adm, which needs root"
      continue
    fi
    check "$step succeeds without systemd" env PATH="$work/bin:$PATH" DPKG_ROOT="$work/root" \
      sh "$work/service-control/$1" "$2"
  done
  # Forgetting a purged unit's state is all that may happen there.
  check "no unit enabled or started without systemd" \
    test -z "$(grep -v '^deb-systemd-helper purge ' "$work/calls" 2>/dev/null || true)"
  if [ "$(id -u)" -eq 0 ]; then
    check "postinst makes the log folder root:adm 2750" test "$(stat -c '%U:%G %a' "$logs")" = "root:adm 2750"
    check "postinst gives an earlier log to adm, 640" test "$(stat -c '%G %a' "$logs/qgs_vexo.log")" = "adm 640"
  fi
fi
for script in postinst prerm; do
  check "$script touches the unit only where systemd runs" grep -q '\[ -d /run/systemd/system \]' "$work/service-control/$script"
done

dpkg-deb -x "$emulator_deb" "$work/emulator"
library=$work/emulator/usr/lib/ovra-vexo-emulator/libvexo10.so
check "the emulator library, in a folder of its own" test -f "$library"
check "the emulator exports the driver's entry points" grep -q ' libvexo_create$' <(nm -D --defined-only "$library")
check "the emulator's README" test -f "$work/emulator/usr/share/doc/ovra-vexo-emulator/README.md"
check "nothing but the emulator's folder and documents" \
  test -z "$(cd "$work/emulator" && find . -type f ! -path './usr/lib/ovra-vexo-emulator/*' ! -path './usr/share/doc/ovra-vexo-emulator/*')"

if command -v lintian >/dev/null; then
  check "lintian finds no error" lintian --fail-on error "$service_deb" "$emulator_deb"
else
  echo "skipped: lintian is not installed (scripts/setup installs it)"
fi

echo "$failures failed"
[ "$failures" -eq 0 ]
