#!/usr/bin/env bash
# Builds the package from the agent of build dir $1 with cpack into a
# temporary directory, unpacks it with dpkg -x and checks what operators
# rely on. Exit status 0 when everything holds.
set -euo pipefail
build=$1
work=$(mktemp -d /tmp/package-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "package test: $*" >&2; exit 1; }
# Build trees that hold only some test programs (the ThreadSanitizer stage)
# have no agent to package.
if [ ! -x "$build/bin/agent" ]; then
  echo "package test: no agent in $build, skipped"
  exit 77
fi

(cd "$build" && cpack -G DEB -B "$work/out" > "$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$work"/out/telvar3-agent_*.deb 2>/dev/null | head -1)
[ -n "$deb" ] || fail "no package in $work/out"

root=$work/root
dpkg-deb -x "$deb" "$root"
for f in opt/agent/bin/agent opt/agent/etc/cfg.json lib/systemd/system/telvar3-agent.service; do
  [ -f "$root/$f" ] || fail "missing /$f"
done
[ -x "$root/opt/agent/bin/agent" ] || fail "agent not executable"
"$root/opt/agent/bin/agent" -v | grep -qx '2.4.4' || fail "agent -v"
# The configuration shipped is the example, and the package marks it a
# conffile so an upgrade keeps the operator's edits.
cmp -s "$root/opt/agent/etc/cfg.json" "$(dirname "$0")/../../etc/cfg.example.json" ||
  fail "cfg.json is not etc/cfg.example.json"
mkdir -p "$work/control"
dpkg-deb -e "$deb" "$work/control"
grep -qx '/opt/agent/etc/cfg.json' "$work/control/conffiles" || fail "cfg.json is not a conffile"
for s in postinst prerm postrm; do
  [ -x "$work/control/$s" ] || fail "$s missing or not executable"
done
[ "$(dpkg-deb -f "$deb" Package)" = telvar3-agent ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = 2.4.4 ] || fail "version"

unit=$root/lib/systemd/system/telvar3-agent.service
for want in 'ExecStart=/opt/agent/bin/agent -c /opt/agent/etc/cfg.json' 'ExecReload=/bin/kill -HUP $MAINPID' \
            'KillSignal=SIGTERM' 'Restart=on-failure' 'NoNewPrivileges=yes' 'LimitNOFILE=65536' \
            'CPUQuota=50%' 'ReadWritePaths=/opt/agent' 'Type=notify' 'NotifyAccess=main' \
            'WatchdogSec=60'; do
  grep -qxF "$want" "$unit" || fail "unit lacks: $want"
done
# The control-group join writes under /sys/fs/cgroup: nothing may make it
# read-only.
if grep -qE '^(ProtectControlGroups|ProtectKernelTunables)=yes' "$unit"; then
  fail "unit makes /sys/fs/cgroup read-only"
fi
if command -v systemd-analyze > /dev/null; then
  # Verified with the paths pointing into the unpacked tree, where the
  # programs it names exist.
  mkdir -p "$work/unit"
  sed "s|/opt/agent|$root/opt/agent|g" "$unit" > "$work/unit/telvar3-agent.service"
  out=$(systemd-analyze verify "$work/unit/telvar3-agent.service" 2>&1) ||
    { echo "$out" >&2; fail "systemd-analyze verify"; }
  [ -z "$out" ] || { echo "$out" >&2; fail "systemd-analyze verify reported findings"; }
else
  echo "package test: systemd-analyze not installed, unit not verified" >&2
fi
echo "package test: ok ($deb)"
