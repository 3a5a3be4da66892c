#!/bin/sh
# Mints the development trust folder that test and development builds embed in place of
# production/: two self-signed Ed25519 root CAs, a transparency-log key and two update-signing
# keys.
#
#   scripts/gen_dev_trust.sh <dir>
#
# Layout of <dir>:
#   production/  what the program embeds: README.md, root-r1.pem, root-r2.pem, tlog.pub,
#                update.keys (the update-signing public keys, one base64 line each)
#   private/     the matching private keys (0600, in a 0700 folder) for the local development
#                service; they stay in the build tree and are never embedded or committed.
#
# An existing complete folder is kept as it is, so reconfiguring a build tree keeps its trust
# material (and everything already issued under it); a folder minted before the update keys
# existed gets them added. The folder is built beside <dir> and
# renamed into place, so an interrupted run leaves nothing half made.
set -eu

if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: $0 <dir>" >&2
  exit 2
fi
dir=$1
openssl=${OPENSSL:-openssl}

complete() {
  for f in production/README.md production/root-r1.pem production/root-r2.pem \
           production/tlog.pub private/root-r1.key private/root-r2.key private/tlog.key; do
    [ -s "$1/$f" ] || return 1
  done
}

# Two update-signing key pairs in folder $1: private/update-1.key and update-2.key, and
# production/update.keys with their raw 32-byte public keys in standard base64, in that order.
mint_update_keys() {
  (
    umask 077
    keys=$(mktemp "$1/production/.update.keys.XXXXXX")
    for n in 1 2; do
      "$openssl" genpkey -algorithm ed25519 -out "$1/private/update-$n.key"
      chmod 0600 "$1/private/update-$n.key"
      # The DER SubjectPublicKeyInfo of an Ed25519 key ends in the raw 32-byte key.
      "$openssl" pkey -in "$1/private/update-$n.key" -pubout -outform DER | tail -c 32 |
        "$openssl" base64 -A >>"$keys"
      echo >>"$keys"
    done
    chmod 0644 "$keys"
    mv -f -- "$keys" "$1/production/update.keys"
  )
}

if [ -e "$dir" ]; then
  if complete "$dir"; then
    if [ ! -s "$dir/production/update.keys" ]; then
      mint_update_keys "$dir"
    fi
    exit 0
  fi
  echo "$0: $dir exists but is not a complete development trust folder; remove it" >&2
  exit 1
fi

parent=$(dirname -- "$dir")
mkdir -p -- "$parent"
umask 077
tmp=$(mktemp -d "$parent/.dev-trust.XXXXXX")
trap 'rm -rf -- "$tmp"' EXIT INT TERM
mkdir "$tmp/production" "$tmp/private"

cat >"$tmp/root.cnf" <<'EOF'
[req]
distinguished_name = dn
prompt = no
x509_extensions = root

[dn]

[root]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
EOF

for r in r1 r2; do
  R=$(echo "$r" | tr 'a-z' 'A-Z')
  "$openssl" genpkey -algorithm ed25519 -out "$tmp/private/root-$r.key"
  "$openssl" req -new -x509 -config "$tmp/root.cnf" -key "$tmp/private/root-$r.key" \
    -subj "/O=Kestrova Development/CN=Kestrova Development Root $R" \
    -days 3650 -out "$tmp/production/root-$r.pem"
done

"$openssl" genpkey -algorithm ed25519 -out "$tmp/private/tlog.key"
"$openssl" pkey -in "$tmp/private/tlog.key" -pubout -out "$tmp/production/tlog.pub"
rm -f -- "$tmp/root.cnf"
mint_update_keys "$tmp"

cat >"$tmp/production/README.md" <<'EOF'
# Development trust material

Minted for this build tree by scripts/gen_dev_trust.sh: two self-signed Ed25519 root CAs
(root-r1.pem, root-r2.pem), the public key of a development transparency log (tlog.pub) and
two development update-signing public keys (update.keys).
Their private keys are in ../private/ for the local development service. Nothing here is
trusted by production builds.
EOF

chmod 0755 "$tmp/production"
chmod 0644 "$tmp/production/"*
chmod 0700 "$tmp/private"
chmod 0600 "$tmp/private/"*
chmod 0755 "$tmp"
if ! mv -T -- "$tmp" "$dir" 2>/dev/null; then
  # Another configure run got there first.
  complete "$dir" || { echo "$0: cannot move the new folder to $dir" >&2; exit 1; }
  exit 0
fi
trap - EXIT INT TERM
