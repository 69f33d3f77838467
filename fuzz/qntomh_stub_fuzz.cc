// Decodes arbitrary bytes as the arguments of IQNToMH::OnReceive with the
// stub's decoder; a batch it accepts must encode back to the same bytes, so
// the decoder neither invents, drops nor moves anything.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "QNToMHMarshal.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The server's receive buffer is WCHAR-aligned; so is this copy.
  std::vector<uint16_t> aligned((size + 1) / 2);
  if (size > 0) std::memcpy(aligned.data(), data, size);
  const auto* bytes = reinterpret_cast<const BYTE*>(aligned.data());

  vlt::com::MessageReader args(bytes, size);
  USHORT count = 0;
  std::vector<tagQN_LOG_MESSAGE> records;
  if (!DecodeOnReceive(args, &count, &records)) return 0;
  if (records.size() != count) Fail("count and array differ");

  vlt::com::MessageWriter again;
  EncodeOnReceive(again, count, records.data());
  if (again.size() != size || std::memcmp(again.data(), bytes, size) != 0)
    Fail("a decoded batch encodes to other bytes");
  return 0;
}
