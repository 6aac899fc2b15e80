#!/bin/bash
# Runs inside the clean Debian tree, in a private mount and PID namespace:
# installs the package the way a user would, then starts it as a normal user
# under Xvfb with a bus of its own, and reports what it saw, one "key value"
# line each, for deb.test.mjs to judge. "install" runs with the network;
# "start" in a network namespace of its own, so that no X server or bus of
# the machine can be reached through an abstract socket; it calls the others:
#   in-tree.sh start APP_ID  →  user (as "tester")  →  session (on the bus)
set -euo pipefail
export PATH=/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8
part=$1
app_id=$2
self=/root/in-tree.sh

case "$part" in
  install)
    if ! DEBIAN_FRONTEND=noninteractive apt-get install -qq --no-install-recommends /root/kalvora.deb \
      >/root/install.log 2>&1; then
      cat /root/install.log >&2
      exit 1
    fi
    echo "ca-certificates $(dpkg-query -W -f='${Status}' ca-certificates)"
    echo "gnome-keyring $(dpkg-query -W -f='${Status}' gnome-keyring 2>/dev/null || echo absent)"
    ;;
  start)
    useradd -m -s /bin/bash tester
    chmod 755 /root
    exec runuser -u tester -- env -i PATH="$PATH" LANG="$LANG" HOME=/home/tester bash "$self" user "$app_id"
    ;;
  user)
    export XDG_RUNTIME_DIR=/tmp/runtime-tester
    mkdir -m 700 -p "$XDG_RUNTIME_DIR"
    Xvfb :7 -nolisten tcp -screen 0 1024x768x24 >/tmp/xvfb.log 2>&1 &
    for _ in $(seq 200); do [ -S /tmp/.X11-unix/X7 ] && break; sleep 0.05; done
    export DISPLAY=:7 NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory
    echo "before $(gio-menu "$app_id.desktop" | tr '\n' ' ')"
    dbus-run-session -- bash "$self" session "$app_id"
    echo "user-entries $(find ~/.local/share/applications -name '*.desktop' 2>/dev/null | wc -l)"
    echo "after $(gio-menu "$app_id.desktop" | tr '\n' ' ')"
    ;;
  session)
    kalvora >/tmp/kalvora.log 2>&1 &
    k=$!
    state=none
    # GTK makes more than one window of that name; the shown one counts.
    for _ in $(seq 400); do
      for w in $(xwininfo -root -children | awk '/"Kalvora"/ {print $1}'); do
        state=$(xwininfo -id "$w" | sed -n 's/.*Map State: //p')
        [ "$state" = IsViewable ] && break
      done
      [ "$state" = IsViewable ] && break
      sleep 0.05
    done
    echo "window $state"
    helpers=""
    for _ in $(seq 400); do
      helpers=$(ps -o comm= --ppid "$k" | grep '^WebKit' | sort | tr '\n' ' ' || true)
      [ "$(wc -w <<<"$helpers")" -ge 2 ] && break
      sleep 0.05
    done
    echo "webkit $helpers"
    kill "$k"
    wait "$k" || true
    echo "log $(tr '\n' '|' </tmp/kalvora.log)"
    ;;
esac
