#!/usr/bin/env bash
# Builds the Debian package from a Release build of the agent alone, inspects
# it, installs it into a scratch root (never into this machine's own root),
# verifies the systemd unit, rotates the agent's log with the shipped
# logrotate configuration, and starts the installed binary with the shipped
# configuration against the local receiver.
#
#   package_test.sh SOURCE_DIR WORK_DIR RECEIVER_BINARY [CXX_COMPILER]
#
# WORK_DIR keeps the Release build between runs, so a rerun only rebuilds
# what changed.
set -euo pipefail

src=$1
work=$2
receiver_bin=$3
cxx=${4:-}

export AWS_EC2_METADATA_DISABLED=true
pkg=quv-cloud-log-agent

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
step() { echo "--- $*"; }

mkdir -p "$work"
scratch=$(mktemp -d "$work/run.XXXXXX")
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

# ---------------------------------------------------------------- build
step "build the package"
build=$work/release
cmake_args=(-S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
            -DQCLA_SANITIZE=OFF -DQCLA_TESTS=OFF -DQCLA_BENCH=OFF
            -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON)
[ -n "$cxx" ] && cmake_args+=(-DCMAKE_CXX_COMPILER="$cxx")
cmake "${cmake_args[@]}" >"$scratch/cmake.log" 2>&1 || { cat "$scratch/cmake.log"; fail "cmake"; }
ninja -C "$build" -j2 "$pkg" >"$scratch/ninja.log" 2>&1 || { tail -50 "$scratch/ninja.log"; fail "build"; }
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB) >"$scratch/cpack.log" 2>&1 || { cat "$scratch/cpack.log"; fail "cpack"; }
debs=("$build"/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb in $build"
deb=${debs[0]}

# ---------------------------------------------------------------- inspect
step "inspect the control data"
info=$(dpkg-deb -I "$deb")
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = "$pkg" ] || fail "Package: $(field Package)"
[ "$(field Version)" = 1.0.0 ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"

# Every shared library the binary needs must be covered by a dependency on
# the package that ships it, as dpkg-shlibdeps computes them.
depends=$(field Depends)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
dpkg-deb -x "$deb" "$scratch/extracted"
needed=$(objdump -p "$scratch/extracted/usr/bin/$pkg" | awk '$1 == "NEEDED" {print $2}')
[ -n "$needed" ] || fail "no NEEDED entries in the binary"
for lib in $needed; do
  owner=$(dpkg -S "*/$multiarch/$lib" 2>/dev/null | head -1 | cut -d: -f1)
  [ -n "$owner" ] || fail "no package on this machine ships $lib"
  # package names of Depends, one a line, without versions or alternatives
  tr ',|' '\n' <<<"$depends" | awk '{print $1}' | grep -qxF "$owner" \
    || fail "Depends lacks $owner (for $lib): $depends"
done
# One HTTP stack: the agent speaks HTTP itself and needs no libcurl.
grep -q libcurl <<<"$needed $depends" && fail "libcurl is back: $needed / $depends"
echo "Depends: $depends"

conffiles=$(dpkg-deb -I "$deb" conffiles)
want_conffiles=$'/etc/quv-cloud-log-agent/config.yml\n/etc/logrotate.d/quv-cloud-log-agent'
[ "$(sort <<<"$conffiles")" = "$(sort <<<"$want_conffiles")" ] \
  || fail "conffiles: $conffiles"
for script in postinst prerm postrm; do
  grep -Eq "^ +[0-9]+ bytes, +[0-9]+ lines +\* +$script " <<<"$info" \
    || fail "$script missing or not executable: $info"
done

step "inspect the files"
# mode, owner and path of every entry, sorted by path
listing=$(dpkg-deb -c "$deb" | awk '{print $6, $1, $2}' | sort)
want_listing=$(sort <<'EOF'
./etc/ drwxr-xr-x root/root
./etc/logrotate.d/ drwxr-xr-x root/root
./etc/logrotate.d/quv-cloud-log-agent -rw-r--r-- root/root
./etc/quv-cloud-log-agent/ drwxr-xr-x root/root
./etc/quv-cloud-log-agent/config.yml -rw-r----- root/root
./lib/ drwxr-xr-x root/root
./lib/systemd/ drwxr-xr-x root/root
./lib/systemd/system/ drwxr-xr-x root/root
./lib/systemd/system/quv-cloud-log-agent.service -rw-r--r-- root/root
./usr/ drwxr-xr-x root/root
./usr/bin/ drwxr-xr-x root/root
./usr/bin/quv-cloud-log-agent -rwxr-xr-x root/root
./usr/share/ drwxr-xr-x root/root
./usr/share/doc/ drwxr-xr-x root/root
./usr/share/doc/quv-cloud-log-agent/ drwxr-xr-x root/root
./usr/share/doc/quv-cloud-log-agent/README.md -rw-r--r-- root/root
./usr/share/doc/quv-cloud-log-agent/docs/ drwxr-xr-x root/root
./usr/share/doc/quv-cloud-log-agent/docs/configuration.md -rw-r--r-- root/root
./usr/share/doc/quv-cloud-log-agent/docs/delivery.md -rw-r--r-- root/root
./usr/share/doc/quv-cloud-log-agent/docs/guarantees.md -rw-r--r-- root/root
./usr/share/doc/quv-cloud-log-agent/docs/observability.md -rw-r--r-- root/root
./usr/share/doc/quv-cloud-log-agent/docs/operations.md -rw-r--r-- root/root
./usr/share/doc/quv-cloud-log-agent/docs/sources.md -rw-r--r-- root/root
./usr/share/doc/quv-cloud-log-agent/docs/troubleshooting.md -rw-r--r-- root/root
./usr/share/doc/quv-cloud-log-agent/environment.conf.example -rw-r--r-- root/root
./var/ drwxr-xr-x root/root
./var/log/ drwxr-xr-x root/root
./var/log/quv-cloud-log-agent/ drwxr-xr-x root/root
EOF
)
[ "$listing" = "$want_listing" ] \
  || fail "package contents differ:"$'\n'"$(diff <(echo "$want_listing") <(echo "$listing") || true)"
file "$scratch/extracted/usr/bin/$pkg" | grep -q 'not stripped' && fail "binary is not stripped"

# ---------------------------------------------------------------- install
step "install into a scratch root"
root=$scratch/root
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info"
: >"$root/var/lib/dpkg/status"
dpkg_root() {
  # The scratch root holds no libraries, hence --force-depends; the
  # maintainer scripts run outside it and honour DPKG_ROOT.
  dpkg --root="$root" --force-script-chrootless --force-depends --force-not-root \
       --force-confold --log=/dev/null "$@" >"$scratch/dpkg.log" 2>&1 \
    || { cat "$scratch/dpkg.log"; fail "dpkg $*"; }
}
dpkg_root -i "$deb"
log=$root/var/log/$pkg/agent.log
conf=$root/etc/$pkg/config.yml
[ -f "$log" ] && [ ! -s "$log" ] || fail "postinst did not create an empty agent.log"
[ "$(stat -c %a "$log")" = 640 ] || fail "agent.log mode $(stat -c %a "$log")"
[ "$(stat -c %a "$conf")" = 640 ] || fail "config.yml mode $(stat -c %a "$conf")"
datadir=$root/var/lib/$pkg
[ -d "$datadir" ] && [ "$(stat -c %a "$datadir")" = 750 ] \
  || fail "postinst did not create the data directory 0750: $(ls -ld "$datadir" 2>&1)"

# Reinstalling (as an upgrade does) keeps a local edit of the configuration
# and the log that is being written.
echo "2026-12-15 00:00:00 INFO  keep.cpp:1 a line of the running agent" >>"$log"
echo "# local edit" >>"$conf"
echo "records kept for the next start" >"$datadir/00000000000000000001.seg"
dpkg_root -i "$deb"
grep -q "a line of the running agent" "$log" || fail "reinstall replaced agent.log"
[ -s "$datadir/00000000000000000001.seg" ] || fail "reinstall emptied the data directory"
tail -1 "$conf" | grep -qx "# local edit" || fail "reinstall replaced the edited config.yml"
sed -i '$d' "$conf"
: >"$log"

# ---------------------------------------------------------------- systemd
step "verify the systemd unit"
# The verifier needs the targets that every service is ordered against, the
# reload command (/bin/kill), and the drop-in example needs /usr/bin/env,
# inside the scratch root.
for t in sysinit.target basic.target shutdown.target network-online.target multi-user.target; do
  cp "/lib/systemd/system/$t" "$root/lib/systemd/system/"
done
mkdir -p "$root/bin"
cp /bin/kill "$root/bin/kill"
verify() {
  local out
  out=$(systemd-analyze verify --root="$root" "$pkg.service" 2>&1) || fail "verify: $out"
  [ -z "$out" ] || fail "verify warns: $out"
}
verify
unit=$root/lib/systemd/system/$pkg.service
grep -qx "KillSignal=SIGTERM" "$unit" || fail "unit lacks KillSignal=SIGTERM"
grep -qx "Restart=on-failure" "$unit" || fail "unit lacks Restart=on-failure"
grep -qx "Type=notify" "$unit" || fail "unit is not Type=notify"
grep -qx "NotifyAccess=main" "$unit" || fail "unit lacks NotifyAccess=main"
grep -Eqx "WatchdogSec=[0-9]+s" "$unit" || fail "unit lacks WatchdogSec="
grep -qx 'ExecReload=/bin/kill -HUP $MAINPID' "$unit" || fail "unit lacks ExecReload= (SIGHUP)"
grep -qx "StateDirectory=$pkg" "$unit" && grep -qx "StateDirectoryMode=0750" "$unit" \
  || fail "unit lacks StateDirectory=$pkg with mode 0750"
stop_timeout=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s$/\1/p' "$unit")
[ "${stop_timeout:-0}" -ge 60 ] || fail "TimeoutStopSec must cover a final flush of several 15 s requests"
# The sources read files anywhere: no private /tmp, no hidden or unwritable
# paths beyond the read-only system.
grep -Eq '^(PrivateTmp=yes|ReadOnlyPaths|InaccessiblePaths|TemporaryFileSystem|ProtectHome=(yes|tmpfs))' "$unit" \
  && fail "unit hides paths that configured log files may live in"

dropin=$root/etc/systemd/system/$pkg.service.d
mkdir -p "$dropin" "$root/usr/bin"
cp "$root/usr/share/doc/$pkg/environment.conf.example" "$dropin/environment.conf"
cp /usr/bin/env "$root/usr/bin/env"
verify
# What the example works around: this systemd drops hyphenated variable
# names from Environment= lines, so docs/configuration.md must not promise them.
printf '[Service]\nEnvironment=QUV-CLOUD-LOG-AGENT_LOG_LEVELS=x\n' >"$dropin/hyphen.conf"
out=$(systemd-analyze verify --root="$root" "$pkg.service" 2>&1 || true)
grep -q "Invalid environment assignment" <<<"$out" \
  || echo "NOTE: this systemd accepts hyphenated names in Environment=; the advice in docs/configuration.md can be relaxed"
rm -rf "$dropin"

# ---------------------------------------------------------------- logrotate
step "rotate the agent log with the shipped configuration"
rot=$scratch/rotate
mkdir -p "$rot"
shipped=$root/etc/logrotate.d/$pkg
grep -Eq "^ +create$" "$shipped" || fail "logrotate does not create the next log"
grep -q "copytruncate" "$shipped" && fail "logrotate still truncates in place"
signal="systemctl kill --kill-whom=main --signal=HUP $pkg.service"
grep -qF "$signal" "$shipped" || fail "postrotate does not send SIGHUP to the agent"
# A stand-in for the agent: one descriptor in append mode, re-opened by
# path on SIGHUP; postrotate signals it instead of the unit.
: >"$rot/agent.log"
(
  trap 'exec 7>>"$rot/agent.log"' HUP
  exec 7>>"$rot/agent.log"
  echo "before rotation" >&7
  : >"$rot/ready"
  while [ ! -e "$rot/reopened" ]; do sleep 0.05; done
  echo "after rotation" >&7
) &
writer=$!
pids+=("$writer")
for _ in $(seq 100); do [ -e "$rot/ready" ] && break; sleep 0.05; done
sed -e "s|/var/log/$pkg/agent.log|$rot/agent.log|" \
    -e "s|$signal|kill -HUP $writer; touch $rot/reopened|" "$shipped" >"$rot/logrotate.conf"
chmod 0644 "$rot/logrotate.conf"
logrotate -s "$rot/state" -f "$rot/logrotate.conf" || fail "logrotate"
wait "$writer" || fail "the stand-in for the agent failed"
[ "$(cat "$rot/agent.log")" = "after rotation" ] \
  || fail "lines after the rotation did not go to the new log: $(od -c "$rot/agent.log" | head -3)"
[ "$(cat "$rot/agent.log.1")" = "before rotation" ] || fail "rotated log: $(ls -l "$rot")"

# ---------------------------------------------------------------- examples
step "load the configuration with every commented example switched on"
# Users uncomment the examples: they must load too. With the service out of
# reach the agent then ends at its connection check (255), not at loading (1).
python3 - "$conf" "$scratch/examples.yml" <<'EOF'
import re, sys
out, body = [], False
for line in open(sys.argv[1]).read().splitlines():
    body = body or re.match(r"[a-z]", line) is not None  # past the header prose
    if not body:
        out.append(line)
        continue
    if re.fullmatch(r"(files|report_directories|rds_slow_queries_instances): \[\]", line):
        continue  # replaced by the commented list below it
    m = re.fullmatch(r"#([a-z_]+:.*|  .*)", line)
    out.append(m.group(1) if m else line)
open(sys.argv[2], "w").write("\n".join(out) + "\n")
EOF
grep -q '^  - path: /var/log/syslog' "$scratch/examples.yml" || fail "examples not switched on"
# The loader ignores keys it does not know, so a misspelt key would be lost
# without a word: the file must name every setting, and only settings.
keys=$(sed -n 's/^\([a-z_]*\):.*/\1/p' "$scratch/examples.yml" | sort)
want_keys=$(tr ' ' '\n' <<<"quv_cloud_log_url api_key tls_ca_file files report_directories
  rds_slow_queries_instances listen_address metrics_address health_failing_after log_levels no_detach
  hostname awsinstanceid max_queue_bytes max_requests_in_flight data_directory max_spool_bytes connect_timeout write_timeout new_file_check_interval exclude_files
  exclude_patterns debug_log_file pid_file tcp_max_line_length poll" | grep . | sort)
[ "$keys" = "$want_keys" ] \
  || fail "configuration keys differ:"$'\n'"$(diff <(echo "$want_keys") <(echo "$keys") || true)"
closed_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
set +e
env "QUV-CLOUD-LOG-AGENT_QUV_CLOUD_LOG_URL=http://127.0.0.1:$closed_port" \
    "QUV-CLOUD-LOG-AGENT_DATA_DIRECTORY=$scratch/spool" \
    timeout 60 "$root/usr/bin/$pkg" --configfile "$scratch/examples.yml" --no-detach \
    >/dev/null 2>"$scratch/examples.err"
status=$?
set -e
[ "$status" -eq 255 ] && grep -q "Failed to start server" "$scratch/examples.err" \
  || fail "examples: exit $status:"$'\n'"$(cat "$scratch/examples.err")"

# ---------------------------------------------------------------- run
step "start the installed agent with the shipped configuration"
"$receiver_bin" --port 0 --api-key package-test-key >"$scratch/receiver.out" 2>"$scratch/receiver.err" &
pids+=("$!")
receiver_port=
for _ in $(seq 100); do
  receiver_port=$(sed -n '1s/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$scratch/receiver.out")
  [ -n "$receiver_port" ] && break
  sleep 0.1
done
[ -n "$receiver_port" ] || fail "receiver did not start: $(cat "$scratch/receiver.err")"
intake_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
metrics_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

# Settings from the environment keep their hyphens, hence env(1).
env "QUV-CLOUD-LOG-AGENT_QUV_CLOUD_LOG_URL=http://127.0.0.1:$receiver_port" \
    "QUV-CLOUD-LOG-AGENT_API_KEY=package-test-key" \
    "QUV-CLOUD-LOG-AGENT_LISTEN_ADDRESS=127.0.0.1:$intake_port" \
    "QUV-CLOUD-LOG-AGENT_METRICS_ADDRESS=127.0.0.1:$metrics_port" \
    "QUV-CLOUD-LOG-AGENT_DATA_DIRECTORY=$scratch/spool" \
    "$root/usr/bin/$pkg" --configfile "$conf" --no-detach \
    >"$scratch/agent.out" 2>"$scratch/agent.err" &
agent=$!
pids+=("$agent")
started=
for _ in $(seq 300); do
  grep -q "Listening on port $intake_port" "$scratch/agent.err" && { started=1; break; }
  kill -0 "$agent" 2>/dev/null || break
  sleep 0.1
done
[ -n "$started" ] || fail "agent did not start; its log:"$'\n'"$(cat "$scratch/agent.err")"
grep -q CRITICAL "$scratch/agent.err" && fail "critical lines at start:"$'\n'"$(cat "$scratch/agent.err")"

curl -sS --max-time 10 --data-urlencode streamUuid=package-test \
     --data-urlencode "message=hello from the package test" \
     "http://127.0.0.1:$intake_port/" >"$scratch/post.out" || fail "post to the intake endpoint"
health=$(curl -sS --max-time 10 "http://127.0.0.1:$metrics_port/health") \
  || fail "the shipped configuration serves no health check"
grep -q '"status":"ok"' <<<"$health" || fail "health: $health"

kill -TERM "$agent"
status=
for _ in $(seq 600); do
  if ! kill -0 "$agent" 2>/dev/null; then
    set +e; wait "$agent"; status=$?; set -e
    break
  fi
  sleep 0.1
done
[ -n "$status" ] || fail "agent did not stop within 60 s of SIGTERM"
[ "$status" -eq 0 ] || fail "agent exited $status on SIGTERM; its log:"$'\n'"$(cat "$scratch/agent.err")"
grep -q CRITICAL "$scratch/agent.err" && fail "critical lines:"$'\n'"$(cat "$scratch/agent.err")"
records=$(curl -sS --max-time 10 "http://127.0.0.1:$receiver_port/records")
grep -q "hello from the package test" <<<"$records" || fail "record not delivered: $records"

# ---------------------------------------------------------------- purge
step "purge"
dpkg_root --purge "$pkg"
[ ! -e "$conf" ] || fail "purge left config.yml"
[ ! -e "$root/var/log/$pkg" ] || fail "purge left the log directory"
[ ! -e "$datadir" ] || fail "purge left the data directory: $(ls -la "$datadir")"

echo "package test passed"
