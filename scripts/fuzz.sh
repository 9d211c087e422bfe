#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each for a fixed time over a
# copy of its seed corpus (plus freshly generated seeds). Fails on any crash, leak or sanitizer
# report. FUZZ_SECONDS sets the time of the keyed unarchiver and the salvage's page reader
# together (default 60: FUZZ_READER_SECONDS of it for the page reader, the rest for the
# unarchiver); the JSON and property-list readers, the cloud client's decoding of server rows and
# the URL loader's response header parsing get FUZZ_READER_SECONDS each (default a quarter of
# FUZZ_SECONDS), a view's stored pages, the JSON adapter and a stored crash report's record files
# half of that each, so the whole run takes about twice FUZZ_SECONDS on one core (they run one per
# core at a time, see below).
# FUZZ_BUILD_DIR names a tree configured already with clang and ZORVEL_BUILD_FUZZ=ON (CI's sanitizer
# tree) to build them in instead of a build-fuzz/ of their own.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
reader_seconds=${FUZZ_READER_SECONDS:-$(( (seconds + 3) / 4 ))}
tree=${FUZZ_BUILD_DIR:-build-fuzz}
if [ -n "${FUZZ_BUILD_DIR:-}" ]; then
  if ! grep -q '^ZORVEL_BUILD_FUZZ:BOOL=ON$' "$tree/CMakeCache.txt" 2>/dev/null; then
    echo "$tree is not a tree configured with ZORVEL_BUILD_FUZZ=ON" >&2
    exit 1
  fi
else
  CC=clang CXX=clang++ cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZORVEL_BUILD_FUZZ=ON -DZORVEL_BUILD_TESTS=OFF -DZORVEL_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$tree" --target keyed_unarchiver_fuzz keyed_unarchiver_seeds json_reader_fuzz \
  property_list_reader_fuzz reader_seeds cloud_rows_fuzz http_headers_fuzz view_page_fuzz json_adapter_fuzz \
  stored_report_fuzz salvage_pages_fuzz salvage_pages_seeds

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/artifacts"

# fuzz <target> <corpus name> <seconds> <max input length> <seed command...>
fuzz() {
  local target=$1 name=$2 time=$3 max_len=$4
  shift 4
  local corpus="$work/$name"
  mkdir -p "$corpus"
  cp fuzz/corpus/"$name"/* "$corpus"/ 2>/dev/null || true
  "$@" "$corpus" || { echo "$target: writing its seeds failed" >&2; exit 1; }
  echo "== $target for ${time}s"
  "$tree/fuzz/$target" "$corpus" -max_total_time="$time" -max_len="$max_len" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/artifacts/" || {
    status=$?
    echo "$target failed (status $status); reproducer(s):" >&2
    mkdir -p "$tree/artifacts" && cp "$work"/artifacts/* "$tree/artifacts/" 2>/dev/null || true
    ls "$tree/artifacts" >&2 || true
    exit "$status"
  }
}

# The fuzzers run FUZZ_JOBS at a time (one per core by default: each keeps a core for its whole time,
# single-threaded as it is); each one's output is printed when it ends, and any failure fails the
# whole run once all have ended.
lanes=${FUZZ_JOBS:-$(nproc)}
# run <fuzz's arguments>
run() {
  while (($(jobs -rp | wc -l) >= lanes)); do wait -n || true; done
  (
    status=0
    (fuzz "$@") >"$work/$1.log" 2>&1 || status=$?
    cat "$work/$1.log"
    [ "$status" -eq 0 ] || touch "$work/failed"
  ) &
}

unarchiver_seconds=$(( seconds > reader_seconds ? seconds - reader_seconds : 1 ))
run keyed_unarchiver_fuzz keyed_unarchiver "$unarchiver_seconds" 8192 "$tree/fuzz/keyed_unarchiver_seeds"
run json_reader_fuzz json_reader "$reader_seconds" 65536 "$tree/fuzz/reader_seeds" json
run property_list_reader_fuzz property_list_reader "$reader_seconds" 65536 "$tree/fuzz/reader_seeds" property_list
# These two start from the hand-made seeds in fuzz/corpus only.
run cloud_rows_fuzz cloud_rows "$reader_seconds" 65536 true
run http_headers_fuzz http_headers "$reader_seconds" 16384 true
run view_page_fuzz view_page "$(( (reader_seconds + 1) / 2 ))" 4096 true
run json_adapter_fuzz json_adapter "$(( (reader_seconds + 1) / 2 ))" 65536 true
run stored_report_fuzz stored_report "$(( (reader_seconds + 1) / 2 ))" 16384 true
# A small real store file (and its WAL) that SQLite writes, damaged a few ways.
run salvage_pages_fuzz salvage_pages "$reader_seconds" 16384 "$tree/fuzz/salvage_pages_seeds"
wait
if [ -e "$work/failed" ]; then
  echo "fuzzing failed: see above" >&2
  exit 1
fi
