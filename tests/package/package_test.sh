#!/usr/bin/env bash
# Builds both Debian packages from a configured build, checks their control fields and files,
# validates what they install, unpacks them into a throw-away root and starts both programs
# from there. Usage: package_test.sh BUILD_DIR VERSION
set -euo pipefail

build=$1
version=$2
arch=$(dpkg --print-architecture)
# Generous: CPack installs both programs and the client's first start loads Qt and its fonts.
deadline_s=60

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Waits until the file $1 has a line matching the extended regex $2, or fails.
wait_for_line() {
  local file=$1 pattern=$2
  for ((i = 0; i < deadline_s * 10; i++)); do
    grep -Eq "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "--- $file:" >&2
  cat "$file" >&2 || true
  fail "no line matching '$pattern' in $file"
}

# --- The packages, built from this build into the temp dir.
cpack --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log" >&2; fail "cpack failed"; }
client_deb=$tmp/out/p2p-client_${version}_${arch}.deb
server_deb=$tmp/out/p2p-rendezvous_${version}_${arch}.deb
for deb in "$client_deb" "$server_deb"; do
  [[ -f $deb ]] || { ls -l "$tmp/out" >&2; fail "no $(basename "$deb")"; }
done

# --- Control fields. Depends lists what dpkg-shlibdeps found and what Qt loads at run time.
field() { dpkg-deb -f "$1" "$2"; }
for deb in "$client_deb" "$server_deb"; do
  [[ $(field "$deb" Version) == "$version" ]] || fail "$deb: Version $(field "$deb" Version)"
  [[ $(field "$deb" Architecture) == "$arch" ]] || fail "$deb: Architecture"
  [[ $(field "$deb" Maintainer) == "P2P Client developers <maintainers@p2pchat.example.org>" ]] ||
    fail "$deb: Maintainer"
  [[ $(field "$deb" Section) == net ]] || fail "$deb: Section"
  [[ -n $(field "$deb" Description) ]] || fail "$deb: no Description"
done
# Whichever package ships Qt's X11 platform plugin here must be a dependency: without it the
# client cannot open its window on an X display.
xcb_plugin_package=$(dpkg -S '*/qt6/plugins/platforms/libqxcb.so' 2>/dev/null | cut -d: -f1 | head -n1 || true)
[[ -n $xcb_plugin_package ]] || fail "no installed package ships Qt's xcb platform plugin"
# package | a dependency that must be listed (package name at the start of an item)
depends_cases=(
  "$client_deb libqt6widgets6" "$client_deb libqt6gui6" "$client_deb libqt6core6"
  "$client_deb $xcb_plugin_package" "$client_deb fonts-wine" "$client_deb libstdc\+\+6"
  "$server_deb libc6" "$server_deb libstdc\+\+6"
)
for row in "${depends_cases[@]}"; do
  read -r deb dep <<<"$row"
  field "$deb" Depends | grep -Eq "(^|, )$dep( |,|$)" ||
    fail "$(basename "$deb") does not depend on $dep: $(field "$deb" Depends)"
done
if field "$server_deb" Depends | grep -q qt6; then
  fail "the server depends on Qt: $(field "$server_deb" Depends)"
fi

# --- Files: exactly these, nothing missing and nothing stray.
files_of() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $6 }' | sort; }
expected_client=$(printf '%s\n' \
  ./usr/bin/p2p-client \
  ./usr/share/applications/org.p2pchat.Client.desktop \
  ./usr/share/doc/p2p-client/changelog.gz \
  ./usr/share/doc/p2p-client/copyright \
  ./usr/share/icons/hicolor/32x32/apps/org.p2pchat.Client.png \
  ./usr/share/icons/hicolor/scalable/apps/org.p2pchat.Client.svg \
  ./usr/share/man/man1/p2p-client.1.gz \
  ./usr/share/metainfo/org.p2pchat.Client.metainfo.xml | sort)
expected_server=$(printf '%s\n' \
  ./etc/default/p2p-rendezvous \
  ./usr/bin/p2p-rendezvous \
  ./usr/lib/systemd/system/p2p-rendezvous.service \
  ./usr/share/doc/p2p-rendezvous/changelog.gz \
  ./usr/share/doc/p2p-rendezvous/copyright \
  ./usr/share/man/man1/p2p-rendezvous.1.gz | sort)
diff <(echo "$expected_client") <(files_of "$client_deb") || fail "client package files"
diff <(echo "$expected_server") <(files_of "$server_deb") || fail "server package files"

# Everything belongs to root, whoever built the packages.
for deb in "$client_deb" "$server_deb"; do
  owners=$(dpkg-deb -c "$deb" | awk '{ print $2 }' | sort -u)
  [[ $owners == root/root ]] || fail "$(basename "$deb") has files owned by $owners"
done

