// A machine root with an attached shared buffer, and the records read back
// from it by the buffer's reader.
#pragma once

#include <string>
#include <vector>

#include "machine_root_test.h"
#include "qnipc.h"
#include "vlt/types.h"

namespace qntest {

// One record as read back, its texts in UTF-8.
struct Record {
  std::string component, context, key, machine, process, module, file, msg;
  ULONG ulLine = 0;
  ULONG ulMsgType = 0;
  DWORD dwPID = 0;
  DWORD dwTID = 0;
};

// Creates ROOT/buffer and configures it as "IPC buffer directory"; false
// when the value cannot be written.
bool ConfigureBufferDirectory(const std::string& root);

// The records in the buffer, in order; the buffer is emptied.
std::vector<Record> DrainBuffer();

// Configures the buffer directory under the root and attaches.
class BufferTest : public vlt::testing::MachineRootTest {
 protected:
  void SetUp() override;

  // The records written since the previous call, in order; the buffer is
  // emptied.
  std::vector<Record> Drain() { return DrainBuffer(); }
  // The mapped header of the buffer.
  static const QN_IPC_HEADER& Header();
};

}  // namespace qntest
