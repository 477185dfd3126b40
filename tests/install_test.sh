#!/usr/bin/env bash
# Installation, the Debian package and the systemd unit, tested for real.
#
#   install_test.sh <source-dir> <build-dir> <case>
#
# Cases: package (builds the .deb the others use), contents, unit-verify,
# unit-security, lintian, hardening, unit-capabilities, service,
# service-sandbox, service-upgrade, journal, shipper, flood, reload,
# policy-unit, dpkg-round-trip.
# Exit 77 means skipped.
# journal-rate is no test: scripts/bench runs it for its figures.
set -uo pipefail

src_dir=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
case_name=$3
work=$build/install_test
deb_dir=$work/deb
unit_name=file-access-monitor.service

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }

# The cases that boot systemd use files in its world, which has a /run, /tmp
# and /var/tmp of its own; the service case runs the installed monitor
# under the unit's sandbox, which hides /tmp, /home, /root and /run as well,
# and the capabilities case runs it as nobody, who may not reach a build
# under /root. Their scratch root lives where all of them can read it, and
# whatever they take from the build is copied there first, whatever
# directory the build is in.
if [[ $case_name =~ ^(service|service-sandbox|service-upgrade|unit-capabilities|journal|journal-rate|shipper|flood|reload|policy-unit)$ ]]; then
  scratch=$(mktemp -d /var/lib/fam-install-test.XXXXXX) || fail "no scratch directory"
else
  mkdir -p "$work" && scratch=$(mktemp -d "$work/$case_name.XXXXXX") || fail "no scratch directory"
