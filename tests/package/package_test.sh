#!/usr/bin/env bash
# The Debian package, built and installed into a scratch root, then used as on a machine:
#
#   tests/package/package_test.sh SOURCE_DIR BUILD_DIR
#
# 1. scripts/package.sh packs the build tree; the control fields and the file list are checked.
# 2. The package is unpacked into a scratch root with `dpkg -x`: its files exactly as dpkg would
#    put them, without a dpkg database or maintainer scripts acting on this machine (`dpkg --root`
#    would need a whole Debian system in the scratch root, and debootstrap a mirror and minutes).
#    What the maintainer script does there is done by the package's own entries: systemd-sysusers
#    and systemd-tmpfiles with --root make the user acqd and /var/lib/acqd with its three folders.
# 3. systemd-analyze verify checks the unit against the scratch root.
# 4. The installed acqd runs as the user acqd (its uid from the scratch root, the host's dialout
#    group) in the scratch /var/lib/acqd, against the installed acqd-sim; the installed acqd-ctl
#    starts and stops a recording; the installed acqd-dump and Python module read it.
# Exits 77 (skipped) when not run as root: switching to the user acqd needs it.
set -euo pipefail
source_dir=$1
build_dir=$2

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "--- $*"; }
# Waits for a condition (a command) for at most $1 seconds, checking every 0.1 s.
wait_for() {
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}

if [ "$(id -u)" -ne 0 ]; then
  echo "package test: needs root to run acqd as the user acqd; skipped"
  exit 77
fi

scratch=$(mktemp -d)
chmod 755 "$scratch"  # the user acqd must reach its working folder below it
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

step "build the package"
deb=$("$source_dir/scripts/package.sh" --build-dir "$build_dir" --out "$scratch/out" | tail -n 1)
version=$(sed -n 's/^project(acqd VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
[ "$(basename "$deb")" = "acqd_${version}_amd64.deb" ] || fail "package named $(basename "$deb")"
echo "$deb ($(stat -c %s "$deb") bytes)"

step "control fields"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = acqd ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = amd64 ] || fail "Architecture: $(field Architecture)"
[[ "$(field Depends)" == *python3-numpy* ]] || fail "Depends: $(field Depends)"
dpkg-deb -I "$deb" postinst | grep -q systemd-sysusers || fail "postinst makes no user"
mkdir "$scratch/control"
dpkg-deb -e "$deb" "$scratch/control"
for script in postinst prerm; do
  [ -x "$scratch/control/$script" ] || fail "$script is not executable"
  sh -n "$scratch/control/$script" || fail "$script is not valid sh"
done

step "files"
root=$scratch/root
mkdir -p "$root/etc"
dpkg -x "$deb" "$root"
for file in usr/bin/acqd usr/bin/acqd-ctl usr/bin/acqd-dump usr/bin/acqd-sim usr/bin/acqd-plot \
            usr/lib/python3/dist-packages/acqd/__init__.py \
            usr/lib/systemd/system/acqd.service usr/lib/sysusers.d/acqd.conf \
            usr/lib/tmpfiles.d/acqd.conf usr/lib/udev/rules.d/61-acqd-ftdi.rules \
            usr/share/man/man1/acqd.1.gz usr/share/man/man1/acqd-ctl.1.gz \
            usr/share/man/man1/acqd-dump.1.gz usr/share/doc/acqd/README.md; do
  [ -f "$root/$file" ] || fail "$file is not in the package"
done
for program in acqd acqd-ctl acqd-dump acqd-sim acqd-plot; do
  [ -x "$root/usr/bin/$program" ] || fail "/usr/bin/$program is not executable"
done
for page in acqd acqd-ctl acqd-dump; do
  zcat "$root/usr/share/man/man1/$page.1.gz" | grep -q '^\.TH ACQD' ||
    fail "man page $page has no title line"
done
grep -q 'ATTR{latency_timer}="1"' "$root/usr/lib/udev/rules.d/61-acqd-ftdi.rules" ||
  fail "the udev rule sets no latency timer"
grep -q 'SYMLINK+="serial/by-id/' "$root/usr/lib/udev/rules.d/61-acqd-ftdi.rules" ||
  fail "the udev rule makes no by-id link"
"$root/usr/bin/acqd" --version | grep -q "^acqd $version (built " || fail "acqd --version"
dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' | sed 's/^/   /'

step "user and working folder from the package's sysusers.d and tmpfiles.d entries"
# By name, as postinst gives it: found in the scratch root's sysusers.d and tmpfiles.d.
systemd-sysusers --root="$root" acqd.conf
systemd-tmpfiles --root="$root" --create acqd.conf
entry=$(grep '^acqd:' "$root/etc/passwd") || fail "no user acqd in the scratch root"
uid=$(cut -d: -f3 <<<"$entry")
gid=$(cut -d: -f4 <<<"$entry")
[ "$(cut -d: -f6 <<<"$entry")" = /var/lib/acqd ] || fail "home of acqd: $entry"
grep -q '^dialout:.*[:,]acqd\(,\|$\)' "$root/etc/group" || fail "acqd is not in dialout"
work=$root/var/lib/acqd
for folder in "" /settings /data /logs; do
  [ "$(stat -c %u:%g "$work$folder")" = "$uid:$gid" ] || fail "$work$folder not owned by acqd"
