#!/usr/bin/env bash
# The demo: builds the launcher's code (Release), generates a demo client and serves it from
# a local demo web host over HTTPS, creates a client folder and damages it, then repairs it
# through the real check-and-repair job and checks it once more.
#
# Everything it writes stays in build/demo: the web host's files, the client folder and the
# launcher's data folder (LOCALAPPDATA points there, so no real data folder is touched).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIRVAL_TESTS=OFF >/dev/null
cmake --build "$build" --target demo_host demo_check

demo=$PWD/build/demo
site=$demo/site
client=$demo/client
certs=$PWD/$build/tools/demo-certs
host=$(sed -n 's/^MIRVAL_SERVICE_WEB_HOST:STRING=//p' "$build/CMakeCache.txt")
rm -rf "$demo"
mkdir -p "$demo/appdata"
export LOCALAPPDATA=$demo/appdata

echo
echo "== Демо-клиент и демо-сервис"
"$build/tools/demo_host" generate "$site" "$client" 1

echo
echo "== Демо-хост $host на 127.0.0.1"
"$build/tools/demo_host" serve "$site" "$certs/server.pem" "$certs/server.key" "$demo/port" &
host_pid=$!
trap 'kill "$host_pid" 2>/dev/null; wait "$host_pid" 2>/dev/null || true' EXIT
for _ in $(seq 300); do
  [ -s "$demo/port" ] && break
  kill -0 "$host_pid" 2>/dev/null || { echo "демо-хост не запустился" >&2; exit 1; }
  sleep 0.1
done
port=$(cat "$demo/port")
route=(--connect-to "$host:443:127.0.0.1:$port" --ca-file "$certs/test-ca.pem")

echo
echo "== Повреждаем клиент"
rm "$client/maps/01/map_011.unr" "$client/music/track_07.ogg" "$client/system/defaults.ini"
echo "   удалены: maps/01/map_011.unr, music/track_07.ogg, system/defaults.ini"
rm -r "$client/textures/set_11"
echo "   удалена папка textures/set_11"
truncate -s 1000 "$client/textures/set_01/tex_015.utx"
echo "   укорочен: textures/set_01/tex_015.utx"
printf 'Z' | dd of="$client/system/data_004.dat" bs=1 seek=100 conv=notrunc status=none
echo "   изменён байт: system/data_004.dat"
head -c 4096 /dev/urandom | dd of="$client/animations/pack_1.ukx" bs=4096 seek=100 conv=notrunc status=none
echo "   испорчен блок: animations/pack_1.ukx"

echo
echo "== Проверка и восстановление (сервер 1: Камбер)"
"$build/tools/demo_check" "$client" --profile 1 --repair "${route[@]}"

echo
echo "== Повторная проверка"
"$build/tools/demo_check" "$client" --profile 1 "${route[@]}"

echo
echo "== Останавливаем демо-хост"
kill "$host_pid"
wait "$host_pid" || true
trap - EXIT