fi
cleanups=()
on_exit() {
  local i
  for ((i = ${#cleanups[@]} - 1; i >= 0; i--)); do eval "${cleanups[i]}"; done
  rm -rf "$scratch"
}
trap on_exit EXIT

the_deb() {
  local debs=("$deb_dir"/file-access-monitor_*.deb)
  [ -f "${debs[0]}" ] || fail "no package in $deb_dir: the package case builds it"
  echo "${debs[0]}"
}

# Waits up to $3 seconds for a line containing $2 in file $1; a bound on the
# wait, never an assertion about how long anything takes.
wait_for_line() {
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# The capabilities the unit grants, as setpriv's "+bpf,+perfmon" form.
unit_caps() {
  local key=$1 unit=$2
  sed -n "s/^$key=//p" "$unit" | tr ' ' '\n' | sed -n 's/^CAP_\(.*\)/+\L\1/p' | paste -sd, -
}

# Starts the executable $1 as nobody with exactly the capabilities $2 in
# working directory $3, stderr into $3/stderr; its pid goes into $pid.
start_as_nobody() {
  local exe=$1 caps=$2 dir=$3
  setpriv --reuid=nobody --regid=nogroup --clear-groups --no-new-privs \
    --inh-caps="-all${caps:+,$caps}" --ambient-caps="-all${caps:+,$caps}" \
    --bounding-set="-all${caps:+,$caps}" \
    bash -c 'cd "$1" && exec "$2"' _ "$dir" "$exe" >/dev/null 2>"$dir/stderr" </dev/null &
  pid=$!
}

# The processes of a killed namespace take a moment to go; their cgroups
# cannot be removed before.
remove_cgroup() {
  local i
  for ((i = 0; i < 100; i++)); do
    find "$1" -depth -type d -exec rmdir {} + 2>/dev/null
    [ -d "$1" ] || return 0
    sleep 0.1
  done
  echo "could not remove cgroup $1"
}

watch_config() {
  printf 'monitored_files:\n  - %s\nignore_actions: []\nignore_users: []\n' "$1"
}

case_package() {
  rm -rf "$deb_dir"
  mkdir -p "$deb_dir"
  (cd "$build" && cpack -G DEB -B "$deb_dir" >"$scratch/cpack.log" 2>&1) ||
    { cat "$scratch/cpack.log"; fail "cpack failed"; }
  local deb
  deb=$(the_deb)
  local control
  control=$(dpkg-deb -f "$deb" Package Depends)
  echo "$control"
  grep -q '^Package: file-access-monitor$' <<<"$control" || fail "package name"
  local dep
  for dep in libbpf1 libyaml-0-2 libfmt9; do
    grep -q "^Depends:.*\b$dep\b" <<<"$control" || fail "Depends lacks $dep"
  done
}

case_contents() {
  local deb root
  deb=$(the_deb)
  root=$scratch/root
  mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info"
  touch "$root/var/lib/dpkg/status"
  dpkg --root="$root" --force-depends --force-not-root --force-script-chrootless \
    -i "$deb" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg -i into $root"; }

  local f
  for f in usr/sbin/file-access-monitor usr/bin/file-access-monitor-check; do
    [ -x "$root/$f" ] || fail "$f missing or not executable"
  done
  for f in etc/file-access-monitor/config.yaml usr/share/doc/file-access-monitor/README.md \
    usr/share/doc/file-access-monitor/copyright usr/share/doc/file-access-monitor/changelog.gz \
    usr/share/man/man8/file-access-monitor.8.gz usr/share/man/man1/file-access-monitor-check.1.gz \
    usr/lib/sysusers.d/file-access-monitor.conf usr/lib/systemd/system/$unit_name; do
    [ -f "$root/$f" ] || fail "$f missing"
  done
  [ "$(stat -c %a "$root/etc/file-access-monitor/config.yaml")" = 600 ] ||
    fail "config.yaml has mode $(stat -c %a "$root/etc/file-access-monitor/config.yaml"), not 0600"
  if command -v systemd-sysusers >/dev/null; then
    grep -q '^file-access-monitor:' "$root/etc/passwd" || fail "no account made for the service"
  fi
  cmp -s "$root/etc/file-access-monitor/config.yaml" "$src_dir/packaging/config.yaml" ||
    fail "the installed config.yaml is not the packaged one"
  dpkg-query --root="$root" --showformat='${Conffiles}\n' -W file-access-monitor |
    grep -q '^ /etc/file-access-monitor/config.yaml ' || fail "config.yaml is not a conffile"

  local unit=$root/usr/lib/systemd/system/$unit_name
  grep -qx 'ExecStart=/usr/sbin/file-access-monitor' "$unit" || fail "ExecStart: $(grep ExecStart "$unit")"
  grep -qx 'WorkingDirectory=/etc/file-access-monitor' "$unit" || fail "WorkingDirectory"

  # The installed executable, run where there is no config.yaml.
  mkdir "$scratch/empty"
  local out status
  out=$(cd "$scratch/empty" && "$root/usr/sbin/file-access-monitor" 2>&1 </dev/null)
  status=$?
  echo "$out"
  [ "$status" -eq 1 ] || fail "exit status $status without config.yaml"
  grep -qE '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Failed to load config: reading config file: open config.yaml: no such file or directory$' <<<"$out" ||
    fail "unexpected output"

  # A purge whose account cannot go (here the account files are locked by
  # a live process, as a running service keeps userdel from it) still
  # purges, and says on standard error what is left and how to remove it.
  sleep 600 &
  local holder=$!
  cleanups+=("kill $holder 2>/dev/null")
  echo "$holder" >"$root/etc/passwd.lock"
  dpkg --root="$root" --force-not-root --force-script-chrootless -P file-access-monitor \
    >"$scratch/dpkg.log" 2>"$scratch/dpkg.err" ||
    { cat "$scratch/dpkg.log" "$scratch/dpkg.err"; fail "dpkg -P in $root with the account files locked"; }
  cat "$scratch/dpkg.err"
  grep -q '^file-access-monitor:' "$root/etc/passwd" || fail "the account went although its files were locked"
  grep -q "^file-access-monitor: the user file-access-monitor is left: userdel: " "$scratch/dpkg.err" ||
    fail "the purge did not say that the account is left"
  grep -q "^file-access-monitor: remove it with 'userdel file-access-monitor'" "$scratch/dpkg.err" ||
    fail "the purge did not say how to remove the account"
  rm "$root/etc/passwd.lock"
  kill "$holder" 2>/dev/null
  dpkg --root="$root" --force-depends --force-not-root --force-script-chrootless \
    -i "$deb" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg -i into $root again"; }

  # Purge from the scratch root: nothing of the package may stay, and the
  # purge has nothing to say.
  dpkg --root="$root" --force-not-root --force-script-chrootless -P file-access-monitor \
    >"$scratch/dpkg.log" 2>"$scratch/dpkg.err" || { cat "$scratch/dpkg.log" "$scratch/dpkg.err"; fail "dpkg -P in $root"; }
  ! grep -q '^file-access-monitor:' "$scratch/dpkg.err" || { cat "$scratch/dpkg.err"; fail "the purge warned"; }
  local left
  # The account databases are the system's; only the package's entry goes.
  ! grep -qs '^file-access-monitor:' "$root"/etc/passwd "$root"/etc/group "$root"/etc/shadow \
    "$root"/etc/gshadow || fail "the service's account is left after purge"
  # So are systemd's directories, which deb-systemd-helper makes and
  # leaves empty.
  left=$(cd "$root" && find . -mindepth 1 -not -path './var/lib/dpkg*' -not -path './var' \
    -not -path './var/lib' -not -path './var/log*' -not -path ./etc \
    -not -regex '\./etc/\(passwd\|group\|shadow\|gshadow\)-?' -not -path ./etc/.pwd.lock \
    -not \( -type d -regex '\./\(etc\|var/lib\)/systemd.*' \))
  [ -z "$left" ] || fail "left after purge: $left"
}

case_unit_verify() {
  command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed"
  local prefix=$scratch/usr
  cmake --install "$build" --prefix "$prefix" >/dev/null || fail "cmake --install"
  local unit=$prefix/lib/systemd/system/$unit_name
  # verify checks that ExecStart exists, and finds the unit by its directory.
  local out
  out=$(SYSTEMD_LOG_LEVEL=info systemd-analyze verify --man=no "$unit" 2>&1)
  local status=$?
  echo "$out"
  [ "$status" -eq 0 ] || fail "systemd-analyze verify exited $status"
  # Warnings do not change the status; any line about our unit is a fault.
  if grep -F "$unit_name" <<<"$out"; then fail "systemd-analyze complains about the unit"; fi
}

# systemd's own rating of the unit's sandbox: 1.0 or less ("SAFE").
case_unit_security() {
  command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed"
  local prefix=$scratch/usr
  cmake --install "$build" --prefix "$prefix" >/dev/null || fail "cmake --install"
  local out score
  out=$(systemd-analyze security --offline=yes --no-pager "$prefix/lib/systemd/system/$unit_name" 2>&1)
  grep -F '✗' <<<"$out"
  score=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p' <<<"$out")
  echo "exposure: $score"
  [ -n "$score" ] || { echo "$out"; fail "no overall exposure level"; }
  # 1.4 with CAP_SYS_ADMIN, which Debian's kernels ask for to open perf
  # events (0.3 of systemd's weights), and with the system's /dev and
  # read-only homes, which the monitor resolves watched paths in (0.3).
  awk -v s="$score" 'BEGIN { exit !(s <= 1.4) }' || fail "exposure $score is above 1.4"
}

# lintian accepts the package: no error and no warning.
case_lintian() {
  command -v lintian >/dev/null || skip "lintian is not installed"
  local deb out
  deb=$(the_deb)
  out=$(lintian --tag-display-limit 0 "$deb" 2>&1)
  echo "$out"
  if grep -E '^[EW]: ' <<<"$out"; then fail "lintian reports errors or warnings"; fi
}

# The packaged executables are built with Debian's hardening: PIE, full
# RELRO (BIND_NOW), the stack protector and fortified calls.
case_hardening() {
  local deb root exe
  deb=$(the_deb)
  root=$scratch/root
  dpkg-deb -x "$deb" "$root" || fail "dpkg-deb -x"
  for exe in usr/sbin/file-access-monitor usr/bin/file-access-monitor-check; do
    local dyn syms
    dyn=$(readelf -dW "$root/$exe")
    syms=$(readelf --dyn-syms -W "$root/$exe")
    echo "$exe: $(grep -E '\((FLAGS|FLAGS_1)\)' <<<"$dyn" | sed 's/.*)//' | paste -sd' ' -)" \
      "$(grep -oE '__[a-z_]+_chk(_fail)?' <<<"$syms" | sort -u | paste -sd' ' -)"
    readelf -hW "$root/$exe" | grep -qE 'Type:\s+DYN' || fail "$exe is not position-independent"
    grep -qE '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dyn" || fail "$exe lacks BIND_NOW"
    readelf -lW "$root/$exe" | grep -q GNU_RELRO || fail "$exe lacks GNU_RELRO"
    grep -q '__stack_chk_fail' <<<"$syms" || fail "$exe has no stack protector"
    grep -qE '__[a-z]+_chk\b' <<<"$syms" || fail "$exe has no fortified calls"
  done
}

# Runs the installed monitor as nobody with exactly the unit's capabilities:
# it must start and alert; without any one of them it must not start.
case_unit_capabilities() {
  local deb root
  deb=$(the_deb)
  root=$scratch/root
  dpkg-deb -x "$deb" "$root" || fail "dpkg-deb -x"
  local unit=$root/usr/lib/systemd/system/$unit_name exe=$root/usr/sbin/file-access-monitor
  local ambient bounding
  ambient=$(unit_caps AmbientCapabilities "$unit")
  bounding=$(unit_caps CapabilityBoundingSet "$unit")
  echo "unit capabilities: $ambient"
  [ -n "$ambient" ] || fail "the unit grants no capabilities"
  [ "$ambient" = "$bounding" ] || fail "ambient ($ambient) and bounding ($bounding) sets differ"
  grep -qx 'NoNewPrivileges=yes' "$unit" || fail "the unit lacks NoNewPrivileges=yes"
  grep -qs ' /sys/kernel/tracing tracefs ' /proc/mounts ||
    skip "the tracing file system is not mounted at /sys/kernel/tracing"

  # nobody must reach the executable, its working directory and config.yaml.
  chmod 755 "$scratch" "$root"
  local watched=$scratch/watched
  touch "$watched"

  local dir=$scratch/run pid
  mkdir "$dir" && chmod 777 "$dir"
  watch_config "$watched" >"$dir/config.yaml"
  start_as_nobody "$exe" "$ambient" "$dir"
  cleanups+=("kill -INT $pid 2>/dev/null; wait $pid 2>/dev/null")
  wait_for_line "$dir/stderr" "Monitoring started. Ctrl+C to exit." 30 ||
    { cat "$dir/stderr"; fail "no start with $ambient"; }
  cat "$watched"
  wait_for_line "$dir/stderr" "CMD=cat FILE=$watched FLAGS=00000000" 30 ||
    { cat "$dir/stderr"; fail "no alert with $ambient"; }
  kill -INT "$pid"
  wait "$pid"
  local status=$?
  cat "$dir/stderr"
  [ "$status" -eq 0 ] || fail "exit status $status after SIGINT"
  unset 'cleanups[-1]'

  # Each capability is needed: without it the start fails. CAP_SYS_ADMIN is
  # for Debian's kernels at their perf_event_paranoid level 3, where only it
  # opens perf events; there it also stands in for CAP_BPF and CAP_PERFMON
  # during start-up, which the monitor keeps once running. Elsewhere the
  # others start without it.
  local base needs_admin=""
  base=$(tr ',' '\n' <<<"$ambient" | grep -vx -- +sys_admin | paste -sd, -)
  if [ "$base" != "$ambient" ]; then
    start_without "$exe" "$watched" "$base" sys_admin
    if [ "$status" -eq 0 ]; then
      echo "this kernel opens perf events for CAP_PERFMON (perf_event_paranoid $(cat /proc/sys/kernel/perf_event_paranoid))"
    else
      grep -qF "perf event: permission denied" "$scratch/without-sys_admin/stderr" ||
        fail "without sys_admin the start failed for another reason than the perf event"
      needs_admin=1
    fi
  fi
  local cap less
  for cap in ${base//,/ }; do
    if [ -n "$needs_admin" ] && [[ $cap =~ ^\+(bpf|perfmon)$ ]]; then
      echo "without ${cap#+}: stood in for by sys_admin at start-up"
      continue
    fi
    less=$(tr ',' '\n' <<<"$base" | grep -vx -- "$cap" | paste -sd, -)
    [ -z "$needs_admin" ] || less=$less,+sys_admin
    start_without "$exe" "$watched" "$less" "${cap#+}"
    [ "$status" -eq 1 ] || fail "started without ${cap#+}: the unit grants more than it needs"
  done
}

# start_without EXE WATCHED CAPS NAME: starts the monitor as nobody with
# CAPS and waits for it to end by itself; one that starts is stopped.
# Leaves the exit status in $status and the output in $scratch/without-NAME.
start_without() {
  local exe=$1 watched=$2 caps=$3 name=$4 i state
  local dir=$scratch/without-$name
  mkdir "$dir" && chmod 777 "$dir"
  watch_config "$watched" >"$dir/config.yaml"
  start_as_nobody "$exe" "$caps" "$dir"
  cleanups+=("kill -INT $pid 2>/dev/null; wait $pid 2>/dev/null")
  for ((i = 0; i < 300; i++)); do
    state=$(ps -o stat= -p "$pid")
    [[ -z $state || $state == Z* ]] && break
    grep -qF "Monitoring started" "$dir/stderr" && kill -INT "$pid" && break
    sleep 0.1
  done
  wait "$pid"
  status=$?
  unset 'cleanups[-1]'
  echo "without $name: status $status: $(cat "$dir/stderr")"
}

# Boots systemd as the init of fresh pid, mount and cgroup namespaces, with
# private /run, /tmp and journal; nothing of the host's boot runs in there,
# only the journal and the unit files given as arguments, which get no
# default dependencies, so that none of the host's units follow them in.
# Sets $init to the inner systemd's pid; inside runs a command in there.
boot_systemd() {
  local systemd=/lib/systemd/systemd
  [ -x "$systemd" ] || skip "systemd is not installed"
  local cgroot
  if [ "$(stat -fc %T /sys/fs/cgroup)" = cgroup2fs ]; then
    cgroot=/sys/fs/cgroup
  elif [ "$(stat -fc %T /sys/fs/cgroup/unified 2>/dev/null)" = cgroup2fs ]; then
    cgroot=/sys/fs/cgroup/unified
  else
    skip "no cgroup2 hierarchy to give the inner systemd"
  fi
  grep -qs ' /sys/kernel/tracing tracefs ' /proc/mounts ||
    skip "the tracing file system is not mounted at /sys/kernel/tracing"

  local cg=$cgroot/fam-install-test.$$
  mkdir "$cg" || skip "cannot make a cgroup under $cgroot"
  cleanups+=("remove_cgroup '$cg'")
  local u wants=""
  for u in "$@"; do wants="$wants ${u##*/}"; done
  {
    cat <<EOF
set -e
mount --make-rprivate /
mount -t proc proc /proc
# The cgroup namespace's own view of the hierarchy, where the host has one
# mounted there already or not.
umount -l /sys/fs/cgroup 2>/dev/null || true
mount -t cgroup2 cgroup2 /sys/fs/cgroup
for d in /run /tmp /var/tmp /var/log/journal; do
  [ -d \$d ] && mount -t tmpfs tmpfs \$d
done
# root's home of its own, for what the cases put there.
mount -t tmpfs -o mode=0700 tmpfs /root
mkdir -p /run/systemd/system/$unit_name.d /run/systemd/journald.conf.d
# journald scales its rate-limit burst with the free space of the journal's
# file system, and a tmpfs has much: a low burst makes the flood below go
# past any limit that would apply to the unit without its own setting.
printf '[Journal]\\nRateLimitBurst=1000\\n' >/run/systemd/journald.conf.d/fam-install-test.conf
# Under an emulated guest a start once took over systemd's default 90 s,
# where it takes seconds as a rule: what is tested is that it starts, not
# how soon.
printf '[Unit]\\nDefaultDependencies=no\\n[Service]\\nTimeoutStartSec=5min\\n' \\
  >/run/systemd/system/$unit_name.d/test.conf
EOF
    # A case's own sandbox settings for the unit, whatever the packaged
    # unit sets.
    [ -z "${unit_dropin:-}" ] ||
      printf 'printf "%%s\\n" %q >/run/systemd/system/%s.d/sandbox.conf\n' "$unit_dropin" "$unit_name"
    cat <<EOF
# A container image's policy-rc.d forbids every service action to maintainer
# scripts; the machine this stands for has none.
if [ -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\\nexit 0\\n' >/run/policy-rc.d && chmod 755 /run/policy-rc.d
  mount --bind /run/policy-rc.d /usr/sbin/policy-rc.d
fi
printf '[Unit]\\nDefaultDependencies=no\\nWants=systemd-journald.socket$wants\\n' \\
  >/run/systemd/system/fam-install-test.target
EOF
    for u in "$@"; do echo "cp '$u' /run/systemd/system/"; done
    echo "exec env container=fam-install-test $systemd --unit=fam-install-test.target"
  } >"$scratch/init.sh"
  (
    echo "$BASHPID" >"$cg/cgroup.procs" &&
      exec unshare --kill-child --pid --fork --mount --cgroup --uts --ipc bash "$scratch/init.sh"
  ) >"$scratch/init.log" 2>&1 &
  local outer=$!
  # --kill-child: the inner systemd, and with it its whole pid namespace,
  # dies with unshare.
  cleanups+=("kill -KILL $outer 2>/dev/null; wait $outer 2>/dev/null")

  local i
  init=""
  for ((i = 0; i < 300; i++)); do
    init=$(pgrep -P "$outer" -x systemd 2>/dev/null | head -1)
    [ -n "$init" ] && break
    sleep 0.1
  done
  [ -n "$init" ] || { cat "$scratch/init.log"; fail "the inner systemd did not come up"; }
  # systemctl needs its private socket.
  for ((i = 0; i < 300; i++)); do
    inside test -S /run/systemd/private && break
    sleep 0.1
  done
}
inside() { nsenter -t "$init" -m -p -u -- "$@"; }
journal() { inside journalctl --no-pager -o cat -u "$unit_name" >"$scratch/journal" 2>&1; }

# The capability sets of one thread $2 of the process $1 inside, as capsh
# names them: one "CapEff: cap_bpf,cap_perfmon" line per set and value.
thread_caps() {
  local set hex
  inside grep -E '^Cap(Eff|Prm|Inh|Amb):' "/proc/$1/task/$2/status" | while read -r set hex; do
    echo "$set $(capsh --decode="$hex" | sed 's/.*=//' | tr ',' '\n' | sort | paste -sd, -)"
  done | sort
}

# What a running monitor holds once started: CAP_BPF and CAP_PERFMON, and
# CAP_DAC_READ_SEARCH too in the main thread (which reads config.yaml at a
# reload) and the one that follows the watched paths, but not in the ones
# that read the rings and write to the journal; and a link that attaches
# the probe.
check_running() {
  local main_pid=$1
  local t caps readers=0
  local both reading
  both=$(printf 'CapAmb: \nCapEff: cap_bpf,cap_dac_read_search,cap_perfmon\nCapInh: \nCapPrm: cap_bpf,cap_dac_read_search,cap_perfmon')
  reading=$(printf 'CapAmb: \nCapEff: cap_bpf,cap_perfmon\nCapInh: \nCapPrm: cap_bpf,cap_perfmon')
  for t in $(inside ls "/proc/$main_pid/task"); do
    caps=$(thread_caps "$main_pid" "$t")
    echo "thread $t: $(echo "$caps" | paste -sd' ' -)"
    if [ "$caps" = "$reading" ] && [ "$t" != "$main_pid" ]; then
      readers=$((readers + 1))
    elif [ "$caps" != "$both" ]; then
      fail "capabilities of thread $t once running: $caps"
    fi
  done
  # The rings' reader, and the journal's writer where there is one.
  [ "$readers" -ge 1 ] || fail "no thread with only cap_bpf,cap_perfmon: the reader keeps more"
  inside sh -c "grep -l '^link_type:' /proc/$main_pid/fdinfo/* >/dev/null 2>&1" ||
    fail "the running monitor holds no link: the probe is not attached"
}

# The unit's start-up, with the unit and config.yaml that cmake installs:
# it must reach "Monitoring started" with every sandboxing option in force,
# find its own user to ignore, alert into the journal, and stop cleanly.
# Waits up to 5 minutes for the unit's "Monitoring started." in the journal
# (collected into $scratch/journal); false when it did not come, or the
# unit failed first.
service_started() {
  local until=$((SECONDS + 300))
  while ((SECONDS < until)); do
    journal
    grep -qF "Monitoring started. Ctrl+C to exit." "$scratch/journal" && return 0
    inside systemctl is-failed -q "$unit_name" 2>/dev/null && return 1
    sleep 0.1
  done
  return 1
}

case_service() {
  local prefix=$scratch/usr
  cmake --install "$build" --prefix "$prefix" >/dev/null || fail "cmake --install"
  chmod 755 "$scratch"
  boot_systemd "$prefix/lib/systemd/system/$unit_name"

  if ! service_started; then
    inside systemctl status --no-pager "$unit_name"
    tail -n 50 "$scratch/journal"
    fail "the service did not start"
  fi
  if grep -F "Warning: user" "$scratch/journal"; then
    fail "the service's own user is not found by name"
  fi
  # With only the unit's capabilities the service takes the identity
  # probe's form that root takes by hand, where a caller says which.
  local form
  form=$(grep -o 'Identity probe: .*' "$scratch/journal" | head -n 1)
  echo "$form"
  if [ -n "${FAM_EXPECT_IDENTITY_FORM:-}" ] &&
    [[ $form != "Identity probe: $FAM_EXPECT_IDENTITY_FORM"* ]]; then
    fail "the service did not take the identity probe's $FAM_EXPECT_IDENTITY_FORM form"
  fi
  cat /etc/shadow >/dev/null
  local alerted=""
  for ((i = 0; i < 300; i++)); do
    journal
    # The packaged configuration has any_name: the open's one line is its
    # Opened line.
    grep -qE "CMD=cat (EXE=[^ ]* )?FILE=/etc/shadow (AS=/etc/shadow )?FLAGS=00000000" "$scratch/journal" &&
      { alerted=1; break; }
    sleep 0.1
  done
  [ -n "$alerted" ] || { tail -n 50 "$scratch/journal"; fail "no alert in the journal"; }

  # Command names with code points that journald's printable check refuses
  # (noncharacters, a C1 control, a surrogate, a C0 control) and invisible
  # marks (a line separator, a direction mark): escaped, each alert is stored
  # as text and shows as such, not as "[N B blob data]".
  local odd odd_escaped
  for odd_escaped in 'x\xef\xbf\xbe\xef\xb7\x90\xf4\x8f\xbf\xbf\xc2\x85' \
    'y\xe2\x80\xa8\xed\xa0\x80\xd8\x9c\x01'; do
    odd=$(printf '%b' "$odd_escaped")
    cp /bin/cat "$scratch/$odd" || fail "copying cat"
    "$scratch/$odd" /etc/shadow >/dev/null
    alerted=""
    for ((i = 0; i < 300; i++)); do
      inside journalctl --no-pager -o short -u "$unit_name" >"$scratch/journal-short" 2>&1
      grep -qF "CMD=$odd_escaped EXE=$scratch/$odd_escaped FILE=/etc/shadow AS=/etc/shadow FLAGS=00000000" \
        "$scratch/journal-short" &&
        { alerted=1; break; }
      sleep 0.1
    done
    if [ -z "$alerted" ] || grep -F "blob data" "$scratch/journal-short"; then
      tail -n 20 "$scratch/journal-short"
      fail "the alert for the command name $odd_escaped is not text in the journal"
    fi
  done

  # A flood well past the journal's rate limit (set low above)
  # must reach the journal whole: with the packaged any_name, as the
  # opener's first line and the counts of its Repeated lines. The opener
  # pauses a little after every open so that the monitor's rings do not
  # overflow: a loss there is reported as such, but says nothing about the
  # journal.
  local flood=20000 got=""
  local t0=$SECONDS
  inside perl -e 'for my $i (1 .. $ARGV[0]) {
      open(my $f, "<", "/etc/shadow") or die; close($f);
      select(undef, undef, undef, 0.0002) }' "$flood" ||
    fail "the opener failed"
  # Waits while the count still grows.
  local last=-1
  for ((i = 0; i < 60; i++)); do
    journal
    got=$(awk '/ CMD=perl (EXE=[^ ]* )?FILE=\/etc\/shadow / {
        if (match($0, / COUNT=[0-9]+$/)) n += substr($0, RSTART + 7); else n++ }
        END { print n + 0 }' "$scratch/journal")
    [ "$got" -ge "$flood" ] || [ "$got" -eq "$last" ] && break
    last=$got
    sleep 1
  done
  # A ring that overflowed anyway says how many records it lost; those are
  # no loss of the journal's.
  local lost
  lost=$(awk 'match($0, /Decoding event: EOF \([0-9]+ records lost/) {
      split(substr($0, RSTART + 21), w, " "); n += w[1] } END { print n + 0 }' "$scratch/journal")
  echo "flood: $got of $flood alerts in the journal, $lost lost in the rings, $((SECONDS - t0)) s"
  if grep -q -E "Decoding event: EOF$" "$scratch/journal"; then
    # A loss notice without its count: the flood still went past what the
    # journal's limit above lets through in 30 s, which is the burst times
    # at most 12 however much space is free.
    echo "the rings lost records and did not say how many"
    [ "$got" -gt 12000 ] || fail "$got of $flood alerts reached the journal"
  else
    [ "$((got + lost))" -eq "$flood" ] || fail "$got of $flood alerts reached the journal"
  fi

  # The service runs as its own user, with only the unit's capabilities.
  local main_pid
  main_pid=$(inside systemctl show -P MainPID "$unit_name")
  inside grep -E '^(Uid|CapEff|CapBnd|CapAmb|NoNewPrivs|Seccomp):' "/proc/$main_pid/status" |
    tee "$scratch/status"
  grep -qE '^Uid:\s+0\s' "$scratch/status" && fail "the service runs as root"
  grep -qE '^NoNewPrivs:\s+1$' "$scratch/status" || fail "no_new_privs is not set"
  grep -qE '^Seccomp:\s+2$' "$scratch/status" || fail "no system-call filter in force"
  # Of the unit's capabilities only CAP_BPF and CAP_PERFMON stay.
  check_running "$main_pid"

  inside systemctl stop "$unit_name"
  journal
  tail -3 "$scratch/journal"
  local uid
  uid=$(awk '/^Uid:/ {print $2}' "$scratch/status")
  # The monitor's own lookups of /etc/passwd are dropped in the kernel.
  if grep -m 5 -F "UID=$uid (" "$scratch/journal"; then fail "alerts about the monitor itself"; fi
  grep -qF "Shutting down..." "$scratch/journal" || fail "no shutdown line"
  [ "$(inside systemctl show -P Result "$unit_name")" = success ] || fail "the stop was not clean"
}

# The unit's start-up tells what each watched path names, and says which
# ones its sandbox hides: a drop-in of the case's own gives it a private
# /tmp and makes /root inaccessible, as PrivateTmp=yes and ProtectHome=yes
# do, so that the case holds whatever the packaged unit sets.
case_service_sandbox() {
  local prefix=$scratch/usr
  cmake --install "$build" --prefix "$prefix" >/dev/null || fail "cmake --install"
  chmod 755 "$scratch"
  printf '%s\n' 'monitored_files:' '  - /etc/shadow' '  - /etc/shadw' '  - /tmp/fam-watched' \
    '  - /root/.ssh/authorized_keys' 'ignore_users: [file-access-monitor]' 'any_name: true' \
    >"$prefix/etc/file-access-monitor/config.yaml"
  unit_dropin=$(printf '[Service]\nPrivateTmp=yes\nProtectHome=yes\n')
  boot_systemd "$prefix/lib/systemd/system/$unit_name"
  if ! service_started; then
    inside systemctl status --no-pager "$unit_name"
    tail -n 50 "$scratch/journal"
    fail "the service did not start"
  fi
  # The lines come before "Monitoring started", in the order of the list.
  sed -n '/^Identity probe: /,/^Monitoring started/p' "$scratch/journal" | sed '1d;$d' \
    >"$scratch/watched"
  cat "$scratch/watched"
  printf '%s\n' 'Watching /etc/shadow: file' \
    'Watching /etc/shadw: missing (no such file or directory), reported once created' \
    "Warning: watched path /tmp/fam-watched is hidden from the monitor by its service's sandbox (/tmp)" \
    "Warning: watched path /root/.ssh/authorized_keys is hidden from the monitor by its service's sandbox (/root)" |
    cmp -s - "$scratch/watched" || fail "the watched paths' lines"
  # Their entries say so in fields of their own.
  inside journalctl --no-pager -o json -u "$unit_name" FAM_RESOLVED=hidden >"$scratch/hidden.json"
  jq -e -s 'length == 2 and .[0].FAM_FILE == "/tmp/fam-watched" and .[0].FAM_MOUNT == "/tmp" and
      .[1].FAM_FILE == "/root/.ssh/authorized_keys" and .[1].FAM_MOUNT == "/root" and
      all(.[]; .PRIORITY == "4" and .MESSAGE_ID == "502c77e1d8a68f5b0b30d49d389ba968")' \
    "$scratch/hidden.json" >/dev/null || { cat "$scratch/hidden.json"; fail "the hidden paths' fields"; }
  [ "$(inside journalctl --no-pager -o cat -u "$unit_name" FAM_RESOLVED=missing FAM_ERROR=ENOENT \
    MESSAGE_ID=9f7f8444007029d770b4f20e8440d7b6 PRIORITY=6)" = \
    'Watching /etc/shadw: missing (no such file or directory), reported once created' ] ||
    fail "the missing path's fields"
  inside systemctl stop "$unit_name"
  [ "$(inside systemctl show -P Result "$unit_name")" = success ] || fail "the stop was not clean"
}

# Skips unless this machine has nothing of the package: the cases that
# install it for real must not touch an administrator's copy.
require_clean_machine() {
  local deb=$1 p
  [ "$(id -u)" -eq 0 ] || skip "dpkg -i needs root"
  if dpkg-query -W -f='${Status}' file-access-monitor 2>/dev/null | grep -q installed; then
    skip "file-access-monitor is installed on this machine already; not touching it"
  fi
  getent passwd file-access-monitor >/dev/null && skip "an account file-access-monitor exists already"
  for p in $(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|; s|/$||' | grep -v '^/$'); do
    case $p in /etc/file-access-monitor* | */file-access-monitor* | */$unit_name) ;; *) continue ;; esac
    [ ! -e "$p" ] || skip "$p exists already; not touching it"
  done
}

# The package's life under a real systemd: dpkg -i, start, upgrade to the
# next version, remove, purge, with the package's own maintainer scripts
# talking to that systemd.
case_service_upgrade() {
  local deb next
  deb=$scratch/$(basename "$(the_deb)")
  cp "$(the_deb)" "$deb" || fail "copying the package to $scratch"
  require_clean_machine "$deb"
  # Version N+1: the same package under a later version.
  dpkg-deb -R "$deb" "$scratch/next" || fail "dpkg-deb -R"
  sed -i 's/^Version: .*/&+1/' "$scratch/next/DEBIAN/control"
  next=$scratch/next.deb
  dpkg-deb --root-owner-group -b "$scratch/next" "$next" >/dev/null || fail "dpkg-deb -b"
  # Runs last, once the inner systemd is gone.
  cleanups+=("dpkg -P file-access-monitor >/dev/null 2>&1")
  boot_systemd

  inside dpkg -i "$deb" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg -i"; }
  local state
  state=$(inside systemctl is-active "$unit_name")
  [ "$state" = inactive ] || fail "a fresh install left the service $state"
  [ "$(inside systemctl is-enabled "$unit_name")" = disabled ] || fail "a fresh install enabled the service"
  [ "$(stat -c %a /etc/file-access-monitor/config.yaml)" = 600 ] || fail "config.yaml is not 0600"

  # The shipped configuration checks clean while the service is stopped,
  # checked by root from elsewhere as the manual says.
  local out status
  out=$(inside sh -c 'cd / && file-access-monitor-check /etc/file-access-monitor/config.yaml' 2>&1)
  status=$?
  echo "$out"
  [ "$status" -eq 0 ] && ! grep -q '^warning:' <<<"$out" || fail "the installed configuration warns"

  # A start that fails is reported as failed.
  mv /etc/file-access-monitor/config.yaml "$scratch/config.yaml"
  cleanups+=("[ -f '$scratch/config.yaml' ] && mv '$scratch/config.yaml' /etc/file-access-monitor/")
  if inside systemctl start "$unit_name" 2>/dev/null; then fail "a start without config.yaml succeeded"; fi
  inside systemctl stop "$unit_name"
  inside systemctl reset-failed "$unit_name" 2>/dev/null
  mv "$scratch/config.yaml" /etc/file-access-monitor/config.yaml
  unset 'cleanups[-1]'

  # start returns once the probe is attached: no waiting after it.
  inside systemctl start "$unit_name" || { journal; tail "$scratch/journal"; fail "systemctl start"; }
  [ "$(inside systemctl is-active "$unit_name")" = active ] || fail "not active after start"
  journal
  grep -qF "Monitoring started. Ctrl+C to exit." "$scratch/journal" || fail "start returned before the monitor said it started"
  local old_pid new_pid
  old_pid=$(inside systemctl show -P MainPID "$unit_name")
  check_running "$old_pid"

  inside dpkg -i "$next" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg -i of N+1"; }
  [ "$(inside systemctl is-active "$unit_name")" = active ] || fail "not active after the upgrade"
  new_pid=$(inside systemctl show -P MainPID "$unit_name")
  echo "main pid before the upgrade $old_pid, after $new_pid"
  [ "$new_pid" != "$old_pid" ] || fail "the upgrade did not restart the service"
  local exe
  exe=$(inside readlink "/proc/$new_pid/exe")
  [ "$exe" = /usr/sbin/file-access-monitor ] || fail "the running executable is $exe"
  check_running "$new_pid"
  cat /etc/shadow >/dev/null
  local i alerted=""
  for ((i = 0; i < 100; i++)); do
    journal
    grep -qE "CMD=cat (EXE=[^ ]* )?FILE=/etc/shadow (AS=/etc/shadow )?FLAGS=" "$scratch/journal" &&
      { alerted=1; break; }
    sleep 0.1
  done
  [ -n "$alerted" ] || { tail "$scratch/journal"; fail "no alert after the upgrade"; }

  inside dpkg -r file-access-monitor >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg -r"; }
  state=$(inside systemctl is-active "$unit_name")
  [ "$state" = inactive ] || [ "$state" = unknown ] || fail "the service is $state after dpkg -r"
  journal
  [ "$(grep -cF "Shutting down..." "$scratch/journal")" -eq 2 ] || fail "not two clean stops"
  [ -x /usr/sbin/file-access-monitor ] && fail "the executable is left after dpkg -r"
  inside dpkg -P file-access-monitor >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg -P"; }
  getent passwd file-access-monitor && fail "the account is left after purge"
  [ ! -e /etc/file-access-monitor ] || fail "/etc/file-access-monitor is left after purge"
  [ ! -e "/etc/systemd/system/$unit_name" ] || fail "a mask is left after purge"
  ! dpkg-query -W file-access-monitor >/dev/null 2>&1 || fail "dpkg still knows the package"
}

# The message ids of the log lines, as src/log_entry.cpp fixes them.
id_event=34b3cf30ed4287d140e18fe619b1c175
id_opened=f727bbb1e949faef629ee21dca0d4922
id_loss=fd9195d27f947f3a5cc2d8d29bce95cd
id_fatal=779475129d05074cbbb8062d8b9dac47
id_repeated=bb9bd8eecd3e5532f74e88f6447056b4
id_lost=eba7baeb7b23098a29cd3a44038de2fa

# Alerts as journal entries, with the installed package under a real
# systemd: every field in journalctl -o json, raw bytes where the line
# escapes them, queries by field, the catalog, a flood that arrives whole
# and in order, and forwarding to a collector with systemd-journal-upload
# and systemd-journal-remote.
# Waits up to 10 s for at least $1 Opened entries of the service, which end
# up in $scratch/opened.json.
opened_entries() {
  local i
  for ((i = 0; i < 100; i++)); do
    inside journalctl --no-pager -o json -u "$unit_name" MESSAGE_ID=$id_opened >"$scratch/opened.json"
    [ "$(jq -s 'length' "$scratch/opened.json")" -ge "$1" ] && break
    sleep 0.1
  done
}

case_journal() {
  local deb remote=/lib/systemd/systemd-journal-remote upload=/lib/systemd/systemd-journal-upload
  deb=$scratch/$(basename "$(the_deb)")
  cp "$(the_deb)" "$deb" || fail "copying the package to $scratch"
  command -v jq >/dev/null || skip "jq is not installed"
  [ -x "$remote" ] && [ -x "$upload" ] || skip "systemd-journal-remote is not installed"
  require_clean_machine "$deb"
  cleanups+=("dpkg -P file-access-monitor >/dev/null 2>&1")
  boot_systemd
  inside dpkg -i "$deb" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg -i"; }

  # A plain watched path, one whose bytes the line escapes (a newline and
  # an escape byte), and one for the flood.
  chmod 755 "$scratch"
  local watched=$scratch/watched odd=$scratch/$'odd\n\e' flood_path=$scratch/flood
  touch "$watched" "$odd" "$flood_path"
  local config=/etc/file-access-monitor/config.yaml
  printf 'monitored_files:\n  - %s\n  - "%s/odd\\n\\e"\n  - %s\nignore_users: [file-access-monitor]\n' \
    "$watched" "$scratch" "$flood_path" >"$config"
  inside systemctl start "$unit_name" || { journal; tail "$scratch/journal"; fail "systemctl start"; }

  # One opener names itself with bytes that are not UTF-8, opens the
  # watched path twice and the odd one once.
  local opener_pid
  perl -e 'open(my $c, ">", "/proc/self/comm") or die; print $c "op\xff\xfe"; close($c);
      for my $p (@ARGV) { open(my $f, "<", $p) or die "$p: $!"; close($f) }
      print "$$\n"' "$watched" "$watched" "$odd" >"$scratch/opener" || fail "the opener failed"
  opener_pid=$(cat "$scratch/opener")
  local i got=""
  for ((i = 0; i < 300; i++)); do
    got=$(inside journalctl --no-pager -o json -u "$unit_name" MESSAGE_ID=$id_event | wc -l)
    [ "$got" -ge 3 ] && break
    sleep 0.1
  done
  inside journalctl --no-pager -o json -u "$unit_name" MESSAGE_ID=$id_event >"$scratch/alerts.json"
  [ "$(wc -l <"$scratch/alerts.json")" -eq 3 ] ||
    { cat "$scratch/alerts.json"; fail "$got alert entries, not 3"; }
  # journalctl shows a field that is not printable text as its bytes.
  local comm_bytes='[111,112,255,254]' odd_bytes
  odd_bytes=$(printf '%s' "$odd" | od -An -tu1 -v | tr -s ' \n' ',' | sed 's/^,//; s/,$//')
  jq -c . "$scratch/alerts.json" | head -1
  jq -e --arg pid "$opener_pid" --arg file "$watched" --argjson comm "$comm_bytes" \
    --argjson odd "[$odd_bytes]" --arg id "$id_event" -s '
      (.[0:2] | all(.FAM_FILE == $file)) and .[2].FAM_FILE == $odd and
      all(.[]; .OBJECT_PID == $pid and .FAM_UID == "0" and .FAM_USER == "root" and
        .FAM_COMM == $comm and (.FAM_FLAGS | test("^[0-9a-f]{8}$")) and .PRIORITY == "5" and
        .FAM_ACTION == "open" and .FAM_ACCESS == "read" and .FAM_OUTCOME == "attempted" and
        .MESSAGE_ID == $id and .SYSLOG_IDENTIFIER == "file-access-monitor" and
        (.MESSAGE | startswith("Event: PID=" + $pid + " UID=0 (0 (root)")) and
        (. as $e | .MESSAGE | test("CMD=op\\\\xff\\\\xfe FILE=.* FLAGS=" + $e.FAM_FLAGS + "$")) and
        ((.FAM_LOGIN_UID == null) == (.MESSAGE | test("Login:") | not)) and
        ((.FAM_LOGIN_UID == null) == (.FAM_LOGIN_USER == null)))' \
    "$scratch/alerts.json" >/dev/null || fail "alert fields"
  # A query by the exact path finds exactly its alerts, the odd one too.
  # The watched path's start-up entry names it too.
  [ "$(inside journalctl --no-pager -o cat MESSAGE_ID=$id_event FAM_FILE="$watched" | wc -l)" -eq 2 ] ||
    fail "FAM_FILE=$watched does not find its two alerts"
  [ "$(inside journalctl --no-pager -o json MESSAGE_ID=$id_event FAM_FILE="$odd" | jq -s length)" -eq 1 ] ||
    fail "FAM_FILE with a newline does not find its alert"
  [ "$(inside journalctl --no-pager -o json FAM_COMM=$'op\xff\xfe' | jq -s length)" -eq 3 ] ||
    fail "FAM_COMM with bytes that are not UTF-8 does not find its alerts"

  # journald adds the OBJECT_ fields of the process OBJECT_PID names only
  # for a sender that runs as root; the service does not.
  jq -e -s 'all(.OBJECT_EXE == null and .OBJECT_CMDLINE == null)' "$scratch/alerts.json" \
    >/dev/null || fail "OBJECT_ fields for an unprivileged sender"
  inside systemd-run --quiet --unit=fam-object-test sleep 300 || fail "systemd-run"
  cleanups+=("inside systemctl stop fam-object-test 2>/dev/null")
  local object_pid
  object_pid=$(inside systemctl show -P MainPID fam-object-test)
  printf 'MESSAGE=fam-object-test\nOBJECT_PID=%s\n' "$object_pid" | inside logger --journald ||
    fail "logger --journald"
  for ((i = 0; i < 100; i++)); do
    inside journalctl --no-pager -o json MESSAGE=fam-object-test >"$scratch/object.json"
    [ -s "$scratch/object.json" ] && break
    sleep 0.1
  done
  echo "journald adds for a root sender: $(jq -r 'keys[] | select(startswith("OBJECT_"))' \
    "$scratch/object.json" | paste -sd' ' -)"
  jq -e '.OBJECT_EXE == "/usr/bin/sleep" and .OBJECT_CMDLINE == "/usr/bin/sleep 300" and
      .OBJECT_SYSTEMD_UNIT == "fam-object-test.service"' "$scratch/object.json" >/dev/null ||
    { jq . "$scratch/object.json"; fail "OBJECT_ fields for a root sender"; }
  inside systemctl stop fam-object-test

  # The catalog explains an alert.
  inside journalctl --no-pager -x -u "$unit_name" MESSAGE_ID=$id_event FAM_FILE="$watched" -n 1 \
    >"$scratch/explained"
  cat "$scratch/explained"
  grep -qF "Subject: A watched path was opened: $watched" "$scratch/explained" ||
    fail "no catalog text for an alert"

  # 20,000 alerts in a few seconds, each opener's command name its number,
  # all from one CPU so that one ring holds them in order: every one
  # arrives, in order, with its fields, but for records the ring lost and
  # counted.
  local flood=20000 t0=$SECONDS
  taskset -c 5 perl -e 'for my $i (0 .. $ARGV[1] - 1) {
      open(my $c, ">", "/proc/self/comm") or die; print $c "f$i"; close($c);
      open(my $f, "<", $ARGV[0]) or die; close($f);
      select(undef, undef, undef, 0.0001) }' "$flood_path" "$flood" || fail "the flood opener failed"
  local last=-1
  for ((i = 0; i < 60; i++)); do
    got=$(inside journalctl --no-pager -o cat MESSAGE_ID=$id_event FAM_FILE="$flood_path" | wc -l)
    [ "$got" -ge "$flood" ] || [ "$got" -eq "$last" ] && break
    last=$got
    sleep 1
  done
  inside journalctl --no-pager -o json MESSAGE_ID=$id_event FAM_FILE="$flood_path" >"$scratch/flood.json"
  local lost
  inside journalctl --no-pager -o json -u "$unit_name" MESSAGE_ID=$id_loss >"$scratch/loss.json"
  lost=$(jq -s 'map(.FAM_LOST | tonumber) | add // 0' "$scratch/loss.json")
  # Each loss entry's count and CPU are the line's.
  jq -e -s 'all(.[]; .PRIORITY == "4" and .MESSAGE == "Decoding event: EOF (" + .FAM_LOST +
      " records lost on CPU " + .FAM_CPU + ")")' "$scratch/loss.json" >/dev/null ||
    { cat "$scratch/loss.json"; fail "loss entry fields"; }
  echo "flood: $got of $flood alerts in the journal, $lost lost in the ring, $((SECONDS - t0)) s"
  [ "$((got + lost))" -eq "$flood" ] || fail "$got of $flood alerts reached the journal"
  jq -e -s --arg id "$id_event" '
      (map(.FAM_COMM | ltrimstr("f") | tonumber) | . == sort and (unique | length) == length) and
      all(.[]; .MESSAGE_ID == $id and .OBJECT_PID != null and .FAM_UID == "0" and
        .FAM_USER == "root" and .FAM_FLAGS != null and
        (. as $e | .MESSAGE | endswith("CMD=" + $e.FAM_COMM + " FILE=" + $e.FAM_FILE + " FLAGS=" +
          $e.FAM_FLAGS)))' \
    "$scratch/flood.json" >/dev/null || fail "the flood's entries are out of order or lack fields"

  # Forwarding: a collector on the loopback and an upload of this
  # machine's journal to it.
  local port=$((20000 + $$ % 20000)) collector=$scratch/collector rpid
  mkdir "$collector"
  "$remote" --listen-http="127.0.0.1:$port" --output="$collector/" --split-mode=host \
    >"$scratch/remote.log" 2>&1 &
  rpid=$!
  cleanups+=("kill $rpid 2>/dev/null; wait $rpid 2>/dev/null")
  local up=""
  for ((i = 0; i < 100; i++)); do
    grep -q ":$(printf '%04X' "$port") 00000000:0000 0A" /proc/net/tcp && { up=1; break; }
    sleep 0.1
  done
  [ -n "$up" ] || { cat "$scratch/remote.log"; fail "systemd-journal-remote does not listen"; }
  inside timeout 120 "$upload" --url="http://127.0.0.1:$port" --follow=no \
    >"$scratch/upload.log" 2>&1 || { cat "$scratch/upload.log"; fail "systemd-journal-upload"; }
  kill "$rpid"
  wait "$rpid"
  unset 'cleanups[-1]'
  local host
  host=$(inside hostname)
  journalctl --no-pager -D "$collector" -o json MESSAGE_ID=$id_event FAM_FILE="$watched" \
    >"$scratch/collected.json"
  jq -c . "$scratch/collected.json" | head -1
  jq -e -s --arg host "$host" --arg file "$watched" --arg pid "$opener_pid" --arg id "$id_event" '
      length == 2 and all(.[]; ._HOSTNAME == $host and .FAM_FILE == $file and
        .OBJECT_PID == $pid and .MESSAGE_ID == $id and .FAM_COMM == [111,112,255,254])' \
    "$scratch/collected.json" >/dev/null || fail "the collector lacks the alerts or their fields"

  # With any_name, an open through a hard link gives an Opened entry: the
  # watched path in FAM_FILE, the link's in FAM_AS.
  inside systemctl stop "$unit_name"
  printf 'monitored_files:\n  - %s\nignore_users: [file-access-monitor]\nany_name: true\n' \
    "$watched" >"$config"
  inside systemctl start "$unit_name" || { journal; tail "$scratch/journal"; fail "start with any_name"; }
  local link=$scratch/$'link\xff'
  ln "$watched" "$link" || fail "ln"
  cat "$link" >/dev/null
  local link_bytes
  link_bytes=$(printf '%s' "$link" | od -An -tu1 -v | tr -s ' \n' ',' | sed 's/^,//; s/,$//')
  for ((i = 0; i < 100; i++)); do
    inside journalctl --no-pager -o json -u "$unit_name" MESSAGE_ID=$id_opened >"$scratch/opened.json"
    [ -s "$scratch/opened.json" ] && break
    sleep 0.1
  done
  jq -c . "$scratch/opened.json" | head -1
  jq -e -s --arg file "$watched" --argjson link "[$link_bytes]" '
      length == 1 and (.[0] as $e | $e.FAM_FILE == $file and $e.FAM_AS == $link and
        $e.PRIORITY == "5" and $e.FAM_ACTION == "open" and $e.FAM_ACCESS == "read" and
        $e.FAM_OUTCOME == "success" and $e.FAM_COMM == "cat" and $e.OBJECT_PID != null and
        ($e.MESSAGE | startswith("Opened: PID=" + $e.OBJECT_PID)))' "$scratch/opened.json" \
    >/dev/null || fail "the Opened entry and its fields"
  # Who opened, read at the open: cat's executable, this shell as its
  # parent, this shell's session and cgroup.
  local exe session cgroup
  exe=$(readlink -f "$(command -v cat)")
  session=$(cat /proc/self/sessionid)
  cgroup=$(sed -n 's/^0:://p' /proc/self/cgroup)
  jq -e -s --arg exe "$exe" --arg ppid "$$" --arg parent "$(cat /proc/$$/comm)" \
    --arg session "$session" --arg cgroup "$cgroup" '
      .[0] as $e | $e.FAM_EXE == $exe and $e.FAM_PPID == $ppid and
        $e.FAM_PARENT_COMM == $parent and $e.FAM_CGROUP == $cgroup and
        ($e.MESSAGE | contains(" CMD=cat EXE=" + $exe + " FILE=")) and
        (if $session == "4294967295" then $e.FAM_SESSION == null else $e.FAM_SESSION == $session end)' \
    "$scratch/opened.json" >/dev/null || fail "the Opened entry's executable, parent, session or cgroup"

  # A transient unit's scope names the unit; a cgroup named as a container
  # runtime names its containers names the container.
  local id=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef cg2
  # The description given, since the path is no UTF-8, which D-Bus refuses.
  inside systemd-run --scope --quiet --unit=fam-scope-test --description="cat the link" cat "$link" >/dev/null || fail "systemd-run --scope"
  cg2=$(awk '$3 == "cgroup2" { print $2; exit }' /proc/mounts)
  [ -n "$cg2" ] || fail "no cgroup v2 hierarchy"
  mkdir "$cg2/docker-$id.scope" || fail "mkdir $cg2/docker-$id.scope"
  cleanups+=("rmdir '$cg2/docker-$id.scope'")
  (echo "$BASHPID" >"$cg2/docker-$id.scope/cgroup.procs" && exec cat "$link" >/dev/null) ||
    fail "cat in the container's cgroup"
  opened_entries 3
  jq -e -s --arg id "$id" '
      length == 3 and .[1].FAM_UNIT == "fam-scope-test.scope" and
        .[2].FAM_CONTAINER == $id and .[2].FAM_UNIT == "docker-" + $id + ".scope" and
        .[2].FAM_CGROUP == "/docker-" + $id + ".scope"' "$scratch/opened.json" >/dev/null ||
    { jq -c '{FAM_UNIT, FAM_CONTAINER, FAM_CGROUP}' "$scratch/opened.json"; fail "the unit or the container"; }

  # Beneath a user's own manager, a unit or a container is named as that
  # user asked (systemd-run --user --unit=ssh.service): fields of their own,
  # never the system's FAM_UNIT or FAM_CONTAINER.
  local manager=$cg2/user@65534.service
  mkdir -p "$manager/ssh.service" "$manager/docker-$id.scope" || fail "mkdir under $manager"
  cleanups+=("rmdir '$manager/ssh.service' '$manager/docker-$id.scope' '$manager'")
  local own
  for own in ssh.service "docker-$id.scope"; do
    (echo "$BASHPID" >"$manager/$own/cgroup.procs" && exec setpriv --reuid=65534 --regid=65534 \
      --clear-groups cat "$link" >/dev/null) || fail "cat as 65534 in $own"
  done
  opened_entries 5
  jq -e -s --arg id "$id" '
      length == 5 and
        .[3].FAM_UNIT == "user@65534.service" and .[3].FAM_USER_UNIT == "ssh.service" and
        .[3].FAM_CONTAINER == null and .[3].FAM_USER_CONTAINER == null and
        .[4].FAM_UNIT == "user@65534.service" and .[4].FAM_USER_UNIT == "docker-" + $id + ".scope" and
        .[4].FAM_CONTAINER == null and .[4].FAM_USER_CONTAINER == $id' "$scratch/opened.json" >/dev/null ||
    { jq -c '{FAM_UNIT, FAM_USER_UNIT, FAM_CONTAINER, FAM_USER_CONTAINER, FAM_CGROUP}' "$scratch/opened.json"
      fail "a user manager's unit or container"; }

  # A fatal start-up line, explained by the catalog.
  inside systemctl stop "$unit_name"
  printf 'monitored_files: [\n' >"$config"
  if inside systemctl start "$unit_name" 2>/dev/null; then fail "a start with a broken config.yaml succeeded"; fi
  for ((i = 0; i < 100; i++)); do
    inside journalctl --no-pager -x -u "$unit_name" MESSAGE_ID=$id_fatal -n 1 >"$scratch/explained"
    grep -qF "Failed to load config" "$scratch/explained" && break
    sleep 0.1
  done
  cat "$scratch/explained"
  grep -qF "Subject: The file-access monitor could not start" "$scratch/explained" ||
    fail "no catalog text for a fatal start-up line"
  inside journalctl --no-pager -o json -u "$unit_name" MESSAGE_ID=$id_fatal -n 1 |
    jq -e '.PRIORITY == "3" and (.MESSAGE | startswith("Failed to load config: parsing config: yaml: line"))' \
    >/dev/null || fail "the fatal entry's fields"
  inside systemctl reset-failed "$unit_name" 2>/dev/null

  inside dpkg -P file-access-monitor >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg -P"; }
  [ ! -e /usr/lib/systemd/catalog/file-access-monitor.catalog ] || fail "the catalog is left after purge"
  if journalctl --no-pager --list-catalog 2>/dev/null | grep -q "$id_event"; then
    fail "the catalog database still holds the monitor's entries after purge"
  fi
}

# The flood of the flood test under the service, as native journal entries:
# fam-flood opens A in tight loops on every CPU but one (at most 14) for
# FAM_TEST_FLOOD_SECONDS (default 10), and 300 processes of uid 65534, in
# ten batches over the flood, open B once each. Every B opener has its
# Opened entry and nothing of B is lost; each flooder's Opened entries for
# A, the FAM_COUNT of its Repeated entries and of the Lost entries whose
# OBJECT_PID names it make its opens; Lost entries that name no process make
# up the rest, over all flooders together.
case_flood() {
  local prefix=$scratch/usr seconds=${FAM_TEST_FLOOD_SECONDS:-10} tool=$build/tests/fam-flood
  command -v jq >/dev/null || skip "jq is not installed"
  [ -x "$tool" ] || fail "no $tool"
  cmake --install "$build" --prefix "$prefix" >/dev/null || fail "cmake --install"
  chmod 755 "$scratch"
  local a=$scratch/a b=$scratch/b
  echo x >"$a" && echo x >"$b" && chmod 644 "$a" "$b"
  printf 'monitored_files:\n  - %s\n  - %s\nany_name: true\n' "$a" "$b" \
    >"$prefix/etc/file-access-monitor/config.yaml"
  boot_systemd "$prefix/lib/systemd/system/$unit_name"
  local i
  service_started || { tail -n 30 "$scratch/journal"; fail "the service did not start"; }
  local inv
  inv=$(inside systemctl show -P InvocationID "$unit_name")

  local cpus=() flooders=() c
  read -ra cpus < <(taskset -cp $$ | sed 's/.*: //' | tr ',' '\n' |
    awk -F- '{ for (c = $1; c <= ($2 == "" ? $1 : $2); c++) printf "%d ", c }')
  local n=$((${#cpus[@]} - 1))
  ((n > 14)) && n=14
  ((n < 1)) && n=1
  mkdir "$scratch/flood"
  for ((i = 0; i < n; i++)); do
    c=${cpus[$((${#cpus[@]} == 1 ? 0 : i + 1))]}
    "$tool" flood "$a" "$seconds" "$c" >"$scratch/flood/$i" &
    flooders+=($!)
  done
  local batch
  : >"$scratch/others"
  for ((batch = 0; batch < 10; batch++)); do
    sleep "$(awk -v s="$seconds" 'BEGIN { print s / 11 }')"
    "$tool" forks "$b" 30 --uid 65534 --pids >>"$scratch/others" || fail "the B openers failed"
  done
  for i in "${flooders[@]}"; do wait "$i" || fail "a flooder failed"; done
  # {"<pid>": <opens>, ...} of the flooders, and the B openers' pids.
  local made others
  made=$(cat "$scratch/flood"/* | jq -R -s 'split("\n") | map(select(. != "") | split(" ")) |
    map({key: .[1], value: (.[3] | tonumber)}) | from_entries')
  others=$(sed -n 's/^pid //p' "$scratch/others" | jq -R -s 'split("\n") | map(select(. != ""))')
  local total
  total=$(jq -n --argjson m "$made" '[$m[]] | add')
  [ "$(jq -n --argjson o "$others" '$o | length')" -eq 300 ] || fail "not 300 B openers"

  # The entries of A so far: Opened, Repeated and Lost, or a Lost naming no
  # file. Waits for them to make the opens or to stop growing for 5 s; the
  # rest comes at the stop.
  entries() {
    inside journalctl --no-pager -o json _SYSTEMD_INVOCATION_ID="$inv" MESSAGE_ID=$id_opened \
      MESSAGE_ID=$id_repeated MESSAGE_ID=$id_lost >"$scratch/entries.json"
    jq -s --arg a "$a" --arg o "$id_opened" 'map(select(.FAM_FILE == $a or .FAM_FILE == null) |
      if .MESSAGE_ID == $o then 1 else (.FAM_COUNT | tonumber) end) | add // 0' \
      "$scratch/entries.json"
  }
  local got last=-1 still=0
  while :; do
    got=$(entries)
    [ "$got" -ge "$total" ] && break
    if [ "$got" -eq "$last" ]; then
      still=$((still + 1))
      [ $still -ge 10 ] && break
    else
      still=0
    fi
    last=$got
    sleep 0.5
  done
  inside systemctl stop "$unit_name"
  got=$(entries)
  jq -s -c --arg a "$a" --arg b "$b" --arg o "$id_opened" --arg r "$id_repeated" --arg l "$id_lost" '
      {opened_a: map(select(.FAM_FILE == $a and .MESSAGE_ID == $o)) | length,
       repeated_a: map(select(.FAM_FILE == $a and .MESSAGE_ID == $r)) | length,
       lost: map(select(.MESSAGE_ID == $l)) | length,
       opened_b: map(select(.FAM_FILE == $b and .MESSAGE_ID == $o)) | length}' \
    "$scratch/entries.json"
  echo "flood: $n flooders for $seconds s made $total opens of A; the entries count $got"
  # Per flooder: its opens, and what the entries naming it count.
  jq -s -r --argjson made "$made" --arg a "$a" --arg o "$id_opened" '
      map(select(.FAM_FILE == $a)) as $e | $made | to_entries[] | .key as $p |
      ($e | map(select(.OBJECT_PID == $p))) as $mine |
      "flooder \($p): \(.value) opens, \($mine | map(select(.MESSAGE_ID == $o)) | length) Opened, " +
        "\($mine | map(if .MESSAGE_ID == $o then 1 else (.FAM_COUNT | tonumber) end) | add // 0) counted"' \
    "$scratch/entries.json"
  jq -s -e --argjson made "$made" --arg a "$a" --arg o "$id_opened" '
      map(select(.FAM_FILE == $a or .FAM_FILE == null)) as $e |
      ($e | map(select(.OBJECT_PID == null) | .FAM_COUNT | tonumber) | add // 0) as $nameless |
      all($made | to_entries[]; .key as $p | .value as $n |
        ($e | map(select(.OBJECT_PID == $p))) as $mine |
        ($mine | map(select(.MESSAGE_ID == $o)) | length) == 1 and
        ($mine | map(if .MESSAGE_ID == $o then 1 else (.FAM_COUNT | tonumber) end) | add // 0) as $c |
        if $nameless == 0 then $c == $n else $c <= $n end)' "$scratch/entries.json" >/dev/null ||
    fail "a flooder's opens are not its entries"
  [ "$got" -eq "$total" ] || fail "the entries count $got of $total opens of A"
  # Every B opener has its Opened entry, its own user's, and none of B is
  # lost or repeated.
  jq -s -e --argjson others "$others" --arg b "$b" --arg o "$id_opened" '
      map(select(.FAM_FILE == $b)) as $e |
      ($e | all(.MESSAGE_ID == $o and .FAM_UID == "65534")) and
      ($e | map(.OBJECT_PID) | sort) == ($others | sort)' "$scratch/entries.json" >/dev/null ||
    fail "$(jq -s --arg b "$b" 'map(select(.FAM_FILE == $b)) | length' "$scratch/entries.json") entries for B, not the 300 Opened ones"
}

# The journal figures of scripts/bench, under a real systemd and journald,
# with the unit and monitor that cmake installs: openers on two CPUs as fast
# as they can, the monitor's lines either as native entries (as installed)
# or as lines on its standard-error stream ($JOURNAL_STREAM made not to
# match), rounds of each interleaved. Prints, for each round, the alerts
# that reached the journal and the records the rings lost, the rate at
# which journald took them (first to last alert by journald's own time
# stamps), the CPU time per alert of the monitor and of journald, and the
# monitor's resident peak (where the entries waiting for journald show).
# FAM_BENCH_JOURNAL_ANY_NAME=1 turns any_name on, so that Opened, Repeated
# and Lost entries count as alerts too; FAM_BENCH_JOURNAL_MODES picks the
# modes (default "stream native"); FAM_BENCH_JOURNAL_LABEL goes in front of
# each figure's line.
case_journal_rate() {
  local prefix=$scratch/usr rounds=${ROUNDS:-3} opens=${FAM_BENCH_JOURNAL_OPENS:-50000}
  local modes=${FAM_BENCH_JOURNAL_MODES:-stream native} label=${FAM_BENCH_JOURNAL_LABEL:-}
  cmake --install "$build" --prefix "$prefix" >/dev/null || fail "cmake --install"
  chmod 755 "$scratch"
  local watched=$scratch/watched exe=$prefix/sbin/file-access-monitor any_name=""
  [ "${FAM_BENCH_JOURNAL_ANY_NAME:-0}" = 1 ] && any_name='any_name: true\n'
  touch "$watched"
  printf "monitored_files:\\n  - %s\\nignore_actions: []\\nignore_users: []\\n$any_name" "$watched" \
    >"$prefix/etc/file-access-monitor/config.yaml"
  boot_systemd "$prefix/lib/systemd/system/$unit_name"
  local i
  for ((i = 0; i < 300; i++)); do
    inside systemctl is-active -q "$unit_name" && break
    sleep 0.1
  done
  inside systemctl stop "$unit_name"
  local dropin=/run/systemd/system/$unit_name.d/stream.conf
  local hz
  hz=$(getconf CLK_TCK)
  echo "== the journal: $opens opens from each of 2 CPUs, $rounds rounds a mode${any_name:+, any_name on} =="
  local round mode
  for ((round = 0; round < rounds; round++)); do
    for mode in $modes; do
      if [ "$mode" = stream ]; then
        inside sh -c "printf '[Service]\nExecStart=\nExecStart=/usr/bin/env JOURNAL_STREAM=0:0 %s\n' '$exe' >'$dropin'"
      else
        inside rm -f "$dropin"
      fi
      inside systemctl daemon-reload
      inside systemctl start "$unit_name" || fail "start ($mode)"
      local inv mpid jpid j0 j1 m hwm
      inv=$(inside systemctl show -P InvocationID "$unit_name")
      mpid=$(inside systemctl show -P MainPID "$unit_name")
      jpid=$(inside systemctl show -P MainPID systemd-journald)
      j0=$(inside awk '{print $14 + $15}' "/proc/$jpid/stat")
      local c openers=()
      for c in 5 6; do
        # A parent with login uid 0: no name to look up, only the logging
        # differs between the modes.
        taskset -c "$c" sh -c 'echo 0 >/proc/self/loginuid && perl -e '\''for (1 .. $ARGV[1]) {
            open(my $f, "<", $ARGV[0]) or die; close($f) }'\'' "$0" "$1"' "$watched" "$opens" &
        openers+=($!)
      done
      wait "${openers[@]}"
      local got last pass
      # Once the rings are drained, one more open from each CPU brings out
      # the losses still untold.
      for pass in drain tell; do
        [ "$pass" = tell ] && for c in 5 6; do taskset -c "$c" cat "$watched"; done
        last=-1
        for ((i = 0; i < 120; i++)); do
          got=$(inside journalctl --no-pager -o cat _SYSTEMD_INVOCATION_ID="$inv" |
            grep -cE '^(Event|Opened|Repeated|Lost): ')
          [ "$got" -eq "$last" ] && break
          last=$got
          sleep 1
        done
      done
      m=$(inside awk '{print $14 + $15}' "/proc/$mpid/stat")
      hwm=$(inside awk '/^VmHWM:/ {print $2}' "/proc/$mpid/status")
      j1=$(inside awk '{print $14 + $15}' "/proc/$jpid/stat")
      inside journalctl --no-pager -o short-unix _SYSTEMD_INVOCATION_ID="$inv" >"$scratch/round"
      [ -n "${FAM_BENCH_KEEP:-}" ] && cp "$scratch/round" "$FAM_BENCH_KEEP.$mode"
      inside systemctl stop "$unit_name"
      awk -v mode="$label$mode" -v hz="$hz" -v m="$m" -v j="$((j1 - j0))" -v hwm="$hwm" '
        / (Event|Opened|Repeated|Lost): / { n++ }
        / (Event|Opened|Repeated|Lost): .* CMD=perl / {
          t = $1 + 0; if (!first) first = t; last = t; flood++ }
        match($0, /Decoding event: EOF \([0-9]+ records lost/) {
          split(substr($0, RSTART + 21), w, " "); lost += w[1] }
        / Lost: / && match($0, /COUNT=[0-9]+/) { lost += substr($0, RSTART + 6, RLENGTH - 6) }
        END {
          span = last - first
          fmt = "%-6s %7d alerts, %7d lost in the rings, %8.0f alerts/s into the journal, "
          fmt = fmt "CPU a delivered alert: monitor %.2f us, journald %.2f us, "
          fmt = fmt "the monitor resident at its peak %.1f MB\n"
          printf fmt, mode, n, lost, (span > 0 ? flood / span : 0), m / hz / n * 1e6, j / hz / n * 1e6,
            hwm * 1024 / 1e6
        }' "$scratch/round"
    done
  done
  inside rm -f "$dropin"
}

# The installed rsyslog configuration, run by the real rsyslogd on the real
# journal that the unit's monitor wrote to: each of the monitor's entries
# comes out as one JSON object whose fields are the entry's, as the
# README's table maps them.
case_shipper() {
  local prefix=$scratch/usr rsyslogd
  rsyslogd=$(command -v rsyslogd) || skip "rsyslogd is not installed (scripts/install-deps installs it)"
  [ -e /usr/lib/x86_64-linux-gnu/rsyslog/imjournal.so ] || [ -n "$(find /usr/lib -name imjournal.so 2>/dev/null)" ] ||
    skip "rsyslog's imjournal module is not installed"
  command -v jq >/dev/null || skip "jq is not installed"
  cmake --install "$build" --prefix "$prefix" >/dev/null || fail "cmake --install"
  local shipped=$prefix/share/doc/file-access-monitor/examples/file-access-monitor-ecs.conf
  [ -f "$shipped" ] || fail "no $shipped"
  chmod 755 "$scratch"
  local watched=$scratch/watched secret=$scratch/secret
  echo x >"$watched"
  echo x >"$secret"
  chmod 644 "$watched"
  chmod 600 "$secret"
  printf 'monitored_files:\n  - %s\n  - %s\nignore_actions: []\nignore_users: []\nany_name: true\nevery_open: true\n' \
    "$watched" "$secret" >"$prefix/etc/file-access-monitor/config.yaml"
  boot_systemd "$prefix/lib/systemd/system/$unit_name"
  inside systemctl start "$unit_name" || { journal; cat "$scratch/journal"; fail "systemctl start"; }
  local i
  for ((i = 0; i < 300; i++)); do
    inside journalctl --no-pager -o cat -u "$unit_name" | grep -q '^Monitoring started' && break
    sleep 0.1
  done
  # A read, a write that creates and truncates, a refused read and a
  # failed one, each named by the watched path.
  cat "$watched" >/dev/null
  sh -c ': >"$1"' sh "$watched"
  setpriv --reuid=65534 --regid=65534 --clear-groups cat "$secret" 2>/dev/null
  # Two changes: a chmod, and a new file renamed over the watched one.
  chmod 644 "$secret"
  echo y >"$scratch/secret.new"
  mv "$scratch/secret.new" "$secret"
  for ((i = 0; i < 100; i++)); do
    inside journalctl --no-pager -o cat -u "$unit_name" | grep ' ERROR=EACCES' >/dev/null &&
      inside journalctl --no-pager -o cat -u "$unit_name" | grep ' ACTION=rename' >/dev/null && break
    sleep 0.1
  done
  inside systemctl stop "$unit_name"
  inside journalctl --no-pager -o json SYSLOG_IDENTIFIER=file-access-monitor >"$scratch/entries.json"
  jq -e -s 'any(.[]; .FAM_OUTCOME == "refused") and any(.[]; .FAM_ACCESS == "write,create,truncate") and
      any(.[]; .FAM_ACTION == "chmod") and any(.[]; .FAM_FROM != null) and
      any(.[]; .MESSAGE | startswith("Health: "))' "$scratch/entries.json" >/dev/null ||
    { jq -c '{MESSAGE, FAM_ACCESS, FAM_OUTCOME}' "$scratch/entries.json"; fail "the journal lacks the entries"; }
  # The health entries count the entries before the shutdown's, in the
  # journal as on standard error.
  jq -e -s '([.[] | select(.FAM_HEALTH_LINES != null) | .FAM_HEALTH_LINES | tonumber] | add) ==
      ([.[] | select(.FAM_HEALTH_LINES == null and .MESSAGE != "Shutting down...")] | length) and
      ([.[] | select(.FAM_HEALTH_OPENED != null) | .FAM_HEALTH_OPENED | tonumber] | add) ==
      ([.[] | select(.MESSAGE | startswith("Opened: "))] | length)' "$scratch/entries.json" \
    >/dev/null || fail "the health entries do not add up to the entries"

  # rsyslogd in the harness's mount namespace, where imjournal reads its
  # journal from the start.
  mkdir -p "$scratch/rsyslog"
  {
    printf 'global(workDirectory="%s/rsyslog")\n' "$scratch"
    sed "s|/var/log/file-access-monitor/ecs.json|$scratch/ecs.json|" "$shipped"
  } >"$scratch/rsyslog.conf"
  inside "$rsyslogd" -N1 -f "$scratch/rsyslog.conf" >"$scratch/rsyslog.check" 2>&1 ||
    { cat "$scratch/rsyslog.check"; fail "rsyslogd rejects the configuration"; }
  local want
  want=$(jq -s length "$scratch/entries.json")
  inside "$rsyslogd" -n -i "$scratch/rsyslog/pid" -f "$scratch/rsyslog.conf" >"$scratch/rsyslog.log" 2>&1 &
  local shipper=$!
  for ((i = 0; i < 300; i++)); do
    [ -f "$scratch/ecs.json" ] && [ "$(wc -l <"$scratch/ecs.json")" -ge "$want" ] && break
    sleep 0.1
  done
  kill "$shipper" 2>/dev/null
  inside sh -c "kill \$(cat '$scratch/rsyslog/pid') 2>/dev/null"
  wait "$shipper" 2>/dev/null
  [ -f "$scratch/ecs.json" ] || { cat "$scratch/rsyslog.log"; fail "rsyslogd wrote nothing"; }
  head -3 "$scratch/ecs.json"
  jq -e . "$scratch/ecs.json" >/dev/null || fail "a line that is not JSON"
  # Field for field: every entry of the monitor's, once, mapped.
  jq -e -n --slurpfile e "$scratch/entries.json" --slurpfile r "$scratch/ecs.json" '
    def outcome: {success: "success", refused: "failure", failed: "failure", attempted: "unknown"}[.];
    def num: if . == null then null else tonumber end;
    ($r | length) == ($e | length) and
    all($e[]; . as $x | [$r[] | select(.message == $x.MESSAGE and .event.code == $x.MESSAGE_ID)] |
      length == 1 and (.[0] as $y |
        $y.log.syslog.severity.code == ($x.PRIORITY | tonumber) and
        $y["@timestamp"] != null and
        $y.event.action == $x.FAM_ACTION and
        $y.labels.access == $x.FAM_ACCESS and
        $y.labels.outcome == $x.FAM_OUTCOME and
        $y.event.outcome == ($x.FAM_OUTCOME | if . == null then null else outcome end) and
        $y.process.pid == ($x.OBJECT_PID | num) and
        $y.process.name == $x.FAM_COMM and
        $y.process.executable == $x.FAM_EXE and
        $y.process.parent.pid == ($x.FAM_PPID | num) and
        $y.user.id == $x.FAM_UID and $y.user.name == $x.FAM_USER and
        $y.user.audit.id == $x.FAM_LOGIN_UID and $y.user.audit.name == $x.FAM_LOGIN_USER and
        $y.labels.watched_path == $x.FAM_FILE and
        $y.file.path == ($x.FAM_AS // (if $x.FAM_ACTION != null then $x.FAM_FILE else null end)) and
        $y.labels.open_flags == $x.FAM_FLAGS and
        $y.error.code == $x.FAM_ERROR and
        $y.event.type == (if $x.FAM_ACCESS != "change" then null
          elif $x.FAM_ACTION == "unlink" then "deletion" else "change" end) and
        $y.labels.renamed_from == $x.FAM_FROM and $y.labels.new_name == $x.FAM_TO and
        $y.file.mode == $x.FAM_MODE and $y.file.uid == $x.FAM_OWNER and
        $y.systemd.unit == $x.FAM_UNIT and
        $y.event.count == ($x.FAM_COUNT | num)))' >/dev/null ||
    { jq -c . "$scratch/ecs.json"; fail "the JSON does not map the entries field for field"; }
  echo "rsyslogd mapped $want entries"
}

# The service as an administrator lives with it: a file in root's home,
# made after the start, is seen by whatever name it is opened; systemctl
# reload takes a changed config.yaml at once, with every open made meanwhile
# told; a broken one leaves the running configuration; no SIGHUP or other
# stray signal ends it.
case_reload() {
  local prefix=$scratch/usr config
  command -v jq >/dev/null || skip "jq is not installed"
  cmake --install "$build" --prefix "$prefix" >/dev/null || fail "cmake --install"
  chmod 755 "$scratch"
  local a=$scratch/a b=$scratch/b keys=/root/.ssh/authorized_keys
  echo x >"$a" && echo x >"$b" && chmod 644 "$a" "$b"
  config=$prefix/etc/file-access-monitor/config.yaml
  printf 'any_name: true\nmonitored_files:\n  - %s\n  - %s\n' "$a" "$keys" >"$config"
  chmod 600 "$config"
  boot_systemd "$prefix/lib/systemd/system/$unit_name"
  service_started || { tail -n 30 "$scratch/journal"; fail "the service did not start"; }
  local inv
  inv=$(inside systemctl show -P InvocationID "$unit_name")
  # The Opened lines of cat for the file $1 so far.
  opened() {
    journal
    grep -cE "Opened: .* CMD=cat EXE=[^ ]* FILE=$1 " "$scratch/journal"
  }
  # Opens the file $1 with cat ($2 to run it inside) until one more Opened
  # line names it, for up to 5 s.
  one_more() {
    local before n
    before=$(opened "$1")
    for ((n = 0; n < 50; n++)); do
      if [ -n "${2:-}" ]; then inside sh -c "$2" >/dev/null; else cat "$1" >/dev/null; fi
      [ "$(opened "$1")" -gt "$before" ] && return 0
      sleep 0.1
    done
    tail -n 20 "$scratch/journal"
    return 1
  }

  # Root's home, read-only to the service; the file is made after the start.
  inside sh -c "mkdir -m 700 /root/.ssh && echo key >$keys && chmod 600 $keys" ||
    fail "making $keys"
  one_more "$keys" 'cd /root/.ssh && cat authorized_keys' ||
    fail "root's authorized_keys, opened by its relative name, gives no line"

  # 10,000 opens of a, folded into counts, while reloads add and remove b.
  bash -c 'for ((i = 0; i < 10000; i++)); do : <"$1"; done' loop "$a" &
  local loop=$! reloads=0
  while kill -0 "$loop" 2>/dev/null; do
    if ((reloads % 2 == 0)); then
      printf 'any_name: true\nmonitored_files:\n  - %s\n  - %s\n  - %s\n' "$a" "$keys" "$b" >"$config"
    else
      printf 'any_name: true\nmonitored_files:\n  - %s\n  - %s\n' "$a" "$keys" >"$config"
    fi
    inside systemctl reload "$unit_name" || fail "systemctl reload failed"
    reloads=$((reloads + 1))
  done
  wait "$loop"
  echo "reloads during the opens: $reloads"
  ((reloads > 0)) || fail "no reload while the opens went on"
  printf 'any_name: true\nmonitored_files:\n  - %s\n  - %s\n  - %s\n' "$a" "$keys" "$b" >"$config"
  inside systemctl reload "$unit_name" || fail "systemctl reload failed"
  one_more "$b" || fail "the path a reload added gives no line"
  local told n
  for ((n = 0; n < 50; n++)); do
    told=$(inside journalctl --no-pager -o json _SYSTEMD_INVOCATION_ID="$inv" OBJECT_PID="$loop" |
      jq -s --arg a "$a" 'map(select(.FAM_FILE == $a) |
        if (.MESSAGE | startswith("Opened: ")) then 1 else (.FAM_COUNT // "0" | tonumber) end) |
        add // 0')
    [ "$told" -eq 10000 ] && break
    sleep 0.2
  done
  [ "$told" -eq 10000 ] || fail "the opens during the reloads: $told of 10000 told"

  # A broken configuration: one line, and the running one stays.
  printf 'monitored_files: [\n' >"$config"
  inside systemctl reload "$unit_name" || fail "systemctl reload failed"
  journal
  [ "$(grep -c "Reload failed, the running configuration stays: Failed to load config: " \
    "$scratch/journal")" -eq 1 ] || { tail -n 20 "$scratch/journal"; fail "no one line for it"; }
  one_more "$b" || fail "the running configuration went"

  # Stray signals: the service goes on.
  local sig
  for sig in HUP USR1 USR2 ALRM; do
    inside systemctl kill -s "$sig" "$unit_name" || fail "systemctl kill -s $sig"
  done
  sleep 0.5
  inside systemctl is-active -q "$unit_name" || fail "a signal ended the service"
  one_more "$a" || fail "no line after the signals"
}

# An exception by unit, under a real systemd: the open of a unit's process
# gives no line, and the same program's open outside it gives one.
case_policy_unit() {
  local prefix=$scratch/usr config
  cmake --install "$build" --prefix "$prefix" >/dev/null || fail "cmake --install"
  chmod 755 "$scratch"
  local a=$scratch/a
  echo x >"$a" && chmod 644 "$a"
  config=$prefix/etc/file-access-monitor/config.yaml
  printf 'any_name: true\nmonitored_files:\n  - path: %s\n    except:\n      - unit: fam-excepted.service\n' \
    "$a" >"$config"
  boot_systemd "$prefix/lib/systemd/system/$unit_name"
  service_started || { tail -n 30 "$scratch/journal"; fail "the service did not start"; }
  # The Opened lines for a of the command $1 so far.
  opened() {
    journal
    grep -cE "Opened: .* CMD=$1 EXE=[^ ]* FILE=$a " "$scratch/journal"
  }
  # Both run the same program under names of their own: the excepted one
  # in the transient unit, the other one beside it.
  cp /bin/cat "$scratch/fam-inunit" && cp /bin/cat "$scratch/fam-outside" || fail "copying cat"
  # A unit of its own (systemd-run would need a D-Bus broker, which the
  # harness's systemd lacks): started after the monitor, so its cgroup is
  # learnt as it comes.
  inside sh -c "printf '[Service]\nType=oneshot\nExecStart=%s %s\nStandardOutput=null\n' \
    '$scratch/fam-inunit' '$a' >/run/systemd/system/fam-excepted.service" || fail "the unit"
  inside systemctl daemon-reload || fail "daemon-reload"
  inside systemctl start fam-excepted.service || fail "starting the excepted unit"
  local n
  for ((n = 0; n < 50; n++)); do
    "$scratch/fam-outside" "$a" >/dev/null
    [ "$(opened fam-outside)" -gt 0 ] && break
    sleep 0.1
  done
  [ "$(opened fam-outside)" -gt 0 ] || { tail -n 20 "$scratch/journal"; fail "the open outside the unit gives no line"; }
  [ "$(opened fam-inunit)" -eq 0 ] || fail "the open in the excepted unit gives a line"
}

# A real dpkg -i and dpkg -P on this machine, which must leave nothing.
case_dpkg_round_trip() {
  local deb
  deb=$(the_deb)
  require_clean_machine "$deb"
  local paths p
  paths=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|; s|/$||' | grep -v '^/$')
  cleanups+=("dpkg -P file-access-monitor >/dev/null 2>&1")
  dpkg -i "$deb" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg -i"; }
  [ -x /usr/sbin/file-access-monitor ] && [ -f /etc/file-access-monitor/config.yaml ] ||
    fail "files missing after dpkg -i"
  dpkg -P file-access-monitor >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg -P"; }
  unset 'cleanups[-1]'
  local left=""
  for p in $paths; do
    case $p in /etc/file-access-monitor* | */file-access-monitor* | */$unit_name) ;; *) continue ;; esac
    [ -e "$p" ] && left="$left $p"
  done
  [ -z "$left" ] || fail "left after dpkg -P:$left"
  getent passwd file-access-monitor && fail "the account is left after dpkg -P"
  ! dpkg-query -W file-access-monitor >/dev/null 2>&1 || fail "dpkg still knows the package"
}

case $case_name in
  package) case_package ;;
  contents) case_contents ;;
  unit-verify) case_unit_verify ;;
  unit-security) case_unit_security ;;
  lintian) case_lintian ;;
  hardening) case_hardening ;;
  service-upgrade) case_service_upgrade ;;
  journal) case_journal ;;
  flood) case_flood ;;
  journal-rate) case_journal_rate ;;
  shipper) case_shipper ;;
  unit-capabilities) case_unit_capabilities ;;
  service) case_service ;;
  service-sandbox) case_service_sandbox ;;
  dpkg-round-trip) case_dpkg_round_trip ;;
  reload) case_reload ;;
  policy-unit) case_policy_unit ;;
  *) fail "unknown case $case_name" ;;
esac
echo PASS
