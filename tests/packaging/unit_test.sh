#!/usr/bin/env bash
# The installed unit passes systemd's own check with the installed start script, environment
# file and man pages, and its sandbox keeps systemd's exposure score at 2.0 or below.
source "$(dirname "$0")/lib.sh"
need systemd-analyze
root=$(stage_install)

# The unit names the installed paths; this copy points them into the staged install.
unit=$work/ccserver.service
sed -e "s|^ExecStart=$CCSERVER_START |ExecStart=$root$CCSERVER_START |" \
  -e "s|^EnvironmentFile=-$CCSERVER_ENV_FILE\$|EnvironmentFile=-$root$CCSERVER_ENV_FILE|" \
  "$root$CCSERVER_UNIT" >"$unit"
grep -q "^ExecStart=$root$CCSERVER_START " "$unit" || fail "no ExecStart=$CCSERVER_START in the unit"
grep -q "^EnvironmentFile=-$root$CCSERVER_ENV_FILE\$" "$unit" ||
  fail "no EnvironmentFile=-$CCSERVER_ENV_FILE in the unit"

# Unknown keys and bad values are only printed, so any output fails the check. It also asks
# man for the Documentation= pages.
if ! out=$(MANPATH=$root$CCSERVER_MANDIR systemd-analyze verify "$unit" 2>&1) || [ -n "$out" ]; then
  fail "systemd-analyze verify: $out"
fi

# The threshold counts tenths: 20 is an exposure of 2.0 ("OK"; an unsandboxed service has 9.6).
if ! out=$(systemd-analyze security --offline=yes --man=no --threshold=20 "$unit" 2>&1); then
  fail "the unit's sandbox got weaker: $(echo "$out" | grep -e '✗' -e 'exposure level')"
fi
echo "$out" | tail -n 1
