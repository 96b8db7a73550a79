// Capture and text of the calling thread's call stack, symbolised with libdw.
#define BACKWARD_HAS_DW 1
#include <backward.hpp>

#include <cstdio>

#include "platform/fatal.hpp"
#include "vant_panic/report.hpp"

namespace vant_panic {
namespace {

constexpr std::size_t kMaxFrames = 128;

}  // namespace

std::vector<StackEntry> capture_call_stack() {
  backward::StackTrace trace;
  trace.load_here(kMaxFrames);
  backward::TraceResolver resolver;
  resolver.load_stacktrace(trace);

  std::vector<StackEntry> entries;
  for (std::size_t i = 0; i < trace.size(); ++i) {
    const backward::ResolvedTrace t = resolver.resolve(trace[i]);
    const auto address = reinterpret_cast<std::uintptr_t>(t.addr);
    if (t.object_function.empty() && t.source.function.empty() && t.source.filename.empty() &&
        t.inliners.empty()) {
      entries.push_back({address, false, "<unresolved>", std::nullopt, std::nullopt});
      continue;
    }
    // libdw gives the frame's function (its symbol, or its debug name), the source line of the
    // address, and the inlined calls from the innermost out, each with the place it was called
    // from. Each function is paired with the line executing in it: the innermost inlined function
    // with the address's line, each enclosing function with the line of the call inlined into it.
    std::vector<std::string> names;
    std::vector<std::pair<std::string, unsigned>> places;
    places.emplace_back(t.source.filename, t.source.line);
    for (const auto& inlined : t.inliners) {
      names.push_back(inlined.function);
      places.emplace_back(inlined.filename, inlined.line);
    }
    names.push_back(!t.object_function.empty() ? t.object_function : t.source.function);

    for (std::size_t k = 0; k < names.size(); ++k) {
      StackEntry e{address, true, names[k].empty() ? "<unknown>" : names[k], std::nullopt,
                   std::nullopt};
      if (!places[k].first.empty() && places[k].second != 0) {
        e.file = places[k].first;
        e.line = places[k].second;
      }
      entries.push_back(std::move(e));
    }
  }
  return entries;
}

std::string format_call_stack(const std::vector<StackEntry>& entries, std::string_view start_name) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].name == start_name) {
      start = i;
      break;
    }
  }
  std::string out;
  for (std::size_t i = start; i < entries.size(); ++i) {
    const StackEntry& e = entries[i];
    char address[32];
    std::snprintf(address, sizeof address, "0x%jx", static_cast<std::uintmax_t>(e.address));
    char head[64];
    std::snprintf(head, sizeof head, "%4zu: %18s - ", i - start, address);
    out += head;
    out += e.name;
    out += '\n';
    if (e.has_symbol && e.file && e.line) {
      out += std::string(24, ' ') + "at " + *e.file + ":" + std::to_string(*e.line) + "\n";
    }
  }
  return out;
}

std::string render_call_stack() {
  return format_call_stack(capture_call_stack(), platform::kFatalEntrySymbol);
}

}  // namespace vant_panic
