# The environment the Windows build runs in: a Wine prefix in the build tree, a
# virtual X display and a PulseAudio null sink. Every process started here is stopped
# again by its own process id (winenv_stop, also run on exit).
WINENV_XVFB_PID=
WINENV_PULSE_PIDFILE=

winenv_start() {
  local repo=$1
  export WINEPREFIX=$repo/build/windows/wineprefix
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
  trap winenv_stop EXIT
  if [ -z "${DISPLAY:-}" ] || [ "${WINENV_OWN_DISPLAY:-0}" = 1 ]; then
    local fd_file; fd_file=$(mktemp)
    Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$fd_file" >/dev/null 2>&1 &
    WINENV_XVFB_PID=$!
    for _ in $(seq 100); do [ -s "$fd_file" ] && break; sleep 0.1; done
    export DISPLAY=":$(head -n1 "$fd_file")"
    rm -f "$fd_file"
    echo "[winenv] Xvfb on $DISPLAY (pid $WINENV_XVFB_PID)"
  fi
  export XDG_RUNTIME_DIR=$repo/build/windows/xdg-runtime
  mkdir -p "$XDG_RUNTIME_DIR"; chmod 700 "$XDG_RUNTIME_DIR"
  if command -v pulseaudio >/dev/null; then
    pulseaudio -n --daemonize=yes --exit-idle-time=-1 \
      --load="module-null-sink sink_name=velmora_null rate=48000" \
      --load=module-native-protocol-unix >/dev/null 2>&1 || true
    WINENV_PULSE_PIDFILE=$XDG_RUNTIME_DIR/pulse/pid
  fi
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "[winenv] creating the Wine prefix in $WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1 || true
  fi
  # A crashing test program must not open the debugger's dialog on the display.
  wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1 || true
  # Let a new prefix finish settling before the first test starts its window.
  wineserver -w >/dev/null 2>&1 || true
}

winenv_stop() {
  if [ -n "${WINEPREFIX:-}" ] && command -v wineserver >/dev/null; then wineserver -k >/dev/null 2>&1 || true; fi
  if [ -n "$WINENV_PULSE_PIDFILE" ] && [ -f "$WINENV_PULSE_PIDFILE" ]; then
    kill "$(cat "$WINENV_PULSE_PIDFILE")" 2>/dev/null || true
    WINENV_PULSE_PIDFILE=
  fi
  if [ -n "$WINENV_XVFB_PID" ]; then kill "$WINENV_XVFB_PID" 2>/dev/null || true; WINENV_XVFB_PID=; fi
}
