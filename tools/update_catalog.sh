#!/usr/bin/env bash
# Rebuilds the built-in fixture catalog (resources/catalog/) from Debian's qlcplus-data
# package, pinned by version and SHA-256. Nothing is installed: the .deb is fetched with
# `apt-get download` and unpacked with `dpkg-deb -x` into a temporary folder.
#   tools/update_catalog.sh           rewrite resources/catalog/ (commit the result)
#   tools/update_catalog.sh --check   fail when resources/catalog/ differs from a fresh conversion
# Environment: BEATFORGE_CATALOG_CONVERTER (default build/default/bin/beatforge-catalog-convert),
# BEATFORGE_DEB_CACHE (a folder that keeps the verified .deb between runs).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
package=qlcplus-data
version=4.12.6-1
sha256=a339e98cf4dd411abfe4066d58bc6182716c7d4d57f64d0382cbc186f107a22e
deb="${package}_${version}_all.deb"

mode=()
case "${1:-}" in
  "") ;;
  --check) mode=(--check) ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac

converter="${BEATFORGE_CATALOG_CONVERTER:-$root/build/default/bin/beatforge-catalog-convert}"
if [ ! -x "$converter" ]; then
  echo "No converter at $converter: build it first (cmake --build --preset default --target beatforge-catalog-convert)." >&2
  exit 1
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cache="${BEATFORGE_DEB_CACHE:-}"
verified() { echo "$sha256  $1" | sha256sum --check --quiet --status; }

if [ -n "$cache" ] && [ -f "$cache/$deb" ] && verified "$cache/$deb"; then
  cp "$cache/$deb" "$work/$deb"
else
  if ! (cd "$work" && apt-get download "$package=$version" >/dev/null 2>&1); then
    # No package lists yet (a fresh machine): read them once, then ask again.
    sudo=""
    if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
    $sudo apt-get update -qq
    (cd "$work" && apt-get download "$package=$version" >/dev/null)
  fi
  if ! verified "$work/$deb"; then
    echo "$deb does not have the pinned SHA-256 $sha256: refusing to convert it." >&2
    exit 1
  fi
  if [ -n "$cache" ]; then mkdir -p "$cache" && cp "$work/$deb" "$cache/$deb"; fi
fi

dpkg-deb -x "$work/$deb" "$work/unpacked"
"$converter" --source "$work/unpacked" --version "${version%-*}" --out "$root/resources/catalog" "${mode[@]}"
