#!/usr/bin/env bash
# Installs the build into a scratch DESTDIR and checks what a user gets: the
# installed programs run and sync, the man pages render without warnings,
# the completion loads, the systemd units hold what they must (and pass
# systemd-analyze when it is present), and the Debian package lists,
# extracts, runs and passes lintian. Then the same install under another
# prefix.   install_test.sh BUILD_DIR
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
# Nothing of the tests: the programs, their pages and their files only.
others=$(cd "$tmp/root" && find . -type f | grep -v -E '^\./usr/local/(bin/(kestro|kestrod|vanto-emu)$|share/(man/man1|doc/kestro|bash-completion/completions)/|lib/systemd/(system|user)/kestrod@\.service$)' || true)
[ -z "$others" ] || fail "installed beyond the programs: $others"
# The directories of the system unit, whatever the prefix.
[ "$(stat -c %a "$tmp/root/etc/kestro")" = 750 ] || fail "/etc/kestro is not 0750"
[ -d "$tmp/root/var/lib/kestro" ] || fail "no /var/lib/kestro"

# Outputs go to files first: under pipefail, grep -q would end a long
# writer with SIGPIPE.
"$bin/kestro" --version > "$tmp/v" && grep -q '^kestro v' "$tmp/v" || fail "kestro --version"
"$bin/kestro" --help > "$tmp/h" && grep -q -- '--resync' "$tmp/h" || fail "kestro --help"
"$bin/kestrod" --version > "$tmp/v" && grep -q 'kestro' "$tmp/v" || fail "kestrod --version"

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
  MANWIDTH=80 man -l "$page" > "$tmp/man" 2> /dev/null
  grep -q 'EXIT STATUS' "$tmp/man" || fail "man $p: no EXIT STATUS"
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
# Names with blanks come quoted for the shell.
touch "$tmp/my photos.json"
got=$(cd "$tmp" && bash -c "source '$completion/kestro'
  COMP_WORDS=(kestro my); COMP_CWORD=1; _kestro; echo \"\${COMPREPLY[*]}\"
  COMP_WORDS=(kestro 'my\\ ph'); COMP_CWORD=1; _kestro; echo \"\${COMPREPLY[*]}\"")
[ "$got" = $'my\\ photos.json\nmy\\ photos.json' ] || fail "completion of a name with a blank: $got"
# A name under ~/ keeps its ~/ (quoted, the shell would not expand it).
mkdir -p "$tmp/home/sub dir"
touch "$tmp/home/task.json" "$tmp/home/sub dir/b c.json"
got=$(cd "$tmp" && HOME="$tmp/home" bash -c "source '$completion/kestro'
  COMP_WORDS=(kestro '~/ta'); COMP_CWORD=1; _kestro; echo \"\${COMPREPLY[*]}\"
  COMP_WORDS=(kestro '~/sub\\ dir/b'); COMP_CWORD=1; _kestro; echo \"\${COMPREPLY[*]}\"")
[ "$got" = $'~/task.json\n~/sub\\ dir/b\\ c.json' ] || fail "completion under ~/: $got"

system="$root/lib/systemd/system/kestrod@.service"
user="$root/lib/systemd/user/kestrod@.service"
for key in 'ExecStart=/usr/local/bin/kestrod --status unix:/run/kestrod/%i/status.sock /etc/kestro/%i.json' \
  'RuntimeDirectory=kestrod/%i' 'WorkingDirectory=/etc/kestro' 'Restart=on-failure' \
  'RestartSec=' 'RestartPreventExitStatus=2 3' 'TimeoutStopSec=15s' 'NoNewPrivileges=yes' \
  'ProtectSystem=' \
  'StateDirectory=kestro' \
  'WantedBy=multi-user.target'; do
  grep -qF "$key" "$system" || fail "system unit lacks $key"
done
for key in 'ExecStart=/usr/local/bin/kestrod %E/kestro/%i.json' 'WorkingDirectory=%E/kestro' 'Restart=on-failure' \
  'RestartPreventExitStatus=2 3' \
  'WantedBy=default.target'; do
  grep -qF "$key" "$user" || fail "user unit lacks $key"
done
if command -v systemd-analyze > /dev/null; then
  mkdir -p "$tmp/units"
  sed "s|/usr/local/bin/kestrod|$bin/kestrod|" "$system" > "$tmp/units/kestrod@photos.service"
  systemd-analyze verify --man=no "$tmp/units/kestrod@photos.service" > "$tmp/verify" 2>&1 ||
    fail "systemd-analyze: $(cat "$tmp/verify")"
fi

# The Debian package of this build, for /usr as `make deb` makes it.
(cd "$build" && cpack -G DEB -D CPACK_PACKAGING_INSTALL_PREFIX=/usr -B "$tmp/pkg") > "$tmp/cpack.out" 2>&1 ||
  fail "cpack: $(tail -20 "$tmp/cpack.out")"
