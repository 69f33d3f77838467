// Copies into and out of the mapped buffer file.
//
// The view faults where the file was cut under it (SIGBUS), and the fault
// must unwind to the handler of whoever copies, to be reported or counted.
// The C library's copy routines are declared not to throw, so a fault inside
// one cannot unwind and ends the program: these are loops of our own, built
// to unwind from any load or store. Volatile accesses keep the compiler from
// turning them back into calls; blocks are 16 bytes, at any alignment, and
// what is left is moved 8, 4, 2 and 1 bytes at a time.
#pragma once

#include <cstddef>
#include <cstring>

#include "vlt/types.h"

namespace qnview {

using Block = long long __attribute__((vector_size(16), aligned(1)));
using Bytes8 = unsigned long long __attribute__((aligned(1)));
using Bytes4 = unsigned int __attribute__((aligned(1)));
using Bytes2 = unsigned short __attribute__((aligned(1)));

// Calls MOVE.template operator()<T>(offset) for pieces of type T that cover
// cb bytes: 16-byte blocks, then at most one piece of each smaller width.
// In line: the writer copies a handful of short strings per record.
template <class Move>
[[gnu::always_inline]] inline void ForEachPiece(size_t cb, Move move) {
  size_t i = 0;
  for (; i + sizeof(Block) <= cb; i += sizeof(Block)) move.template operator()<Block>(i);
  if ((cb - i) & 8) {
    move.template operator()<Bytes8>(i);
    i += 8;
  }
  if ((cb - i) & 4) {
    move.template operator()<Bytes4>(i);
    i += 4;
  }
  if ((cb - i) & 2) {
    move.template operator()<Bytes2>(i);
    i += 2;
  }
  if ((cb - i) & 1) move.template operator()<BYTE>(i);
}

}  // namespace qnview

[[gnu::always_inline]] inline void QNCopyFromView(BYTE* pDest, const BYTE* pView, size_t cb) {
  qnview::ForEachPiece(cb, [&]<class T>(size_t i) {
    const T v = *reinterpret_cast<const volatile T*>(pView + i);
    std::memcpy(pDest + i, &v, sizeof v);
  });
}

[[gnu::always_inline]] inline void QNCopyToView(BYTE* pView, const void* pSrc, size_t cb) {
  const auto* pFrom = static_cast<const BYTE*>(pSrc);
  qnview::ForEachPiece(cb, [&]<class T>(size_t i) {
    T v;
    std::memcpy(&v, pFrom + i, sizeof v);
    *reinterpret_cast<volatile T*>(pView + i) = v;
  });
}

[[gnu::always_inline]] inline void QNFillView(BYTE* pView, BYTE bFill, size_t cb) {
  const unsigned long long llFill = 0x0101010101010101ULL * bFill;
  qnview::ForEachPiece(cb, [&]<class T>(size_t i) {
    T v;
    if constexpr (sizeof(T) == sizeof(qnview::Block)) {
      v = T{static_cast<long long>(llFill), static_cast<long long>(llFill)};
    } else {
      v = static_cast<T>(llFill);
    }
    *reinterpret_cast<volatile T*>(pView + i) = v;
  });
}
