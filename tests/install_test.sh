#!/usr/bin/env bash
# Installs Quorl as a user would and uses only what was installed.
#
#   install_test.sh BUILD_DIR SOURCE_DIR WORK_DIR
#
# Builds the Debian package (cpack -G DEB) and unpacks it into a scratch root
# (dpkg -x), or without dpkg-deb installs with DESTDIR; then checks the
# installed files, runs the installed daemon and tools from there, builds a C
# producer and a C++ host against the installed files with pkg-config and
# with find_package(quorl) and makes them talk through the daemon, and
# verifies the systemd unit. No LD_LIBRARY_PATH anywhere: the installed
# programs find their library by RUNPATH. Every step is bounded in time; the
# processes started here are ended by their pid.
set -euo pipefail
# (A pipeline into grep reads its input whole, never `grep -q`: under
# pipefail a writer cut off by grep's early exit fails the pipeline.)
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
work=$3
unset LD_LIBRARY_PATH
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
step() { echo "== $*"; }
fail() { echo "FAIL: $*" >&2; exit 1; }

root=$work/root
if command -v dpkg-deb >/dev/null && command -v cpack >/dev/null; then
  step "cpack -G DEB, dpkg -x"
  if ! timeout 180 cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" \
      >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    fail "cpack -G DEB"
  fi
  deb=$(ls "$work"/pkg/quorl_*.deb)
  ddeb=$(ls "$work"/pkg/quorl-dbgsym_*.ddeb)
  dpkg-deb --field "$deb" Package | grep -x quorl >/dev/null || fail "package name"
  dpkg-deb --field "$ddeb" Package | grep -x quorl-dbgsym >/dev/null || fail "debug package name"
  dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep postinst >/dev/null || fail "no postinst in $deb"
  size=$(stat -c %s "$deb")
  echo "package $(basename "$deb"): $size bytes, installed $(dpkg-deb --field "$deb" Installed-Size) KiB"
  [ "$size" -lt $((5 * 1024 * 1024)) ] || fail "$deb is $size bytes, not under 5 MiB"

  step "conffiles: every file under /etc, and only those"
  dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | sort >"$work/conffiles"
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed -n 's|^\./etc/|/etc/|p' | sort >"$work/etc-files"
  grep -qx /etc/quorl/card/config/wavelan.cfg "$work/conffiles" || fail "wavelan.cfg is no conffile"
  grep -qx /etc/default/quorl "$work/conffiles" || fail "/etc/default/quorl is no conffile"
  diff "$work/conffiles" "$work/etc-files" || fail "conffiles differ from the files under /etc"
  dpkg-deb -x "$deb" "$root"
  dpkg-deb -x "$ddeb" "$root"
  packaged=1
else
  step "cmake --install with DESTDIR (no dpkg-deb here)"
  DESTDIR=$root timeout 120 cmake --install "$build" --prefix /usr >"$work/install.log"
  packaged=0
fi
prefix=$root/usr

step "installed files"
pc=$(find "$prefix" -name quorl.pc -path '*/pkgconfig/*')
[ -n "$pc" ] || fail "no quorl.pc"
pcdir=$(dirname "$pc")
libdir=$(dirname "$pcdir")
for f in bin/quorl bin/quorl-recv bin/quorl-pub bin/quorl-tail bin/quorl-uplink bin/quorl-hub \
         include/quorl/producer.h include/quorl/status.h include/quorl/host/decoder.h include/quorl/host/recording.h \
         include/quorl/net/wire_format.h ../etc/quorl/card/config/wavelan.cfg \
         ../etc/quorl/card/config/config.cfg ../etc/default/quorl lib/systemd/system/quorl.service \
         lib/systemd/system/quorl-hub.service \
         lib/sysusers.d/quorl.conf lib/tmpfiles.d/quorl.conf share/doc/quorl/LICENSE \
         share/doc/quorl/README.md share/doc/quorl/docs/guide.md; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done
for f in "$libdir/libquorl_producer.so" "$libdir/libquorl_host.a" "$pcdir/quorl-host.pc" \
         "$libdir/cmake/quorl/quorlConfig.cmake"; do
  [ -e "$f" ] || fail "not installed: $f"
done
readelf -d "$prefix/bin/quorl-pub" | grep 'RUNPATH.*\$ORIGIN' >/dev/null || fail "quorl-pub has no \$ORIGIN RUNPATH"
# Every quorl.pc of the build tree (its own is pkgconfig/quorl.pc) names a
# libdir that holds the library.
while IFS= read -r f; do
  dir=$(PKG_CONFIG_PATH=$(dirname "$f") pkg-config --variable=libdir quorl)
  [ -e "$dir/libquorl_producer.so" ] || fail "$f: no library in its libdir $dir"