deb=$(ls "$tmp"/pkg/*.deb)
dpkg-deb -c "$deb" > "$tmp/contents"
for f in bin/kestro bin/kestrod share/man/man1/kestro.1.gz share/doc/kestro/copyright \
  share/doc/kestro/changelog.Debian.gz lib/systemd/system/kestrod@.service \
  share/bash-completion/completions/kestro; do
  grep -q "\./usr/$f\$" "$tmp/contents" || fail "package lacks $f"
done
grep -q "vanto-emu" "$tmp/contents" && fail "the emulator is in the package"
# The system directories are made by postinst with their modes, not carried
# (a package's directories have the standard ones).
grep -q "\./etc/kestro/\|\./var/lib/kestro/" "$tmp/contents" &&
  fail "the package carries /etc/kestro or /var/lib/kestro: $(grep kestro/\$ "$tmp/contents")"
dpkg-deb -I "$deb" postinst > "$tmp/postinst" || fail "the package has no postinst"
grep -q "install -d -m 0750 /etc/kestro" "$tmp/postinst" || fail "postinst: $(cat "$tmp/postinst")"
grep -q "install -d -m 0700 /var/lib/kestro" "$tmp/postinst" || fail "postinst: $(cat "$tmp/postinst")"
sh -n "$tmp/postinst" || fail "postinst is no shell script"
# A user's README: the README without the developer's material.
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/kestro/README.md > "$tmp/readme" ||
  fail "the package has no README"
grep -q "^## First sync" "$tmp/readme" || fail "the packaged README has no first sync"
grep -q "^## Developing kestro\|make test-under-load" "$tmp/readme" &&
  fail "the packaged README holds the developer's material"
dpkg-deb -f "$deb" Maintainer > "$tmp/m"
grep -q localhost "$tmp/m" && fail "maintainer on localhost: $(cat "$tmp/m")"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libleveldb libcurl libssl libre2 libfmt; do
  echo "$depends" | grep -q "$lib" || fail "package depends on no $lib: $depends"
done
dpkg-deb -x "$deb" "$tmp/x"
"$tmp/x/usr/bin/kestro" --version > "$tmp/v" && grep -q '^kestro v' "$tmp/v" || fail "packaged kestro"
# Hardened: position-independent, bound at start, fortified, protected stack
# (a sanitizer's build is not).
sanitize=$(sed -n 's/^KESTRO_SANITIZE:STRING=//p' "$build/CMakeCache.txt")
[ -n "$sanitize" ] && echo "($sanitize build: the hardening is not checked)"
hardened=(kestro kestrod)
[ -n "$sanitize" ] && hardened=()
for p in "${hardened[@]}"; do
  f="$tmp/x/usr/bin/$p"
  # Whole outputs first: grep -q would cut readelf short under pipefail.
  readelf -h -l -d --dyn-syms --wide "$f" > "$tmp/elf"
  grep -q 'DYN (Position-Independent Executable' "$tmp/elf" || fail "$p is no PIE"
  grep -q 'BIND_NOW' "$tmp/elf" || fail "$p is not bound at start"
  grep -q 'GNU_RELRO' "$tmp/elf" || fail "$p has no RELRO"
  grep -q '__[a-z_]*_chk@' "$tmp/elf" || fail "$p calls no fortified function"
  grep -q '__stack_chk_fail@' "$tmp/elf" || fail "$p has no stack protector"
done
if command -v lintian > /dev/null; then
  # Clean, pedantic tags included.
  lintian --pedantic --fail-on error,warning,info,pedantic --suppress-tags dir-or-file-in-opt \
    "$deb" > "$tmp/lintian" 2>&1 || fail "lintian: $(cat "$tmp/lintian")"
  grep -v "^running with root privileges" "$tmp/lintian" | grep -q . &&
    fail "lintian: $(cat "$tmp/lintian")"
else
  fail "lintian is not installed (make deps installs it)"
fi

# Another prefix, with DESTDIR: every path follows it.
DESTDIR="$tmp/other" cmake --install "$build" --prefix /usr > "$tmp/install2.out" 2>&1 ||
  fail "install --prefix /usr: $(cat "$tmp/install2.out")"
o="$tmp/other/usr"
[ -x "$o/bin/kestro" ] || fail "--prefix /usr: no bin/kestro"
[ -L "$o/share/bash-completion/completions/kestrod" ] || fail "--prefix /usr: no completion link"
grep -qF 'ExecStart=/usr/bin/kestrod --status unix:/run/kestrod/%i/status.sock /etc/kestro/%i.json' \
  "$o/lib/systemd/system/kestrod@.service" ||
  fail "--prefix /usr: the system unit names $(grep ExecStart "$o/lib/systemd/system/kestrod@.service")"
grep -qF 'ExecStart=/usr/bin/kestrod %E/kestro/%i.json' "$o/lib/systemd/user/kestrod@.service" ||
  fail "--prefix /usr: the user unit"
[ ! -e "$tmp/other/usr/local" ] || fail "--prefix /usr: something went to /usr/local"
[ "$(stat -c %a "$tmp/other/etc/kestro")" = 750 ] || fail "--prefix /usr: /etc/kestro"
echo "install, man pages, completion, units and package: ok"
