// Copies into and out of the mapped buffer file.
//
// The view faults where the file was cut under it (SIGBUS), and the fault
// must unwind to the handler of whoever copies, to be reported or counted.
// The C library's copy routines are declared not to throw, so a fault inside
// one cannot unwind and ends the program: these are loops of our own, built
// to unwind from any load or store. Volatile accesses keep the compiler from
// turning them back into calls; blocks are 16 bytes, at any alignment.
#pragma once

#include <cstddef>
#include <cstring>

#include "vlt/types.h"

namespace qnview {

using Block = long long __attribute__((vector_size(16), aligned(1)));

}  // namespace qnview

inline void QNCopyFromView(BYTE* pDest, const BYTE* pView, size_t cb) {
  const auto* pBlocks = reinterpret_cast<const volatile qnview::Block*>(pView);
  size_t i = 0;
  for (; i + sizeof(qnview::Block) <= cb; i += sizeof(qnview::Block)) {
    const qnview::Block v = pBlocks[i / sizeof(qnview::Block)];
    std::memcpy(pDest + i, &v, sizeof v);
  }
  for (; i < cb; ++i) pDest[i] = static_cast<const volatile BYTE*>(pView)[i];
}

inline void QNCopyToView(BYTE* pView, const void* pSrc, size_t cb) {
  const auto* pFrom = static_cast<const BYTE*>(pSrc);
  auto* pBlocks = reinterpret_cast<volatile qnview::Block*>(pView);
  size_t i = 0;
  for (; i + sizeof(qnview::Block) <= cb; i += sizeof(qnview::Block)) {
    qnview::Block v;
    std::memcpy(&v, pFrom + i, sizeof v);
    pBlocks[i / sizeof(qnview::Block)] = v;
  }
  for (; i < cb; ++i) static_cast<volatile BYTE*>(pView)[i] = pFrom[i];
}

inline void QNFillView(BYTE* pView, BYTE bFill, size_t cb) {
  auto* pBlocks = reinterpret_cast<volatile qnview::Block*>(pView);
  const long long llFill = static_cast<long long>(0x0101010101010101ULL * bFill);
  const qnview::Block v = {llFill, llFill};
  size_t i = 0;
  for (; i + sizeof(qnview::Block) <= cb; i += sizeof(qnview::Block))
    pBlocks[i / sizeof(qnview::Block)] = v;
  for (; i < cb; ++i) static_cast<volatile BYTE*>(pView)[i] = bFill;
}