done < <(find "$build" -path "$work" -prune -o -name quorl.pc -print)
[ -e "$build/pkgconfig/quorl.pc" ] || fail "no quorl.pc for the build tree"
# The installed one points at the installed library, wherever it was unpacked.
[ -e "$(PKG_CONFIG_PATH=$pcdir pkg-config --variable=libdir quorl)/libquorl_producer.so" ] ||
  fail "installed quorl.pc: libdir has no library"

step "--version of every installed tool, and its man page"
for tool in quorl quorl-recv quorl-pub quorl-tail quorl-uplink quorl-bridge quorl-hub; do
  out=$(timeout 5 "$prefix/bin/$tool" --version)
  [[ $out == "$tool "[0-9]* ]] || fail "$tool --version printed: $out"
  page=$prefix/share/man/man1/$tool.1.gz
  [ -e "$page" ] || fail "no man page $page"
  # It renders without a warning, under its name, with the options of
  # --help and the examples of its own section.
  warnings=$(zcat "$page" | groff -man -Tutf8 -ww -z 2>&1) || fail "groff $page: $warnings"
  [ -z "$warnings" ] || fail "groff warns on $page: $warnings"
  text=$(MANWIDTH=100 timeout 10 man -l "$page" 2>&1 | col -b) || fail "man -l $page"
  grep -q "^NAME" <<<"$text" && grep -q "^EXAMPLES" <<<"$text" ||
    fail "$page lacks NAME or EXAMPLES: $(head -20 <<<"$text")"
  grep -Eq "^ *$tool +- " <<<"$text" || fail "$page: no name line for $tool"
  grep -q -- "--version" <<<"$text" || fail "$page lacks the options of --help"
done
man -l "$prefix/share/man/man1/quorl-recv.1.gz" 2>&1 | col -b | grep -- "--jsonl" >/dev/null ||
  fail "quorl-recv(1) lacks --jsonl"

step "stripped programs; their debug information found by build id"
if [ "$packaged" = 1 ]; then
  debug=$root/usr/lib/debug
  for f in "$prefix"/bin/quorl* "$libdir"/libquorl_producer.so.*.* "$libdir"/libquorl_host_c.so.*.*; do
    [ -L "$f" ] && continue
    id=$(readelf -n "$f" | sed -n 's/^ *Build ID: \([0-9a-f]*\)$/\1/p')
    [ -n "$id" ] || fail "$f has no build id"
    readelf -S "$f" | grep '\.debug_info' >/dev/null && fail "$f is not stripped"
    dbg=$debug/.build-id/${id:0:2}/${id:2}.debug
    [ -e "$dbg" ] || fail "$f: no $dbg in the debug package"
    # (readelf complains that a debug file has no program interpreter.)
    readelf -S "$dbg" 2>/dev/null | grep '\.debug_info' >/dev/null || fail "$dbg holds no debug information"
    [ "$(readelf -n "$dbg" 2>/dev/null | sed -n 's/^ *Build ID: \([0-9a-f]*\)$/\1/p')" = "$id" ] ||
      fail "$dbg has another build id than $f"
  done
  if command -v gdb >/dev/null; then
    # gdb finds the daemon's source lines through the build id alone.
    out=$(timeout 60 gdb -nx -batch -iex "set debug-file-directory $debug" \
      -ex "info line main" "$prefix/bin/quorl" 2>&1) || fail "gdb: $out"
    grep -q 'Line [0-9]* of ".*main\.cc"' <<<"$out" || fail "gdb found no debug information: $out"
  else
    echo "gdb check skipped: gdb is not installed"
  fi
else
  echo "skipped: no Debian package was built (no dpkg-deb)"
fi

step "the installed daemon with its demo producers"
bus=$work/bus.sock
"$prefix/bin/quorl" --demo --port 0 --bind 127.0.0.1 --bus "$bus" \
  --card "$root/etc/quorl/card" >"$work/daemon.out" 2>"$work/daemon.err" &
daemon=$!
pids+=("$daemon")
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^quorl: listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/daemon.out")
  [ -n "$port" ] && break
  kill -0 "$daemon" 2>/dev/null || break
  sleep 0.1
done
[ -n "$port" ] || { cat "$work/daemon.out" "$work/daemon.err"; fail "the daemon did not listen"; }

step "quorl-recv against it"
timeout 20 "$prefix/bin/quorl-recv" 127.0.0.1 --port "$port" --jsonl --count 50 >"$work/recv.out" ||
  fail "quorl-recv exited $?"
[ "$(grep -c '"stream":' "$work/recv.out")" = 50 ] || fail "quorl-recv: $(head -3 "$work/recv.out")"

