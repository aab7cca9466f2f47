#!/bin/sh
# The AppImage runtime's extraction on a small image of its own: what --appimage-extract writes,
# that a second extraction replaces the first, that it never writes through a symbolic link found
# on disk (squashfs-root itself, a folder or a file inside it), and the run from a temporary copy.
# usage: appimage_extract_test.sh <appimage-runtime>
set -u
runtime=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
. "$(dirname "$0")/../../e2e/native/checks.sh"

appdir=$tmp/AppDir
mkdir -p "$appdir/usr/bin" "$appdir/usr/share/doc"
printf '#!/bin/sh\necho "ran from $APPDIR with $*"\n' >"$appdir/AppRun"
chmod 755 "$appdir/AppRun"
echo tool >"$appdir/usr/bin/tool"
chmod 750 "$appdir/usr/bin/tool"
echo notes >"$appdir/usr/share/doc/notes"
ln -s usr/share/doc/notes "$appdir/notes-link"
mksquashfs "$appdir" "$tmp/image.squashfs" -root-owned -noappend -comp zstd -quiet -no-progress
cat "$runtime" "$tmp/image.squashfs" >"$tmp/test.AppImage"
chmod 755 "$tmp/test.AppImage"

# Extracts in a fresh folder `$1` under $tmp (prepared by `$2`, a shell snippet run there) with
# the remaining arguments; prints the exit status and the first message on standard error.
extract_in() {
    work=$tmp/$1
    mkdir -p "$work/victim"
    echo "the victim's own" >"$work/victim/own"
    (cd "$work" && eval "$2")
    (cd "$work" && shift 2 && "$tmp/test.AppImage" --appimage-extract "$@" >/dev/null 2>"$work/err")
    echo "$? $(head -n 1 "$work/err")"
}
victim_untouched() {
    echo "$(ls -A "$tmp/$1/victim" | tr '\n' ' ')$(cat "$tmp/$1/victim/own")"
}

check "a fresh extraction succeeds" "$(extract_in fresh :)" "0 "
root=$tmp/fresh/squashfs-root
check "it writes the files with their contents" \
    "$(cat "$root/usr/bin/tool" "$root/usr/share/doc/notes")" "tool
notes"
check "it keeps the files' modes" "$(stat -c %a "$root/AppRun" "$root/usr/bin/tool" | tr '\n' ' ')" "755 750 "
check "it writes the image's links as links" "$(readlink "$root/notes-link")" usr/share/doc/notes
check "a second extraction over the first succeeds" \
    "$(cd "$tmp/fresh" && "$tmp/test.AppImage" --appimage-extract >/dev/null 2>&1; echo $?)" 0
check "a prefix extracts only what it names" \
    "$(extract_in prefix : usr/bin) $(cd "$tmp/prefix/squashfs-root" && find . | sort | tr '\n' ' ')" \
    "0  . ./usr ./usr/bin ./usr/bin/tool "

check "squashfs-root as a link to another folder is refused" \
    "$(extract_in root-link 'ln -s victim squashfs-root')" \
    "1 AppImage: refusing to extract through the symbolic link squashfs-root"
check "nothing was written where that link leads" "$(victim_untouched root-link)" "own the victim's own"

check "a folder inside as a link to another folder is refused" \
    "$(extract_in folder-link 'mkdir squashfs-root && ln -s ../victim squashfs-root/usr')" \
    "1 AppImage: refusing to extract through the symbolic link squashfs-root/usr"
check "nothing was written where the folder's link leads" "$(victim_untouched folder-link)" "own the victim's own"
check "a prefix under a linked folder is refused too" \
    "$(extract_in prefix-link 'mkdir squashfs-root && ln -s ../victim squashfs-root/usr' usr/bin)" \
    "1 AppImage: refusing to extract through the symbolic link squashfs-root/usr"
check "nothing was written where the prefix's link leads" "$(victim_untouched prefix-link)" "own the victim's own"

check "a file inside as a link to another file is refused" \
    "$(extract_in file-link 'mkdir squashfs-root && ln -s ../victim/own squashfs-root/AppRun')" \
    "1 AppImage: refusing to extract over the symbolic link squashfs-root/AppRun"
check "the file the link leads to is unchanged" "$(victim_untouched file-link)" "own the victim's own"
check "a file inside as a dangling link is refused" \
    "$(extract_in dangling-link 'mkdir squashfs-root && ln -s ../victim/new squashfs-root/AppRun')" \
    "1 AppImage: refusing to extract over the symbolic link squashfs-root/AppRun"
check "no file was made where the dangling link leads" "$(victim_untouched dangling-link)" "own the victim's own"

# A second name of a file elsewhere is replaced, never written into.
check "a file inside as a hard link is replaced" \
    "$(extract_in hard-link 'mkdir squashfs-root && ln victim/own squashfs-root/AppRun')" "0 "
check "the file it shared its data with is unchanged" "$(victim_untouched hard-link)" "own the victim's own"

mkdir "$tmp/run"
check "it runs AppRun from a temporary copy" \
    "$(TMPDIR=$tmp/run APPIMAGE_EXTRACT_AND_RUN=1 "$tmp/test.AppImage" a b | sed "s#$tmp/run/appimage_extracted_[A-Za-z0-9]*#COPY#")" \
    "ran from COPY with a b"
check "the temporary copy is removed" "$(ls -A "$tmp/run")" ""

finish
