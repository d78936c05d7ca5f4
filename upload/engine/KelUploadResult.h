#pragma once

namespace kel_upload {

// Results of IKelUploadTask::Upload and of its steps. Upload can also return -2 and -3
// unchanged from the transport when the load-balancing query ends that way. 3 and 5 are never
// produced.
enum KelUploadResult : int {
  Success = 0,             // the file is completely uploaded
  Cancelled = 1,           // stopped by Cancel or by a negative OnProgress
  InvalidParameter = 2,    // a service or a required value is missing, or a part size is not
                           // positive
  StreamOpenFailed = 4,    // the file stream did not open
  NoUploadHost = 6,        // no load-balancing URL gave upload hosts, and none are known
  OffsetQueryFailed = 7,   // no upload host answered the offset query
  PartUploadFailed = 8,    // a part failed to upload, or the service's offset does not fit
                           // the file
  EmptyFile = 9,           // the stream's size is 0 or less
  BadReply = 10,           // a reply body was not the expected JSON (a step result only)
  RequestFailed = 11,      // a part request failed without a response (transport value -3)
  RequestNotCreated = -1,  // no request made during the host lookup, or that lookup cancelled
};

}  // namespace kel_upload