step "quorl-pub and quorl-tail on its bus"
echo "hello installed" | timeout 10 "$prefix/bin/quorl-pub" --bus "$bus" --type 6 --stream-id 9 \
  --wait 5 || fail "quorl-pub exited $?"
timeout 10 "$prefix/bin/quorl-tail" --bus "$bus" --type 4 --count 3 >"$work/tail.out" ||
  fail "quorl-tail exited $?"
[ "$(wc -l <"$work/tail.out")" = 3 ] || fail "quorl-tail printed: $(cat "$work/tail.out")"

# A C producer's packet reaches a C++ host through the daemon.
talk() {
  local dir=$1 text=$2
  "$dir/host" "$port" 77 "$text" >"$dir/host.out" 2>&1 &
  local host=$!
  pids+=("$host")
  sleep 0.3  # connected before the producer starts (else it waits for a free slot)
  timeout 15 "$dir/producer" "$bus" 77 "$text" || fail "$dir/producer exited $?"
  wait "$host" || { cat "$dir/host.out"; fail "$dir/host did not see the producer's packet"; }
}

step "a C producer and a C++ host built with pkg-config"
export PKG_CONFIG_PATH=$pcdir
mkdir -p "$work/pc"
cc -std=c11 -Wall -Wextra -Werror "$src/tests/install/producer.c" \
  $(pkg-config --cflags --libs quorl) -Wl,-rpath,"$(pkg-config --variable=libdir quorl)" \
  -o "$work/pc/producer"
c++ -std=c++20 -Wall -Wextra -Werror "$src/tests/install/host.cc" \
  $(pkg-config --cflags --libs quorl-host) -o "$work/pc/host"
talk "$work/pc" "hello from pkg-config"

step "the same with find_package(quorl)"
timeout 120 cmake -S "$src/tests/install" -B "$work/cmake" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "configure"; }
timeout 120 cmake --build "$work/cmake" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "build"; }
talk "$work/cmake" "hello from find_package"

kill "$daemon"
wait "$daemon" || fail "the daemon exited $? on SIGTERM"

step "the service's group and bus directory (systemd-sysusers, systemd-tmpfiles)"
if command -v systemd-sysusers >/dev/null && command -v systemd-tmpfiles >/dev/null; then
  sys=$work/sysroot
  mkdir -p "$sys/etc" "$sys/run"
  timeout 30 systemd-sysusers --root="$sys" "$prefix/lib/sysusers.d/quorl.conf" ||
    fail "systemd-sysusers exited $?"
  gid=$(awk -F: '$1 == "quorl" { print $3 }' "$sys/etc/group")
  [ -n "$gid" ] || fail "no group quorl: $(cat "$sys/etc/group")"
  awk -F: -v g="$gid" '$1 == "quorl" && $4 == g { ok = 1 } END { exit !ok }' "$sys/etc/passwd" ||
    fail "the user quorl is not of the group quorl: $(cat "$sys/etc/passwd")"
  timeout 30 systemd-tmpfiles --create --root="$sys" "$prefix/lib/tmpfiles.d/quorl.conf" ||
    fail "systemd-tmpfiles exited $?"
  [ "$(stat -c %a:%g "$sys/run/quorl")" = "750:$gid" ] ||
    fail "/run/quorl is $(stat -c %a:%U:%G "$sys/run/quorl"), not 750 of the group quorl"
else
  echo "skipped: systemd-sysusers or systemd-tmpfiles is not installed"
fi

step "systemd-analyze verify quorl.service quorl-hub.service"
if command -v systemd-analyze >/dev/null; then
  # The units name /usr/...; the copies checked name the unpacked files.
  mkdir -p "$work/unit"
  for unit in quorl quorl-hub; do
    sed "s|/usr/|$prefix/|g" "$prefix/lib/systemd/system/$unit.service" >"$work/unit/$unit.service"
    grep -q "^ExecStart=$prefix/bin/$unit " "$work/unit/$unit.service" || fail "$unit: ExecStart"
  done
  # The daemon's address is a setting, so that the hub may be left the network.
  grep -q -- "--bind \${QUORL_BIND}" "$work/unit/quorl.service" || fail "quorl.service: no --bind"
  grep -q "^Environment=QUORL_BIND=0.0.0.0$" "$work/unit/quorl.service" || fail "QUORL_BIND"
  grep -q "^After=quorl.service$" "$work/unit/quorl-hub.service" || fail "quorl-hub: After"
  # Their man pages are the unpacked ones, checked above, not this machine's.
  out=$(timeout 30 systemd-analyze verify --man=no "$work/unit/quorl.service" \
        "$work/unit/quorl-hub.service" 2>&1) || fail "verify: $out"
  [ -z "$out" ] || fail "systemd-analyze verify: $out"
else
  echo "skipped: systemd-analyze is not installed"
fi
echo "install test: passed"
