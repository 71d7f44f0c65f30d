#!/usr/bin/env bash
# Inside an X display: starts shell-demo in window mode, waits until the page has shown the window,
# grabs the screen into $1, and ends the shell.
set -euo pipefail
out=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
TARN_RS_SHELL=window "$TARN_BUILD_DIR/shell-demo" "$home" &
pid=$!
for _ in $(seq 100); do [ -f "$home/runtime/host.json" ] && break; sleep 0.1; done
url=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["url"])' "$home/runtime/host.json")
token=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$home/runtime/host.json")
curl -s -o /dev/null -c "$home/jar" "${url}?token=${token}"
for _ in $(seq 200); do
  curl -s -b "$home/jar" "${url}__test/record" | grep -q 'plugin:window|set_focus' && break
  sleep 0.1
done
sleep 1.5
ffmpeg -v error -y -f x11grab -video_size 1400x1000 -i "$DISPLAY" -frames:v 1 "$out"
kill -TERM "$pid"
wait "$pid"
[ ! -f "$home/runtime/host.json" ] || { echo "host.json left behind"; exit 1; }
