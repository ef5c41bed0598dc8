#!/usr/bin/env bash
# Real music for the beat tracker's tests and benches: a few steady electronic tracks of Debian's
# nexuiz-music package (fetched with apt-get download, checked by SHA-256, never committed), and
# for each the beats aubio's beat tracker finds in it (a peer, run as a program).
# Usage: tests/rigs/real_music.sh DEST   -> DEST/<track>.ogg and DEST/<track>.aubio.txt
set -euo pipefail
dest="${1:?usage: real_music.sh DEST}"
package=nexuiz-music
version=2.5.2-12
declare -A tracks=(
  [sixtyfour_]=a909187697584d5bf4006b14a7a2d815755df72e93fd8fa3494703c3cc146d34
  [sixtyfour_revisited]=8037e7d9901bd580afcb1ea8e485bb7c6f9a868cf7554412503ec39f40d3fbf8
  [ninesix]=36ae5a59c850e401a91e8c1fb98ab2fd916957492e7a9b9cd32970f4d1b576cc
  [thru-the-mirror]=b4194362e3883339f36f4772bd8746299eb0599f17fcee89caa0faf51af8b614
  [subcities]=c667028f324749367074e6ff9efc9349f4753e75b88384412158f76aa18e8056
  [infight]=8b737b159f789d6e530c0205889709674a59357a3cc14f9432b3eda2d13f6ac6
)
verified() { echo "$2  $1" | sha256sum --check --quiet --status 2>/dev/null; }

mkdir -p "$dest"
complete=1
for name in "${!tracks[@]}"; do
  if ! verified "$dest/$name.ogg" "${tracks[$name]}" || [ ! -s "$dest/$name.aubio.txt" ]; then complete=0; fi
done
[ "$complete" = 1 ] && exit 0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! (cd "$work" && apt-get download "$package=$version" >/dev/null 2>&1); then
  # Another version of the package holds the same tracks; the hashes below still decide.
  (cd "$work" && apt-get download "$package" >/dev/null)
fi
dpkg-deb -x "$work"/"$package"_*.deb "$work/root"
unzip -q -o "$work/root/usr/share/games/nexuiz/data/music.pk3" 'sound/cdtracks/*' -d "$work/pk3"
for name in "${!tracks[@]}"; do
  cp "$work/pk3/sound/cdtracks/$name.ogg" "$dest/$name.ogg"
  if ! verified "$dest/$name.ogg" "${tracks[$name]}"; then
    echo "real_music: $name.ogg of $package is not the track the tests know (SHA-256 differs)" >&2
    exit 1
  fi
  aubiotrack -i "$dest/$name.ogg" 2>/dev/null > "$dest/$name.aubio.txt"
done
echo "real_music: ${#tracks[@]} tracks and their aubio beats in $dest"
