#!/usr/bin/env bash
# Builds the Debian package from a build tree and checks it as a user's machine would take it:
# the files it installs, the desktop entry, icon, systemd user unit and man pages as their own
# tools read them, and then a clean Debian root made by mmdebstrap with only this package and the
# dependencies it declares, where the installed program must run its fresh-install check and
# serve its page from /usr/share/beatforge. Needs root (chroot, mount, network namespace).
#   package_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/bf-package-XXXXXX)
ns="bf-pkg-$$-$RANDOM"
failed=0

cleanup() {
  umount "$work/root/proc" 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL $*"
  failed=1
}

(cd "$build" && rm -f beatforge_*.deb && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$build"/beatforge_*_amd64.deb)
echo "package: $deb"

# --- what it installs and declares
contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
for path in usr/bin/beatforge usr/bin/beatforge-analyze usr/bin/beatforge-fixture usr/lib/beatforge/beatforge-window.so \
  usr/share/beatforge/web/templates/index.html usr/share/beatforge/web/templates/help.html \
  usr/share/beatforge/web/docs/mac_audio_setup.md usr/share/beatforge/config-template/config.yaml \
  usr/share/beatforge/catalog/_catalog_index.json usr/share/beatforge/catalog/LICENSE \
  usr/share/applications/beatforge.desktop usr/share/icons/hicolor/scalable/apps/beatforge.svg \
  usr/share/icons/hicolor/256x256/apps/beatforge.png usr/share/man/man1/beatforge.1.gz \
  usr/share/man/man1/beatforge-analyze.1.gz usr/share/man/man1/beatforge-fixture.1.gz \
  usr/lib/systemd/user/beatforge.service usr/share/doc/beatforge/copyright; do
  grep -qxF "./$path" <<<"$contents" || fail "the package lacks /$path"
done
grep -q 'static/index-.*\.js$' <<<"$contents" || fail "the package lacks the page's script"
depends=$(dpkg-deb -f "$deb" Depends)
for dep in pulseaudio-utils libwebkit2gtk-4.1-0 libportaudio2; do
  grep -q "$dep" <<<"$depends" || fail "Depends lacks $dep: $depends"
done

dpkg-deb -x "$deb" "$work/x"
x=$work/x
# WebKit belongs to the window module alone: a headless show never loads it.
if readelf -d "$x/usr/bin/beatforge" | grep -q 'NEEDED.*libwebkit2gtk'; then fail "beatforge itself links WebKit"; fi
readelf -d "$x/usr/lib/beatforge/beatforge-window.so" | grep -q 'NEEDED.*libwebkit2gtk' ||
  fail "the window module does not link WebKit"
version=$(dpkg-deb -f "$deb" Version)

# --- the desktop's own tools
out=$(desktop-file-validate "$x/usr/share/applications/beatforge.desktop" 2>&1) || fail "desktop-file-validate: $out"
[ -z "$out" ] || fail "desktop-file-validate: $out"
size=$(identify -format '%wx%h' "$x/usr/share/icons/hicolor/256x256/apps/beatforge.png")
[ "$size" = 256x256 ] || fail "the PNG icon is $size"
for page in "$x"/usr/share/man/man1/*.1.gz; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=100 man --warnings -l "$page" 2>&1 >/dev/null || true)
  [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
done
mkdir -p "$work/units" "$work/run"
sed "s#^ExecStart=/usr/bin/beatforge#ExecStart=$x/usr/bin/beatforge#" "$x/usr/lib/systemd/user/beatforge.service" \
  >"$work/units/beatforge.service"
grep -q "^ExecStart=$x/usr/bin/beatforge --no-window$" "$work/units/beatforge.service" || fail "the unit's ExecStart"
out=$(MANPATH=$x/usr/share/man XDG_RUNTIME_DIR=$work/run systemd-analyze verify --user "$work/units/beatforge.service" 2>&1) || true
[ -z "$out" ] || fail "systemd-analyze verify: $out"
for notice in "preact" "socket.io-client" "Apache License"; do
  grep -q "$notice" "$x/usr/share/doc/beatforge/copyright" || fail "the copyright file does not name $notice"
done

# --- a clean root with the package and what it declares
if ! mmdebstrap --variant=essential --hook-dir=/usr/share/mmdebstrap/hooks/file-mirror-automount \
  --include="$deb" bookworm "$work/root" >"$work/mmdebstrap.log" 2>&1; then
  tail -20 "$work/mmdebstrap.log"
  if grep -qiE "could not resolve|failed to fetch|temporary failure|unable to connect" "$work/mmdebstrap.log"; then
    echo "FAIL no Debian mirror reachable: the clean-root install could not be checked"
  else
    echo "FAIL mmdebstrap could not install the package with its declared dependencies"
  fi
  exit 1
fi
root=$work/root
[ -x "$root/usr/bin/beatforge" ] || fail "beatforge is not installed in the clean root"
mount -t proc proc "$root/proc"
ip netns add "$ns"
ip -n "$ns" link set lo up
mkdir -p "$root/tmp/home"
ip netns exec "$ns" chroot "$root" /usr/bin/env -i HOME=/tmp/home XDG_RUNTIME_DIR=/tmp/home PATH=/usr/bin:/bin \
  /usr/bin/beatforge --smoke --no-dmx >"$work/smoke.out" 2>&1 &
smoke=$!
health="" page=""
for _ in $(seq 1 300); do
  health=$(ip netns exec "$ns" curl -sf -m 2 http://127.0.0.1:17873/api/health || true)
  [ -n "$health" ] && break
  kill -0 "$smoke" 2>/dev/null || break
  sleep 0.1
done
page=$(ip netns exec "$ns" curl -sf -m 5 http://127.0.0.1:17873/ || true)
status=0
wait "$smoke" || status=$?
[ "$status" -eq 0 ] || fail "beatforge --smoke in the clean root exited $status: $(tail -20 "$work/smoke.out")"
grep -q '"app": *"beatforge"' <<<"$health" || fail "/api/health did not answer as beatforge: $health"
grep -q "\"version\": *\"$version\"" <<<"$health" || fail "/api/health reports another version than $version: $health"
grep -q 'static/index-' <<<"$page" || fail "/ did not serve the installed page: $(head -c 300 <<<"$page")"
cmp -s "$root/tmp/home/.beatforge/config.yaml" "$root/usr/share/beatforge/config-template/config.yaml" ||
  fail "~/.beatforge/config.yaml did not come from the installed template"

[ "$failed" -eq 0 ] && echo "package: every check passed"
exit "$failed"
