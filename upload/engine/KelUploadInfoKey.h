#pragma once

namespace kel_upload {

// Keys of the texts held by IKelUploadInfo. Key 3 carries an application text that the engine
// does not read.
enum KelUploadInfoKey : int {
  Token = 0,    // upload token, sent as the header "x-kel-token"; required
  Bucket = 1,   // bucket name
  Object = 2,   // object name
  Context = 4,  // upload context saved from an earlier attempt; empty for a new upload
};

}  // namespace kel_upload
