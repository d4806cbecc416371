#!/usr/bin/env bash
# Checks the Debian package the way an administrator meets it:
#
#   - lintian reports no error and no warning (informational tags only
#     where packaging/debian/lintian-overrides says why);
#   - the unit's exposure by systemd-analyze security is 2.0 or less, and
#     systemd reads every one of its settings;
#   - the manual page formats without a warning and has its sections;
#   - in a scratch root (dpkg --root), installing twice and running every
#     maintainer script twice in a row succeeds and makes one locked
#     account and its directory, leaving an administrator's files alone;
#     removing and purging keep the data and the account;
#   - the packaged binary, started as that account with the unit's umask,
#     working directory, no new privileges and no capabilities, converts a
#     table it may read into a directory it may write, prints an ERROR:
#     line for a table and an output directory it may not, and stops on
#     SIGTERM with exit status 0.
#
#   scripts/check_deb.sh build/packages/quessel_<version>-<revision>_amd64.deb
#
# Runs as root (dpkg --root and the change of account need it). Exits
# non-zero on the first failure, saying what failed.
set -euo pipefail
if [ $# -ne 1 ] || [ ! -f "$1" ]; then
  echo "usage: $0 PACKAGE.deb" >&2
  exit 2
fi
deb=$(realpath "$1")
cd "$(dirname "$0")/.."

. scripts/lib/install.sh
need_command lintian lintian
need_command groff groff-base
need_command man man-db
need_command systemd-analyze systemd
need_command setpriv util-linux
need_command dpkg-deb dpkg
need_command python3 python3
install_missing

fail() {
  echo "check_deb: $*" >&2
  exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The account under test must reach everything below.
chmod 0755 "$work"

echo "-- lintian"
# lintian says once on standard error that it runs as root. Overridden
# tags do not count; a lintian that cannot check the package fails too.
status=0
lintian --fail-on error,warning --display-info "$deb" >"$work/lintian.txt" 2>&1 ||
  status=$?
grep -v 'running with root privileges' "$work/lintian.txt" || true
if [ "$status" != 0 ] || grep -E '^[EW]: ' "$work/lintian.txt" >/dev/null; then
  fail "lintian reports errors or warnings"
fi

files=$work/files
dpkg-deb -x "$deb" "$files"
unit=$files/usr/lib/systemd/system/quessel.service

echo "-- systemd-analyze security"
# The threshold counts in tenths: 20 is an exposure of 2.0.
if ! systemd-analyze security --offline=true --threshold=20 "$unit" \
  >"$work/security.txt" 2>&1; then
  cat "$work/security.txt"
  fail "the unit's exposure is above 2.0"
fi
grep 'Overall exposure level' "$work/security.txt"
# A misspelt setting would only be ignored, and its protection missing.
sed "s|^ExecStart=|ExecStart=$files|" "$unit" >"$work/quessel.service"
verify=$(systemd-analyze verify --man=no "$work/quessel.service" 2>&1)
if [ -n "$verify" ]; then
  echo "$verify"
  fail "systemd finds fault with the unit"
fi

echo "-- manual page"
page=$files/usr/share/man/man1/quessel.1.gz
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
  echo "$warnings"
  fail "the manual page has formatting warnings"
fi
sections=$(zcat "$page" | sed -n 's/^\.SH "\{0,1\}\([^"]*\)"\{0,1\}$/\1/p' |
  tr '\n' ',')
[ "$sections" = "NAME,SYNOPSIS,DESCRIPTION,OPTIONS,FILES,EXIT STATUS,EXAMPLES,SEE ALSO," ] ||
  fail "the manual page's sections are $sections"

echo "-- maintainer scripts in a scratch root"
root=$work/root
mkdir -p "$root/etc" "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
echo 'root:x:0:0:root:/root:/bin/bash' >"$root/etc/passwd"
echo 'root:x:0:' >"$root/etc/group"
: >"$root/etc/shadow"
: >"$root/etc/gshadow"
chmod 0640 "$root/etc/shadow" "$root/etc/gshadow"
# The scripts change the scratch root's files, not this system's: dpkg sets
# DPKG_ROOT for them. The scratch root has no libc6 to depend on.
dpkg_root() {
  dpkg --root="$root" --force-script-chrootless --force-depends "$@" \
    >"$work/dpkg.txt" 2>&1 || {
    cat "$work/dpkg.txt"
    fail "dpkg $* failed in the scratch root"
  }
}
scripts=$work/control
dpkg-deb -e "$deb" "$scripts"
twice() {  # script arguments...
  local i
  for i in 1 2; do
    DPKG_ROOT=$root "$scripts/$1" "${@:2}" ||
      fail "$* failed on run $i in the scratch root"
  done
}
entries() {  # file name
  grep -c "^$2:" "$root/etc/$1" || true
}
check_account() {
  [ "$(entries passwd quessel)" = 1 ] || fail "passwd has $(entries passwd quessel) quessel entries"
  [ "$(entries group quessel)" = 1 ] || fail "group has $(entries group quessel) quessel entries"
  [ "$(entries shadow quessel)" = 1 ] || fail "shadow has $(entries shadow quessel) quessel entries"
  local entry
  entry=$(grep '^quessel:' "$root/etc/passwd")
  IFS=: read -r _ _ uid gid _ home shell <<<"$entry"
  [ "$uid" -gt 0 ] && [ "$uid" -lt 1000 ] || fail "quessel is not a system account: $entry"
  [ "$gid" = "$(grep '^quessel:' "$root/etc/group" | cut -d: -f3)" ] ||
    fail "quessel's group is not the quessel group: $entry"
  [ "$home" = /var/lib/quessel ] || fail "quessel's home is $home"
  [ "$shell" = /usr/sbin/nologin ] || fail "quessel's shell is $shell"
  case $(grep '^quessel:' "$root/etc/shadow" | cut -d: -f2) in
    '!'* | '*'*) ;;
    *) fail "quessel's password is not locked" ;;
  esac
}

