// A machine root with an attached shared buffer, and the records read back
// from it by the buffer's reader.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <array>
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
  ULONGLONG dwlTime = 0;  // FILETIME, UTC
  SHORT sGMTOffset = 0;
};

// What may be planted where the library opens a file of its own: a link to
// a victim file, a dangling link (its target would be VICTIM.absent), a
// FIFO. plant() puts it at PATH.
struct PlantedFile {
  const char* name;
  void (*plant)(const std::string& path, const std::string& victim);
};
inline const std::array<PlantedFile, 3> kPlantedFiles = {{
    {"link to a file",
     [](const std::string& path, const std::string& victim) {
       ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
     }},
    {"dangling link",
     [](const std::string& path, const std::string& victim) {
       ASSERT_EQ(symlink((victim + ".absent").c_str(), path.c_str()), 0);
     }},
    {"FIFO",
     [](const std::string& path, const std::string&) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
}};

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
