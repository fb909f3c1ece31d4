#!/usr/bin/env bash
# Our apt repository as a user meets it, on fresh Debian roots of one release:
#  1. a maintainer's root of that release lays out the repository of build 1 (scripts/make-apt-repo.sh,
#     a throwaway key), served over loopback HTTP;
#  2. a fresh, booted root adds it with the README's lines (signed-by), installs veltrak with apt
#     (which checks the signature), and a system instance carries GOST requests with a client
#     certificate, one server suite after the other;
#  3. build 2 in the repository: apt upgrades, and the running system instance is restarted on it;
#  4. the repository signed with another key: apt refuses it.
# Usage (root): apt-repo-test.sh CODENAME BUILD1_DIR BUILD2_DIR
#   BUILD*_DIR: the packages scripts/package.sh left for that release (*.deb), build 2 the newer.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
project=$(cd "$here/../.." && pwd)
. "$here/debian-roots.sh"
codename=$1
build1=$(cd "$2" && pwd)
build2=$(cd "$3" && pwd)

work=$(mktemp -d /var/tmp/veltrak-apt-repo.XXXXXX)
server_pid="" boot_pid=""
cleanup() {
  [ -n "$boot_pid" ] && kill "$boot_pid" 2>/dev/null && wait "$boot_pid" 2>/dev/null
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
step() { echo "apt-repo-test ($codename): $*"; }
fail() { echo "apt-repo-test ($codename): FAILED: $*" >&2; exit 1; }

# Keys: the maintainer's (throwaway) and another one.
export GNUPGHOME=$work/gnupg
mkdir -m 700 "$GNUPGHOME"
for who in maintainer stranger; do
  gpg --batch --quiet --passphrase '' --quick-gen-key "Veltrak $who <$who@example.org>" ed25519 sign never
  gpg --batch --quiet --armor --export-secret-keys "$who@example.org" >"$work/$who.key"
done
mkdir "$work/build1" "$work/build2" "$work/repo"
cp "$build1"/*.deb "$work/build1/"
cp "$build2"/*.deb "$work/build2/"
bash "$project/tools/make-test-certs.sh" "$work/certs" >/dev/null

# The maintainer's machine: a root of the release with Debian's repository tools.
step "maintainer's root"
root_fresh "$codename" "$work/maintainer"
in_root "$work/maintainer" -- sh -c 'apt-get update -qq && apt-get install -y -qq --no-install-recommends apt-utils gnupg xz-utils >/dev/null'
publish() { # KEY BUILD
  in_root "$work/maintainer" --bind-ro="$project:/veltrak" --bind="$work:/work" -- \
    bash -c "VELTRAK_REPO_KEY=/work/$1.key bash /veltrak/scripts/make-apt-repo.sh /work/repo /work/$2/*.deb"
}
publish maintainer build1

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 -m http.server --bind 127.0.0.1 --directory "$work/repo" "$port" >"$work/http.log" 2>&1 &
server_pid=$!
url="http://127.0.0.1:$port"

# The user's machine, booted, so that apt's maintainer scripts meet a running systemd.
step "user's root, booted"
root_fresh "$codename" "$work/user"
nspawn_ready
systemd-nspawn --quiet --register=no --keep-unit -D "$work/user" --bind-ro="$work/certs:/certs" -b \
  >"$work/boot.log" 2>&1 </dev/null &
boot_pid=$!
container_init() { pgrep -P "$boot_pid" -x systemd || true; }
on_user() { nsenter -t "$(container_init)" -a env DEBIAN_FRONTEND=noninteractive "$@"; }
for _ in $(seq 1 100); do
  pid=$(container_init)
  if [ -n "$pid" ] && state=$(nsenter -t "$pid" -a systemctl is-system-running 2>/dev/null); then
    case $state in running|degraded) break ;; esac
  fi
  sleep 0.3
done
[ -n "$(container_init)" ] || fail "the root did not boot: $(tail -5 "$work/boot.log")"

step "the README's lines, then apt install veltrak"
on_user sh -c 'apt-get update -qq && apt-get install -y -qq --no-install-recommends wget openssl curl >/dev/null'
on_user sh -c "wget -qO /usr/share/keyrings/veltrak-archive-keyring.gpg $url/veltrak-archive-keyring.gpg"
on_user sh -c "echo 'deb [signed-by=/usr/share/keyrings/veltrak-archive-keyring.gpg] $url $codename main' >/etc/apt/sources.list.d/veltrak.list"
on_user apt-get update -qq
on_user apt-get install -y -qq veltrak >"$work/install.log" 2>&1 || fail "apt install veltrak: $(tail -20 "$work/install.log")"
version1=$(dpkg-deb -f "$work"/build1/veltrak_*.deb Version)
[ "$(on_user veltrak -v | head -n1)" = "Veltrak $version1" ] || fail "installed veltrak is not $version1"
on_user dpkg-query -W -f='${Version}\n' libengine-gost-openssl >"$work/engine.version"
step "installed veltrak $version1 with the GOST engine $(cat "$work/engine.version")"

# A system instance with the client certificate in the gateway's store.
on_user sh -ec 'export VELTRAK_CERT_STORE=/var/lib/veltrak/certstore
  veltrak-certs import /certs/client-gost.pem >/dev/null
  veltrak-certs add-root --yes /certs/ca-gost.crt >/dev/null
  chown -R veltrak:veltrak /var/lib/veltrak
  cat >>/etc/veltrak/veltrak.conf <<EOF

[Trial]
remote-host = 127.0.0.1
remote-port = 24433
local-host = 127.0.0.1
local-port = 28080
cn = localhost
EOF
  systemctl enable --now veltrak@Trial' || fail "the system instance did not start: $(on_user journalctl -u veltrak@Trial --no-pager | tail -20)"
main_pid() { on_user systemctl show -p MainPID --value veltrak@Trial; }

# One request through the instance against a GOST server that offers only SUITE; the server's page
# names the suite that was negotiated.
transfer() { # SUITE
  on_user bash -c "OPENSSL_CONF=/certs/gost.cnf exec openssl s_server -quiet -www -tls1_2 -cipher $1 \
      -accept 127.0.0.1:24433 -cert /certs/server-gost.crt -key /certs/server-gost.key \
      -CAfile /certs/ca-gost.crt -Verify 1 >/dev/null 2>&1 & echo \$! >/run/s_server.pid
    for i in \$(seq 1 50); do (exec 3<>/dev/tcp/127.0.0.1/24433) 2>/dev/null && break; sleep 0.1; done
    curl -sS --max-time 20 http://127.0.0.1:28080/ >/run/answer.txt; status=\$?
    kill \$(cat /run/s_server.pid); exit \$status" || fail "no answer through the tunnel with $1"
  # OpenSSL calls the 28147 suite of the 2012 keys LEGACY-GOST2012-GOST8912-GOST8912.
  on_user grep -Eq "Cipher is (LEGACY-)?$1\b" /run/answer.txt || fail "the answer does not name $1: $(on_user cat /run/answer.txt | head -5)"
}
for suite in GOST2012-KUZNYECHIK-KUZNYECHIKOMAC GOST2012-MAGMA-MAGMAOMAC GOST2012-GOST8912-GOST8912; do
  transfer "$suite"
  step "a GOST request through the system instance with $suite"
done

step "build 2 in the repository: apt upgrades and restarts the running instance"
pid_before=$(main_pid)
publish maintainer build2
version2=$(dpkg-deb -f "$work"/build2/veltrak_*.deb Version)
dpkg --compare-versions "$version2" gt "$version1" || fail "build 2 ($version2) is not newer than build 1 ($version1)"
on_user apt-get update -qq
on_user apt-get install -y -qq --only-upgrade veltrak >"$work/upgrade.log" 2>&1 || fail "apt upgrade: $(tail -20 "$work/upgrade.log")"
[ "$(on_user veltrak -v | head -n1)" = "Veltrak $version2" ] || fail "upgraded veltrak is not $version2"
pid_after=$(main_pid)
[ "$pid_after" != 0 ] && [ "$pid_after" != "$pid_before" ] || fail "the instance was not restarted (MainPID $pid_before, then $pid_after)"
transfer GOST2012-KUZNYECHIK-KUZNYECHIKOMAC
step "upgraded to $version2; the instance runs it (MainPID $pid_before -> $pid_after) and carries requests"

step "the repository signed with another key is refused"
publish stranger build2
# As a machine that adds the repository anew meets it: none of its indexes taken before.
on_user sh -c 'rm -f /var/lib/apt/lists/127.0.0.1[:_]*'
if on_user apt-get update >"$work/refused.log" 2>&1; then
  fail "apt took a repository signed with another key: $(cat "$work/refused.log")"
fi
# gpgv (Debian 12) says NO_PUBKEY and the key's long id, sqv (Debian 13) the whole fingerprint.
stranger=$(gpg --with-colons --fingerprint stranger@example.org | awk -F: '/^fpr:/ { print $10; exit }')
grep -Eq "NO_PUBKEY ${stranger: -16}|Missing key $stranger" "$work/refused.log" ||
  fail "apt's refusal does not name the stranger's key $stranger: $(cat "$work/refused.log")"
[ -z "$(on_user apt-cache madison veltrak | grep 127.0.0.1)" ] || fail "apt lists veltrak from the refused repository"
step "apt refused it: the key $stranger is not the one the source names"
echo "apt-repo-test ($codename): pass"
