#!/usr/bin/env bash
# The baseline of bench/upload/run.sh: uploads the file cut into PIECES (files named in order,
# each one part) into BUCKET/OBJECT with plain curl, as the protocol asks: the load-balancing
# query, then the parts in order (the first without a context, each later one with the context
# the service returned), each from a new curl process, so on a new connection. curl reads each
# piece from its file and sends it with its Content-Length. The token comes from KEL_TOKEN.
#   curl_upload.sh LBS_URL BUCKET OBJECT PIECES
set -euo pipefail
lbs=$1 bucket=$2 object=$3 pieces=$4
files=("$pieces"/*)

reply=$(curl -sS --fail "$lbs?version=1.0&bucketname=$bucket")
host=$(sed -E 's/.*"upload":\["([^"]+)".*/\1/' <<<"$reply")

offset=0 context=
for ((i = 0; i < ${#files[@]}; ++i)); do
  length=$(stat -c %s "${files[i]}")
  complete=false
  ((i + 1 == ${#files[@]})) && complete=true
  url="$host/$bucket/$object?offset=$offset&complete=$complete"
  [ -n "$context" ] && url+="&context=$context"
  url+="&version=1.0"
  reply=$(curl -sS --fail -X POST -T "${files[i]}" -H "x-kel-token: $KEL_TOKEN" -H "Expect:" "$url")
  context=$(sed -E 's/.*"context":"([^"]*)".*/\1/' <<<"$reply")
  offset=$((offset + length))
done
