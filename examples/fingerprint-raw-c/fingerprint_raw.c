/* fingerprint_raw FILE [TYPE]: prints the fingerprint of the first 3 to 15 seconds (TYPE 1 to 5,
 * default 5) of FILE, raw signed 16-bit little-endian mono PCM at 8000 Hz, as one line of hex.
 * Written in C: every call goes through an interface's vtable (object->lpVtbl->Method). */
#include <stdio.h>
#include <stdlib.h>

#include "orvelle/OrvelleMusicRecognition.h"
#include "orvelle/activation.h"
#include "orvelle/memory.h"
#include "orvelle/winstring.h"

static int fail(const char* what, HRESULT hr) {
  fprintf(stderr, "fingerprint_raw: %s failed (0x%08X; ORVELLE_DEBUG_OUTPUT=1 shows more)\n", what,
          (unsigned)hr);
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: fingerprint_raw FILE [TYPE]\n");
    return 2;
  }
  const int32_t type = argc == 3 ? atoi(argv[2]) : 5;
  FILE* file = fopen(argv[1], "rb");
  if (file == NULL) {
    perror(argv[1]);
    return 1;
  }

  /* The class name as an HSTRING; activation loads the library beside libOrvellePlatform. */
  static const char16_t class_name[] = RuntimeClass_OrvelleMusicRecognition_MelodyRecognizer;
  HSTRING name = NULL;
  HRESULT hr = WindowsCreateString(class_name, sizeof class_name / sizeof class_name[0] - 1, &name);
  IInspectable* instance = NULL;
  if (SUCCEEDED(hr)) hr = RoActivateInstance(name, &instance);
  WindowsDeleteString(name);
  if (FAILED(hr)) return fail("activating the recognizer", hr);
  __IMelodyRecognizerPublicNonVirtuals* recognizer = NULL;
  hr = instance->lpVtbl->QueryInterface(instance, &IID___IMelodyRecognizerPublicNonVirtuals,
                                        (void**)&recognizer);
  instance->lpVtbl->Release(instance);
  if (FAILED(hr)) return fail("QueryInterface", hr);

  uint8_t block[8192];
  size_t got;
  while (SUCCEEDED(hr) && (got = fread(block, 1, sizeof block, file)) > 0) {
    hr = recognizer->lpVtbl->AddPcmData(recognizer, (uint32_t)got, block);
  }
  fclose(file);
  uint32_t length = 0;
  uint8_t* fingerprint = NULL;
  if (SUCCEEDED(hr))
    hr = recognizer->lpVtbl->GetFingerprint(recognizer, type, &length, &fingerprint);
  recognizer->lpVtbl->Release(recognizer);
  if (FAILED(hr)) return fail("the fingerprint", hr);
  if (length == 0) {
    fprintf(stderr, "fingerprint_raw: no fingerprint (too short, or silent)\n");
    return 1;
  }
  for (uint32_t i = 0; i < length; ++i) printf("%02x", fingerprint[i]);
  printf("\n");
  CoTaskMemFree(fingerprint); /* arrays from the library are the caller's to free */
  return 0;
}
