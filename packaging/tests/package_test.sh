#!/bin/sh
# The packages as a user gets them: both Debian packages installed on this machine with apt-get
# (and removed again), their files, the installed program's window, the AppImage run from a
# temporary copy and through FUSE, and the installed service answering a quote.
# usage: package_test.sh <folder with the .deb files and the AppImage>
set -u
# Installing packages, mount namespaces and containers need root, as scripts/install-deps does.
if [ "$(id -u)" -ne 0 ]; then exec sudo "$0" "$@"; fi
packages=$(cd "$1" && pwd)
if [ "${2:-}" != inner ]; then
    # Runs install and remove the same packages machine-wide, so two runs on one machine take
    # turns. The lock is held by flock alone (-o), never by a program the test leaves behind.
    mkdir -p /run/lock
    lock=/run/lock/tarnvale-package-test.lock
    tmp=$(mktemp -d)
    mkdir -m 700 "$tmp/runtime"
    export XDG_RUNTIME_DIR="$tmp/runtime"
    flock -o -w 1800 -E 75 "$lock" \
        xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- sh "$0" "$packages" inner "$tmp"
    status=$?
    [ "$status" -eq 75 ] && echo "another package test held $lock for 30 minutes" >&2
    rm -rf "$tmp"
    exit "$status"
fi
tmp=$3
appimage=$packages/Tarnvale_latest_amd64.AppImage
version=$(dpkg-deb -f "$packages"/tarnvale_*_amd64.deb Version)
upstream_version=${version%-*}

. "$(dirname "$0")/../../e2e/native/checks.sh"
succeeds() {
    name=$1; shift
    if output=$("$@" 2>&1); then check "$name" ok ok; else check "$name" "$output" ok; fi
}

# Prints the window class of the first window titled Tarnvale, once one is mapped.
window_class() {
    for _ in $(seq 300); do
        id=$(xwininfo -root -tree | awk '$2 == "\"Tarnvale\":" { print $1; exit }')
        if [ -n "$id" ]; then
            xprop -id "$id" WM_CLASS | sed 's/.*= //'
            return
        fi
        sleep 0.1
    done
    echo "no window titled Tarnvale"
}
# Starts a command with a profile of its own, prints the window class it shows and how many
# AppImage mounts and extracted copies are there meanwhile, then ends it.
shows_window() {
    profile=$(mktemp -d "$tmp/profile.XXXXXX")
    env TMPDIR="$tmp" XDG_DATA_HOME="$profile/data" XDG_CACHE_HOME="$profile/cache" "$@" \
        >/dev/null 2>&1 &
    pid=$!
    echo "$(window_class), mounts: $(grep -c "$tmp/.mount_" /proc/mounts)," \
        "copies: $(ls "$tmp" | grep -c appimage_extracted_)"
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
}

# apt-get waits for dpkg's lock while another package manager holds it, rather than failing.
apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@"; }

# Only what this test installed is removed again.
installed_before=$(dpkg-query -W -f='${Status}\n' tarnvale tarnvale-service 2>/dev/null | grep -c 'install ok installed')
cleanup() {
    if [ "$installed_before" -eq 0 ]; then
        apt_get purge -y -qq tarnvale tarnvale-service >/dev/null 2>&1
    fi
}
trap cleanup EXIT

succeeds "lintian finds no error or warning" lintian --fail-on error,warning \
    --suppress-tags initial-upload-closes-no-bugs "$packages"/tarnvale_*_amd64.deb \
    "$packages"/tarnvale-service_*_amd64.deb
succeeds "both packages install with apt-get" \
    apt_get install -y -qq "$packages"/tarnvale_*_amd64.deb "$packages"/tarnvale-service_*_amd64.deb

for file in /usr/bin/tarnvale /usr/bin/tarnvale-service \
    /usr/share/applications/app.tarnvale.desktop /usr/share/metainfo/app.tarnvale.metainfo.xml \
    /usr/share/icons/hicolor/32x32/apps/app.tarnvale.png \
    /usr/share/icons/hicolor/128x128/apps/app.tarnvale.png \
    /usr/share/icons/hicolor/256x256/apps/app.tarnvale.png \
    /usr/share/icons/hicolor/scalable/apps/app.tarnvale.svg \
    /usr/share/man/man1/tarnvale.1.gz /usr/share/man/man1/tarnvale-service.1.gz \
    /lib/systemd/system/tarnvale-service.service \
    /usr/share/dbus-1/services/app.tarnvale.service \
    /usr/share/doc/tarnvale/copyright /usr/share/doc/tarnvale-service/copyright; do
    check "installed: $file" "$(test -s "$file" && echo present)" present
