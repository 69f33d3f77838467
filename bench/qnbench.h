// What the client library's benchmarks share: the record they log, the
// filling and emptying of the buffer, and the record paths.
//
// Every record carries the process and module paths. The benchmarks run from
// a build tree, whose paths are longer than an installed program's; the
// scramble's chain and the copies follow them.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>

#include "libstate.h"
#include "paths.h"
#include "qnipc.h"
#include "quillon.h"
#include "recordstate.h"
#include "vlt/registry.h"
#include "vlt/sync.h"

inline QN_COMPONENT g_cpBench = {u"Bench", u"", 1, 0};
inline QN_CONTEXT g_cxBench = {u"", 1, 0};

// The record every benchmark logs.
inline void QNBenchLogOne(int i) {
  QNLogW(&g_cpBench, &g_cxBench, u"bench.cc", 42, 4, u"job %d state %s", i, u"running");
}

// The write offset of the attached buffer, read without the mutex.
inline DWORD QNBenchWriteOffset() {
  return std::atomic_ref<DWORD>(g_qnState.pHeader->dwWriteOffset).load(std::memory_order_relaxed);
}

// Empties the attached buffer, as a reader would, once it is half full.
inline void QNBenchEmptyWhenHalfFull() {
  QN_IPC_HEADER* h = g_qnState.pHeader;
  if (QNBenchWriteOffset() <= h->dwDataSize / 2) return;
  WaitForSingleObject(g_qnState.hMutex, INFINITE);
  if (h->dwWriteOffset > h->dwDataSize / 2) {
    QNSetProtected(h->dwWriteOffset, h->dwWriteOffsetComplement, 0);
    QNSetProtected(h->dwChecksum, h->dwChecksumComplement, 0);
  }
  ReleaseMutex(g_qnState.hMutex);
}

// Logs until the attached buffer has no room left; the number of records
// in it.
inline size_t QNBenchFillBuffer() {
  size_t cRecords = 0;
  for (DWORD dwDropped = g_qnState.pHeader->dwNoRoomCount;
       g_qnState.pHeader->dwNoRoomCount == dwDropped; ++cRecords)
    QNBenchLogOne(static_cast<int>(cRecords));
  return cRecords - 1;
}

// The paths of a program installed as /usr/sbin/TQ, with the library linked
// into it (module and process the same).
inline constexpr std::u16string_view kInstalledPath = u"/usr/sbin/TQ";

// Makes the record paths PROCESS and MODULE, as the attach would have
// measured them.
inline void QNBenchUsePaths(std::u16string_view process, std::u16string_view module) {
  for (auto [path, pszPath, pcch] :
       {std::tuple{process, g_qnProcess.szProcessPath, &g_qnProcess.cchProcessPath},
        std::tuple{module, g_qnProcess.szModulePath, &g_qnProcess.cchModulePath}}) {
    path.copy(pszPath, path.size());
    pszPath[path.size()] = 0;
    *pcch = static_cast<DWORD>(path.size());
  }
}

// A machine root of the benchmark's own, with the buffer configured in it;
// removed when the object goes. cbBuffer 0 keeps the default size.
class QNBenchMachineRoot {
 public:
  explicit QNBenchMachineRoot(DWORD cbBuffer = 0) {
    root_ = (std::filesystem::temp_directory_path() / "qnbench-XXXXXX").string();
    if (mkdtemp(root_.data()) == nullptr) {
      root_.clear();
      return;
    }
    setenv("VLT_ROOT", root_.c_str(), 1);
    std::filesystem::create_directories(root_ + "/buffer");
    QNRegWriteStringA(HKEY_LOCAL_MACHINE, QN_REG_KEY, QN_REG_BUFFER_DIRECTORY,
                      (root_ + "/buffer").c_str(), TRUE);
    if (cbBuffer != 0)
      QNRegWriteStringA(HKEY_LOCAL_MACHINE, QN_REG_KEY, QN_REG_BUFFER_SIZE,
                        std::to_string(cbBuffer).c_str(), TRUE);
  }
  ~QNBenchMachineRoot() {
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }
  QNBenchMachineRoot(const QNBenchMachineRoot&) = delete;
  QNBenchMachineRoot& operator=(const QNBenchMachineRoot&) = delete;

  bool ok() const { return !root_.empty(); }

 private:
  std::string root_;
};
