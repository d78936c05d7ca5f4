#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "ogg_vorbis.h"
#include "ogg_vorbis_module.h"
#include "tool_module.h"

namespace melody_fingerprint {
namespace {

// The module's entry, loaded once; nullptr when the module is not there (its inputs then go to
// libsndfile, only slower; the debug output says so).
OggVorbisEntry* oggVorbisEntry() {
  static std::once_flag once;
  static OggVorbisEntry* entry = nullptr;
  std::call_once(once, [] {
    std::string why;
    void* module = loadToolModule(kOggVorbisModule, &why);
    if (module != nullptr) {
      entry = reinterpret_cast<OggVorbisEntry*>(::dlsym(module, kOggVorbisEntry));
      if (entry == nullptr) why = std::string("it has no ") + kOggVorbisEntry;
    }
    const char* debug = std::getenv("ORVELLE_DEBUG_OUTPUT");
    if (entry == nullptr && debug != nullptr && std::strcmp(debug, "1") == 0) {
      std::fprintf(stderr, "vorbis decoder: cannot load %s (%s); libsndfile decodes Ogg Vorbis\n",
                   kOggVorbisModule, why.c_str());
    }
  });
  return entry;
}

}  // namespace

std::unique_ptr<FrameDecoder> openOggVorbis(ByteSource& source) {
  OggVorbisEntry* entry = oggVorbisEntry();
  if (entry == nullptr) return nullptr;
  bool outOfMemory = false;
  std::unique_ptr<FrameDecoder> decoder(entry(source, &outOfMemory));
  if (outOfMemory) throw std::bad_alloc();
  return decoder;
}

}  // namespace melody_fingerprint
