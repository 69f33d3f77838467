// Helpers of the event tracker's tests and benchmarks: event configuration
// in the registry of the machine root, batches of delivered records, handler
// objects that release themselves, and a fixture that leaves the service's
// globals as it found them.
#pragma once

#include <deque>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "RecordTest.h"
#include "TQService.h"
#include "Tracker.h"
#include "qnlogmessage.h"
#include "vlt/types.h"

namespace tq::testing {

using RegValue = ConfigValue;

// Creates the event root's subkey (a type name, or a type name, a backslash
// and a definition's name) and writes the values as REG_SZ.
void WriteEventKey(std::u16string_view subKey, std::initializer_list<RegValue> values = {});

// Records as the message server delivers them, with the texts they point to.
class RecordBatch {
 public:
  // A warning of a typical program with this context and message.
  void Add(std::u16string_view context, std::u16string_view msg);
  USHORT Size() const { return static_cast<USHORT>(m_records.size()); }
  const tagQN_LOG_MESSAGE* Data() const { return m_records.data(); }

 private:
  std::deque<std::u16string> m_texts;  // stable addresses
  std::vector<tagQN_LOG_MESSAGE> m_records;
};

// A handler object holding its creator's reference.
class TrackerRef {
 public:
  TrackerRef() : m_p(new CComObject<CTracker>) { m_p->AddRef(); }
  ~TrackerRef() { m_p->Release(); }
  TrackerRef(const TrackerRef&) = delete;
  TrackerRef& operator=(const TrackerRef&) = delete;

  CTracker* operator->() const { return m_p; }
  // OnReceive of the whole batch; *pnHandled: the count it gives back.
  HRESULT Deliver(const RecordBatch& batch, USHORT* pnHandled = nullptr);

 private:
  CTracker* m_p;
};

// A page without access, the same for the whole process: any touch of it
// faults, as a record's text pointer into freed memory would.
void* ProtectedPage();

class TrackerTest : public RecordTest {
 protected:
  void TearDown() override;
};

}  // namespace tq::testing
