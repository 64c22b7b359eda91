#!/usr/bin/env bash
# The package on a booted system: this machine's own OS started by systemd-nspawn in a
# throw-away container (an overlay of / on a tmpfs, a private network), where dpkg -i
# installs the package. The service must come up enabled, as an unprivileged user whose one
# capability sets algorithms outside the allowed list, write its catalogue to its working
# directory, take switches from the environment file, relay, and go away with dpkg -r and -P.
source "$(dirname "$0")/lib.sh"
[ "$(id -u)" = 0 ] || skip "booting a container needs root"
need systemd-nspawn unshare cpack dpkg-deb python3

cpack --config "$CCSERVER_BUILD_DIR/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
  fail "cpack: $(cat "$work/cpack.log")"
box=$work/box
mkdir -p "$box/out"
cp "$work"/pkg/ccserver_*.deb "$box/ccserver.deb"

# Runs inside the container as a service of its own; the last line of its result says PASS.
cat >"$box/check.sh" <<'EOF'
exec >>/check/out/result 2>&1
echo booted
fail() { echo "FAIL: $*"; exit 1; }
unit=ccserver.service
answers() { # waits up to 5 s for the control port
  for _ in $(seq 50); do ccctl echo >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
dpkg -i /check/ccserver.deb >/check/out/dpkg.log 2>&1 || fail "dpkg -i: $(cat /check/out/dpkg.log)"
[ "$(systemctl is-enabled $unit)" = enabled ] || fail "not enabled after the install"
answers || fail "the service does not answer: $(journalctl -u $unit --no-pager | tail -n 20)"
[ -s /var/lib/ccserver/cclist.xml ] || fail "the first start wrote no /var/lib/ccserver/cclist.xml"

status=/proc/$(systemctl show -p MainPID --value $unit)/status
[ "$(awk '/^Uid:/ { print $2 }' "$status")" != 0 ] || fail "the server runs as root"
net_admin_only=0000000000001000
for set in CapEff CapAmb CapBnd; do
  [ "$(awk -v s="$set:" '$1 == s { print $2 }' "$status")" = $net_admin_only ] ||
    fail "$set is not CAP_NET_ADMIN alone: $(grep "^$set:" "$status")"
done

# An algorithm that only CAP_NET_ADMIN may set, where the kernel has one.
algo=reno
allowed=" $(cat /proc/sys/net/ipv4/tcp_allowed_congestion_control) "
for a in $(cat /proc/sys/net/ipv4/tcp_available_congestion_control); do
  case $allowed in *" $a "*) ;; *) algo=$a; break ;; esac
done
echo "algorithm: $algo (allowed:$allowed)"

# Switches from the environment file: plain forwards, a statistics line per connection.
env_file=$(dpkg -L ccserver | grep '/default/ccserver$')
sed -i 's/^CCSERVER_OPTS=.*/CCSERVER_OPTS="-stats -norecord"/' "$env_file"
systemctl restart $unit
answers || fail "no answer after the restart: $(journalctl -u $unit --no-pager | tail -n 20)"
mkdir /tmp/site && echo relayed >/tmp/site/index.html
python3 -m http.server 8000 --bind 127.0.0.1 --directory /tmp/site >/dev/null 2>&1 &
web=$!
ccctl open --dest 127.0.0.1:8000 --range 20000-20010 --json "$algo" >/tmp/open.json &
opener=$!
for _ in $(seq 50); do [ -s /tmp/open.json ] && break; sleep 0.1; done
port=$(python3 -c 'import json; print(json.load(open("/tmp/open.json"))[0]["accept_port"])') ||
  fail "ccctl open $algo: $(cat /tmp/open.json; journalctl -u $unit --no-pager | tail -n 5)"
page=$(python3 -c "import urllib.request, time
for _ in range(50):
    try:
        print(urllib.request.urlopen('http://127.0.0.1:$port/', timeout=5).read().decode().strip()); break
    except OSError: time.sleep(0.1)")
[ "$page" = relayed ] || fail "the page through the relay: '$page'"
for _ in $(seq 50); do
  journalctl -u $unit --no-pager | grep -q "stats: algo=$algo " && break
  sleep 0.1
done
journalctl -u $unit --no-pager | grep -q "stats: algo=$algo " ||
  fail "no statistics line: $(journalctl -u $unit --no-pager | tail -n 5)"
kill $opener $web

dpkg -r ccserver >>/check/out/dpkg.log 2>&1 || fail "dpkg -r"
[ "$(systemctl is-active $unit)" != active ] || fail "still running after dpkg -r"
dpkg -P ccserver >>/check/out/dpkg.log 2>&1 || fail "dpkg -P"
for left in "$env_file" /var/lib/ccserver /var/lib/private/ccserver \
  /etc/systemd/system/multi-user.target.wants/$unit /etc/systemd/system/$unit; do
  [ ! -e "$left" ] && [ ! -L "$left" ] || fail "left after dpkg -P: $left"
done
echo PASS
EOF
cat >"$box/cccheck.service" <<'EOF'
[Unit]
Description=ccserver package check
After=basic.target
[Service]
Type=oneshot
ExecStart=/bin/bash /check/check.sh
ExecStopPost=/bin/systemctl --no-block poweroff
EOF

# In a mount namespace of its own, so that the overlay and the tmpfs go with it.
cat >"$work/boot.sh" <<EOF
set -e
mount -t tmpfs -o size=1G tmpfs "$work/layers"
mkdir "$work/layers/upper" "$work/layers/work" "$work/layers/root"
mount -t overlay overlay \
  -o lowerdir=/,upperdir="$work/layers/upper",workdir="$work/layers/work" "$work/layers/root"
cp "$box/cccheck.service" "$work/layers/root/etc/systemd/system/"
exec systemd-nspawn -D "$work/layers/root" --private-network --register=no --link-journal=no \
  --keep-unit --console=pipe --bind="$box:/check" -b -- --unit=cccheck.service
EOF
mkdir "$work/layers"
timeout 150 unshare -m --propagation private bash "$work/boot.sh" >"$work/boot.log" 2>&1 || true
[ -f "$box/out/result" ] && grep -q '^booted$' "$box/out/result" ||
  skip "no container could boot here: $(tail -n 5 "$work/boot.log")"
grep -qx PASS "$box/out/result" || fail "in the container: $(cat "$box/out/result")"
grep '^algorithm:' "$box/out/result"
