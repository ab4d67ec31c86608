#!/usr/bin/env bash
# Installs the build into a scratch DESTDIR and checks what a user gets: the
# installed programs run and sync, the man pages render without warnings,
# the completion loads, the systemd units hold what they must (and pass
# systemd-analyze when it is present), and the Debian package lists,
# extracts and runs.   install_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
tmp=$(mktemp -d /tmp/kestro-install-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR="$tmp/root" cmake --install "$build" --prefix /usr/local > "$tmp/install.out" ||
  fail "install: $(cat "$tmp/install.out")"
root="$tmp/root/usr/local"
bin="$root/bin"
for p in kestro kestrod vanto-emu; do [ -x "$bin/$p" ] || fail "$p not installed"; done

"$bin/kestro" --version | grep -q '^kestro v' || fail "kestro --version"
"$bin/kestro" --help | grep -q -- '--resync' || fail "kestro --help"
"$bin/kestrod" --version | grep -q 'kestro' || fail "kestrod --version"

# A one-shot sync with the installed program.
mkdir -p "$tmp/src/d"
echo hello > "$tmp/src/d/a.txt"
printf '{"src": "%s", "dest": "%s"}\n' "$tmp/src" "$tmp/dest" > "$tmp/task.json"
HOME="$tmp/home" "$bin/kestro" "$tmp/task.json" > "$tmp/out" 2> "$tmp/err" ||
  fail "installed kestro: $(cat "$tmp/out" "$tmp/err")"
[ "$(tail -1 "$tmp/out")" = "Sync done!" ] || fail "no Sync done!: $(cat "$tmp/out")"
cmp -s "$tmp/src/d/a.txt" "$tmp/dest/d/a.txt" || fail "file not copied"
# The example task file parses (its paths and keys are examples, so the run
# then stops at the missing credentials file).
st=0
HOME="$tmp/home" "$bin/kestro" --dry-run "$root/share/doc/kestro/task.json" > /dev/null 2> "$tmp/err" || st=$?
grep -q "credentials file /home/alice/.config/kestro/photos.keys" "$tmp/err" ||
  fail "example task (status $st): $(cat "$tmp/err")"

for p in kestro kestrod vanto-emu; do
  page="$root/share/man/man1/$p.1.gz"
  [ -f "$page" ] || fail "no man page $p(1)"
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 > /dev/null)
  [ -z "$warnings" ] || fail "man $p: $warnings"
  MANWIDTH=80 man -l "$page" 2> /dev/null | grep -q 'EXIT STATUS' || fail "man $p: no EXIT STATUS"
done

completion="$root/share/bash-completion/completions"
bash -c "source '$completion/kestro' && complete -p kestro && complete -p kestrod" > /dev/null ||
  fail "completion does not load"
[ -e "$completion/kestrod" ] || fail "no completion for kestrod"
# Options for an option word, task files for others.
touch "$tmp/photos.json" "$tmp/notes.txt"
got=$(cd "$tmp" && bash -c "source '$completion/kestro'
  COMP_WORDS=(kestro --re); COMP_CWORD=1; _kestro; echo \"\${COMPREPLY[*]}\"
  COMP_WORDS=(kestro ph); COMP_CWORD=1; _kestro; echo \"\${COMPREPLY[*]}\"
  COMP_WORDS=(kestro no); COMP_CWORD=1; _kestro; echo \"[\${COMPREPLY[*]}]\"")
[ "$got" = $'--resync\nphotos.json\n[]' ] || fail "completion offers: $got"

system="$root/lib/systemd/system/kestrod@.service"
user="$root/lib/systemd/user/kestrod@.service"
for key in 'ExecStart=/usr/local/bin/kestrod /etc/kestro/%i.json' 'Restart=on-failure' \
  'RestartSec=' 'NoNewPrivileges=yes' 'ProtectSystem=' 'StateDirectory=kestro' \
  'WantedBy=multi-user.target'; do
  grep -qF "$key" "$system" || fail "system unit lacks $key"
done
for key in 'ExecStart=/usr/local/bin/kestrod %E/kestro/%i.json' 'Restart=on-failure' \
  'WantedBy=default.target'; do
  grep -qF "$key" "$user" || fail "user unit lacks $key"
done
if command -v systemd-analyze > /dev/null; then
  mkdir -p "$tmp/units"
  sed "s|/usr/local/bin/kestrod|$bin/kestrod|" "$system" > "$tmp/units/kestrod@photos.service"
  systemd-analyze verify --man=no "$tmp/units/kestrod@photos.service" > "$tmp/verify" 2>&1 ||
    fail "systemd-analyze: $(cat "$tmp/verify")"
fi

# The Debian package of this build.
(cd "$build" && cpack -G DEB -B "$tmp/pkg") > "$tmp/cpack.out" 2>&1 ||
  fail "cpack: $(tail -20 "$tmp/cpack.out")"
deb=$(ls "$tmp"/pkg/*.deb)
dpkg-deb -c "$deb" > "$tmp/contents"
for f in bin/kestro bin/kestrod bin/vanto-emu share/man/man1/kestro.1.gz \
  lib/systemd/system/kestrod@.service share/bash-completion/completions/kestro; do
  grep -q "\./usr/local/$f\$" "$tmp/contents" || fail "package lacks $f"
done
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libleveldb libcurl libssl libre2 libfmt; do
  echo "$depends" | grep -q "$lib" || fail "package depends on no $lib: $depends"
done
dpkg-deb -x "$deb" "$tmp/x"
"$tmp/x/usr/local/bin/kestro" --version | grep -q '^kestro v' || fail "packaged kestro"
echo "install, man pages, completion, units and package: ok"