done
echo "user acqd: uid $uid, gid $gid, in dialout; $(stat -c '%A %n' "$work" "$work"/*)"

step "systemd-analyze verify"
# Against this machine's systemd, with the program where the scratch root has it (verify checks
# that ExecStart names an executable); the scratch root alone has no systemd units to load.
mkdir "$scratch/unit"
sed "s|^ExecStart=/usr/bin/acqd|ExecStart=$root/usr/bin/acqd|" \
  "$root/usr/lib/systemd/system/acqd.service" > "$scratch/unit/acqd.service"
systemd-analyze verify --man=no "$scratch/unit/acqd.service" > "$scratch/verify.txt" 2>&1 ||
  fail "systemd-analyze verify: $(cat "$scratch/verify.txt")"
# It exits 0 on warnings too (unknown keys, bad values): any line about the unit fails.
if grep 'acqd.service' "$scratch/verify.txt"; then fail "systemd-analyze verify warns"; fi
echo "systemd-analyze verify: no findings"

step "the installed acqd records as the user acqd"
dialout=$(getent group dialout | cut -d: -f3)
# An array, not a function: started in the background it is then the program itself (setpriv
# executes it), so $! is the program's process id.
as_acqd=(setpriv --reuid="$uid" --regid="$gid" --groups="${dialout:-$gid}" --inh-caps=-all --)
cat > "$work/settings/Types.txt" <<'TYPES'
[{"type": 1, "subType": 1, "dataFormat": "int32"}]
TYPES
chown "$uid:$gid" "$work/settings/Types.txt"
install -d -o "$uid" -g "$gid" "$work/sensors"
cd "$work"
# 100 samples/s: data type 1's grid step (10,000 us), so record i is sample i.
"${as_acqd[@]}" "$root/usr/bin/acqd-sim" --dir sensors --log sim.log \
  --sensor serial=PKG1,uin=1001,type=1,subtype=1,id=1,layout=int32,period=10000 \
  > "$scratch/sim.out" 2>&1 &
pids+=($!)
"${as_acqd[@]}" "$root/usr/bin/acqd" --quiet --device-dir sensors > "$scratch/acqd.out" 2>&1 &
acqd_pid=$!
pids+=($acqd_pid)
ctl() { "${as_acqd[@]}" "$root/usr/bin/acqd-ctl" --dir "$work" "$@"; }
listed() { ctl status 2>/dev/null | grep -q '^1001 '; }
wait_for 20 listed ||
  fail "sensor 1001 not listed: $(cat "$scratch/acqd.out" "$scratch/sim.out"; ls -l "$work/sensors")"
ctl start 1001 pkgtest --format int32 --command "53 03 01 01 01" || fail "acqd-ctl start"
written() { ctl status --json | grep -q '"recordsWritten":[1-9]'; }
wait_for 20 written || fail "no records written: $(ctl status)"
ctl status
ctl stop 1001 || fail "acqd-ctl stop"
kill -TERM "$acqd_pid"
wait "$acqd_pid" || fail "acqd ended with status $?"
echo "acqd's console (--quiet):"
sed 's/^/   /' "$scratch/acqd.out"
[ "$(stat -c %u "$work/data/pkgtest.dat")" = "$uid" ] || fail "the recording is not acqd's"
[ -s "$work/logs/$(date +%Y-%m-%d).log" ] || fail "no daily log"
"$root/usr/bin/acqd-dump" --summary "$work/data/pkgtest.dat" | tee "$scratch/summary.txt"
grep -qE '^records: [1-9][0-9]* of 8 bytes' "$scratch/summary.txt" || fail "acqd-dump summary"
# The installed Python module reads the recording; it holds what the sensor sent, record by
# record (the simulator's log of the samples sent after the start command is the truth).
PYTHONPATH="$root/usr/lib/python3/dist-packages" /usr/bin/python3 -c '
import sys
from acqd import read_recordings
recordings = read_recordings(sys.argv[1])
assert len(recordings) == 1, recordings
sent = []
for line in open(sys.argv[2]):
    fields = line.strip().split(",")
    if fields[:2] == ["start", "PKG1"]:
        sent = []
    elif fields[:2] == ["sample", "PKG1"]:
        sent.append((int(fields[2]), int(fields[3])))
recording = recordings[0]
assert 0 < len(recording) <= len(sent), (len(recording), len(sent))
for i, record in enumerate(recording):
    want = (i * 10000, sent[i][1])
    got = (int(record["time_us"]), float(record["v0"]))
    assert sent[i][0] == want[0] and got == want, f"record {i}: {got}, sent {sent[i]}"
print("python reader:", len(recording), "records, each the sample sent")
' "$work/data/pkgtest.dat" "$work/sim.log"
echo "package test passed"