# The server's control area: the options file kept over upgrades, scripts that can run.
dpkg-deb -e "$server_deb" "$tmp/control"
[[ $(cat "$tmp/control/conffiles") == /etc/default/p2p-rendezvous ]] || fail "conffiles"
for script in postinst prerm postrm; do
  [[ -x $tmp/control/$script ]] || fail "$script missing or not executable"
done

# --- Debian's own checks: no error; what it warns of is shown.
for deb in "$client_deb" "$server_deb"; do
  lintian --fail-on error "$deb" >"$tmp/lintian.log" 2>&1 ||
    { cat "$tmp/lintian.log" >&2; fail "lintian: $(basename "$deb")"; }
  cat "$tmp/lintian.log"
done

# --- Unpacked into a throw-away root (dpkg --root would need root and the dependencies).
root=$tmp/root
dpkg-deb -x "$client_deb" "$root"
dpkg-deb -x "$server_deb" "$root"
for program in p2p-client p2p-rendezvous; do
  [[ -x $root/usr/bin/$program ]] || fail "$program is not executable"
  gzip -t "$root/usr/share/man/man1/$program.1.gz" || fail "$program.1.gz is not gzip"
done

desktop-file-validate "$root/usr/share/applications/org.p2pchat.Client.desktop" ||
  fail "desktop-file-validate"
metainfo=$root/usr/share/metainfo/org.p2pchat.Client.metainfo.xml
appstreamcli validate --no-net --strict "$metainfo" || fail "appstreamcli validate"
grep -q "<release version=\"$version\" date=\"[0-9]\{4\}-[0-9]\{2\}-[0-9]\{2\}\"" "$metainfo" ||
  fail "the metainfo's release is not $version with a date"
# The metainfo launches the installed desktop entry, and the entry's icon is installed.
launchable=$(sed -nE 's|.*<launchable type="desktop-id">([^<]+)</launchable>.*|\1|p' "$metainfo")
[[ -f $root/usr/share/applications/$launchable ]] || fail "launchable '$launchable' not installed"
icon=$(sed -n 's/^Icon=//p' "$root/usr/share/applications/org.p2pchat.Client.desktop")
for size in 32x32/apps/$icon.png scalable/apps/$icon.svg; do
  [[ -f $root/usr/share/icons/hicolor/$size ]] || fail "icon $size not installed"
done
# The PNG header's width and height (bytes 16 to 23, big-endian) must say 32 x 32.
png=$root/usr/share/icons/hicolor/32x32/apps/org.p2pchat.Client.png
[[ $(od -An -tx1 -j16 -N8 "$png" | tr -d ' \n') == 0000002000000020 ]] || fail "icon is not 32x32"
grep -q "<svg" "$root/usr/share/icons/hicolor/scalable/apps/org.p2pchat.Client.svg" ||
  fail "scalable icon is not SVG"

# --- The unit, with the paths it names: those the package installs.
unit=$root/usr/lib/systemd/system/p2p-rendezvous.service
# shellcheck disable=SC2016 # the unit's own $VARIABLE, not the shell's
grep -q '^ExecStart=/usr/bin/p2p-rendezvous \$P2P_RENDEZVOUS_OPTIONS$' "$unit" || fail "ExecStart"
grep -q '^EnvironmentFile=-/etc/default/p2p-rendezvous$' "$unit" || fail "EnvironmentFile"
# Ready once bound, and restarted when its loop stops pinging the watchdog; the notification
# socket is an AF_UNIX one.
grep -q '^Type=notify$' "$unit" || fail "Type=notify"
grep -q '^WatchdogSec=[1-9]' "$unit" || fail "WatchdogSec"
grep -q '^Restart=on-failure$' "$unit" || fail "Restart"
grep -Eq '^RestrictAddressFamilies=.*AF_UNIX' "$unit" || fail "AF_UNIX for the notification socket"
grep -q '^P2P_RENDEZVOUS_OPTIONS=' "$root/etc/default/p2p-rendezvous" || fail "options file"
# Every option the server accepts is documented in the options file.
for option in $("$root/usr/bin/p2p-rendezvous" --help | grep -Eo -- '--[a-z-]+' | sort -u); do
  [[ $option == --help ]] && continue
  grep -q -- "^# $option " "$root/etc/default/p2p-rendezvous" || fail "$option not documented"
done
# verify checks that ExecStart= names an executable on this machine, and --root would need a
# whole systemd tree in the temp root: it reads a copy whose paths point into the temp root.
mkdir "$tmp/unit"
sed -e "s|^ExecStart=/|ExecStart=$root/|" -e "s|^EnvironmentFile=-/|EnvironmentFile=-$root/|" \
  "$unit" >"$tmp/unit/p2p-rendezvous.service"
