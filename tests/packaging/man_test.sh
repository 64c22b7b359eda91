#!/usr/bin/env bash
# The man pages render without a warning, have the usual sections and the project's version,
# and document every ccctl command and option and every ccserver switch that the code knows.
source "$(dirname "$0")/lib.sh"
need groff man
man_dir=$CCSERVER_SOURCE_DIR/docs/man
export LC_ALL=C MANWIDTH=80

for page in "$man_dir/ccserver.8" "$man_dir/ccctl.1"; do
  name=$(basename "$page")
  groff -man -ww -z "$page" 2>"$work/err" || fail "$name: groff exited with $?"
  [ ! -s "$work/err" ] || fail "$name: groff warns: $(cat "$work/err")"
  man --warnings -l "$page" >"$work/$name.txt" 2>"$work/err" || fail "$name: man exited with $?"
  [ ! -s "$work/err" ] || fail "$name: man warns: $(cat "$work/err")"
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES EXAMPLES "SEE ALSO"; do
    grep -qx "$section" "$work/$name.txt" || fail "$name: no section $section"
  done
  grep -q "^\.TH .* \"ccserver $CCSERVER_VERSION\"" "$page" ||
    fail "$name: the .TH line does not name ccserver $CCSERVER_VERSION"
done

# A documented item is a tag at the start of a rendered line (7 blanks in).
documented() { # PAGE ITEM
  grep -qE -- "^       $(printf '%s' "$2" | sed 's/[.?]/\\&/g')([ ,]|\$)" "$work/$1.txt"
}

# ccctl: every command of its help, and every option of each command's help.
commands=$("$CCCTL_BIN" --help | sed -n '/^commands:/,/^$/s/^  \([a-z]\+\) .*/\1/p')
[ -n "$commands" ] || fail "no commands in ccctl --help"
for command in $commands; do
  documented ccctl.1 "$command" || fail "ccctl.1 does not document the command $command"
  for option in $("$CCCTL_BIN" "$command" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
    grep -qF -- "$option" "$work/ccctl.1.txt" || fail "ccctl.1 does not document $command $option"
  done
done
documented ccctl.1 --server || fail "ccctl.1 does not document --server"

# ccserver: every switch that the server's code compares an argument with.
switches=$(grep -ohE '"-[a-z]+"' "$CCSERVER_SOURCE_DIR"/relay/*.cpp "$CCSERVER_SOURCE_DIR"/relay/*/*.cpp \
  "$CCSERVER_SOURCE_DIR"/trace/*.cpp "$CCSERVER_SOURCE_DIR"/access/*.cpp | tr -d '"' | sort -u)
echo "$switches" | grep -qx -- -writeconfig || fail "the switch scan found no -writeconfig: $switches"
for switch in $switches; do
  documented ccserver.8 "$switch" || fail "ccserver.8 does not document the switch $switch"
done
echo "documented: ccctl $(echo $commands), ccserver $(echo $switches)"
