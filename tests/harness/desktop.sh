# Real Wayland desktops for tests/harness/session, which sources this file. Each function
# starts one desktop on the private session bus, records every process it starts in `pids`
# and exports:
#   WAYLAND_DISPLAY, XDG_CURRENT_DESKTOP, XDG_SESSION_TYPE=wayland (DISPLAY with XWayland)
#   QB_PRESS_KEYS   a command that presses key combinations given as Linux key codes
#                   ("29+56+37" is Ctrl+Alt+K) through the desktop's own input road
harness=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# The activatable services a desktop needs on the private bus: the portal, its backend and
# the settings store.
enable_services() {
  for service in "$@"; do ln -sf "/usr/share/dbus-1/services/$service.service" "$dir/dbus-services/"; done
}

# Waits up to 120 s (a loaded machine starts a desktop, or even a sound server, slowly) for
# the command to succeed while process $1 lives; each try may take 5 s.
wait_until() {
  local pid=$1 deadline=$((SECONDS + 120))
  shift
  while [ $SECONDS -lt $deadline ]; do
    timeout 5 "$@" >/dev/null 2>&1 && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

wayland_desktop_env() {
  export WAYLAND_DISPLAY=wayland-qb XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=$1
  unset GDK_BACKEND DISPLAY XAUTHORITY
}

# GNOME Shell 43 with its settings daemon's keybindings; --no-x11 when $1 is "no-x11".
start_gnome() {
  enable_services org.freedesktop.portal.Desktop org.freedesktop.impl.portal.desktop.gnome \
    org.freedesktop.impl.portal.PermissionStore ca.desrt.dconf
  # gnome-shell wants a system bus; an empty one of our own does.
  local system_bus
  system_bus=$(dbus-daemon --session --address="unix:path=$dir/system_bus" --fork --print-pid=1) || {
    echo "session: the system bus did not start" >&2; exit 1; }
  pids+=("$system_bus")
  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/system_bus"
  wayland_desktop_env GNOME
  local x11=(--no-x11)
  if [ "$1" = xwayland ]; then
    x11=()
    # mutter puts XWayland's socket only in the system's usual world-writable sticky folder;
    # an X server started first as root may have made it 1755.
    mkdir -p /tmp/.X11-unix && chmod 1777 /tmp/.X11-unix
  fi
  local shell
  start_gnome_shell "${x11[@]}"
  if [ "$1" = xwayland ]; then
    # mutter writes the X display's lock file with its own process id.
    wait_until "$shell" sh -c 'grep -qsx " *$0" /tmp/.X*-lock' "$shell" || {
      echo "session: GNOME Shell made no X display" >&2; exit 1; }
    local lock
    lock=$(grep -lsx " *$shell" /tmp/.X*-lock | head -n1)
    lock=${lock#/tmp/.X}
    export DISPLAY=":${lock%-lock}"
    # XWayland lets in only clients that hold mutter's key.
    local key
    key=$(ls "$XDG_RUNTIME_DIR"/.mutter-Xwaylandauth.* 2>/dev/null | head -n1)
    [ -n "$key" ] || { echo "session: GNOME Shell made no X key" >&2; exit 1; }
    export XAUTHORITY="$key"
  fi
  export QB_PRESS_KEYS="/usr/bin/python3 $harness/mutter_keys.py"
  # A headless seat has a keyboard only while an input session is open.
  /usr/bin/python3 "$harness/mutter_keys.py" --hold >"$dir/keyboard.log" 2>&1 &
  pids+=($!)
  wait_until $! grep -q holding "$dir/keyboard.log" || { echo "session: no keyboard" >&2; exit 1; }
  $QB_PRESS_KEYS 1  # Escape: GNOME Shell starts in the overview, where no window gets the focus
  /usr/libexec/gsd-media-keys >"$dir/gsd-media-keys.log" 2>&1 &
  pids+=($!)
  wait_until $! gdbus introspect --session --dest org.gnome.SettingsDaemon.MediaKeys \
    --object-path /org/gnome/SettingsDaemon/MediaKeys || {
    echo "session: gsd-media-keys did not start" >&2; cat "$dir/gsd-media-keys.log" >&2; exit 1; }
  share_desktop_env
}

# A child of process $1 that still runs $1's program: forked to start another program, and not
# there yet.
forked_child() {
  local child
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    [ "$(readlink "/proc/$child/exe")" = "$(readlink "/proc/$1/exe")" ] && { echo "$child"; return; }
  done
}

# Starts GNOME Shell with the options given and sets `shell` to its process id. GNOME Shell 43,
# when systemd does not run it, starts ibus-daemon with a JavaScript function run in the forked
# child; on a busy machine that child can hang before it starts the program, and the shell
# waits for it for ever. A child that has hung 10 s, or a shell that has not answered in 120 s,
# is stopped with its children, and the shell started again, three times at most.
start_gnome_shell() {
  local try deadline child stuck stuck_since
  for try in 1 2 3; do
    gnome-shell --headless --wayland "$@" --virtual-monitor 1280x800 --wayland-display=wayland-qb \
      >"$dir/gnome-shell.log" 2>&1 &
    shell=$!
    pids+=("$shell")
    deadline=$((SECONDS + 120)) stuck="" stuck_since=$SECONDS
    while :; do
      timeout 5 gdbus call --session --dest org.gnome.Shell --object-path /org/gnome/Shell \
        --method org.freedesktop.DBus.Properties.Get org.gnome.Shell ShellVersion >/dev/null 2>&1 && return 0
      kill -0 "$shell" 2>/dev/null && [ $SECONDS -lt $deadline ] || break
      child=$(forked_child "$shell")
      if [ -z "$child" ] || [ "$child" != "$stuck" ]; then
        stuck=$child stuck_since=$SECONDS
      elif [ $((SECONDS - stuck_since)) -ge 10 ]; then
        break
      fi
      sleep 0.5
    done
    echo "session: GNOME Shell did not start${stuck:+ (its forked child $stuck hangs)}" >&2
    cat "$dir/gnome-shell.log" >&2
    # The hung child holds the shell's bus connection, and with it the shell's bus name.
    kill -KILL $(cat /proc/"$shell"/task/*/children 2>/dev/null) "$shell" 2>/dev/null
    wait "$shell" 2>/dev/null
    rm -f "$XDG_RUNTIME_DIR/wayland-qb" "$XDG_RUNTIME_DIR/wayland-qb.lock" "$XDG_RUNTIME_DIR"/.mutter-Xwaylandauth.*
  done
  exit 1
}

# KDE Plasma 5.27's KWin, with kglobalaccel inside it.
start_kde() {
  enable_services org.freedesktop.portal.Desktop org.freedesktop.impl.portal.desktop.kde \
    org.freedesktop.impl.portal.PermissionStore
  wayland_desktop_env KDE
  export KDE_SESSION_VERSION=5 KDE_FULL_SESSION=true QT_QPA_PLATFORM=wayland
  mkdir -p "$dir/bin" "$XDG_DATA_HOME/applications"
  # The installed kwin_wayland carries a file capability that containers refuse to start.
  cp /usr/bin/kwin_wayland "$dir/bin/kwin_wayland"
  # KWin lets only programs whose desktop entry asks for it use its fake input.
  local protocol=/usr/share/plasma-wayland-protocols/fake-input.xml
  wayland-scanner client-header "$protocol" "$dir/bin/fake-input-client-protocol.h" &&
    wayland-scanner private-code "$protocol" "$dir/bin/fake-input.c" &&
    cc -O1 -I"$dir/bin" -o "$dir/bin/kwin_keys" "$harness/kwin_keys.c" "$dir/bin/fake-input.c" \
      $(pkg-config --cflags --libs wayland-client) || { echo "session: kwin_keys did not build" >&2; exit 1; }
  printf '%s\n' "[Desktop Entry]" "Type=Application" "Name=Test keyboard" "Exec=$dir/bin/kwin_keys" \
    "NoDisplay=true" "X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input" \
    >"$XDG_DATA_HOME/applications/qb-test-keys.desktop"
  "$dir/bin/kwin_wayland" --virtual --width 1280 --height 800 --socket wayland-qb --no-lockscreen \
    >"$dir/kwin.log" 2>&1 &
  local kwin=$!
  pids+=("$kwin")
  wait_until "$kwin" gdbus introspect --session --dest org.kde.kglobalaccel --object-path /kglobalaccel || {
    echo "session: KWin did not start" >&2; cat "$dir/kwin.log" >&2; exit 1; }
  export QB_PRESS_KEYS="$dir/bin/kwin_keys"
  share_desktop_env
}

# Services the bus starts from now on get the desktop's environment (the bus itself started
# before it was known).
share_desktop_env() {
  dbus-update-activation-environment --all && dbus-update-activation-environment GDK_BACKEND=wayland || {
    echo "session: the bus did not take the desktop's environment" >&2; exit 1; }
}

# The services the bus started for the desktop, which end with it.
stop_bus_services() {
  local bus=$1
  for pid in $(ps -o pid= --ppid "$bus"); do kill "$pid" 2>/dev/null; done
}