dpkg_root -i "$deb"
check_account
state=$root/var/lib/quessel
[ "$(stat -c '%u:%g %a' "$state")" = "$uid:$gid 750" ] ||
  fail "/var/lib/quessel is $(stat -c '%u:%g %a' "$state"), not $uid:$gid 750"
# What an administrator does to the directory stays as it is.
echo '{}' >"$state/config.json"
chmod 0755 "$state"
dpkg_root -i "$deb"
twice postinst configure
twice postinst configure 1.0.0
check_account
[ "$(stat -c '%u:%g %a' "$state")" = "$uid:$gid 755" ] ||
  fail "a reinstall changed /var/lib/quessel to $(stat -c '%u:%g %a' "$state")"
[ "$(cat "$state/config.json")" = '{}' ] || fail "a reinstall changed config.json"

echo "-- the service as the quessel account"
unit_value() {  # key: its last value in the installed unit
  sed -n "s/^$1=//p" "$root/usr/lib/systemd/system/quessel.service" | tail -n 1
}
[ "$(unit_value User)" = quessel ] || fail "the unit runs as '$(unit_value User)'"
[ "$(unit_value Group)" = quessel ] || fail "the unit's group is '$(unit_value Group)'"
[ "$(unit_value NoNewPrivileges)" = yes ] || fail "the unit allows new privileges"
[ "$(unit_value CapabilityBoundingSet)" = "" ] || fail "the unit keeps capabilities"
[ "$(unit_value WorkingDirectory)" = /var/lib/quessel ] ||
  fail "the unit works in '$(unit_value WorkingDirectory)'"
[ "$(unit_value KillSignal)" = SIGTERM ] || fail "the unit stops with $(unit_value KillSignal)"
umask_value=$(unit_value UMask)
exec_start=$(unit_value ExecStart)

# Tables the account may read and may not, owned by root as a file server
# would leave them.
tables=$work/tables
mkdir -p "$tables"
python3 - "$tables" <<'PY'
import struct, sys
fields = [(b"NAME", b"C", 8), (b"QTY", b"N", 4)]
rows = [b"pen     " + b"  12", b"ink     " + b"   3"]
head = struct.pack("<BBBBIHH20x", 3, 124, 1, 15, len(rows),
                   32 + 32 * len(fields) + 1, 1 + 12)
