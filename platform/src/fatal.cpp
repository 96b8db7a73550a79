// The process-wide fatal-error hook and its default: report on standard error, status 101.
#include "platform/fatal.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>

namespace platform {
namespace {

std::atomic<FatalHook> g_hook{nullptr};

[[noreturn]] void default_hook(const Failure& f) {
  std::fflush(stdout);
  std::fprintf(stderr, "fatal error at %s:%u: %s\n", f.file.c_str(), f.line,
               f.message ? f.message->c_str() : "Unknown panic");
  std::fflush(stderr);
  _exit(kEarlyFatalStatus);
}

[[noreturn]] void on_terminate() {
  if (auto error = std::current_exception()) fatal_exception(error);
  fatal("terminate called without an active exception");
}

}  // namespace

// Every fatal error enters the hook here; its name marks where a crash's call stack begins.
extern "C" [[noreturn, gnu::noinline]] void platform_raise_fatal(const Failure* f) {
  if (FatalHook hook = g_hook.load()) hook(*f);
  // A hook must not return; should one do so all the same, the default ends the process.
  default_hook(*f);
}

namespace {

[[noreturn]] void raise(Failure f) { platform_raise_fatal(&f); }

}  // namespace

void set_fatal_hook(FatalHook hook) { g_hook.store(hook); }

void route_terminate_to_fatal() { std::set_terminate(on_terminate); }

void fatal(std::string_view message, SourceLocation where) {
  raise(Failure{std::string(message), where.file_name(), where.line()});
}

void fatal_unknown(SourceLocation where) {
  raise(Failure{std::nullopt, where.file_name(), where.line()});
}

void fatal_exception(std::exception_ptr error, SourceLocation where) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    fatal(e.what(), where);
  } catch (...) {
    fatal_unknown(where);
  }
}

}  // namespace platform
