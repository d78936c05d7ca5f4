#!/usr/bin/env bash
# The baseline of bench/upload/run.sh: uploads FILE into BUCKET/OBJECT with plain curl, as the
# protocol asks: the load-balancing query, then the parts in order (the first without a context,
# each later one with the context the service returned), each part as large as the service
# takes. The token comes from KEL_TOKEN.
#   curl_upload.sh LBS_URL BUCKET OBJECT FILE [PART_BYTES]
set -euo pipefail
lbs=$1 bucket=$2 object=$3 file=$4 part=${5:-$((256 * 1024 * 1024))}
size=$(stat -c %s "$file")

reply=$(curl -sS --fail "$lbs?version=1.0&bucketname=$bucket")
host=$(sed -E 's/.*"upload":\["([^"]+)".*/\1/' <<<"$reply")

offset=0 context=
while :; do
  length=$((size - offset < part ? size - offset : part))
  complete=false
  ((offset + length >= size)) && complete=true
  url="$host/$bucket/$object?offset=$offset&complete=$complete"
  [ -n "$context" ] && url+="&context=$context"
  url+="&version=1.0"
  # The part streams from the file straight into the request body, chunked.
  reply=$(dd if="$file" bs=1M iflag=skip_bytes,count_bytes skip="$offset" count="$length" \
    status=none | curl -sS --fail -X POST -T - -H "x-kel-token: $KEL_TOKEN" -H "Expect:" "$url")
  context=$(sed -E 's/.*"context":"([^"]*)".*/\1/' <<<"$reply")
  offset=$((offset + length))
  ((offset >= size)) && break
done