for name, kind, size in fields:
    head += struct.pack("<11sc4xBB14x", name, kind, size, 0)
table = head + b"\r" + b"".join(b" " + r for r in rows) + b"\x1a"
for name in ("open.dbf", "secret.dbf"):
    open(sys.argv[1] + "/" + name, "wb").write(table)
PY
chmod 0755 "$tables"
chmod 0644 "$tables/open.dbf"
chmod 0600 "$tables/secret.dbf"

# One run as the unit would start it: the account, its umask, its working
# directory, an empty environment, no new privileges, no capabilities.
# Ends it with SIGTERM once it has printed the OK: and ERROR: lines of its
# first cycle, or after 10 seconds.
run_service() {  # name, count of OK: and ERROR: lines; output in $work/name.out
  local out=$work/$1.out pid status
  (
    cd "$state"
    umask "$umask_value"
    exec env -i PATH=/usr/bin:/bin LANG=C.UTF-8 \
      setpriv --reuid="$uid" --regid="$gid" --clear-groups --no-new-privs \
      --inh-caps=-all --bounding-set=-all "$root$exec_start"
  ) >"$out" 2>&1 &
  pid=$!
  for _ in $(seq 100); do
    [ "$(grep -c -E '^(OK|ERROR): ' "$out")" -ge "$2" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid"
    wait "$pid" || true
    fail "the service did not stop within 10 seconds of SIGTERM"
  fi
  status=0
  wait "$pid" || status=$?
  echo "$status" >"$work/$1.status"
}

printf '{"watch_dir": "%s", "output_dir": "csv", "interval": 1, "log_file": "quessel.log"}\n' \
  "$tables" >"$state/config.json"
run_service readable 2
out=$work/readable.out
[ "$(cat "$work/readable.status")" = 0 ] || {
  cat "$out"
  fail "the service did not end with exit status 0 on SIGTERM"
}
[ "$(cat "$state/csv/open.csv" 2>/dev/null)" = $'NAME,QTY\npen,12\nink,3' ] || {
  cat "$out"
  fail "open.dbf was not converted into csv/open.csv"
}
grep -q "^OK: csv/open.csv$" "$out" || fail "no OK: line for open.csv"
grep -q "^ERROR: .*secret.dbf.*Permission denied" "$out" || {
  cat "$out"
  fail "no ERROR: line for secret.dbf, which the account may not read"
}
[ ! -e "$state/csv/secret.csv" ] || fail "a CSV was written for an unreadable table"
[ "$(stat -c '%a' "$state/csv/open.csv")" = 640 ] ||
  fail "csv/open.csv has mode $(stat -c '%a' "$state/csv/open.csv") under UMask=$umask_value"
[ "$(stat -c '%u' "$state/csv/open.csv")" = "$uid" ] || fail "csv/open.csv is not the account's"
grep -q 'Stopped\.$' "$state/quessel.log" || fail "the log has no Stopped. line"

# An output directory the account may not write: every table's conversion
# fails with the reason, the service goes on and stops cleanly.
mkdir "$work/readonly"
chmod 0755 "$work/readonly"
printf '{"watch_dir": "%s/open.dbf", "output_dir": "%s/readonly", "interval": 1}\n' \
  "$tables" "$work" >"$state/config.json"
run_service unwritable 1
out=$work/unwritable.out
grep -q "^ERROR: .*readonly.*Permission denied" "$out" || {
  cat "$out"
  fail "no ERROR: line for an output directory the account may not write"
}
[ "$(cat "$work/unwritable.status")" = 0 ] || fail "the service did not stop cleanly"
[ -z "$(ls -A "$work/readonly")" ] || fail "files were left in the unwritable directory"

echo "-- removal and purge"
twice prerm remove
dpkg_root -r quessel
[ ! -e "$root/usr/bin/quessel" ] || fail "the binary stayed after removal"
twice postrm remove
dpkg_root -P quessel
twice postrm purge
[ -f "$state/csv/open.csv" ] && [ -f "$state/config.json" ] ||
  fail "removal or purge deleted data in /var/lib/quessel"
check_account
echo "-- the Debian package passed"
