// The event-log file as vlteventlog reads it, from any bytes: splitting
// never reads outside the input, every datagram found frames and splits back
// to itself, and any datagram can be taken apart without harm.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "vlt/eventlogfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  size_t damaged = 0;
  std::string reframed;
  const auto datagrams = vlt::SplitEventLogFile(bytes, &damaged);
  for (std::string_view datagram : datagrams) {
    vlt::ParseEventLogEntry(datagram);
    reframed += vlt::EventLogFrame(datagram);
  }
  size_t damaged_again = 0;
  const auto again = vlt::SplitEventLogFile(reframed, &damaged_again);
  if (damaged_again != 0 || again.size() != datagrams.size()) Fail("frames do not split back");
  for (size_t i = 0; i < again.size(); ++i)
    if (again[i] != datagrams[i]) Fail("a datagram changed on the way back");
  return 0;
}
