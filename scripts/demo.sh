#!/bin/sh
# The main job end to end on this machine, on 127.0.0.1 only: sets up and
# builds (scripts/setup.sh), starts the simulated board (its gRPC services,
# then its UDP data stream) and acqserver, drives one run with daqclient,
# prints the final status and the run files written, and ends everything.
#
#   scripts/demo.sh               set up, build in build/, run the demo
#   scripts/demo.sh <build-dir>   run it with the programs of that build
set -eu
cd "$(dirname "$0")/.."

if [ $# -ge 1 ]; then
  BUILD=$(cd "$1" && pwd)
else
  scripts/setup.sh
  BUILD=$(pwd)/build
fi
BOARDSIM="$BUILD/sim/boardsim"
ACQSERVER="$BUILD/src/acqserver"
CLIENT="$BUILD/sim/daqclient"
STREAM_BYTES=33554432  # 32 MiB of board data
STREAM_RATE=200000000  # bytes per second

WORK=$(mktemp -d /tmp/orvan4-demo-XXXXXX)
BOARD_PID=""
SERVER_PID=""

stop_process() {  # <pid>: SIGTERM, then wait for it
  if [ -n "$1" ] && kill -0 "$1" 2>/dev/null; then
    kill -TERM "$1"
    wait "$1" || true
  fi
}
cleanup() {
  stop_process "$SERVER_PID"
  stop_process "$BOARD_PID"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

free_port() {  # tcp|udp: a loopback port that is free now
  python3 -c 'import socket, sys
s = socket.socket(socket.AF_INET,
                  socket.SOCK_STREAM if sys.argv[1] == "tcp" else socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' "$1"
}

wait_for() {  # <file> <text>: up to 20 s
  i=0
  until grep -q "$2" "$1" 2>/dev/null; do
    i=$((i + 1))
    if [ $i -gt 200 ]; then
      echo "### timed out waiting for \"$2\" in $1" >&2
      cat "$1" >&2 || true
      exit 1
    fi
    sleep 0.1
  done
}

client() { "$CLIENT" -s "127.0.0.1:$SERVER_PORT" "$@"; }

SERVER_PORT=$(free_port tcp)
DATA_PORT=$(free_port udp)

echo "== Simulated board: gRPC services"
"$BOARDSIM" -l 127.0.0.1:0 >"$WORK/boardsim.log" 2>&1 &
BOARD_PID=$!
wait_for "$WORK/boardsim.log" "listening on"
BOARD_ADDR=$(sed -n 's/^boardsim listening on //p' "$WORK/boardsim.log")
echo "board at $BOARD_ADDR"

echo "== acqserver on 127.0.0.1:$SERVER_PORT (working directory $WORK)"
(cd "$WORK" && exec "$ACQSERVER" -s "127.0.0.1:$SERVER_PORT" >acqserver.out 2>&1) &
SERVER_PID=$!
wait_for "$WORK/myeasylog.log" "AcqServer - started on"
client version

echo "== One run: board stream on UDP 127.0.0.1:$DATA_PORT into run files"
client config "udp=127.0.0.1:$DATA_PORT,buffer=256,file=runs/demo,board=$BOARD_ADDR"
client userdata 0 json '{"operator":"demo","note":"before the run"}' 1
client start 1
"$BOARDSIM" -d "127.0.0.1:$DATA_PORT" -b "$STREAM_BYTES" -r "$STREAM_RATE" -x \
  >"$WORK/stream.log" 2>&1
grep "stream done" "$WORK/stream.log"
client userdata 0 binary 'end of stream' 2
client status 1 2>/dev/null
client running

echo "== Final status"
client stop

echo "== Run files"
(cd "$WORK" && ls -l runs)
for file in "$WORK"/runs/*.dat; do
  "$BUILD/src/chunkview" "$file"
done

echo "== Ending"
stop_process "$SERVER_PID"
SERVER_PID=""
stop_process "$BOARD_PID"
BOARD_PID=""
echo "acqserver log:"
cat "$WORK/myeasylog.log"
echo "Demo done; files in $WORK"