done
check "the program's files come from its package" "$(dpkg -S /usr/bin/tarnvale | cut -d: -f1)" tarnvale
check "the 256 px icon is 256 px" "$(file -b /usr/share/icons/hicolor/256x256/apps/app.tarnvale.png | cut -d, -f2)" " 256 x 256"
succeeds "the desktop entry is valid" desktop-file-validate /usr/share/applications/app.tarnvale.desktop
check "the desktop entry is started by D-Bus activation, through the installed service file" \
    "$(sed -n 's/^DBusActivatable=//p' /usr/share/applications/app.tarnvale.desktop) $(sed -n 's/^Exec=//p' /usr/share/dbus-1/services/app.tarnvale.service)" \
    "true /usr/bin/tarnvale --gapplication-service"
succeeds "the AppStream metadata is valid (strict)" \
    appstreamcli validate --strict --no-net /usr/share/metainfo/app.tarnvale.metainfo.xml
for page in tarnvale tarnvale-service; do
    check "man -l renders $page(1)" \
        "$(man -P cat -l "/usr/share/man/man1/$page.1.gz" 2>/dev/null | grep -c "^NAME")" 1
done
exposure=$(systemd-analyze security --offline=true /lib/systemd/system/tarnvale-service.service 2>/dev/null |
    sed -n 's/.*Overall exposure level for tarnvale-service.service: \([0-9.]*\).*/\1/p')
check "the service's unit is hardened (exposure below 2)" \
    "$(awk -v e="${exposure:-10}" 'BEGIN { print (e < 2) ? "yes" : "no, " e }')" yes
check "tarnvale --version" "$(/usr/bin/tarnvale --version)" "Tarnvale $upstream_version"
check "tarnvale-service --version" "$(/usr/bin/tarnvale-service --version)" \
    "tarnvale-service $upstream_version"

# The desktop entry's StartupWMClass names the window's WM_CLASS instance, so the menu entry and
# the window are one application on X11; on Wayland the application id (app.tarnvale) does it.
wm_class=$(sed -n 's/^StartupWMClass=//p' /usr/share/applications/app.tarnvale.desktop)
window="\"$wm_class\", \"Tarnvale\""
check "the installed program opens its window" "$(shows_window /usr/bin/tarnvale)" \
    "$window, mounts: 0, copies: 0"

# The service from the package, on a free port with a database of its own, serving the packages
# as `make run` does.
/usr/bin/tarnvale-service --listen 127.0.0.1:0 --db "sqlite:$tmp/service.db" --market simulated \
    --downloads "$packages" >"$tmp/service.log" 2>&1 &
service=$!
for _ in $(seq 100); do
    grep -q listening "$tmp/service.log" && break
    sleep 0.1
done
port=$(sed -n 's#.*listening on http://127.0.0.1:\([0-9]*\).*#\1#p' "$tmp/service.log")
check "the installed service answers /api/quote/AAPL" \
    "$(curl -fsS "http://127.0.0.1:${port:-1}/api/quote/AAPL" | jq -r '.quote.symbol')" AAPL
curl -fsS -o "$tmp/downloaded.AppImage" "http://127.0.0.1:${port:-1}/downloads/Tarnvale_latest_amd64.AppImage"
check "the service serves the AppImage under /downloads/" \
    "$(cmp -s "$tmp/downloaded.AppImage" "$appimage" && echo same)" same
check "the service answers the absent installers with 404" \
    "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:${port:-1}/downloads/Tarnvale_latest_x64-setup.exe")" 404
kill "$service"
wait "$service" 2>/dev/null

# The unit from the package under a real systemd: this machine's /usr booted in a container, with
# the market simulated (the machine is offline). The probe asks for a quote and registers an
# account, which the service writes to its database in the state folder. The container has a name
# of its own to each run and a network of its own, so its port 3000 is nobody else's.
if command -v systemd-nspawn >/dev/null; then
    units=$tmp/units
    mkdir -p "$units/multi-user.target.wants" "$units/tarnvale-service.service.d" "$tmp/probe"
    ln -s /dev/null "$units/systemd-firstboot.service"
    ln -s /lib/systemd/system/tarnvale-service.service "$units/multi-user.target.wants/"
    ln -s ../probe.service "$units/multi-user.target.wants/"
    printf '[Service]\nExecStart=\nExecStart=%s\n' \
        "/usr/bin/tarnvale-service --listen 127.0.0.1:3000 --market simulated --db sqlite:%S/tarnvale-service/service.db" \
        >"$units/tarnvale-service.service.d/offline.conf"
    printf '[Unit]\nAfter=tarnvale-service.service\n[Service]\nType=oneshot\nExecStart=/bin/sh /probe/probe.sh\n' \
        >"$units/probe.service"
    cat >"$tmp/probe/probe.sh" <<'PROBE'
