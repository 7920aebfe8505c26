#!/usr/bin/env bash
# Authenticode signatures for the Windows files (osslsigncode), used by
# scripts/windows.sh and by makensis for the installer and its uninstaller.
#
#   scripts/winsign.sh sign FILE...            signs each file in place
#   scripts/winsign.sh verify CERT.pem FILE... checks each signature against
#                                              CERT.pem as the trusted root
#   scripts/winsign.sh testcert DIR            a throw-away self-signed code
#                                              signing certificate: DIR/test.pfx,
#                                              DIR/test.pem, DIR/test.pass
#
# sign reads: VL_SIGN_PFX (the certificate and key, PKCS#12), VL_SIGN_PASS_FILE
# (a file holding its password; never on a command line, where other users
# see it), VL_SIGN_TIMESTAMP (optional: an RFC 3161 time-stamp server, so that
# signatures stay valid after the certificate expires), VL_SIGN_NAME and
# VL_SIGN_URL (what Windows shows as the program's name and address).
set -euo pipefail

die() {
  echo "winsign: $*" >&2
  exit 1
}

command -v osslsigncode >/dev/null || die "osslsigncode is missing (scripts/setup.sh osslsigncode)"

sign_one() {
  local file=$1 out
  out=$(mktemp "$file.XXXXXX")
  local args=(sign -pkcs12 "$VL_SIGN_PFX" -h sha256 -n "${VL_SIGN_NAME:-Velmora}"
    -i "${VL_SIGN_URL:-https://velmora.example}" -in "$file" -out "$out")
  [[ -n ${VL_SIGN_PASS_FILE:-} ]] && args+=(-readpass "$VL_SIGN_PASS_FILE")
  [[ -n ${VL_SIGN_TIMESTAMP:-} ]] && args+=(-ts "$VL_SIGN_TIMESTAMP")
  rm -f "$out"
  if ! osslsigncode "${args[@]}" >/dev/null; then
    rm -f "$out"
    die "could not sign $file"
  fi
  # The signed copy keeps the file's mode; then it takes the name.
  chmod --reference="$file" "$out"
  mv -f "$out" "$file"
}

case ${1:-} in
  sign)
    shift
    [[ -n ${VL_SIGN_PFX:-} && -r $VL_SIGN_PFX ]] || die "VL_SIGN_PFX names no readable certificate"
    for f in "$@"; do sign_one "$f"; done
    ;;
  verify)
    shift
    ca=${1:?usage: winsign.sh verify CERT.pem FILE...}
    shift
    bad=0
    for f in "$@"; do
      if ! osslsigncode verify -CAfile "$ca" -in "$f" >"$f.verify.log" 2>&1; then
        echo "winsign: signature of $f does not verify:" >&2
        tail -n 5 "$f.verify.log" >&2
        bad=1
      fi
      rm -f "$f.verify.log"
    done
    exit "$bad"
    ;;
  testcert)
    dir=${2:?usage: winsign.sh testcert DIR}
    mkdir -p "$dir"
    chmod 700 "$dir"
    openssl rand -hex 16 >"$dir/test.pass"
    openssl req -x509 -newkey rsa:3072 -sha256 -days 2 -nodes -subj "/CN=Velmora test signing (not trusted)" \
      -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
      -addext "basicConstraints=critical,CA:FALSE" \
      -keyout "$dir/test.key" -out "$dir/test.pem" 2>/dev/null
    openssl pkcs12 -export -inkey "$dir/test.key" -in "$dir/test.pem" -out "$dir/test.pfx" \
      -passout "file:$dir/test.pass"
    rm -f "$dir/test.key"
    ;;
  *)
    sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed '$d; s/^# \{0,1\}//'
    exit 2
    ;;
esac
