#!/usr/bin/env bash
# Makes the self-signed certificate of the loopback HTTPS server in the tests. The tests add it
# to the trusted authorities of their own process only. Run once; the outputs are committed.
# RSA, not EC: Qt's Schannel backend (Windows) serves with RSA or DSA keys only.
set -euo pipefail
cd "$(dirname "$0")"
openssl req -x509 -newkey rsa:2048 -nodes \
    -keyout loopback.key -out loopback.crt -days 36500 \
    -subj "/CN=127.0.0.1" \
    -addext "subjectAltName=IP:127.0.0.1" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,digitalSignature,keyEncipherment,keyCertSign"
