#!/usr/bin/env bash
# cpack makes ccserver_VERSION_ARCH.deb of this build: exactly the installed files with their
# modes, computed library dependencies, the environment file as a conffile and maintainer
# scripts that are executable shell.
source "$(dirname "$0")/lib.sh"
need cpack dpkg-deb dpkg-shlibdeps file
arch=$(dpkg --print-architecture)

cpack --config "$CCSERVER_BUILD_DIR/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
  fail "cpack: $(cat "$work/cpack.log")"
deb=$work/pkg/ccserver_${CCSERVER_VERSION}_${arch}.deb
[ -f "$deb" ] || fail "no $(basename "$deb"), but: $(ls "$work/pkg")"

# Mode and path of every entry that is not a folder.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $1, $6 }' | sort -k2 >"$work/entries"
listed=$(cut -d' ' -f2 "$work/entries")
expected=$(expected_files | sort)
[ "$listed" = "$expected" ] ||
  fail "the package's files differ:$(diff <(echo "$expected") <(echo "$listed") | sed 's/^/ /')"
while read -r mode path; do
  case $path in
  "$CCSERVER_SBINDIR"/* | "$CCSERVER_BINDIR"/* | "$CCSERVER_START") want=-rwxr-xr-x ;;
  *) want=-rw-r--r-- ;;
  esac
  [ "$mode" = "$want" ] || fail "$path has mode $mode, not $want"
done <"$work/entries"

depends=$(dpkg-deb -f "$deb" Depends)
echo "$depends" | grep -qE '(^|, )libc6 ' || fail "no computed libc6 dependency: $depends"
if script_tools | xargs -r head -qn 1 | grep -q python; then
  echo "$depends" | grep -qE '(^|, )python3(,|$)' || fail "Python tools without python3: $depends"
  [ "$(dpkg-deb -f "$deb" Recommends)" = python3-matplotlib ] || fail "no python3-matplotlib recommended"
fi

dpkg-deb -e "$deb" "$work/control"
[ "$(cat "$work/control/conffiles")" = "$CCSERVER_ENV_FILE" ] ||
  fail "conffiles: $(cat "$work/control/conffiles")"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "$script missing or not executable"
  sh -n "$work/control/$script" || fail "$script is no valid shell"
done
echo "$(basename "$deb"): $(echo "$listed" | wc -l) files; Depends: $depends"