systemd-analyze verify --man=no "$tmp/unit/p2p-rendezvous.service" >"$tmp/verify.log" 2>&1 ||
  { cat "$tmp/verify.log" >&2; fail "systemd-analyze verify"; }
# verify only warns about unknown or misspelt settings: a clean run must print nothing.
[[ ! -s $tmp/verify.log ]] || { cat "$tmp/verify.log" >&2; fail "systemd-analyze verify"; }

# The maintainer scripts call systemctl only where systemd runs; a stand-in records the calls.
mkdir "$tmp/bin"
printf '#!/bin/sh\necho "$*" >>"%s"\n' "$tmp/systemctl.calls" >"$tmp/bin/systemctl"
chmod +x "$tmp/bin/systemctl"
# script arguments | calls where systemd runs (";"-separated)
script_cases=(
  "postinst configure|daemon-reload;enable --now p2p-rendezvous.service"
  "postinst configure 0.0.0+git1.g1234567|daemon-reload;try-restart p2p-rendezvous.service"
  "prerm remove|disable --now p2p-rendezvous.service"
  "prerm upgrade 0.0.0+git2.g1234567|"
  "postrm remove|daemon-reload"
)
for row in "${script_cases[@]}"; do
  IFS='|' read -r invocation expected <<<"$row"
  read -r script args <<<"$invocation"
  : >"$tmp/systemctl.calls"
  # shellcheck disable=SC2086
  PATH=$tmp/bin:$PATH sh "$tmp/control/$script" $args || fail "$invocation failed"
  [[ -d /run/systemd/system ]] || expected=""
  got=$(paste -sd";" "$tmp/systemctl.calls")
  [[ $got == "$expected" ]] || fail "$invocation: systemctl '$got', expected '$expected'"
done

# --- The installed server answers --help and serves a login on free loopback ports, without
# capabilities as the unit runs it (a user other than root has none to drop).
"$root/usr/bin/p2p-rendezvous" --help | grep -q '^Usage: ' || fail "server --help"
no_caps=()
[[ $(id -u) -ne 0 ]] || no_caps=(setpriv --no-new-privs --inh-caps=-all --bounding-set=-all)
"${no_caps[@]}" "$root/usr/bin/p2p-rendezvous" --bind 127.0.0.1 --tcp-port 0 --udp-port 0 \
  2>"$tmp/server.log" &
server=$!
pids+=("$server")
wait_for_line "$tmp/server.log" 'listening on TCP 127\.0\.0\.1:[0-9]+'
tcp_port=$(sed -nE 's/.*listening on TCP 127\.0\.0\.1:([0-9]+),.*/\1/p' "$tmp/server.log")
# A login frame for "pkg": command 0, id length 3, the id padded to 10 bytes, then the
# little-endian length of the local address that follows.
exec 3<>"/dev/tcp/127.0.0.1/$tcp_port"
printf '\x00\x03pkg\x00\x00\x00\x00\x00\x00\x00\x09\x00\x00\x00127.0.0.1' >&3
wait_for_line "$tmp/server.log" 'login "pkg" from 127\.0\.0\.1:'
exec 3>&-
kill -TERM "$server"
wait "$server" || fail "the server did not stop cleanly on SIGTERM"
pids=()

# --- The installed client tells its version with no display.
[[ $(env -u DISPLAY -u WAYLAND_DISPLAY "$root/usr/bin/p2p-client" --version) == "p2p-client $version" ]] ||
  fail "client --version"

# --- The installed client comes up offscreen and keeps running until it is stopped. Its own
# settings and runtime directories stay inside the temp dir.
mkdir -m 700 "$tmp/home" "$tmp/runtime"
HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/runtime QT_QPA_PLATFORM=offscreen \
  "$root/usr/bin/p2p-client" >"$tmp/client.log" 2>&1 &
client=$!
pids+=("$client")
# Up once Qt has loaded the platform plugin; then it must still run a moment later, past the
# window's creation.
for ((i = 0; i < deadline_s * 10; i++)); do
  grep -q libqoffscreen "/proc/$client/maps" 2>/dev/null && break
  kill -0 "$client" 2>/dev/null || break
  sleep 0.1
done
grep -q libqoffscreen "/proc/$client/maps" 2>/dev/null ||
  { cat "$tmp/client.log" >&2; fail "the client did not load the offscreen platform plugin"; }
sleep 2
kill -0 "$client" 2>/dev/null || { cat "$tmp/client.log" >&2; fail "the client exited"; }
if grep -Ei "cannot|could not|error" "$tmp/client.log"; then fail "the client complained"; fi
kill -TERM "$client"
wait "$client" || true
pids=()
echo "packages: $(du -k "$client_deb" | cut -f1) KiB $(basename "$client_deb")," \
  "$(du -k "$server_deb" | cut -f1) KiB $(basename "$server_deb")"
