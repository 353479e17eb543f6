#!/usr/bin/env bash
# The demo: builds the launcher and its updater (Release, with demo routing), generates a
# demo client, whose game program is the stand-in game, and serves it, the service's news
# and the launcher's update feed from a local demo web host over HTTPS, creates a client
# folder and damages it, then starts `brightgate` pointed at the demo host: its start-up
# check finds the damage and repairs it in the window, where you can watch it and press the
# buttons; the hourly self-update check finds the launcher up to date, and Play checks the
# client once more and starts the stand-in game, which opens its game window. Close the window
# to end the demo; the client is then checked once more from the command line.
#
# Without a display the launcher runs under Xvfb, saves build/demo/launcher.png 10 s after the
# start-up check has ended, presses Play and saves build/demo/launcher-game.png once the game
# has started, then build/demo/launcher-updates.png with the game-updates page (the demo
# host's news), and the demo stops there.
#
# Everything it writes stays in build/demo: the web host's files, the client folder and the
# launcher's data folder (LOCALAPPDATA points there, so no real data folder is touched).
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/demo_host_start.sh
tools/setup.sh

build=build/demo-build
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIRVAL_TESTS=OFF -DMIRVAL_DEMO_ROUTING=ON >/dev/null
cmake --build "$build" --target demo_host demo_check brightgate keelhaul fake_game

demo=$PWD/build/demo
site=$demo/site
client=$demo/client
certs=$PWD/$build/tools/demo-certs
host=$(sed -n 's/^MIRVAL_SERVICE_WEB_HOST:STRING=//p' "$build/CMakeCache.txt")
data=$demo/appdata/MIRVAL-Korund-Prototype
version=$(sed -n 's/^MIRVAL_LAUNCHER_VERSION:STRING=//p' "$build/CMakeCache.txt")
rm -rf "$demo"
mkdir -p "$data"
export LOCALAPPDATA=$demo/appdata

# The launcher's installation folder: brightgate with its updater beside it.
launcher=$demo/launcher
mkdir -p "$launcher"
cp "$build/src/app/brightgate" "$build/src/updater/keelhaul" "$launcher/"

echo
echo "== Демо-клиент и демо-сервис"
# The client's game program is the stand-in game: Play starts it, it opens a game window
# (which the launcher follows) and runs until the launcher ends.
"$build/tools/demo_host" generate "$site" "$client" 1 --game "$build/tests/support/fake_game/fake_game"
export FAKE_GAME_SCRIPT="window;hold"
# The launcher's update feed names the running version: the hourly check ends "up to date".
mkdir -p "$site/launcher-updates"
printf 'version: %s\n' "$version" >"$site/launcher-updates/latest.yml"
echo "Лента обновлений лаунчера: версия $version (установлена актуальная)"

echo
echo "== Демо-хост $host на 127.0.0.1"
start_demo_host "$build" "$site" "$certs" "$demo"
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

# The launcher's data folder: the route to the demo host, and settings with the client
# folder confirmed, server 1, the check at start and automatic download on.
json_text() { python3 -c 'import json, sys; print(json.dumps(sys.argv[1]))' "$1"; }
cat >"$data/demo-routing.json" <<JSON
{"connect_to": [$(json_text "$host:443:127.0.0.1:$port")], "ca_file": $(json_text "$certs/test-ca.pem")}
JSON
# The updater of the demo build takes the same route to the demo host.
export MIRVAL_DEMO_ROUTING_FILE=$data/demo-routing.json
cat >"$data/settings.json" <<JSON
{"version": 1, "client": $(json_text "$client"), "client_acknowledged": true, "server": "1",
 "manifest": "", "overlay": "",
 "online": true, "check_on_startup": true, "auto_download": true, "language": "ru"}
JSON

echo
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "== brightgate: проверка при запуске восстанавливает клиент; закройте окно, чтобы закончить"
  "$launcher/brightgate" || true
else
  echo "== brightgate под Xvfb (дисплея нет): снимки окна после проверки при запуске, после «Играть» и с новостями"
  MIRVAL_DEMO_SCREENSHOT=$demo/launcher.png FAKE_GAME_REPORT=$demo/game.json \
    xvfb-run -a -s "-screen 0 1600x1000x24" "$launcher/brightgate" || true
  for shot in launcher launcher-game launcher-updates; do
    [ -s "$demo/$shot.png" ] || { echo "снимок окна не сохранён: $demo/$shot.png" >&2; exit 1; }
  done
  [ -s "$demo/game.json" ] || { echo "«Играть» не запустила игру" >&2; exit 1; }
  python3 -c 'import json, sys; g = json.load(open(sys.argv[1])); print("   игра запущена:", g["argv"][0], "pid", g["pid"])' \
    "$demo/game.json"
  echo "   снимки: $demo/launcher.png, $demo/launcher-game.png, $demo/launcher-updates.png"
fi

echo
echo "== Повторная проверка из командной строки"
"$build/tools/demo_check" "$client" --profile 1 "${route[@]}"
