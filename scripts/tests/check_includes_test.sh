#!/usr/bin/env bash
# scripts/check_includes against a small tree of its own: clean it passes; each forbidden
# include planted into it, one at a time, makes it fail and name the file. Then the real tree.
set -euo pipefail
check=$(cd "$(dirname "$0")/.." && pwd)/check_includes
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

skeleton() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree"/{include/orvelle,platform,upload/engine/tests,upload/component}
  mkdir -p "$work/tree"/recognition/{MelodyRecognitionLib,component}
  cd "$work/tree"
  printf '#pragma once\n#include <cstdint>\n' >include/orvelle/unknown.h
  printf '#include "orvelle/unknown.h"\n' >include/orvelle/activation.h
  printf '#include "orvelle/unknown.h"\n' >platform/implements.h
  printf '#include "KelUploadTask.h"\n#include <vector>\n' >upload/engine/KelUploadTask.h
  printf '#include "KelUploadTask.h"\n' >upload/engine/tests/task_test.cpp
  printf '#include "FP_Engine.h"\n' >recognition/MelodyRecognitionLib/FP_Engine.h
  printf '#include "KelUploadTask.h"\n#include "platform/implements.h"\n' \
    >upload/component/KelFileUploadTask.h
  printf '#include "FP_Engine.h"\n#include "platform/implements.h"\n' \
    >recognition/component/MelodyRecognizer.h
}

skeleton
"$check" "$work/tree" || { echo "FAIL: the clean tree was refused"; exit 1; }

# FILE|INCLUDE LINE: each one a forbidden direction.
cases=(
  'upload/engine/KelUploadTask.cpp|#include "platform/implements.h"'
  'upload/engine/tests/task_test.cpp|#include "orvelle/unknown.h"'
  'upload/engine/KelProtocol.cpp|#include "FP_Engine.h"'
  'recognition/MelodyRecognitionLib/FP_Engine.cpp|#include "implements.h"'
  'recognition/MelodyRecognitionLib/FP_Log.cpp|  #  include "KelUploadTask.h"'
  'upload/component/KelText.cpp|#include "MelodyRecognizer.h"'
  'upload/component/KelLock.cpp|#include "recognition/component/MelodyRecognizer.h"'
  'recognition/component/MelodyCapturer.cpp|#include "KelFileUploadTask.h"'
  'recognition/component/Mutex.cpp|#include "KelUploadTask.h"'
  'platform/activation.cpp|#include "KelFileUploadTask.h"'
  'platform/tests/component_test.cpp|#include "upload/component/KelFileUploadTask.h"'
  'include/orvelle/activate.h|#include "platform/implements.h"'
  'include/orvelle/activate.h|#include <platform/implements.h>'
  'include/orvelle/activate.h|#include "orvelle/missing.h"'
)
failed=0
for c in "${cases[@]}"; do
  file=${c%%|*}
  line=${c#*|}
  skeleton
  mkdir -p "$(dirname "$file")"
  printf '%s\n' "$line" >>"$file"
  if out=$("$check" "$work/tree" 2>&1); then
    echo "FAIL: not refused: $file: $line"
    failed=1
  elif [[ $out != *"$file"* ]]; then
    echo "FAIL: refused without naming $file: $out"
    failed=1
  fi
done

"$check" || { echo "FAIL: the project's own tree was refused"; failed=1; }
exit $failed