for _ in $(seq 100); do curl -fs -o /dev/null http://127.0.0.1:3000/api/quote/AAPL && break; sleep 0.1; done
curl -fsS http://127.0.0.1:3000/api/quote/AAPL | jq -r .quote.symbol >/probe/quote
curl -fsS -H 'content-type: application/json' -d '{"email":"unit@example.com","password":"correct horse battery"}' \
    http://127.0.0.1:3000/api/register | jq -r .user.email >/probe/register
uid=$(systemctl show -P UID tarnvale-service)
db=/var/lib/private/tarnvale-service/service.db
[ "$uid" -gt 0 ] && [ "$(stat -c %u "$db")" = "$uid" ] && stat -c %a "$db" >/probe/database
systemctl show -P User,ActiveState tarnvale-service | tr '\n' ' ' >/probe/unit
systemctl poweroff
PROBE
    timeout 120 systemd-nspawn --quiet --directory=/ --volatile=yes --register=no --keep-unit \
        --machine="tarnvale-test-${tmp##*.}" --private-network \
        --bind-ro="$units:/etc/systemd/system" --bind="$tmp/probe:/probe" \
        --boot </dev/null >"$tmp/container.log" 2>&1
    check "the packaged unit's service answers a quote under systemd" "$(cat "$tmp/probe/quote" 2>/dev/null)" AAPL
    check "the packaged unit's service registers an account" "$(cat "$tmp/probe/register" 2>/dev/null)" unit@example.com
    check "the unit runs as its transient user" "$(cat "$tmp/probe/unit" 2>/dev/null)" \
        "tarnvale-service active "
    check "its database in the state folder is that user's alone" \
        "$(cat "$tmp/probe/database" 2>/dev/null)" 600
fi

# The AppImage: type 2, its window from a temporary copy and through a FUSE mount, both cleaned up.
check "the AppImage says it is of type 2" "$(od -An -tx1 -j8 -N3 "$appimage" | tr -d ' ')" 414902
check "the AppImage's image is squashfs" \
    "$(od -An -c -j"$("$appimage" --appimage-offset)" -N4 "$appimage" | tr -d ' ')" hsqs
check "the AppImage runs from a temporary copy, unmounted" \
    "$(shows_window env APPIMAGE_EXTRACT_AND_RUN=1 "$appimage")" "$window, mounts: 0, copies: 1"
check "the AppImage's temporary copy is removed" "$(ls "$tmp" | grep -c appimage_extracted_)" 0
check "the AppImage runs through its FUSE mount" "$(shows_window "$appimage")" "$window, mounts: 1, copies: 0"
check "the AppImage's mount is gone" "$(grep -c "$tmp/.mount_" /proc/mounts)" 0
# A machine without FUSE: the device is gone in a mount namespace of its own.
without_fuse() { unshare --mount sh -c 'mount --bind /dev/null /dev/fuse && exec "$@"' sh "$@"; }
check "without FUSE the AppImage says how to run it" \
    "$(without_fuse "$appimage" --version 2>&1 | grep -c 'APPIMAGE_EXTRACT_AND_RUN=1')" 1
check "without FUSE it runs from a temporary copy" \
    "$(without_fuse env TMPDIR="$tmp" APPIMAGE_EXTRACT_AND_RUN=1 "$appimage" --version)" \
    "Tarnvale $upstream_version"
(cd "$tmp" && "$appimage" --appimage-extract >/dev/null 2>&1)
for file in AppRun app.tarnvale.desktop app.tarnvale.png usr/bin/tarnvale usr/lib/libcurl.so.4; do
    check "--appimage-extract writes $file" "$(test -e "$tmp/squashfs-root/$file" && echo present)" present
done
check "the AppImage's program finds its bundled libraries" \
    "$(ldd "$tmp/squashfs-root/usr/bin/tarnvale" | awk '/libcurl.so.4/ { print $3 }')" \
    "$tmp/squashfs-root/usr/bin/../lib/libcurl.so.4"

cleanup
trap - EXIT
if [ "$installed_before" -eq 0 ]; then
    check "both packages are removed again" "$(dpkg-query -W -f='${Status}\n' tarnvale tarnvale-service 2>/dev/null | grep -c 'install ok installed')" 0
fi

finish
