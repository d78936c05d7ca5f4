#pragma once

// The tool's IKelUploadProgressCallback: hands each report to a function of the tool.

#include <cstdint>
#include <functional>
#include <string>

#include "orvelle/OrvelleKel.h"
#include "orvelle/com_ptr.h"

namespace kel_upload_tool {

// Called on the thread that runs Upload with the thousandths the service holds and the upload
// context reached in this run ("" before a part of this run was accepted). A negative result
// stops the upload. An exception becomes a failing HRESULT, which ends Upload with it.
using ProgressHandler = std::function<int32_t(int64_t permille, const std::string& context)>;

// A new callback object (one reference, owned by the result) that calls `handler`.
orvelle::com_ptr<IKelUploadProgressCallback> makeProgressCallback(ProgressHandler handler);

}  // namespace kel_upload_tool
