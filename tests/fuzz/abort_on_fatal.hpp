// Fuzz targets: a fatal error aborts, so that libFuzzer reports it and keeps the input that
// caused it (the default hook ends the process with _exit, which libFuzzer never sees).
#pragma once

#include <cstdio>
#include <cstdlib>

#include "platform/fatal.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::set_fatal_hook([](const platform::Failure& f) {
    std::fprintf(stderr, "fatal error at %s:%u: %s\n", f.file.c_str(), f.line,
                 f.message ? f.message->c_str() : "(no message)");
    std::abort();
  });
  return 0;
}
